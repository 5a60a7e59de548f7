/*
 * Tests check base64 in four forms (standard padded, URL-safe unpadded, raw standard and URL-safe
 * padded) against fixed vectors, both ways. They also check that the strict decoders reject
 * malformed input with an error naming a byte offset, and that hex encoding round-trips and
 * reports bad input with fixed messages.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tolvek {
namespace {

// Copies the characters of the view into Bytes, so test inputs can be written as text.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesAllFourForms) {
  struct Case {
    Bytes in;
    std::string std, url;
  };
  // Inputs of one to four bytes end in a partial or full final group: "f" is 8 bits, so it becomes
  // the two characters "Zg", padded with "==" in the standard form and left bare in the URL form.
  const Case cases[] = {
      {{}, "", ""},
      {B("f"), "Zg==", "Zg"},
      {B("fo"), "Zm8=", "Zm8"},
      {B("foo"), "Zm9v", "Zm9v"},
      {B("foob"), "Zm9vYg==", "Zm9vYg"},
      {{0xfb, 0xff, 0xbf}, "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url);
    // Each expected encoding must decode back to the input, so every case checks the round trip in
    // both directions.
    EXPECT_EQ(Base64Decode(c.std).value(), c.in) << c.std;
    EXPECT_EQ(Base64UrlDecode(c.url).value(), c.in) << c.url;
  }
  EXPECT_EQ(Base64EncodeString("foob"), "Zm9vYg==");
  // The raw standard decoder takes the standard alphabet without padding, and the URL padded
  // decoder takes the URL alphabet with padding.
  EXPECT_EQ(Base64RawStdDecode("+/8").value(), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(Base64UrlPaddedDecode("-_8=").value(), (Bytes{0xfb, 0xff}));
}

TEST(Base64, StrictDecodingNamesTheOffendingByte) {
  struct Case {
    Result<Bytes> (*decode)(std::string_view);
    std::string in;
    // The offset the error message must name.
    int at;  // -1: accepted
  };
  // The offset is where the decoder's check fails, not always a bad character: "Zg" to the padded
  // decoder reports 0, the start of the short group, while "Zg=" reports 3, the end of input where
  // the second '=' was due.
  const Case cases[] = {
      {Base64Decode, "Zg=", 3},          // second '=' missing
      {Base64Decode, "Zg", 0},           // padding missing
      {Base64Decode, "Zm9vY", 4},        // one character of a quantum
      {Base64Decode, "Z===", 1},         // padding after one character
      {Base64Decode, "=", 0},
      {Base64Decode, "Zg=x", 2},         // wrong second padding character
      {Base64Decode, "Zg==Zg==", 4},     // data after padding
      {Base64Decode, "Zh==", 2},         // non-zero trailing bits
      {Base64Decode, "Zm9=", 3},         // non-zero trailing bits
      {Base64Decode, "Zm9v\n", 4},       // line breaks are not skipped
      {Base64Decode, "Zm 9v", 2},
      {Base64Decode, "-_-_", 0},         // URL alphabet in a standard decoder
      {Base64UrlDecode, "Zg==", 2},      // padding in an unpadded decoder
      {Base64UrlDecode, "+/+/", 0},
      {Base64UrlDecode, "Z", 0},
      {Base64UrlDecode, "Zh", 0},        // non-zero trailing bits
      {Base64RawStdDecode, "Zg", -1},
      {Base64RawStdDecode, "Zg=", 2},
      {Base64UrlPaddedDecode, "Zg", 0},
      {Base64UrlPaddedDecode, "Zg==", -1},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.in);
    if (c.at < 0) {
      EXPECT_TRUE(r.has_value()) << Quote(c.in);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << Quote(c.in);
    // Every rejection uses one message format with the decimal offset, so callers can only tell
    // failures apart by that number.
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at)) << Quote(c.in);
  }
}

TEST(Hex, RoundTripAndErrors) {
  // Encoding gives two lowercase digits per byte, while decoding (next lines) also accepts
  // uppercase.
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(HexEncode(Bytes{}), "");
  EXPECT_EQ(HexDecode("00abFF10").value(), (Bytes{0x00, 0xab, 0xff, 0x10}));
  EXPECT_EQ(HexDecode("").value(), Bytes{});

  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},  // a bad character is reported before the length
      {"0x00", "encoding/hex: invalid byte: U+0078 'x'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace tolvek
