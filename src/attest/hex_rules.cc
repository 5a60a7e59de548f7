#include "attest/hex_rules.h"

#include "base/text.h"

namespace tolvek::attest {
namespace {

// Byte tables keep the comparisons free of data-dependent branches.
struct Tables {
  unsigned char lower[256];
  unsigned char hex[256];
  constexpr Tables() : lower(), hex() {
    for (int c = 0; c < 256; ++c) {
      lower[c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      hex[c] = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) ? 1 : 0;
    }
  }
};
constexpr Tables kTables;

}  // namespace

// Lower-casing is ASCII only: no other character lower-cases to a hex digit,
// so the result passes IsHex exactly when a full Unicode mapping's would.
// Trimming is Unicode-aware: values pasted from documents often carry a
// no-break or ideographic space at either end.
std::string NormaliseHex(std::string_view text) {
  std::string s = ToLowerAscii(TrimUnicodeSpace(text));
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.erase(0, 2);
  return s;
}

std::string_view NormalisedView(std::string_view text) {
  std::string_view s = TrimUnicodeSpace(text);
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return s;
}

bool IsHex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  unsigned char all = 1;
  for (char c : text) all &= kTables.hex[static_cast<unsigned char>(c)];
  return all != 0;
}

bool HexEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= kTables.lower[static_cast<unsigned char>(a[i])] ^ kTables.lower[static_cast<unsigned char>(b[i])];
  }
  return diff == 0;
}

}  // namespace tolvek::attest
