// Start-up of the service executable: flags, logger, reference values,
// verifier, Server, release store, listener, collector, signals, shutdown.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "state/config.h"

namespace tolvek::service {

// The shortest operator credential (TOLVEK_BROKER_TOKEN) the service starts with.
inline constexpr std::size_t kMinBrokerTokenBytes = 16;

// The start-up checks of the outside services' addresses; errors name the
// flag. A base URL must be http or https with a host, a numeric port if any,
// no user information (the URL is then not repeated: it may hold a password),
// and no query or fragment (a path is appended to it).
Status CheckServiceURL(std::string_view flag, std::string_view url);
// A path appended to a base URL must start with "/": anything else would
// change the host ("@other.host/x") or the port.
Status CheckEndpointPath(std::string_view flag, std::string_view path);
// The shared state backend's flags, checked before anything is opened, with
// errors that name the flags.
Status CheckStateFlags(const state::Config& cfg);

// The outcome of Run when it did not get to serving: flag errors end with
// status 2 (usage printed), -h/-help with 0.
enum class RunExit { kOk = 0, kError = 1, kUsage = 2, kHelp = 3 };

// `args` are the arguments after the program name. Returns Ok() after a clean
// shutdown, otherwise the first failure (printed by Main as
// "tolvek-attest: <error>"). Flag problems are reported through `exit`.
Status Run(const std::vector<std::string>& args, RunExit* exit);


// The process entry: the version query, then Run and the exit status.
int Main(int argc, char** argv);

}  // namespace tolvek::service
