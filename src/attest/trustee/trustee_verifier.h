// The production verifier. It checks the evidence's binding, sends the
// evidence to the attestation service (one POST per verification through a
// Fetcher), and accepts the answer only as a signed token whose signature
// verifies against the configured key set, whose times are current, whose
// issuer is the expected one, and whose claims carry a measurement, a debug
// state and report data that binds the request's nonce and ephemeral key.
//
// Verify, in order (the first failure is returned, with its reason word):
//   tee         "trustee verifier accepts snp|tdx, got %q"
//   (binding)   CheckBinding's refusal, unchanged
//   malformed   "encode request: %v"
//   verifier-unavailable  "%v" (the request cannot be built),
//               "attestation service: %v" (connection, time limit,
//               cancellation, reading), "attestation service status %d"
//               (5xx, 408, 429 and every 3xx: none of them judges the
//               evidence), followed by " (retry after %s)" when the answer
//               carried a readable Retry-After (RetryAfterOf reads it back)
//   signature   "attestation service rejected evidence: status %d: %s" (any
//               other status but 200; at most 200 bytes of the body)
//   signature   "attestation token: %v" (the JWS does not verify)
//   malformed   "attestation token claims: %v", "attestation token has no exp",
//               "attestation token nbf is not a time", "attestation token iat
//               is not a time" (present but unreadable)
//   expired     "attestation token expired", "attestation token not yet valid",
//               "attestation token issued in the future",
//               "attestation token older than %s"
//   signature   "attestation token issuer %q != %q"
//   tee         "token TEE %q != evidence TEE %q"
//   measurement "attestation token carries no measurement claim"
//   debug       "attestation token carries no debug claim (fail closed)",
//               "attestation token debug claim is not a yes/no value (fail
//               closed)" (a form other than a boolean, a number or one of
//               the words ReadFlag knows)
//   binding     "report REPORT_DATA does not bind nonce and ephemeral key",
//               "attestation token does not carry report_data"
//
// Request body (members in this order): {"evidence": base64url(report),
// "policy_ids": [...], "runtime_data": {"raw": base64url(nonce || ephemeral
// key)}, "runtime_data_hash_algorithm": "sha512", "tee": teeType}.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/records.h"
#include "attest/trustee/claim_mapping.h"
#include "attest/trustee/fetch.h"
#include "attest/trustee/key_set.h"
#include "attest/trustee/remote_key_set.h"
#include "attest/verifier.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tolvek::attest {

// The limit of one call to the attestation service (connecting, sending and
// reading the answer); the service's client is built with it.
inline constexpr std::chrono::seconds kTrusteeClientTimeout{15};
// Bytes of the answer read at most; the rest is never read.
inline constexpr std::size_t kTrusteeMaxBody = 1 << 20;
// How far ahead of the clock nbf and iat may lie.
inline constexpr std::int64_t kTrusteeClockSkewSeconds = 60;
inline constexpr std::string_view kTrusteeDefaultPath = "/attestation";

using TrusteeRequestEncoder = std::function<Result<std::string>(const Evidence&, const std::vector<std::string>&)>;

class TrusteeVerifier final : public Verifier {
 public:
  Result<Claims> Verify(const Context& ctx, const Evidence& ev, const std::string& expected_nonce) const override;
  // Not ready without a key set to check the service's tokens with: the
  // file's keys, or a set fetched from the URL (the last good one counts).
  Status Ready() const override;

  // Fields are set before the verifier is shared and never changed after.
  std::string url;                        // base URL, one trailing '/' removed
  std::string path{kTrusteeDefaultPath};  // empty also means "/attestation"
  std::vector<std::string> policy_ids{"default"};
  std::shared_ptr<const Fetcher> http_client;  // the only way out to the network
  KeySet keys;
  // When set, the keys come from here instead of `keys`: a token whose kid
  // the current set lacks waits (within the caller's context) for one more
  // fetch of the set, and is verified against the set that fetch gave.
  std::shared_ptr<RemoteKeySet> remote_keys;
  std::string issuer;  // empty accepts any issuer
  // Where the claims of each TEE kind sit; a token is read only through the
  // table of the evidence's kind.
  ClaimMapping snp_claims = DefaultClaimMapping("snp");
  ClaimMapping tdx_claims = DefaultClaimMapping("tdx");
  bool require_report_data_claim = true;
  bool allow_missing_debug_claim = false;
  Duration max_token_age{0};             // zero or less: no limit
  TrusteeRequestEncoder encode_request;  // absent: DefaultTrusteeRequest
  std::shared_ptr<const Logger> log;     // absent: no record
  Clock now;                             // absent: the wall clock

 private:
  Time Clocked() const;  // `now` when set, else the wall clock
  Result<Claims> ReadClaims(const boost::json::value& payload, const Evidence& ev,
                            std::span<const std::uint8_t> binding) const;
};

// "attest: trustee URL required" for an empty URL, "attest: trustee token
// verification keys required" for an empty key set, "attest: trustee HTTP
// client required" without a client. The fields hold their defaults.
Result<std::unique_ptr<TrusteeVerifier>> NewTrusteeVerifier(const std::string& base_url, KeySet keys,
                                                            std::shared_ptr<const Fetcher> http_client);

// The same with keys fetched from a URL; `remote_keys` must have loaded.
// "attest: trustee token verification keys required" when it has not.
Result<std::unique_ptr<TrusteeVerifier>> NewTrusteeVerifier(const std::string& base_url,
                                                            std::shared_ptr<RemoteKeySet> remote_keys,
                                                            std::shared_ptr<const Fetcher> http_client);

// The request body; does not fail.
std::string DefaultTrusteeRequest(const Evidence& ev, const std::vector<std::string>& policy_ids);

// The token in an answer body: a JSON string, the "token" member of a JSON
// object (empty when absent), or the trimmed body itself.
std::string ExtractToken(std::string_view body);

// Whether an answer of this status says the attestation service could not
// judge the evidence now (5xx, a time-out, a rate limit or a redirect, which
// is never followed), rather than that it judged and refused it.
bool TrusteeStatusIsUnavailable(int status);

// The longest wait carried from a Retry-After; a longer one is carried as
// this (the value must also stay far inside Duration's range).
inline constexpr std::chrono::seconds kTrusteeMaxRetryAfter{24 * 3600};
// The wait a Retry-After value asks for: delay-seconds, or an IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT") taken relative to `now` (a date already
// past asks for no wait), at most kTrusteeMaxRetryAfter. Other forms: nullopt.
std::optional<Duration> ParseRetryAfter(std::string_view value, Time now);

// The kind of the error, inside a verifier-unavailable refusal, whose text is
// the wait the attestation service asked for in whole seconds.
inline constexpr const char* kTrusteeRetryAfterKind = "trustee-retry-after";
// The wait the attestation service asked for, when the refusal carries one.
std::optional<Duration> RetryAfterOf(const Error& e);

}  // namespace tolvek::attest
