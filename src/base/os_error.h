// Errors from system calls, worded the way the operating system reports them:
// "open /var/lib/x: permission denied".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvek {

// strerror text with a lower-case first letter ("no space left on device").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace tolvek
