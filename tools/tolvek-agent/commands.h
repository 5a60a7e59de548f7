// The subcommands of tolvek-agent. Each takes the arguments after its name
// and returns the process exit status: 0 success, 1 failure (after a
// {"step":"error",...} line), 2 bad usage.
#pragma once

#include <string>
#include <vector>

#include "base/flags.h"

namespace tolvek::agent {

int Keygen(const std::vector<std::string>& args);
int Attest(const std::vector<std::string>& args);
int Renew(const std::vector<std::string>& args);

}  // namespace tolvek::agent
