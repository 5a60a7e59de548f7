// Placeholders until the local and shared release stores are built.
#include "service/server.h"

namespace tolvek::service {

Status Server::OpenStore(const std::string&) { return Fail("release store: local journal not available in this build"); }

Status Server::OpenSharedStore(std::shared_ptr<state::Backend>) {
  return Fail("release store: shared store not available in this build");
}

}  // namespace tolvek::service
