#include "service/verifiers.h"

#include "attest/key_files.h"
#include "attest/sample_verifier.h"
#include "base/text.h"

namespace tolvek::service {

Result<std::shared_ptr<const attest::Verifier>> BuildVerifier(const std::string& kind, const VerifierFlags& f,
                                                             const std::shared_ptr<const Logger>& log) {
  if (kind == "sample") {
    if (f.sample_dev_pubkey.empty()) return Fail("-sample-dev-pubkey is required for -verifier sample");
    auto pub = attest::LoadEd25519PublicPEM(f.sample_dev_pubkey);
    if (!pub) return Fail(pub.error());
    auto v = attest::NewSampleVerifier(*pub, log);
    if (!v) return Fail(v.error());
    return std::shared_ptr<const attest::Verifier>(std::move(*v));
  }
  if (kind == "trustee") {
    if (f.trustee_url.empty() || f.trustee_jwks.empty()) {
      return Fail("-trustee-url and -trustee-jwks are required for -verifier trustee");
    }
    // The production verifier (key set, token checks, claim mapping) is not
    // part of this build yet: refuse to start rather than accept evidence
    // that nothing checks.
    return Fail("-verifier trustee: the Trustee verifier is not available in this build; use -verifier sample "
                "for development");
  }
  return Fail("unknown -verifier " + Quote(kind));
}

}  // namespace tolvek::service
