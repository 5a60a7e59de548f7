// Placeholder until this endpoint is built: answers 501.
#include "service/server.h"

namespace tolvek::service {

void Server::HandleChallenge(net::Request&, net::Response& resp) { WriteError(resp, 501, "not implemented", Reason::kInternal); }

void Server::HandleRenew(net::Request&, net::Response& resp) { WriteError(resp, 501, "not implemented", Reason::kInternal); }

}  // namespace tolvek::service
