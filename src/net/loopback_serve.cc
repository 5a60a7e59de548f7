/*
 * Startup and shutdown support for services that must listen on loopback only. CheckLoopbackListen
 * vets the -listen value before binding, and BoundAddress formats the bound listener for the log.
 * BlockStopSignals must run before any thread starts, so that SIGINT and SIGTERM reach only the
 * sigwait in ServeUntilStopped. There, Serve runs on the calling thread while a second thread
 * waits for a stop signal and then drives the graceful shutdown.
 */
#include "net/loopback_serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/text.h"

namespace tolvek::net {

Status CheckLoopbackListen(std::string_view listen) {
  auto refuse = [&](std::string_view why) { return Fail("-listen " + Quote(listen) + ": " + std::string(why)); };
  // The last colon splits host from port, so "::1:8080" and "[::1]:8080" both yield the port
  // "8080".
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return refuse("missing port");
  std::string_view host = listen.substr(0, colon);
  std::string_view port = listen.substr(colon + 1);
  // Allowing at most five digits keeps p from overflowing before the 65535 check; "0" passes.
  if (port.empty() || port.size() > 5) return refuse("invalid port");
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return refuse("invalid port");
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return refuse("invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return refuse("an empty host means every address");
  if (host == "localhost") return Ok();
  const std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) == 127) return Ok();
    return refuse("not a loopback address");
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return Ok();
    if (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127) return Ok();
  }
  return refuse("not a loopback address");
}

std::string BoundAddress(std::string_view listen, unsigned short port) {
  std::string host(listen.substr(0, listen.rfind(':')));
  // A bare IPv6 host such as "::1" becomes "[::1]", so its colons stay apart from the port
  // separator.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, a write to a socket the peer has closed fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  return set;
}

int ServeUntilStopped(HttpServer& server, const sigset_t& stop_signals, std::string_view listen, const Logger& log,
                      const std::function<void()>& stop) {
  const std::string addr = BoundAddress(listen, server.Port());
  log.Info("listening on " + addr, {{"addr", addr}});

  std::atomic<bool> serving_ended{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (serving_ended.load()) return;  // woken by the failure below
    log.Info("shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    // Release delayed and hanging requests first, so the graceful stop can finish.
    stop();
    if (auto st = server.Shutdown(std::chrono::seconds(10)); !st) log.Error("shutdown", {{"err", st.error()}});
  });

  int rc = 0;
  auto served = server.Serve();
  // This is set before the self-signal below, so the stopper, once woken, sees that serving
  // already ended and skips the shutdown.
  serving_ended.store(true);
  if (!served && !served.error().Is("server-closed")) {
    log.Error("serve", {{"err", served.error()}});
    rc = 1;
    stop();
    kill(getpid(), SIGTERM);  // stays pending for the stopper's sigwait
  }
  // join returns in both paths: after a real signal once Shutdown has finished, and after a
  // failure once the stopper has taken the self-sent SIGTERM.
  stopper.join();
  log.Info("stopped");
  return rc;
}

}  // namespace tolvek::net
