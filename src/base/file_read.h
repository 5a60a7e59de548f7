// Whole-file reads for the files loaded at start (reference values, key
// files, TLS material). Errors read
// like the operating system reports them: "open <path>: no such file or
// directory", "read <path>: is a directory".
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/os_error.h"
#include "base/secure.h"

namespace tolvek {

Result<Bytes> ReadWholeFile(const std::string& path);
// For files that hold secrets: the content never sits in memory that is freed
// without being wiped first (the buffer grows by copy-and-wipe).
Result<SecretBytes> ReadSecretFile(const std::string& path);

}  // namespace tolvek
