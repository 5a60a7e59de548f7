// renew: re-attestation of a renewal (challenge nonce, same ephemeral key,
// associated data "tolvek-renewal:" + renewal ID + ":" + challenge nonce, a
// response signed with Kind "renewal"). Not available yet; the command exists
// so that scripts and agent authors find its name.
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace tolvek::agent {

int Renew(const std::vector<std::string>& /*args*/) { return EmitError("renewals are not available yet"); }

}  // namespace tolvek::agent
