// The records that cross the HTTP interface and pass between the release
// service and the attestation subsystem, with their JSON forms.
//
// JSON rules: byte strings are standard padded Base64 (null reads as empty);
// times are RFC 3339; absent members read as empty/zero; member names match
// without regard to ASCII case. "Omit if empty" members are left out when
// empty; others are always written (null for an empty list/bytes/map unless
// noted).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/boxed.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tolvek::attest {

struct RuntimeData {
  Bytes ephemeral_pub_key;  // "ephemeralPubKey", 32 bytes
  std::string nonce;        // "nonce"
};

struct Evidence {
  std::string tee_type;          // "teeType": "snp", "tdx" or "sample"
  Bytes report;                  // "report"
  Bytes report_data;             // "reportData" (null when empty)
  RuntimeData runtime_data;      // "runtimeData"
  std::vector<Bytes> cert_chain;  // "certChain", omit if empty
};

struct Claims {
  std::string tee;            // "tee"
  std::string measurement;    // "measurement"
  bool debug_enabled = false;  // "debugEnabled"
  std::uint64_t svn = 0;      // "svn"
  std::vector<std::string> rtmr;  // "rtmr", omit if empty
  std::string mr_config_id;   // "mrConfigId", omit if empty
  std::string host_data;      // "hostData", omit if empty
  Bytes report_data;          // "reportData", omit if empty
  std::map<std::string, boost::json::value> policy;  // "policy", omit if empty

  // "tee=<tee> measurement=<measurement> debug=<true|false> svn=<n>"
  std::string String() const;
};

// The members of a release request that only delegated or forked sessions
// carry. Held apart (ReleaseRequest::lineage) so that the far more common
// request without them does not hold 144 empty bytes for them.
struct ReleaseLineage {
  std::vector<std::string> groups;  // "groups", omit if empty
  std::string principal_verified;   // "principalVerified", omit if empty
  std::string parent_session;       // "parentSession", omit if empty
  std::string fork_root;            // "forkRoot", omit if empty
  std::vector<std::string> inherited_taints;  // "inheritedTaints", omit if empty

  bool Empty() const {
    return groups.empty() && principal_verified.empty() && parent_session.empty() && fork_root.empty() &&
           inherited_taints.empty();
  }
};

struct ReleaseRequest {
  std::string ns;       // "namespace"
  std::string agent;    // "agent"
  std::string session;  // "session"
  std::string user;     // "user"
  std::vector<std::string> scopes;  // "scopes" (always written; null when absent)
  bool scopes_null = true;          // true when the member was absent or null (null versus [] matters to the broker)
  std::string tier;                 // "tier"
  std::int64_t ttl_seconds = 0;     // "ttlSeconds"
  std::string nonce;                // "nonce"
  Time renew_until;                 // "renewUntil", omit if zero
  // The members below, most often all absent; an empty box when they are.
  Boxed<ReleaseLineage> lineage;
};

struct AttestRequest {
  Evidence evidence;  // "evidence"
};
using RenewRequest = AttestRequest;

struct ReleaseResponse {
  std::string release_id;  // "releaseId"
  Time expires_at;         // "expiresAt"
};

struct ChallengeResponse {
  std::string nonce;  // "nonce"
  Time expires_at;    // "expiresAt"
};

struct Envelope {
  Bytes ephemeral_pub;  // "ephemeralPub", 32 bytes
  Bytes nonce;          // "nonce", 12 bytes
  Bytes ciphertext;     // "ciphertext", ciphertext || 16-byte tag
};

struct AttestResponse {
  std::string release_id;  // "releaseId"
  Envelope sealed;         // "sealed"
  std::string renewal_id;  // "renewalId", omit if empty
  Time renew_until;        // "renewUntil", omit if zero
  Bytes signature;         // "signature", omit if empty
};

struct RenewResponse {
  std::string renewal_id;  // "renewalId"
  Envelope sealed;         // "sealed"
  Time renew_until;        // "renewUntil" (always)
  Bytes signature;         // "signature", omit if empty
};

struct ErrorResponse {
  std::string error;   // "error"
  std::string reason;  // "reason"
};

struct ReleaseStatus {
  std::string release_id;  // "releaseId"
  std::string state;       // "state"
  std::string reason;      // "reason", omit if empty
  std::string ns;          // "namespace"
  std::string session;     // "session"
  Time expires_at;         // "expiresAt"
};

// ---- JSON ------------------------------------------------------------------
// Writers produce the compact wire form (no trailing newline).
void WriteJson(json::Writer& w, const RuntimeData& v);
void WriteJson(json::Writer& w, const Evidence& v);
void WriteJson(json::Writer& w, const Claims& v);
void WriteJson(json::Writer& w, const ReleaseRequest& v);
void WriteJson(json::Writer& w, const AttestRequest& v);
void WriteJson(json::Writer& w, const ReleaseResponse& v);
void WriteJson(json::Writer& w, const ChallengeResponse& v);
void WriteJson(json::Writer& w, const Envelope& v);
void WriteJson(json::Writer& w, const AttestResponse& v);
void WriteJson(json::Writer& w, const RenewResponse& v);
void WriteJson(json::Writer& w, const ErrorResponse& v);
void WriteJson(json::Writer& w, const ReleaseStatus& v);

template <class T>
std::string ToJson(const T& v) {
  json::Writer w;
  WriteJson(w, v);
  return w.Take();
}

// Readers decode one parsed value; `strict` refuses unknown members (nested
// records follow the same mode).
Status ReadJson(const boost::json::value& v, bool strict, RuntimeData& out);
Status ReadJson(const boost::json::value& v, bool strict, Evidence& out);
Status ReadJson(const boost::json::value& v, bool strict, Claims& out);
Status ReadJson(const boost::json::value& v, bool strict, ReleaseRequest& out);
Status ReadJson(const boost::json::value& v, bool strict, AttestRequest& out);
Status ReadJson(const boost::json::value& v, bool strict, Envelope& out);
Status ReadJson(const boost::json::value& v, bool strict, AttestResponse& out);
Status ReadJson(const boost::json::value& v, bool strict, RenewResponse& out);
Status ReadJson(const boost::json::value& v, bool strict, ReleaseResponse& out);
Status ReadJson(const boost::json::value& v, bool strict, ChallengeResponse& out);
Status ReadJson(const boost::json::value& v, bool strict, ErrorResponse& out);
Status ReadJson(const boost::json::value& v, bool strict, ReleaseStatus& out);

}  // namespace tolvek::attest
