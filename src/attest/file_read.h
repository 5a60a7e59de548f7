// The file readers live in base; these names keep the attestation code's
// spelling.
#pragma once

#include "base/file_read.h"

namespace tolvek::attest {

using tolvek::ReadSecretFile;
using tolvek::ReadWholeFile;

}  // namespace tolvek::attest
