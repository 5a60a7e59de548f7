/*
 * Sends TEE evidence to a remote attestation service and turns the signed token it returns into
 * verified Claims. Verify checks the TEE type and nonce binding, then POSTs a request body built
 * by encode_request or DefaultTrusteeRequest. It sorts the HTTP answer into unavailable, rejected
 * or accepted, extracts the token and checks its JWS against a fixed KeySet or a RemoteKeySet.
 * ReadClaims then applies the time, issuer, TEE, measurement, debug and report_data rules, using
 * the claim mapping for the TEE. For unavailable answers, ParseRetryAfter reads the Retry-After
 * header, and the wait travels as a cause error that RetryAfterOf reads back.
 */
#include "attest/trustee/trustee_verifier.h"

#include <algorithm>
#include <string>

#include "attest/binding.h"
#include "attest/error.h"
#include "attest/trustee/jws.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

// Only the first 200 bytes of a rejecting answer's body go into the error message.
constexpr std::size_t kRejectedBodyShown = 200;

std::string Str(std::string_view s) { return std::string(s); }

// The token's text claim at `name`, or "" when absent or not text.
std::string TextMember(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return "";
  return Str(it->value().get_string());
}

const boost::json::value* Member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->value();
}

}  // namespace

Result<std::unique_ptr<TrusteeVerifier>> NewTrusteeVerifier(const std::string& base_url, KeySet keys,
                                                            std::shared_ptr<const Fetcher> http_client) {
  if (base_url.empty()) return Fail("attest: trustee URL required");
  if (keys.Len() == 0) return Fail("attest: trustee token verification keys required");
  if (!http_client) return Fail("attest: trustee HTTP client required");
  auto v = std::make_unique<TrusteeVerifier>();
  v->url = base_url;
  if (v->url.ends_with('/')) v->url.pop_back();
  v->keys = std::move(keys);
  v->http_client = std::move(http_client);
  return v;
}

// Refuses a remote set that is null or not yet loaded. Its current set is copied into keys, which
// serves as the fixed fallback, and the remote set is then kept for per-token lookups.
Result<std::unique_ptr<TrusteeVerifier>> NewTrusteeVerifier(const std::string& base_url,
                                                            std::shared_ptr<RemoteKeySet> remote_keys,
                                                            std::shared_ptr<const Fetcher> http_client) {
  auto current = remote_keys ? remote_keys->Current() : nullptr;
  if (!current) return Fail("attest: trustee token verification keys required");
  auto v = NewTrusteeVerifier(base_url, *current, std::move(http_client));
  if (!v) return v;
  (*v)->remote_keys = std::move(remote_keys);
  return v;
}

// With a remote set, readiness depends only on its current set, not on the copy made at
// construction.
Status TrusteeVerifier::Ready() const {
  if (remote_keys) {
    auto current = remote_keys->Current();
    if (!current || current->Len() == 0) return Fail("attestation service key set not loaded");
    return Ok();
  }
  if (keys.Len() == 0) return Fail("attestation service key set empty");
  return Ok();
}

// runtime_data.raw is the nonce followed directly by the ephemeral public key. An empty policy_ids
// list is written as JSON null, not as an empty array.
std::string DefaultTrusteeRequest(const Evidence& ev, const std::vector<std::string>& policy_ids) {
  Bytes raw(ev.runtime_data.nonce.begin(), ev.runtime_data.nonce.end());
  raw.insert(raw.end(), ev.runtime_data.ephemeral_pub_key.begin(), ev.runtime_data.ephemeral_pub_key.end());
  json::Writer w;
  w.BeginObject();
  w.Member("evidence", Base64UrlEncode(ev.report));
  w.Key("policy_ids");
  if (policy_ids.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& id : policy_ids) w.String(id);
    w.EndArray();
  }
  w.Key("runtime_data");
  w.BeginObject();
  w.Member("raw", Base64UrlEncode(raw));
  w.EndObject();
  w.Member("runtime_data_hash_algorithm", "sha512");
  w.Member("tee", ev.tee_type);
  w.EndObject();
  return w.Take();
}

// Accepts three answer forms: a JSON string, an object with a "token" member, or the trimmed body
// itself. If parsing or decoding fails, the raw trimmed body is returned. For example, "\"abc\""
// yields abc.
std::string ExtractToken(std::string_view body) {
  body = TrimUnicodeSpace(body);
  if (body.starts_with('"')) {
    if (auto doc = json::ParseAll(body); doc && doc->is_string()) return Str(doc->get_string());
  } else if (body.starts_with('{')) {
    if (auto doc = json::ParseAll(body)) {
      std::string token;
      json::ObjectDecoder d("answer");
      d.String("token", &token);
      if (d.Decode(*doc, /*strict=*/false)) return token;
    }
  }
  return Str(body);
}

// Treats all 5xx codes, 408, 429 and every 3xx code as unavailable. Verify reads any other status
// except 200 as a rejection.
bool TrusteeStatusIsUnavailable(int status) {
  return status >= 500 || status == 408 || status == 429 || (status >= 300 && status < 400);
}

namespace {

// Digits only; a value past 10^15 stays there (far beyond any wait carried).
std::optional<std::int64_t> DelaySeconds(std::string_view s) {
  constexpr std::int64_t kSaturated = 1'000'000'000'000'000;
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = std::min(v * 10 + (c - '0'), kSaturated);
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as Unix seconds.
std::optional<std::int64_t> ImfFixdate(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
  if (month == std::end(kMonths)) return std::nullopt;
  const auto day = DelaySeconds(s.substr(5, 2)), year = DelaySeconds(s.substr(12, 4)),
             hour = DelaySeconds(s.substr(17, 2)), minute = DelaySeconds(s.substr(20, 2)),
             second = DelaySeconds(s.substr(23, 2));
  if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  const auto m = static_cast<unsigned>(month - std::begin(kMonths) + 1);
  return DaysFromCivil(*year, m, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace

// Tries delay-seconds first, then an HTTP date. A date already in the past gives 0, and every
// result is capped at kTrusteeMaxRetryAfter. For example, with now at 100 and a date at 160, the
// wait is 60s.
std::optional<Duration> ParseRetryAfter(std::string_view value, Time now) {
  value = TrimUnicodeSpace(value);
  std::optional<std::int64_t> wait = DelaySeconds(value);
  if (!wait) {
    if (auto at = ImfFixdate(value)) wait = std::max<std::int64_t>(*at - now.UnixSeconds(), 0);
  }
  if (!wait) return std::nullopt;
  return std::chrono::seconds(std::min(*wait, kTrusteeMaxRetryAfter.count()));
}

// Walks the cause chain and returns the first error of the retry-after kind whose message reads as
// whole seconds, which is the form Verify writes.
std::optional<Duration> RetryAfterOf(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->Cause()) {
    if (c->OwnKind() != kTrusteeRetryAfterKind) continue;
    if (auto secs = DelaySeconds(c->Message())) return std::chrono::seconds(*secs);
  }
  return std::nullopt;
}

Time TrusteeVerifier::Clocked() const { return now ? now() : SystemNow(); }

// The TEE type and nonce binding are checked before any request is made, so bad evidence costs no
// network call.
Result<Claims> TrusteeVerifier::Verify(const Context& ctx, const Evidence& ev,
                                       const std::string& expected_nonce) const {
  if (ev.tee_type != "snp" && ev.tee_type != "tdx") {
    return FailReason(kTee, "trustee verifier accepts snp|tdx, got " + Quote(ev.tee_type));
  }
  auto binding = CheckBinding(expected_nonce, ev);
  if (!binding) return Fail(binding.error());

  std::string body;
  if (encode_request) {
    auto encoded = encode_request(ev, policy_ids);
    if (!encoded) {
      return Fail(MakeError(kMalformed, "encode request: " + encoded.error().Message(), encoded.error()));
    }
    body = std::move(*encoded);
  } else {
    body = DefaultTrusteeRequest(ev, policy_ids);
  }

  const std::string target = url + (path.empty() ? std::string(kTrusteeDefaultPath) : path);
  auto resp = http_client->Post(target, "application/json", std::move(body), ctx, kTrusteeMaxBody);
  // A bad-request fetch error keeps its own message without the "attestation service:" prefix.
  // Both cases report unavailable.
  if (!resp) {
    if (resp.error().Is(kFetchBadRequest)) {
      return Fail(MakeError(kVerifierUnavailable, resp.error().Message(), resp.error()));
    }
    return Fail(MakeError(kVerifierUnavailable, "attestation service: " + resp.error().Message(), resp.error()));
  }
  // When a Retry-After value can be read, the message gains "(retry after …)". The wait is also
  // attached as a cause whose message is whole seconds, for example "120", for RetryAfterOf to
  // read.
  if (TrusteeStatusIsUnavailable(resp->status)) {
    std::string message = "attestation service status " + std::to_string(resp->status);
    const auto wait = resp->retry_after.empty() ? std::nullopt : ParseRetryAfter(resp->retry_after, Clocked());
    if (!wait) return FailReason(kVerifierUnavailable, message);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*wait).count();
    message += " (retry after " + FormatDuration(*wait) + ")";
    return Fail(MakeError(kVerifierUnavailable, message)
                    .WithCause(Error::OfKind(kTrusteeRetryAfterKind, std::to_string(seconds))));
  }
  if (resp->status != 200) {
    const std::string_view shown = std::string_view(resp->body).substr(0, kRejectedBodyShown);
    return FailReason(kSignature, "attestation service rejected evidence: status " + std::to_string(resp->status) +
                                      ": " + Str(shown));
  }

  const std::string token = ExtractToken(resp->body);
  // The set is taken once: the whole verification uses it even if a
  // refresh swaps in another meanwhile.
  std::shared_ptr<const KeySet> fetched;
  if (remote_keys) {
    fetched = remote_keys->Current();
    // A refresh is requested only when the token names a kid that the current set lacks. A token
    // without a kid, or a remote set with no current set, goes straight to verification.
    if (const std::string kid = JwsKid(token); !kid.empty() && fetched && !fetched->by_kid.contains(kid)) {
      fetched = remote_keys->RefreshForKid(kid, ctx);
    }
  }
  // Without a remote set, or when it has no set, the fixed keys verify the token.
  auto payload = VerifyJws(token, fetched ? *fetched : keys);
  if (!payload) {
    return Fail(MakeError(kSignature, "attestation token: " + payload.error().Message(), payload.error()));
  }
  auto doc = json::ParseAll(AsChars(*payload));
  // A payload that parses but is not an object is turned into an error, so ReadClaims can rely on
  // get_object.
  if (doc && !doc->is_object()) {
    doc = std::unexpected(
        Error("json: cannot unmarshal " + std::string(json::KindName(*doc)) + " into value of type object"));
  }
  if (!doc) {
    return Fail(MakeError(kMalformed, "attestation token claims: " + doc.error().Message(), doc.error()));
  }
  NumbersToDoubles(*doc);
  return ReadClaims(*doc, ev, *binding);
}

// Precondition: payload is a JSON object, which Verify guarantees. Checks run in this order: exp,
// nbf, iat, issuer, TEE, measurement, debug, then the optional claims and report_data.
Result<Claims> TrusteeVerifier::ReadClaims(const boost::json::value& payload, const Evidence& ev,
                                           std::span<const std::uint8_t> binding) const {
  const boost::json::object& o = payload.get_object();
  const Time wall = Clocked();
  // Claims are whole seconds; compare in a wider type so that no value of
  // either side wraps.
  const __int128 now_s = wall.UnixSeconds();

  auto exp = AsUint(Member(o, "exp"));
  if (!exp) return FailReason(kMalformed, "attestation token has no exp");
  // exp is required, and exp equal to the current second already counts as expired.
  if (static_cast<__int128>(*exp) <= now_s) return FailReason(kExpired, "attestation token expired");
  // nbf and iat are optional, but one that is present and does not read as a
  // time must not skip its check.
  const boost::json::value* nbf_member = Member(o, "nbf");
  const auto nbf = AsUint(nbf_member);
  if (nbf_member != nullptr && !nbf) return FailReason(kMalformed, "attestation token nbf is not a time");
  // nbf and iat may be up to kTrusteeClockSkewSeconds ahead of the clock. max_token_age is
  // enforced only when it is positive and iat is present.
  if (nbf && static_cast<__int128>(*nbf) > now_s + kTrusteeClockSkewSeconds) {
    return FailReason(kExpired, "attestation token not yet valid");
  }
  const boost::json::value* iat_member = Member(o, "iat");
  const auto iat = AsUint(iat_member);
  if (iat_member != nullptr && !iat) return FailReason(kMalformed, "attestation token iat is not a time");
  if (iat) {
    if (static_cast<__int128>(*iat) > now_s + kTrusteeClockSkewSeconds) {
      return FailReason(kExpired, "attestation token issued in the future");
    }
    if (max_token_age > Duration::zero() &&
        static_cast<__int128>(*iat) < static_cast<__int128>(wall.Add(-max_token_age).UnixSeconds())) {
      return FailReason(kExpired, "attestation token older than " + FormatDuration(max_token_age));
    }
  }
  // An empty issuer disables the check. Otherwise a missing or non-text iss reads as "" and fails.
  if (!issuer.empty()) {
    const std::string iss = TextMember(o, "iss");
    if (iss != issuer) {
      return FailReason(kSignature, "attestation token issuer " + Quote(iss) + " != " + Quote(issuer));
    }
  }

  const ClaimMapping& claims = ev.tee_type == "tdx" ? tdx_claims : snp_claims;
  Claims c;
  c.tee = ev.tee_type;
  // The token's TEE claim replaces the evidence's type only when it is a non-empty string, and it
  // must then equal that type.
  if (const auto* t = LookupFirst(payload, claims.tee); t != nullptr && t->is_string() && !t->get_string().empty()) {
    c.tee = Str(t->get_string());
  }
  if (c.tee != ev.tee_type) {
    return FailReason(kTee, "token TEE " + Quote(c.tee) + " != evidence TEE " + Quote(ev.tee_type));
  }

  c.measurement = NormaliseBinary(LookupFirst(payload, claims.measurement));
  if (c.measurement.empty()) return FailReason(kMeasurement, "attestation token carries no measurement claim");

  if (const auto* d = LookupFirst(payload, claims.debug)) {
    // A gate must not open on a form it cannot read.
    const auto flag = ReadFlag(d);
    if (!flag) return FailReason(kDebug, "attestation token debug claim is not a yes/no value (fail closed)");
    c.debug_enabled = *flag;
  } else if (!allow_missing_debug_claim) {
    return FailReason(kDebug, "attestation token carries no debug claim (fail closed)");
  }

  // rtmr grows to the highest index found. For example, if only index 2 is present, its size
  // becomes 3 and entries 0 and 1 stay empty.
  for (std::size_t i = 0; i < claims.rtmr.size(); ++i) {
    if (const auto* r = LookupFirst(payload, claims.rtmr[i])) {
      if (c.rtmr.size() < i + 1) c.rtmr.resize(i + 1);
      c.rtmr[i] = NormaliseBinary(r);
    }
  }
  if (const auto* m = LookupFirst(payload, claims.mr_config_id)) c.mr_config_id = NormaliseBinary(m);
  if (const auto* h = LookupFirst(payload, claims.host_data)) c.host_data = NormaliseBinary(h);
  // An svn that does not read as an unsigned integer becomes 0.
  if (const auto* s = LookupFirst(payload, claims.svn)) c.svn = AsUint(s).value_or(0);

  if (const auto* rd = LookupFirst(payload, claims.report_data)) {
    // A report_data claim that is not valid hex is compared as empty bytes, so ReportDataMatches
    // decides the outcome.
    auto bytes = HexDecode(NormaliseBinary(rd));
    Bytes got = bytes ? std::move(*bytes) : Bytes{};
    if (auto st = ReportDataMatches(got, binding); !st) return Fail(st.error());
    c.report_data = std::move(got);
  } else if (require_report_data_claim) {
    return FailReason(kBinding, "attestation token does not carry report_data");
  }

  // Policy pointers absent from the payload are skipped, not reported as errors.
  for (const auto& p : claims.policy) {
    if (const auto* v = JsonPointer(payload, p)) c.policy[p] = *v;
  }

  if (log) log->Debug("trustee token verified", {{"tee", c.tee}, {"measurement", c.measurement}});
  return c;
}

}  // namespace tolvek::attest
