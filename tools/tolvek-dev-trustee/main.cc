// tolvek-dev-trustee: a stand-in attestation service for local runs, the demo
// and end-to-end tests of the production verifier. It signs tokens for any
// request and examines no hardware evidence: development only, loopback only.
//
//   tolvek-dev-trustee keygen -out DIR
//   tolvek-dev-trustee -listen 127.0.0.1:8090 -key DIR/trustee-eddsa.pem -alg EdDSA -kid dev-eddsa
//       -claims DIR/trustee-claims.json [-issuer URL] [-ttl 5m] [-answer bare|json|string]

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/file_read.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "dev_trustee.h"
#include "net/http.h"
#include "net/loopback_serve.h"

namespace {

int Usage(const std::string& msg) {
  std::fprintf(stderr, "tolvek-dev-trustee: %s\n", msg.c_str());
  return 2;
}

// Returns 2 for a usage error, 1 when the files cannot be written, and 0 after printing one JSON
// line naming the JWKS path.
int Keygen(const std::vector<std::string>& args) {
  std::string out;
  tolvek::FlagSet flags("tolvek-dev-trustee keygen");
  flags.String("out", &out, "directory for the signing keys, JWKS, claims template and reference values");
  if (auto rc = flags.ParseCommandLine(args)) return *rc;
  if (out.empty()) return Usage("keygen: -out is required");
  if (auto st = tolvek::devtrustee::WriteDevFiles(out); !st) {
    std::fprintf(stderr, "tolvek-dev-trustee keygen: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("{\"step\":\"keygen\",\"jwks\":\"%s/trustee-jwks.json\"}\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvek;
  std::vector<std::string> args(argv + 1, argv + argc);
  // keygen is dispatched before signals are blocked or server flags are parsed; the remaining
  // arguments go to its own flag set.
  if (!args.empty() && args[0] == "keygen") return Keygen({args.begin() + 1, args.end()});

  const sigset_t stop_signals = net::BlockStopSignals();

  std::string listen = "127.0.0.1:8090";
  std::string key_path, alg = "EdDSA", claims_path;
  devtrustee::Options opts;
  FlagSet flags("tolvek-dev-trustee");
  flags.String("listen", &listen, "loopback address to serve on (host:port)");
  flags.String("key", &key_path, "PKCS#8 PEM signing key (from keygen)");
  flags.String("alg", &alg, "token algorithm of the key: EdDSA, ES256, ES384, RS256, PS256, ...");
  // Left empty by default, so the token header carries no key ID unless one is given.
  flags.String("kid", &opts.kid, "key ID written into the token header (empty: none)");
  flags.String("claims", &claims_path, "JSON object file: the claims template");
  flags.String("path", &opts.path, "attestation endpoint path");
  flags.String("issuer", &opts.issuer, "iss claim of the tokens (empty: none)");
  flags.Duration("ttl", &opts.ttl, "lifetime of the tokens");
  flags.String("answer", &opts.answer, "answer form: bare token text, json {\"token\":...} or string \"...\"");
  flags.Int("fail-status", &opts.fail_status, "answer with this HTTP status instead of a token");
  flags.Bool("hang", &opts.hang, "accept requests and never answer them until shutdown");
  if (auto rc = flags.ParseCommandLine(args)) return *rc;
  if (auto st = net::CheckLoopbackListen(listen); !st) {
    // The listen address is checked before any key or claims file is read.
    return Usage(st.error().Message() + "; the dev attestation service signs tokens for any caller");
  }
  // Both files are required; only the algorithm, path, ttl and answer form have defaults.
  if (key_path.empty() || claims_path.empty()) return Usage("-key and -claims are required");

  const attest::JwsAlg parsed = attest::ParseJwsAlg(alg);
  // The algorithm is parsed separately and passed to FromPem, so the PEM is read as a key of that
  // algorithm.
  if (parsed == attest::JwsAlg::kUnsupported) return Usage("-alg " + alg + " is not a supported token algorithm");
  auto pem = ReadSecretFile(key_path);
  if (!pem) return Usage("-key: " + pem.error().Message());
  auto key = attest::TokenSigningKey::FromPem(parsed, pem->span());
  if (!key) return Usage("-key: " + key.error().Message());
  opts.key = std::move(*key);
  auto claims_text = ReadWholeFile(claims_path);
  if (!claims_text) return Usage("-claims: " + claims_text.error().Message());
  // The template must be one JSON object; an array or a scalar is refused even though it parses.
  auto claims = json::ParseAll(AsChars(*claims_text));
  if (!claims || !claims->is_object()) return Usage("-claims: the file must hold one JSON object");
  opts.claims = claims->get_object();
  // This runs only after opts.key and opts.claims are filled, because CheckOptions inspects the
  // key's algorithm.
  if (auto st = devtrustee::CheckOptions(opts); !st) return Usage(st.error().Message());

  auto log = std::make_shared<const Logger>(1);
  auto service = std::make_shared<devtrustee::Service>(std::move(opts), log);

  net::ServerOptions so;
  so.listen = listen;
  // The result is false only with -hang, which sends requests off the I/O threads so a blocked
  // request does not stall them.
  const bool at_once = service->AnswersAtOnce();
  so.run_inline = [at_once](const net::Request&) { return at_once; };
  // The shared_ptr copy in the handler keeps the service alive while the server can still call
  // Serve.
  net::HttpServer server(so, [service](net::Request& req, net::Response& resp) { service->Serve(req, resp); });
  if (auto st = server.Listen(); !st) {
    log->Error("cannot listen", {{"err", st.error()}});
    return 1;
  }
  // On a stop signal the callback runs Service::Stop, which wakes hanging requests so they answer
  // 503 and shutdown can complete.
  return net::ServeUntilStopped(server, stop_signals, listen, *log, [&service] { service->Stop(); });
}
