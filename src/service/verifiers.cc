#include "service/verifiers.h"

#include "attest/key_files.h"
#include "attest/sample_verifier.h"
#include "attest/trustee/fetch.h"
#include "attest/trustee/key_set.h"
#include "attest/trustee/trustee_verifier.h"
#include "base/text.h"
#include "net/http.h"

namespace tolvek::service {
namespace {

// The attestation service is reached with the service's libcurl client:
// redirects are never followed, HTTPS is verified against the system roots,
// and one call is bounded by the client's limit and the caller's context.
class HttpFetcher final : public attest::Fetcher {
 public:
  HttpFetcher() : client_(std::chrono::duration_cast<std::chrono::milliseconds>(attest::kTrusteeClientTimeout)) {}

  Result<attest::FetchResponse> Post(const std::string& url, const std::string& content_type, std::string body,
                                     const Context& ctx, std::size_t max_body) const override {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", content_type);
    req.body = std::move(body);
    auto resp = client_.Do(req, ctx, max_body);
    if (!resp) {
      // A URL that does not parse never left the process: the request could
      // not be built. Everything else happened on the way.
      if (resp.error().Cause() == nullptr && resp.error().Message().starts_with("parse ")) {
        return Fail(Error::OfKind(attest::kFetchBadRequest, resp.error().Message()));
      }
      return Fail(resp.error());
    }
    return attest::FetchResponse{resp->status, std::move(resp->body), resp->body_truncated,
                                 resp->Header("Retry-After")};
  }

 private:
  net::HttpClient client_;
};

}  // namespace

Error AboutFile(std::string_view flag, const std::string& path, Error e) {
  if (!path.empty() && e.Message().find(path) != std::string::npos) return Error::Wrap(flag, std::move(e));
  return Error::Wrap(std::string(flag) + ": " + path, std::move(e));
}

Result<std::shared_ptr<const attest::Verifier>> BuildVerifier(const std::string& kind, const VerifierFlags& f,
                                                              const std::shared_ptr<const Logger>& log) {
  if (kind == "sample") {
    if (f.sample_dev_pubkey.empty()) return Fail("-sample-dev-pubkey is required for -verifier sample");
    auto pub = attest::LoadEd25519PublicPEM(f.sample_dev_pubkey);
    if (!pub) return Fail(AboutFile("-sample-dev-pubkey", f.sample_dev_pubkey, pub.error()));
    auto v = attest::NewSampleVerifier(*pub, log);
    if (!v) return Fail(v.error());
    return std::shared_ptr<const attest::Verifier>(std::move(*v));
  }
  if (kind == "trustee") {
    if (f.trustee_url.empty() || f.trustee_jwks.empty()) {
      return Fail("-trustee-url and -trustee-jwks are required for -verifier trustee");
    }
    auto keys = attest::LoadKeySet(f.trustee_jwks);
    if (!keys) return Fail(AboutFile("-trustee-jwks", f.trustee_jwks, keys.error()));
    auto v = attest::NewTrusteeVerifier(f.trustee_url, std::move(*keys), std::make_shared<const HttpFetcher>());
    if (!v) return Fail(v.error());
    (*v)->issuer = f.trustee_issuer;
    (*v)->path = f.trustee_path;
    (*v)->log = log;
    (*v)->allow_missing_debug_claim = f.trustee_allow_missing_debug_claim;
    (*v)->max_token_age = f.trustee_max_token_age;
    if (f.trustee_issuer.empty()) {
      (log ? log : DefaultLogger())
          ->Warn(
              "-trustee-issuer is not set: attestation tokens are accepted from any issuer whose key is in "
              "-trustee-jwks");
    }
    return std::shared_ptr<const attest::Verifier>(std::move(*v));
  }
  return Fail("unknown -verifier " + Quote(kind));
}

}  // namespace tolvek::service
