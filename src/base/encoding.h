// Base64 (standard and URL alphabets, with or without padding; strict decoding)
// and lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvek {

using Bytes = std::vector<std::uint8_t>;

std::string Base64Encode(std::span<const std::uint8_t> data);          // standard, padded
std::string Base64UrlEncode(std::span<const std::uint8_t> data);       // URL, unpadded
std::string Base64EncodeString(std::string_view data);
// Strict: rejects bad characters, wrong padding, non-zero trailing bits, and
// embedded line breaks. Error text: "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);        // standard, padded
Result<Bytes> Base64UrlDecode(std::string_view text);     // URL, unpadded
Result<Bytes> Base64RawStdDecode(std::string_view text);  // standard, unpadded
Result<Bytes> Base64UrlPaddedDecode(std::string_view text);

std::string HexEncode(std::span<const std::uint8_t> data);  // lower-case
Result<Bytes> HexDecode(std::string_view text);             // either case, even length

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsChars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tolvek
