// The journal record of the release store, `storeEvent`, and the persisted
// part of a renewal, `renewalRecord`. Every change to the release and renewal
// tables that must survive a restart or reach other replicas travels as one
// StoreEvent: one line of the local journal file, one entry of a shared
// journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "attest/records.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tolvek::service {

// Operation words of a StoreEvent.
namespace op {
// Durable (persistLocked) or, for "release"/"renewal", snapshot records.
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kRenewal = "renewal";
inline constexpr std::string_view kConsume = "consume";
inline constexpr std::string_view kRenew = "renew";
inline constexpr std::string_view kExpire = "expire";  // never written to a shared journal
// Coordination records: shared journal only.
inline constexpr std::string_view kClaim = "claim";
inline constexpr std::string_view kUnclaim = "unclaim";
inline constexpr std::string_view kChallenge = "challenge";
inline constexpr std::string_view kRenewClaim = "renew_claim";
inline constexpr std::string_view kRenewFinish = "renew_finish";
}  // namespace op

// The persisted description of a renewable grant.
struct RenewalRecord {
  std::string id;                // "id"
  std::string release_id;        // "releaseId"
  attest::ReleaseRequest req;    // "req": the release's request, nonce emptied
  Bytes pub_key;                 // "pubKey": the attested ephemeral public key
  std::string tee;               // "tee"
  std::string measurement;       // "measurement": normalised hexadecimal
  Time renew_until;              // "renewUntil" (UTC)
  Time last_renewal;             // "lastRenewal", omitted when zero
  std::int64_t renewals = 0;     // "renewals", omitted when 0
};

// One journal record. Which fields an operation sets is fixed per op word;
// unset fields are left out of the JSON form.
struct StoreEvent {
  std::string op;                                // "op"
  std::string id;                                // "id", omitted when empty
  std::optional<attest::ReleaseRequest> release;  // "release", omitted when absent
  Time expires;                                  // "expires", omitted when zero
  bool consumed = false;                         // "consumed", omitted when false
  std::optional<RenewalRecord> renewal;          // "renewal", omitted when absent
  Time at;                                       // "at", omitted when zero
  std::string reason;                            // "reason", omitted when empty
  std::string nonce;                             // "nonce", omitted when empty
};

void WriteJson(json::Writer& w, const RenewalRecord& r);
void WriteJson(json::Writer& w, const StoreEvent& e);
// Members matched without regard to case; unknown members ignored.
Status ReadJson(const boost::json::value& v, RenewalRecord& out);
Status ReadJson(const boost::json::value& v, StoreEvent& out);

// The compact one-line JSON text of an event (no line feed).
std::string EncodeStoreEvent(const StoreEvent& e);
// Decodes one record's text (exactly one JSON value). An empty op is not
// refused here; the stores decide what a record without op means. Records in
// the written form take a fast path (store_event_compact.h); everything else
// goes through the general reader.
Result<StoreEvent> DecodeStoreEvent(std::string_view text);
// The general reader alone (tests compare the fast path with it).
Result<StoreEvent> DecodeStoreEventGeneral(std::string_view text);

}  // namespace tolvek::service
