// The process-wide registry of backend openers by type name, and Open, the
// entry point that turns a configuration into a backend. "file" is built in;
// other backends add themselves with Register during process start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "state/backend.h"
#include "state/config.h"

namespace tolvek::state {

// Opens a backend from a normalised configuration.
using Opener = std::function<Result<std::shared_ptr<Backend>>(Config)>;

// Stores `opener` under `type`, replacing an opener already stored under it.
// An empty opener counts as none: the type is then unknown again.
void Register(std::string type, Opener opener);

// Whether a (non-empty) opener is registered under `type`.
bool Registered(std::string_view type);

// Normalises a copy of `config` (its error is returned unchanged), then
// returns the file backend for "file" or what the registered opener returns
// for the normalised copy. The registry lock is not held while an opener
// runs.
Result<std::shared_ptr<Backend>> Open(const Config& config);

// Registers an opener when constructed; for a namespace-scope object in the
// backend's own source file.
struct Registration {
  Registration(std::string type, Opener opener) { Register(std::move(type), std::move(opener)); }
};

}  // namespace tolvek::state
