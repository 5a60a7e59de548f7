// tolvek-dev-broker: a stand-in identity broker for local runs, the demo and
// end-to-end tests. It mints random opaque tokens for callers that present the
// shared bearer token (TOLVEK_BROKER_TOKEN) and serves loopback only.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/secure.h"
#include "dev_broker.h"
#include "net/http.h"

namespace {

int Usage(const std::string& msg) {
  std::fprintf(stderr, "tolvek-dev-broker: %s\n", msg.c_str());
  return 2;
}

// "host:port" of the bound listener, with IPv6 hosts in brackets.
std::string BoundAddress(const std::string& listen, unsigned short port) {
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvek;

  // Stop requests arrive through sigwait on a thread of our own; block them
  // before any other thread exists so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
  if (auto rc = flags.ParseCommandLine(args)) return *rc;
  if (auto st = devbroker::CheckLoopbackListen(listen); !st) return Usage(st.error().Message());

  if (const char* t = std::getenv("TOLVEK_BROKER_TOKEN")) opts.token = t;
  if (auto st = devbroker::CheckOptions(opts); !st) {
    Wipe(opts.token);
    return Usage(st.error().Message());
  }

  auto log = std::make_shared<const Logger>(1);
  auto created = devbroker::Broker::Create(std::move(opts), log);
  Wipe(opts.token);
  if (!created) {
    log->Error("cannot start", {{"err", created.error()}});
    return 1;
  }
  std::shared_ptr<devbroker::Broker> broker = std::move(*created);

  net::ServerOptions so;
  so.listen = listen;
  // Immediate answers skip the hop to a handler thread.
  const bool at_once = broker->AnswersAtOnce();
  so.run_inline = [at_once](const net::Request&) { return at_once; };
  net::HttpServer server(so, [broker](net::Request& req, net::Response& resp) { broker->Serve(req, resp); });
  if (auto st = server.Listen(); !st) {
    log->Error("cannot listen", {{"err", st.error()}});
    return 1;
  }
  const std::string addr = BoundAddress(listen, server.Port());
  log->Info("listening on " + addr, {{"addr", addr}});

  std::atomic<bool> serving_ended{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (serving_ended.load()) return;  // woken by main after a listener failure
    log->Info("shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    // Release delayed and hanging requests first, so the graceful stop can finish.
    broker->Stop();
    if (auto st = server.Shutdown(std::chrono::seconds(10)); !st) {
      log->Error("shutdown", {{"err", st.error()}});
    }
  });

  int rc = 0;
  auto served = server.Serve();
  serving_ended.store(true);
  if (!served && !served.error().Is("server-closed")) {
    log->Error("serve", {{"err", served.error()}});
    rc = 1;
    broker->Stop();
    kill(getpid(), SIGTERM);  // stays pending for the stopper's sigwait
  }
  stopper.join();
  log->Info("stopped");
  return rc;
}
