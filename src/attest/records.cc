/*
 * Converts the attestation and release records to and from JSON. The writers emit each record's
 * keys in a fixed order through json::Writer, leave optional fields out when they are empty or
 * zero, and write empty byte strings as null. The readers register a binding for each key on a
 * json::ObjectDecoder and then call Decode with the caller's strict flag. Nested records are read
 * through Custom callbacks that call the matching ReadJson with the same flag, so strictness
 * applies at every level. ReleaseRequest's lineage fields sit flat in the request object and are
 * gathered into a ReleaseLineage only while reading.
 */
#include "attest/records.h"

#include <functional>
#include <string_view>

namespace tolvek::attest {
namespace {

// Always-written byte strings: an empty one is written as null.
void BytesOrNull(json::Writer& w, std::string_view key, const Bytes& b) {
  w.Key(key);
  if (b.empty()) {
    w.Null();
  } else {
    w.Bytes(b);
  }
}

// Empty lists and strings are left out of the output entirely, so a reader sees them as absent.
void StringsIfAny(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) w.MemberStrings(key, v);
}

void StringIfAny(json::Writer& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Member(key, s);
}

// A zero time is left out rather than written as a timestamp.
void TimeIfSet(json::Writer& w, std::string_view key, const Time& t) {
  if (!t.IsZero()) w.MemberTime(key, t);
}

std::unexpected<Error> TypeError(const boost::json::value& v, const std::string& type, const std::string& field,
                                 const std::string& want) {
  // The message takes the form "json: cannot unmarshal <kind> into field ReleaseRequest.scopes of
  // type []string", naming the JSON kind found and the field that expected it.
  return Fail("json: cannot unmarshal " + std::string(json::KindName(v)) + " into field " + type + "." + field +
              " of type " + want);
}

// A list of text whose null-ness the caller wants to know (the callback is
// only reached for a non-null value).
Status ReadStringList(const boost::json::value& v, const std::string& type, const std::string& field,
                      std::vector<std::string>& out) {
  if (!v.is_array()) return TypeError(v, type, field, "[]string");
  std::vector<std::string> items;
  items.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    // A null entry becomes an empty string, so ["a", null] reads as {"a", ""}.
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.emplace_back(item.get_string().data(), item.get_string().size());
    } else {
      return TypeError(item, type, field, "string");
    }
  }
  // out is replaced only after every item has been read, so a type error leaves the caller's list
  // as it was.
  out = std::move(items);
  return Ok();
}

}  // namespace

std::string Claims::String() const {
  // svn is written as a decimal number, for example "tee=x measurement=ab debug=false svn=3".
  return "tee=" + tee + " measurement=" + measurement + " debug=" + (debug_enabled ? "true" : "false") +
         " svn=" + std::to_string(svn);
}

// ---------------------------------------------------------------- writers --

void WriteJson(json::Writer& w, const RuntimeData& v) {
  w.BeginObject();
  // A missing public key is written as null, but the nonce is always written, even when it is
  // empty.
  BytesOrNull(w, "ephemeralPubKey", v.ephemeral_pub_key);
  w.Member("nonce", v.nonce);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Evidence& v) {
  w.BeginObject();
  w.Member("teeType", v.tee_type);
  BytesOrNull(w, "report", v.report);
  BytesOrNull(w, "reportData", v.report_data);
  w.Key("runtimeData");
  WriteJson(w, v.runtime_data);
  // certChain is left out when there are no certificates; each certificate is written as one byte
  // string.
  if (!v.cert_chain.empty()) {
    w.Key("certChain");
    w.BeginArray();
    for (const auto& c : v.cert_chain) w.Bytes(c);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const Claims& v) {
  w.BeginObject();
  w.Member("tee", v.tee);
  w.Member("measurement", v.measurement);
  // debugEnabled and svn are always written, even when false or 0, unlike the optional claims
  // below.
  w.MemberBool("debugEnabled", v.debug_enabled);
  w.MemberUint("svn", v.svn);
  StringsIfAny(w, "rtmr", v.rtmr);
  StringIfAny(w, "mrConfigId", v.mr_config_id);
  StringIfAny(w, "hostData", v.host_data);
  if (!v.report_data.empty()) w.MemberBytes("reportData", v.report_data);
  if (!v.policy.empty()) {
    w.Key("policy");
    w.BeginObject();
    // Writing the keys in sorted order gives the same JSON for the same claims.
    for (const auto& [k, val] : v.policy) {  // std::map: keys in sorted order
      w.Key(k);
      w.Value(val);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const ReleaseRequest& v) {
  w.BeginObject();
  w.Member("namespace", v.ns);
  w.Member("agent", v.agent);
  w.Member("session", v.session);
  w.Member("user", v.user);
  // Only an empty list that was null or absent when read is written as null; an empty list read as
  // [] is written back as [], and a non-empty list is always written as a list.
  if (v.scopes.empty() && v.scopes_null) {
    w.Key("scopes");
    w.Null();
  } else {
    w.MemberStrings("scopes", v.scopes);
  }
  w.Member("tier", v.tier);
  w.MemberInt("ttlSeconds", v.ttl_seconds);
  w.Member("nonce", v.nonce);
  TimeIfSet(w, "renewUntil", v.renew_until);
  // The lineage fields are written flat into the request object rather than nested, each one only
  // when non-empty.
  const ReleaseLineage& l = *v.lineage;
  StringsIfAny(w, "groups", l.groups);
  StringIfAny(w, "principalVerified", l.principal_verified);
  StringIfAny(w, "parentSession", l.parent_session);
  StringIfAny(w, "forkRoot", l.fork_root);
  StringsIfAny(w, "inheritedTaints", l.inherited_taints);
  w.EndObject();
}

void WriteJson(json::Writer& w, const AttestRequest& v) {
  w.BeginObject();
  w.Key("evidence");
  WriteJson(w, v.evidence);
  w.EndObject();
}

// Both fields are always written; a zero expiry is still written as a time.
void WriteJson(json::Writer& w, const ReleaseResponse& v) {
  w.BeginObject();
  w.Member("releaseId", v.release_id);
  w.MemberTime("expiresAt", v.expires_at);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ChallengeResponse& v) {
  w.BeginObject();
  w.Member("nonce", v.nonce);
  w.MemberTime("expiresAt", v.expires_at);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Envelope& v) {
  w.BeginObject();
  // Each part of the sealed envelope is written as null when empty, so all three keys are always
  // present.
  BytesOrNull(w, "ephemeralPub", v.ephemeral_pub);
  BytesOrNull(w, "nonce", v.nonce);
  BytesOrNull(w, "ciphertext", v.ciphertext);
  w.EndObject();
}

void WriteJson(json::Writer& w, const AttestResponse& v) {
  w.BeginObject();
  w.Member("releaseId", v.release_id);
  w.Key("sealed");
  WriteJson(w, v.sealed);
  StringIfAny(w, "renewalId", v.renewal_id);
  TimeIfSet(w, "renewUntil", v.renew_until);
  // The signature is left out when empty; the same holds in RenewResponse, where renewUntil,
  // unlike here, is always written.
  if (!v.signature.empty()) w.MemberBytes("signature", v.signature);
  w.EndObject();
}

void WriteJson(json::Writer& w, const RenewResponse& v) {
  w.BeginObject();
  w.Member("renewalId", v.renewal_id);
  w.Key("sealed");
  WriteJson(w, v.sealed);
  w.MemberTime("renewUntil", v.renew_until);
  if (!v.signature.empty()) w.MemberBytes("signature", v.signature);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ErrorResponse& v) {
  w.BeginObject();
  w.Member("error", v.error);
  w.Member("reason", v.reason);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ReleaseStatus& v) {
  w.BeginObject();
  w.Member("releaseId", v.release_id);
  w.Member("state", v.state);
  // reason appears only when set; the other status fields are always written.
  StringIfAny(w, "reason", v.reason);
  w.Member("namespace", v.ns);
  w.Member("session", v.session);
  w.MemberTime("expiresAt", v.expires_at);
  w.EndObject();
}

// ---------------------------------------------------------------- readers --

Status ReadJson(const boost::json::value& v, bool strict, RuntimeData& out) {
  json::ObjectDecoder d("RuntimeData");
  // The decoder only records target pointers here; nothing is read until Decode runs.
  d.Bytes("ephemeralPubKey", &out.ephemeral_pub_key).String("nonce", &out.nonce);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, Evidence& out) {
  json::ObjectDecoder d("Evidence");
  d.String("teeType", &out.tee_type)
      .Bytes("report", &out.report)
      .Bytes("reportData", &out.report_data)
      .Custom("runtimeData", [&](const boost::json::value& x) { return ReadJson(x, strict, out.runtime_data); })
      .BytesList("certChain", &out.cert_chain);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, Claims& out) {
  json::ObjectDecoder d("Claims");
  d.String("tee", &out.tee)
      .String("measurement", &out.measurement)
      .Bool("debugEnabled", &out.debug_enabled)
      .Uint64("svn", &out.svn)
      .Strings("rtmr", &out.rtmr)
      .String("mrConfigId", &out.mr_config_id)
      .String("hostData", &out.host_data)
      .Bytes("reportData", &out.report_data)
      .Custom("policy", [&](const boost::json::value& x) -> Status {
        // policy must be a JSON object; each value is copied as it stands, and the whole map
        // replaces out.policy only after the copy is complete.
        if (!x.is_object()) return TypeError(x, "Claims", "policy", "map[string]any");
        std::map<std::string, boost::json::value> m;
        for (const auto& kv : x.get_object()) m[std::string(kv.key())] = kv.value();
        out.policy = std::move(m);
        return Ok();
      });
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, ReleaseRequest& out) {
  // The broker tells a missing scope list from an empty one, so the reader
  // remembers which it saw; null and absent read alike.
  out.scopes.clear();
  // Resetting before decoding keeps values from an earlier read of the same object from leaking
  // into this one.
  out.scopes_null = true;
  // The lineage is gathered in a local so it can be dropped whole when every lineage field is
  // empty.
  ReleaseLineage lineage;
  json::ObjectDecoder d("ReleaseRequest");
  d.String("namespace", &out.ns)
      .String("agent", &out.agent)
      .String("session", &out.session)
      .String("user", &out.user)
      .Custom("scopes",
              [&](const boost::json::value& x) -> Status {
                if (auto s = ReadStringList(x, "ReleaseRequest", "scopes", out.scopes); !s) return s;
                // This flag is cleared only after the list has been read successfully.
                out.scopes_null = false;
                return Ok();
              })
      .String("tier", &out.tier)
      .Int64("ttlSeconds", &out.ttl_seconds)
      .String("nonce", &out.nonce)
      .Time("renewUntil", &out.renew_until)
      .Strings("groups", &lineage.groups)
      .String("principalVerified", &lineage.principal_verified)
      .String("parentSession", &lineage.parent_session)
      .String("forkRoot", &lineage.fork_root)
      .Strings("inheritedTaints", &lineage.inherited_taints);
  Status st = d.Decode(v, strict);
  // The lineage is set or reset even when Decode failed, so it reflects whatever fields were read
  // before the error.
  if (lineage.Empty()) {
    out.lineage.Reset();
  } else {
    out.lineage = std::move(lineage);
  }
  return st;
}

Status ReadJson(const boost::json::value& v, bool strict, AttestRequest& out) {
  json::ObjectDecoder d("AttestRequest");
  // The evidence is decoded recursively with the same strict flag, and RuntimeData under it the
  // same way.
  d.Custom("evidence", [&](const boost::json::value& x) { return ReadJson(x, strict, out.evidence); });
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, Envelope& out) {
  json::ObjectDecoder d("Envelope");
  // The three envelope fields are read as byte strings, matching the writer that emits them.
  d.Bytes("ephemeralPub", &out.ephemeral_pub).Bytes("nonce", &out.nonce).Bytes("ciphertext", &out.ciphertext);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, AttestResponse& out) {
  json::ObjectDecoder d("AttestResponse");
  d.String("releaseId", &out.release_id)
      .Custom("sealed", [&](const boost::json::value& x) { return ReadJson(x, strict, out.sealed); })
      .String("renewalId", &out.renewal_id)
      .Time("renewUntil", &out.renew_until)
      .Bytes("signature", &out.signature);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, RenewResponse& out) {
  json::ObjectDecoder d("RenewResponse");
  d.String("renewalId", &out.renewal_id)
      .Custom("sealed", [&](const boost::json::value& x) { return ReadJson(x, strict, out.sealed); })
      .Time("renewUntil", &out.renew_until)
      .Bytes("signature", &out.signature);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, ReleaseResponse& out) {
  json::ObjectDecoder d("ReleaseResponse");
  // expiresAt is read as a time value by the decoder's Time binding.
  d.String("releaseId", &out.release_id).Time("expiresAt", &out.expires_at);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, ChallengeResponse& out) {
  json::ObjectDecoder d("ChallengeResponse");
  d.String("nonce", &out.nonce).Time("expiresAt", &out.expires_at);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, ErrorResponse& out) {
  json::ObjectDecoder d("ErrorResponse");
  d.String("error", &out.error).String("reason", &out.reason);
  return d.Decode(v, strict);
}

Status ReadJson(const boost::json::value& v, bool strict, ReleaseStatus& out) {
  // The reader takes the same keys the ReleaseStatus writer emits, reason included, so a written
  // status reads back into the same fields.
  json::ObjectDecoder d("ReleaseStatus");
  d.String("releaseId", &out.release_id)
      .String("state", &out.state)
      .String("reason", &out.reason)
      .String("namespace", &out.ns)
      .String("session", &out.session)
      .Time("expiresAt", &out.expires_at);
  return d.Decode(v, strict);
}

}  // namespace tolvek::attest
