// Small text helpers with exact forms used in messages and logs.
#pragma once

#include <cstddef>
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
// TrimSpace for text people paste: removes leading and trailing characters of
// the Unicode White_Space set (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000). Only whole, valid
// UTF-8 sequences are removed; an invalid byte ends the trimming.
std::string_view TrimUnicodeSpace(std::string_view s);
bool ValidUtf8(std::string_view s);

// Decodes the UTF-8 sequence at s[i]. Returns its length and stores the code
// point, or returns 0 for an invalid, overlong, surrogate or truncated
// sequence (the caller then treats s[i] as one bad byte). i must be < size.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* rune);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values past U+10FFFF).
void AppendUtf8(std::string& out, char32_t r);
// Replaces every invalid UTF-8 byte with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Whether a code point prints as itself in quoted text (letters, marks,
// numbers, punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t r);

}  // namespace tolvek
