/*
 * Turns the verifier flags into a running attestation verifier, and rebuilds or refreshes that
 * verifier's keys later. BuildVerifier first checks how the flags combine. It then loads an
 * Ed25519 public key for the sample verifier, or gives the trustee verifier a key set: either read
 * once from a file, or fetched from a URL that is checked and started before use. Both trustee
 * forms get HttpFetcher as their HTTP client. RebuildVerifier, FetchesKeySet and
 * RequestKeySetRefresh pick their branch from the running verifier's dynamic type, so they work on
 * whatever BuildVerifier returned.
 */
#include "service/verifiers.h"

#include <cctype>

#include "attest/key_files.h"
#include "attest/sample_verifier.h"
#include "attest/trustee/fetch.h"
#include "attest/trustee/key_set.h"
#include "attest/trustee/remote_key_set.h"
#include "attest/trustee/trustee_verifier.h"
#include "base/file_read.h"
#include "base/text.h"
#include "service/histogram.h"
#include "net/http.h"

namespace tolvek::service {
namespace {

// The attestation service is reached with the service's libcurl client:
// redirects are never followed, HTTPS is verified against the system roots,
// and one call is bounded by the client's limit and the caller's context.
class HttpFetcher final : public attest::Fetcher {
 public:
  // The client's limit is kTrusteeClientTimeout cut to whole milliseconds by duration_cast, which
  // drops any sub-millisecond part.
  HttpFetcher() : client_(std::chrono::duration_cast<std::chrono::milliseconds>(attest::kTrusteeClientTimeout)) {}

  Result<attest::FetchResponse> Post(const std::string& url, const std::string& content_type, std::string body,
                                     const Context& ctx, std::size_t max_body) const override {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", content_type);
    req.body = std::move(body);
    // The timer lives until the function returns, so it spans the call whether it succeeds or
    // fails.
    const ScopedDuration timed(TrusteeRequestDurations());
    auto resp = client_.Do(req, ctx, max_body);
    if (!resp) {
      // A URL that does not parse never left the process: the request could
      // not be built. Everything else happened on the way.
      if (resp.error().Cause() == nullptr && resp.error().Message().starts_with("parse ")) {
        // Giving this error the kFetchBadRequest kind lets the caller tell a request that could
        // not be built from one that failed in transit.
        return Fail(Error::OfKind(attest::kFetchBadRequest, resp.error().Message()));
      }
      return Fail(resp.error());
    }
    // The truncation flag and Retry-After are passed on for the caller to judge; the last field
    // stays empty because an attestation reply's Cache-Control is not used.
    return attest::FetchResponse{resp->status, std::move(resp->body), resp->body_truncated,
                                 resp->Header("Retry-After"), ""};
  }

 private:
  net::HttpClient client_;
};

// The key set is fetched with a client of its own: it may trust a private CA
// (-trustee-jwks-ca) and has a shorter limit than an attestation call.
class HttpGetter final : public attest::Getter {
 public:
  // An empty ca_file leaves the client on the system roots.
  explicit HttpGetter(const std::string& ca_file)
      : client_(net::ClientOptions{std::chrono::duration_cast<std::chrono::milliseconds>(attest::kJwksFetchTimeout),
                                   ca_file}) {}

  Result<attest::FetchResponse> Get(const std::string& url, const Context& ctx, std::size_t max_body) const override {
    net::ClientRequest req;
    req.method = "GET";
    req.url = url;
    // Both the JWK set media type and plain JSON are accepted, since a key-set endpoint may serve
    // either.
    req.headers.emplace_back("Accept", "application/jwk-set+json, application/json");
    auto resp = client_.Do(req, ctx, max_body);
    if (!resp) return Fail(resp.error());
    // Unlike Post, this keeps Cache-Control along with Retry-After for the key set that reads the
    // response.
    return attest::FetchResponse{resp->status, std::move(resp->body), resp->body_truncated,
                                 resp->Header("Retry-After"), resp->Header("Cache-Control")};
  }

 private:
  net::HttpClient client_;
};

// Bytes up to 0x20, space included, and DEL count; bytes above 0x7f pass, so non-ASCII text is not
// refused here.
bool HasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// With path "/k.pem" and the error "open /k.pem: no such file", the result is the flag wrapped
// around that error; an error that does not mention the path gets "-flag: /k.pem" in front. An
// empty path always takes the second form.
Error AboutFile(std::string_view flag, const std::string& path, Error e) {
  if (!path.empty() && e.Message().find(path) != std::string::npos) return Error::Wrap(flag, std::move(e));
  return Error::Wrap(std::string(flag) + ": " + path, std::move(e));
}

Status CheckJwksURL(std::string_view flag, std::string_view url) {
  const std::string f(flag);
  // bad quotes the URL in its message; the user-information case below avoids it so the URL is not
  // echoed.
  auto bad = [&](std::string_view why) { return Fail(f + " " + Quote(url) + ": " + std::string(why)); };
  if (HasSpaceOrControl(url)) return bad("white space or control characters in the URL");
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("want an https:// URL");
  std::string scheme(url.substr(0, sep));
  // Only the scheme is lowercased; the host is compared as written, so "LOCALHOST" is not treated
  // as loopback.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = url.substr(sep + 3);
  // When none of "/?#" occurs, find_first_of returns npos and the authority runs to the end of the
  // URL.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Not repeated: what precedes "@" is often a password.
  if (authority.find('@') != std::string_view::npos) return Fail(f + ": user information (\"...@\") in the URL");
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    // The brackets are stripped and anything after "]", such as a port, is ignored; "[]" leaves an
    // empty host, which is refused below.
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return bad("no host");
  if (scheme == "https") return Ok();
  if (scheme == "http" && IsLoopbackHost(host)) return Ok();
  return bad("want an https:// URL (http:// only to a loopback host)");
}

// Flag conflicts are checked before required flags, so setting both key sources gets its own
// message instead of a misleading "required" one.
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
    if (!f.trustee_jwks.empty() && !f.trustee_jwks_url.empty()) {
      return Fail("-trustee-jwks and -trustee-jwks-url exclude each other: set one");
    }
    if (!f.trustee_jwks_ca.empty() && f.trustee_jwks_url.empty()) {
      return Fail("-trustee-jwks-ca applies only with -trustee-jwks-url");
    }
    if (f.trustee_url.empty() || (f.trustee_jwks.empty() && f.trustee_jwks_url.empty())) {
      // The text operators and scripts know; -trustee-jwks-url is its alternative.
      return Fail("-trustee-url and -trustee-jwks are required for -verifier trustee");
    }
    // One fetcher is made whichever key source is used; copies made by RebuildVerifier keep the
    // same one.
    auto http_client = std::make_shared<const HttpFetcher>();
    // A placeholder failure that each branch below overwrites.
    Result<std::unique_ptr<attest::TrusteeVerifier>> v = Fail("");
    if (!f.trustee_jwks_url.empty()) {
      if (auto st = CheckJwksURL("-trustee-jwks-url", f.trustee_jwks_url); !st) return Fail(st.error());
      if (!f.trustee_jwks_ca.empty()) {
        // A CA file that cannot be read is named as such, not as a failed fetch.
        if (auto ca = ReadWholeFile(f.trustee_jwks_ca); !ca) {
          return Fail(AboutFile("-trustee-jwks-ca", f.trustee_jwks_ca, ca.error()));
        }
      }
      attest::RemoteKeySet::Options o;
      o.url = f.trustee_jwks_url;
      o.getter = std::make_shared<const HttpGetter>(f.trustee_jwks_ca);
      o.log = log;
      auto remote = std::make_shared<attest::RemoteKeySet>(std::move(o));
      // The first fetch must succeed within kJwksStartBudget or startup fails, and background
      // refreshing starts only after that first load.
      auto start_ctx = Context::WithTimeout(Context::Background(), kJwksStartBudget);
      if (auto st = remote->Load(*start_ctx); !st) return Fail(Error::Wrap("-trustee-jwks-url", st.error()));
      remote->Start();
      // The verifier owns the refresher: it stops when the verifier goes.
      v = attest::NewTrusteeVerifier(f.trustee_url, std::move(remote), std::move(http_client));
    } else {
      // The file is read once here; later changes arrive through RebuildVerifier.
      auto keys = attest::LoadKeySet(f.trustee_jwks);
      if (!keys) return Fail(AboutFile("-trustee-jwks", f.trustee_jwks, keys.error()));
      v = attest::NewTrusteeVerifier(f.trustee_url, std::move(*keys), std::move(http_client));
    }
    // The settings below are set through the unique_ptr while it is still mutable, before it
    // becomes a pointer to a const Verifier.
    if (!v) return Fail(v.error());
    (*v)->issuer = f.trustee_issuer;
    (*v)->path = f.trustee_path;
    (*v)->log = log;
    (*v)->allow_missing_debug_claim = f.trustee_allow_missing_debug_claim;
    (*v)->max_token_age = f.trustee_max_token_age;
    // The warning goes to DefaultLogger when no logger was given.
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

Result<std::shared_ptr<const attest::Verifier>> RebuildVerifier(const attest::Verifier& current,
                                                                std::span<const std::uint8_t> content,
                                                                const std::shared_ptr<const Logger>& log) {
  // The sample verifier is tested first; a verifier of neither type falls through to the final
  // refusal.
  if (dynamic_cast<const attest::SampleVerifier*>(&current) != nullptr) {
    auto pub = attest::ParseEd25519PublicPEM(content);
    if (!pub) return Fail(pub.error());
    auto v = attest::NewSampleVerifier(*pub, log);
    if (!v) return Fail(v.error());
    return std::shared_ptr<const attest::Verifier>(std::move(*v));
  }
  if (const auto* t = dynamic_cast<const attest::TrusteeVerifier*>(&current)) {
    // A verifier with a remote key set is refused, because RequestKeySetRefresh is the path for
    // those keys.
    if (t->remote_keys) return Fail("the key set is fetched from -trustee-jwks-url, not read from a file");
    auto keys = attest::ParseKeySet(content);
    if (!keys) return Fail(keys.error());
    // Every setting but the keys stays; the HTTP client is shared.
    auto v = std::make_shared<attest::TrusteeVerifier>(*t);
    v->keys = std::move(*keys);
    return std::shared_ptr<const attest::Verifier>(std::move(v));
  }
  return Fail("this verifier has no key file to reload");
}

// False for a sample verifier and for a trustee verifier whose keys came from a file.
bool FetchesKeySet(const attest::Verifier& current) {
  const auto* t = dynamic_cast<const attest::TrusteeVerifier*>(&current);
  return t != nullptr && t->remote_keys != nullptr;
}

// Does nothing for any verifier without a remote key set, so callers may call it unconditionally.
void RequestKeySetRefresh(const attest::Verifier& current) {
  if (const auto* t = dynamic_cast<const attest::TrusteeVerifier*>(&current); t != nullptr && t->remote_keys) {
    t->remote_keys->RequestRefresh();
  }
}

}  // namespace tolvek::service
