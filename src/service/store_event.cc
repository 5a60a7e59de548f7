/*
 * Converts journal records between StoreEvent and their JSON text. The writers emit a member only
 * when it holds a value, so the text a store appends stays short, and the readers take any JSON
 * form back. EncodeStoreEvent gives the text a store writes; DecodeStoreEvent reverses it, trying
 * the compact fast reader before the general ObjectDecoder path.
 */
#include "service/store_event.h"

#include <utility>

#include "service/store_event_compact.h"

namespace tolvek::service {

void WriteJson(json::Writer& w, const RenewalRecord& r) {
  w.BeginObject();
  w.Member("id", r.id);
  w.Member("releaseId", r.release_id);
  w.Key("req");
  attest::WriteJson(w, r.req);
  w.MemberBytes("pubKey", r.pub_key);
  w.Member("tee", r.tee);
  w.Member("measurement", r.measurement);
  w.MemberTime("renewUntil", r.renew_until);
  // Left out when zero or 0; reading a record back through 481 starts from a default
  // RenewalRecord, so an absent member comes back as the same zero.
  if (!r.last_renewal.IsZero()) w.MemberTime("lastRenewal", r.last_renewal);
  if (r.renewals != 0) w.MemberInt("renewals", r.renewals);
  w.EndObject();
}

// The order of members here is the written form the fast reader in store_event_compact.cc expects
// to see.
void WriteJson(json::Writer& w, const StoreEvent& e) {
  w.BeginObject();
  w.Member("op", e.op);
  if (!e.id.empty()) w.Member("id", e.id);
  if (e.release) {
    w.Key("release");
    attest::WriteJson(w, *e.release);
  }
  if (!e.expires.IsZero()) w.MemberTime("expires", e.expires);
  if (e.consumed) w.MemberBool("consumed", true);
  if (e.renewal) {
    w.Key("renewal");
    WriteJson(w, *e.renewal);
  }
  if (!e.at.IsZero()) w.MemberTime("at", e.at);
  if (!e.reason.empty()) w.Member("reason", e.reason);
  if (!e.nonce.empty()) w.Member("nonce", e.nonce);
  w.EndObject();
}

Status ReadJson(const boost::json::value& v, RenewalRecord& out) {
  json::ObjectDecoder d("renewalRecord");
  d.String("id", &out.id)
      .String("releaseId", &out.release_id)
      .Custom("req", [&](const boost::json::value& x) { return attest::ReadJson(x, /*strict=*/false, out.req); })
      .Bytes("pubKey", &out.pub_key)
      .String("tee", &out.tee)
      .String("measurement", &out.measurement)
      .Time("renewUntil", &out.renew_until)
      .Time("lastRenewal", &out.last_renewal)
      .Int64("renewals", &out.renewals);
  return d.Decode(v, /*strict=*/false);
}

Status ReadJson(const boost::json::value& v, StoreEvent& out) {
  json::ObjectDecoder d("storeEvent");
  d.String("op", &out.op)
      .String("id", &out.id)
      .Custom("release",
              [&](const boost::json::value& x) -> Status {
                // Decodes into a local first, so out.release is set only once the nested request
                // has read without error.
                attest::ReleaseRequest req;
                if (auto s = attest::ReadJson(x, /*strict=*/false, req); !s) return s;
                out.release = std::move(req);
                return Ok();
              })
      .Time("expires", &out.expires)
      .Bool("consumed", &out.consumed)
      .Custom("renewal",
              [&](const boost::json::value& x) -> Status {
                RenewalRecord rec;
                if (auto s = ReadJson(x, rec); !s) return s;
                out.renewal = std::move(rec);
                return Ok();
              })
      .Time("at", &out.at)
      .String("reason", &out.reason)
      .String("nonce", &out.nonce);
  return d.Decode(v, /*strict=*/false);
}

std::string EncodeStoreEvent(const StoreEvent& e) {
  json::Writer w;
  WriteJson(w, e);
  return w.Take();
}

Result<StoreEvent> DecodeStoreEvent(std::string_view text) {
  // Each attempt fills a fresh event; if the fast path stops partway, that partly filled event is
  // dropped and the general reader starts over with a new one, so no member from the failed try
  // can leak into the result.
  if (StoreEvent e; DecodeCompactStoreEvent(text, e)) return e;
  return DecodeStoreEventGeneral(text);
}

Result<StoreEvent> DecodeStoreEventGeneral(std::string_view text) {
  auto v = json::ParseAll(text);
  if (!v) return std::unexpected(v.error());
  StoreEvent e;
  // A parse or member error is passed on unchanged, with no StoreEvent returned.
  if (auto s = ReadJson(*v, e); !s) return std::unexpected(s.error());
  return e;
}

}  // namespace tolvek::service
