// The attestation subsystem's error record: a reason word beside the message.
// Its text is "attest: <reason>: <message>"; the message stays reachable as the
// cause, and callers find the reason anywhere in a wrap chain (Error::Reason).
#pragma once

#include <string>

#include "base/error.h"

namespace tolvek::attest {

// The refusal with `reason` and the already-formatted `message`.
Error MakeError(const std::string& reason, const std::string& message);
// Same, keeping `cause` reachable (its text is part of the message).
Error MakeError(const std::string& reason, const std::string& message, Error cause);

inline std::unexpected<Error> FailReason(const std::string& reason, const std::string& message) {
  return std::unexpected<Error>(MakeError(reason, message));
}

// Reason words.
inline constexpr const char* kMalformed = "malformed";
inline constexpr const char* kNonce = "nonce";
inline constexpr const char* kBinding = "binding";
inline constexpr const char* kTee = "tee";
inline constexpr const char* kSignature = "signature";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kVerifierUnavailable = "verifier-unavailable";
inline constexpr const char* kMeasurement = "measurement";
inline constexpr const char* kDebug = "debug";
inline constexpr const char* kSvn = "svn";

}  // namespace tolvek::attest
