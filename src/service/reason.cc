/*
 * Maps reason words back to Reason values by binary search over the ascending word table, and
 * turns an error's carried word into its Reason, defaulting to kError.
 */
#include "service/reason.h"

#include <algorithm>

namespace tolvek::service {

std::optional<Reason> ParseReason(std::string_view word) {
  auto it = std::lower_bound(kReasonWords.begin(), kReasonWords.end(), word);
  if (it == kReasonWords.end() || *it != word) return std::nullopt;
  return static_cast<Reason>(it - kReasonWords.begin());
}

Reason ReasonOf(const Error& e) {
  auto word = e.Reason();
  if (!word) return Reason::kError;
  return ParseReason(*word).value_or(Reason::kError);
}

}  // namespace tolvek::service
