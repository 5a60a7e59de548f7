// tolvek-dev-broker: a stand-in identity broker for local runs, the demo and
// end-to-end tests. It mints random opaque tokens for callers that present the
// shared bearer token (TOLVEK_BROKER_TOKEN) and serves loopback only.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/secure.h"
#include "dev_broker.h"
#include "net/http.h"
#include "net/loopback_serve.h"

namespace {

int Usage(const std::string& msg) {
  std::fprintf(stderr, "tolvek-dev-broker: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvek;

  // The stop signals are blocked first, before flags are parsed or the server exists. The returned
  // set goes to ServeUntilStopped at the end.
  const sigset_t stop_signals = net::BlockStopSignals();

  std::string listen = "127.0.0.1:8081";
  devbroker::Options opts;
  FlagSet flags("tolvek-dev-broker");
  flags.String("listen", &listen, "loopback address to serve on (host:port)");
  flags.Duration("delay", &opts.delay, "wait this long before answering each token request");
  flags.Int("fail-status", &opts.fail_status, "answer token requests with this HTTP status instead of a token");
  flags.Bool("garbage", &opts.garbage, "answer token requests with a body that is not JSON");
  flags.Bool("oversize", &opts.oversize, "answer token requests with a JSON body larger than 1 MiB");
  flags.Bool("hang", &opts.hang, "accept token requests and never answer them until shutdown");
  flags.String("token-member", &opts.token_member, "JSON member carrying the token: token or access_token");
  flags.String("record", &opts.record_file, "append each received request body to this file, one JSON line each");

  std::vector<std::string> args(argv + 1, argv + argc);
  // A returned code means parsing already decided the exit, for example on a bad flag.
  if (auto rc = flags.ParseCommandLine(args)) return *rc;
  // The listen address is checked before the token, so a non-loopback address is refused even when
  // the token is set.
  if (auto st = net::CheckLoopbackListen(listen); !st) {
    return Usage(st.error().Message() + "; the dev broker serves loopback only (127.0.0.1, ::1 or localhost)");
  }

  // The shared token comes only from the environment. When the variable is unset it stays empty
  // and CheckOptions refuses to start.
  if (const char* t = std::getenv("TOLVEK_BROKER_TOKEN")) opts.token = t;
  if (auto st = devbroker::CheckOptions(opts); !st) {
    // Wiped on this path too, so no exit leaves the token in main's Options.
    Wipe(opts.token);
    return Usage(st.error().Message());
  }

  auto log = std::make_shared<const Logger>(1);
  auto created = devbroker::Broker::Create(std::move(opts), log);
  // Runs on both the success and failure paths of Create, before anything is logged.
  Wipe(opts.token);
  if (!created) {
    log->Error("cannot start", {{"err", created.error()}});
    return 1;
  }
  // Held in a shared_ptr so the handler lambda's copy keeps the broker alive as long as the server
  // can call it.
  std::shared_ptr<devbroker::Broker> broker = std::move(*created);

  net::ServerOptions so;
  so.listen = listen;
  // Immediate answers skip the hop to a handler thread.
  const bool at_once = broker->AnswersAtOnce();
  // Decided once at startup; the request itself is not inspected.
  so.run_inline = [at_once](const net::Request&) { return at_once; };
  net::HttpServer server(so, [broker](net::Request& req, net::Response& resp) { broker->Serve(req, resp); });
  if (auto st = server.Listen(); !st) {
    log->Error("cannot listen", {{"err", st.error()}});
    return 1;
  }
  // The callback runs Broker::Stop during shutdown, so requests held by -hang or -delay answer 503
  // and the server can finish.
  return net::ServeUntilStopped(server, stop_signals, listen, *log, [&broker] { broker->Stop(); });
}
