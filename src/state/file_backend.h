// The built-in "file" backend: journals kept in local JSON-lines files, for a
// single replica.
#pragma once

#include <memory>

#include "base/error.h"
#include "state/backend.h"
#include "state/config.h"

namespace tolvek::state {

// Returns the file backend for a normalised configuration of type "file".
Result<std::shared_ptr<Backend>> OpenFileBackend(const Config& config);

}  // namespace tolvek::state
