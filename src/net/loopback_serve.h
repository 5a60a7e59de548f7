// For the development stand-ins (identity broker, attestation service): they
// hand out tokens to whoever asks, so they listen on loopback only, and they
// run until SIGINT or SIGTERM, then stop gracefully.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "net/http.h"

namespace tolvek::net {

// Refuses anything but a literal loopback address (127.0.0.0/8, ::1 and its
// IPv4-mapped form) or "localhost", with an explicit port. The error reads
// "-listen "<listen>": <why>".
Status CheckLoopbackListen(std::string_view listen);

// "host:port" of a bound listener, with IPv6 hosts in brackets.
std::string BoundAddress(std::string_view listen, unsigned short port);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts later; ServeUntilStopped takes them with sigwait. Call it first in
// main, before any thread exists. SIGPIPE is ignored.
sigset_t BlockStopSignals();

// Logs "listening on", serves until one of `stop_signals` arrives, then calls
// `stop` (release requests held on purpose) and shuts the server down
// gracefully, within 10 s. Returns the process exit status.
int ServeUntilStopped(HttpServer& server, const sigset_t& stop_signals, std::string_view listen, const Logger& log,
                      const std::function<void()>& stop);

}  // namespace tolvek::net
