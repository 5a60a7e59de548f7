#include "state/file_backend.h"

namespace tolvek::state {

Result<std::shared_ptr<Backend>> OpenFileBackend(const Config& /*config*/) {
  return Fail("state: file backend not available in this build");
}

}  // namespace tolvek::state
