/*
 * Base64 in both alphabets and lower-case hex, each direction of base64 through one shared core:
 * Encode takes an alphabet and a padding flag, and Decode takes a reverse map built at compile
 * time from the same alphabet plus a padding flag. The four public decoders differ only in those
 * two arguments. Decoding never stops at a bad character silently; it returns an error naming its
 * input offset.
 */
#include "base/encoding.h"

#include <array>

namespace tolvek {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three bytes into 24 bits and emits four 6-bit indices; a leftover byte gives two
// characters ("==" when padded), two leftover bytes give three ("=" when padded), e.g. 0x4D 0x61
// makes v = 0x4D6100 and "TWE" plus "=".
std::string Encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // The padded length, which also covers the shorter unpadded output.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

using DecodeMap = std::array<std::int8_t, 256>;

// Bytes outside the alphabet map to -1, so '=' and line breaks reach Decode's non-alphabet branch.
constexpr DecodeMap MakeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return m;
}

constexpr DecodeMap kStdMap = MakeMap(kStdAlphabet);
constexpr DecodeMap kUrlMap = MakeMap(kUrlAlphabet);

std::unexpected<Error> Corrupt(std::size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

// Strict decoding: only alphabet characters, padding exactly where the
// encoder puts it (or none at all for the unpadded forms), and unused bits of
// the last quantum zero, so every byte string has exactly one accepted text.
Result<Bytes> Decode(std::string_view text, const DecodeMap& map, bool padded) {
  Bytes out;
  // An upper bound on the decoded size, so the output is not reallocated.
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < text.size()) {
    std::uint8_t q[4] = {0, 0, 0, 0};
    std::size_t j = 0;  // characters of this quantum read
    bool padding_seen = false;
    for (; j < 4; ++j) {
      if (si == text.size()) break;
      const auto c = static_cast<unsigned char>(text[si]);
      const std::int8_t v = map[c];
      if (v >= 0) {
        q[j] = static_cast<std::uint8_t>(v);
        ++si;
        continue;
      }
      // '=' is only a character of the padded forms; in the unpadded ones it is refused like any
      // other stranger.
      if (c != '=' || !padded) return Corrupt(si);
      // Padding: only after two or three data characters of a quantum.
      if (j < 2) return Corrupt(si);
      ++si;
      if (j == 2) {
        if (si == text.size()) return Corrupt(si);  // "xx=" lacks its second '='
        if (text[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      if (si < text.size()) return Corrupt(si);  // nothing may follow the padding
      padding_seen = true;
      break;
    }
    if (j == 4) {
      out.push_back(static_cast<std::uint8_t>((q[0] << 2) | (q[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>((q[1] << 4) | (q[2] >> 2)));
      out.push_back(static_cast<std::uint8_t>((q[2] << 6) | q[3]));
      continue;
    }
    // A short final quantum.
    if (j == 0) break;
    // One leftover character holds 6 bits, less than a byte, so no padding can make it valid.
    if (j == 1) return Corrupt(si - 1);
    // Padded forms must finish a short quantum with '='; the error points at the quantum's first
    // character.
    if (padded && !padding_seen) return Corrupt(si - j);
    out.push_back(static_cast<std::uint8_t>((q[0] << 2) | (q[1] >> 4)));
    // Three characters carry 18 bits for two bytes and two carry 12 bits for one, so the low 2 or
    // 4 bits must be zero; "QQ" (16, 16) gives the byte 0x41, while "QR" (16, 17) is refused.
    if (j == 3) {
      out.push_back(static_cast<std::uint8_t>((q[1] << 4) | (q[2] >> 2)));
      if ((q[2] & 0x03) != 0) return Corrupt(si - 1);
    } else if ((q[1] & 0x0F) != 0) {
      return Corrupt(si - 2);
    }
    break;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) { return Encode(data, kStdAlphabet, true); }
std::string Base64UrlEncode(std::span<const std::uint8_t> data) { return Encode(data, kUrlAlphabet, false); }
std::string Base64EncodeString(std::string_view data) { return Base64Encode(AsBytes(data)); }

// Only these four entry points exist; each fixes the alphabet and whether padding is required.
Result<Bytes> Base64Decode(std::string_view text) { return Decode(text, kStdMap, true); }
Result<Bytes> Base64UrlDecode(std::string_view text) { return Decode(text, kUrlMap, false); }
Result<Bytes> Base64RawStdDecode(std::string_view text) { return Decode(text, kStdMap, false); }
Result<Bytes> Base64UrlPaddedDecode(std::string_view text) { return Decode(text, kUrlMap, true); }

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High nibble first, so 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // An invalid character is reported before an odd length, as peers do.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      static constexpr char kDigits[] = "0123456789ABCDEF";
      // The byte shows as U+00 and two upper-case hex digits, followed by the quoted character
      // when it is printable ASCII, e.g. "U+0067 'g'".
      std::string msg = "encoding/hex: invalid byte: U+00";
      msg.push_back(kDigits[c >> 4]);
      msg.push_back(kDigits[c & 0x0F]);
      if (c >= 0x20 && c < 0x7F) {
        msg += " '";
        msg.push_back(static_cast<char>(c));
        msg += "'";
      }
      return Fail(std::move(msg));
    }
  }
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Every character already passed HexValue above, so neither call returns -1 here.
    out.push_back(static_cast<std::uint8_t>((HexValue(text[i]) << 4) | HexValue(text[i + 1])));
  }
  return out;
}

}  // namespace tolvek
