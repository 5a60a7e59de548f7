// The one rule for comparing hexadecimal measurement values: surrounding
// white space, letter case and one leading "0x" do not matter.
#pragma once

#include <string>
#include <string_view>

namespace tolvek::attest {

// Trims white space, lower-cases and drops one leading "0x" ("0X" too).
std::string NormaliseHex(std::string_view text);
// Non-empty, even length, hexadecimal digits only.
bool IsHex(std::string_view text);

// The normalised form without copying: trimmed and with one 0x/0X prefix
// removed; letter case is left as it is (compare with HexEqualFold).
std::string_view NormalisedView(std::string_view text);
// Constant-time equality of two such views, ignoring ASCII letter case: equal
// lengths are required, then every byte is examined.
bool HexEqualFold(std::string_view a, std::string_view b);

}  // namespace tolvek::attest
