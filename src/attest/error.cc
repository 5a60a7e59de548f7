#include "attest/error.h"

namespace tolvek::attest {

Error MakeError(const std::string& reason, const std::string& message) {
  // The record's own text is the full "attest: reason: message"; the bare
  // message stays reachable as its cause, like any wrapped error.
  return Error::WithReason(reason, "attest: " + reason + ": " + message).WithCause(Error(message));
}

Error MakeError(const std::string& reason, const std::string& message, Error cause) {
  return Error::WithReason(reason, "attest: " + reason + ": " + message).WithCause(std::move(cause));
}

}  // namespace tolvek::attest
