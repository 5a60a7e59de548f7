// Small text helpers with exact forms used in messages and logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// Double-quoted text with backslash escapes: \" \\ \n \r \t, other control
// bytes and invalid UTF-8 as \x.. , U+2028/2029 and non-printables as \u....
std::string Quote(std::string_view s);

// "[a b c]": elements separated by single blanks inside square brackets.
std::string JoinList(const std::vector<std::string>& items);

std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
bool ValidUtf8(std::string_view s);

}  // namespace tolvek
