// What attest and renew share: the flags that say where the service is, how
// to build the sample evidence and how to check the answer, and the steps
// that check the answer's signature and print the opened token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/key_files.h"
#include "attest/response_signature.h"
#include "attest/sample_verifier.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/secure.h"
#include "base/time.h"
#include "net/http.h"

namespace tolvek::agent {

struct EvidenceKeys {
  attest::Ed25519PrivateKey sample;
  std::optional<attest::Ed25519PublicKey> response_pub;  // only with -attest-response-pubkey
};

struct EvidenceOptions {
  std::string service;
  std::string sample_key_path;
  std::string measurement;
  std::int64_t svn = 0;
  bool debug = false;
  std::string response_pub_path;
  std::string cacert;
  bool show_token = false;
  Duration timeout = std::chrono::seconds(60);

  // Registers the shared flags; `timeout_help` says what -timeout bounds.
  void Register(FlagSet& flags, std::string_view timeout_help);
  // Checks the shared flags once parsed. `own_missing` names the command's
  // own required flags that are missing; they are listed after -service.
  // Returns the exit status 2 after printing what is wrong, or nothing.
  std::optional<int> Check(std::string_view command, const std::vector<std::string>& own_missing) const;
  // The sample key and, when named, the response key; errors name the flag.
  Result<EvidenceKeys> LoadKeys() const;
  // A sample report of the flags' measurement, debug and SVN, issued now.
  attest::SampleReport Report() const;
  net::ClientOptions Client() const;
  // The service's base URL (without trailing slashes) followed by `path`.
  std::string URL(std::string_view path) const;
};

// With a response key: checks the answer's signature over `in` and prints
// {"step":"signature","checked":true,"verified":true}, or the error line and
// exit status 1. Without one: prints that it was not checked and whether a
// signature was present. Returns 0 when the caller may go on.
int CheckSignature(const std::optional<attest::Ed25519PublicKey>& key, const attest::ResponseSigningInput& in,
                   const Bytes& signature);

// Prints {"step":"opened","tokenBytes":N} with `renew_until` when set, and the
// token itself (a secret) only when `show_token`.
void EmitOpened(const SecretBytes& token, bool show_token, std::optional<Time> renew_until = std::nullopt);

}  // namespace tolvek::agent
