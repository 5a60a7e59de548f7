// Files that the dev tools create once: keys, key sets, reference values,
// renewal state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace tolvek {

// Creates `path` with `mode` and writes `data`. Existing files are never
// overwritten: a key pair generated earlier may already be in use.
Status WriteNewFile(const std::string& path, std::span<const std::uint8_t> data, mode_t mode);

}  // namespace tolvek
