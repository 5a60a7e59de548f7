// Builds the evidence verifier chosen on the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "attest/verifier.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tolvek::service {

struct VerifierFlags {
  std::string sample_dev_pubkey;
  std::string trustee_url;
  std::string trustee_jwks;
  std::string trustee_jwks_url;  // instead of trustee_jwks: fetched and refreshed
  std::string trustee_jwks_ca;   // CA file for trustee_jwks_url; empty: the system roots
  std::string trustee_issuer;
  std::string trustee_path;
  bool trustee_allow_missing_debug_claim = false;
  Duration trustee_max_token_age{};
};

// An error about the file that `flag` names, with the flag and the path in
// front ("-flag: <path>: <error>"); only the flag when the error names the
// file already (the read errors do: "open <path>: ...").
Error AboutFile(std::string_view flag, const std::string& path, Error e);

// How long the start waits at most for the first fetch of -trustee-jwks-url.
inline constexpr std::chrono::seconds kJwksStartBudget{15};

// A key-set URL must be https://, or http:// to a loopback host (127.0.0.0/8,
// [::1], localhost), so that nobody on the path can substitute the keys.
Status CheckJwksURL(std::string_view flag, std::string_view url);

// `kind` is matched exactly: "sample" or "trustee"; anything else is refused
// with `unknown -verifier "<kind>"` (the value quoted with escapes).
Result<std::shared_ptr<const attest::Verifier>> BuildVerifier(const std::string& kind, const VerifierFlags& f,
                                                             const std::shared_ptr<const Logger>& log);

// The verifier a reload builds from `content`, the bytes of the key file the
// running verifier `current` was built from (-sample-dev-pubkey for a sample
// verifier, -trustee-jwks for a trustee verifier), checked as at start; every
// other setting is the running verifier's. A trustee verifier that fetches
// its keys from a URL has no file: it is refused here (see
// RequestKeySetRefresh).
Result<std::shared_ptr<const attest::Verifier>> RebuildVerifier(const attest::Verifier& current,
                                                                std::span<const std::uint8_t> content,
                                                                const std::shared_ptr<const Logger>& log);
// Whether `current` fetches its key set from a URL (-trustee-jwks-url).
bool FetchesKeySet(const attest::Verifier& current);
// Asks such a verifier's key set for a fetch now; not waited for.
void RequestKeySetRefresh(const attest::Verifier& current);

}  // namespace tolvek::service
