// The reason words of the release service's refusals. Handlers, counters and
// fail reasons carry a Reason; it becomes text only on the wire, in the logs,
// in the stored fail reason and in the metrics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tolvek::service {

// Declared in ascending byte order of the words, so that walking the
// enumeration walks the words in the order the metrics print them.
enum class Reason : std::uint8_t {
  kAttestationFailed,  // a claimed attestation that ended without a reason of its own
  kBinding,
  kBroker,
  kDebug,
  kError,  // a refusal from the verifier or appraisal that carries no word
  kExpired,
  kInternal,
  kMalformed,
  kMeasurement,
  kNonce,
  kRateLimited,
  kRenewalEnded,
  kReplay,
  kSignature,
  kStore,
  kSvn,
  kTee,
  kUnauthorized,
  kUnknownRelease,
  kUnknownRenewal,
  kVerifierUnavailable,
};

inline constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::kVerifierUnavailable) + 1;

inline constexpr std::array<std::string_view, kReasonCount> kReasonWords = {
    "attestation_failed",
    "binding",
    "broker",
    "debug",
    "error",
    "expired",
    "internal",
    "malformed",
    "measurement",
    "nonce",
    "rate-limited",
    "renewal-ended",
    "replay",
    "signature",
    "store",
    "svn",
    "tee",
    "unauthorized",
    "unknown-release",
    "unknown-renewal",
    "verifier-unavailable",
};

namespace reason_detail {
constexpr bool WordsAscending() {
  for (std::size_t i = 1; i < kReasonWords.size(); ++i) {
    if (!(kReasonWords[i - 1] < kReasonWords[i])) return false;
  }
  return true;
}
}  // namespace reason_detail
static_assert(reason_detail::WordsAscending(), "reason words must be listed in ascending byte order");

constexpr std::size_t Index(Reason r) { return static_cast<std::size_t>(r); }
constexpr std::string_view Word(Reason r) { return kReasonWords[Index(r)]; }

// The reason whose word is `word`, or nullopt.
std::optional<Reason> ParseReason(std::string_view word);

// The reason a verifier or appraisal error is refused with: the word of an
// attestation error anywhere in its chain, else kError. The attestation
// subsystem raises only words of this enumeration; a word it does not know
// counts as kError as well.
Reason ReasonOf(const Error& e);

}  // namespace tolvek::service
