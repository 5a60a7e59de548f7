/*
 * Turns the flags that attest and renew share into what each step needs. Register binds the flags
 * to the struct's fields, and Check must pass before the rest is used. LoadKeys, Report, Client
 * and URL then derive the keys, the sample report, the HTTP client options and the request URLs
 * from those same fields. CheckSignature decides whether an answer may be trusted, and EmitOpened
 * prints the opened token at the end of an exchange.
 */
#include "evidence_options.h"

#include <cstdio>

#include "attest/hex_rules.h"
#include "output.h"

namespace tolvek::agent {

void EvidenceOptions::Register(FlagSet& flags, std::string_view timeout_help) {
  flags.String("service", &service, "base URL of tolvek-attest, e.g. http://127.0.0.1:8082");
  flags.String("sample-key", &sample_key_path, "Ed25519 PKCS#8 PEM key that signs the sample report (DEV ONLY)");
  flags.String("measurement", &measurement, "launch measurement to report, hexadecimal");
  flags.Int("svn", &svn, "security version number to report");
  flags.Bool("debug", &debug, "report a guest with debugging enabled");
  flags.String("attest-response-pubkey", &response_pub_path,
               "Ed25519 PEM public key of the service's response signing key; the signature must verify");
  flags.String("cacert", &cacert, "PEM file of CA certificates to trust for an HTTPS service (default: system roots)");
  flags.Bool("show-token", &show_token, "print the opened token (a secret) on standard output");
  flags.Duration("timeout", &timeout, std::string(timeout_help));
}

// Only the first problem found is reported. The range and format checks run only once every
// required flag is present.
std::optional<int> EvidenceOptions::Check(std::string_view command, const std::vector<std::string>& own_missing) const {
  const std::string prefix = "tolvek-agent " + std::string(command) + ": ";
  std::vector<std::string> missing;
  if (service.empty()) missing.push_back("-service");
  // The command's own flags go between -service and the key flags. For example, renew given only
  // -measurement prints "missing required flags: -service, -renewal-state, -sample-key".
  missing.insert(missing.end(), own_missing.begin(), own_missing.end());
  if (sample_key_path.empty()) missing.push_back("-sample-key");
  if (measurement.empty()) missing.push_back("-measurement");
  std::string problem;
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    problem = "missing required flags: " + names;
  } else if (svn < 0) {
    problem = "-svn must not be negative";
  } else if (!attest::IsHex(attest::NormaliseHex(measurement))) {
    problem = "-measurement must be hexadecimal";
  } else if (timeout <= Duration::zero()) {
    problem = "-timeout must be positive";
  } else {
    return std::nullopt;
  }
  // The message reads, for example, "tolvek-agent renew: -timeout must be positive".
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), problem.c_str());
  return 2;
}

Result<EvidenceKeys> EvidenceOptions::LoadKeys() const {
  EvidenceKeys keys;
  auto sample = attest::LoadEd25519PrivatePEM(sample_key_path);
  if (!sample) return Fail("-sample-key: " + sample.error().Message());
  keys.sample = std::move(*sample);
  // Without -attest-response-pubkey, response_pub stays empty, and CheckSignature then reports the
  // signature as not checked.
  if (!response_pub_path.empty()) {
    auto pub = attest::LoadEd25519PublicPEM(response_pub_path);
    if (!pub) return Fail("-attest-response-pubkey: " + pub.error().Message());
    keys.response_pub = std::move(*pub);
  }
  return keys;
}

attest::SampleReport EvidenceOptions::Report() const {
  attest::SampleReport report;
  report.measurement = measurement;
  report.debug = debug;
  report.svn = static_cast<std::uint64_t>(svn);
  // The time is read on each call, so each report carries the moment it was built.
  report.issued_at = SystemNow().UnixSeconds();
  return report;
}

net::ClientOptions EvidenceOptions::Client() const {
  net::ClientOptions co;
  // Converts to whole milliseconds, truncating any finer part.
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  co.ca_file = cacert;
  return co;
}

std::string EvidenceOptions::URL(std::string_view path) const {
  std::string base = service;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

int CheckSignature(const std::optional<attest::Ed25519PublicKey>& key, const attest::ResponseSigningInput& in,
                   const Bytes& signature) {
  // The signature line is written only on success. On any failure the error line is printed
  // instead and this line is dropped.
  Line l("signature");
  if (key) {
    // With a key configured, a missing signature counts as a failure, not as a skipped check.
    if (signature.empty()) return EmitError("response carries no signature");
    if (auto s = attest::VerifyResponse(*key, in, signature); !s) return EmitError(s.error().Message());
    l.W().MemberBool("checked", true);
    l.W().MemberBool("verified", true);
  } else {
    l.W().MemberBool("checked", false);
    // Without a key, the line only reports whether a signature came; nothing is verified.
    l.W().MemberBool("present", !signature.empty());
  }
  l.Emit();
  return 0;
}

void EmitOpened(const SecretBytes& token, bool show_token, std::optional<Time> renew_until) {
  Line l("opened");
  l.W().MemberUint("tokenBytes", token.size());
  if (renew_until) l.W().MemberTime("renewUntil", *renew_until);
  // The token's size is always printed. Its bytes go out through SecretMember and EmitSecret so
  // that the text holding them is wiped after writing.
  if (show_token) {
    l.SecretMember("token", AsChars(token.span()));
    l.EmitSecret();
  } else {
    l.Emit();
  }
}

}  // namespace tolvek::agent
