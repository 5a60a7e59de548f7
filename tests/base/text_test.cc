#include "base/text.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(Quote, EscapesLikePeers) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                    // invalid byte
      {"a\xc0\x80z", R"("a\xc0\x80z")"},        // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // printable runes kept
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, JoinListAndAsciiHelpers) {
  EXPECT_EQ(JoinList({}), "[]");
  EXPECT_EQ(JoinList({"a"}), "[a]");
  EXPECT_EQ(JoinList({"a", "", "c d"}), "[a  c d]");

  EXPECT_EQ(ToLowerAscii("MiXeD-09_\xc3\x89"), "mixed-09_\xc3\x89");  // only ASCII letters change
  EXPECT_TRUE(EqualFoldAscii("TeeType", "teetype"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("teeType", "teeTyp"));
  EXPECT_FALSE(EqualFoldAscii("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
  EXPECT_FALSE(EqualFoldAscii("@", "`"));

  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

TEST(Text, TrimUnicodeSpace) {
  // Every member of the White_Space set goes at either end, interior ones stay.
  const char* const kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  for (const char* sp : kSpaces) {
    const std::string s(sp);
    EXPECT_EQ(TrimUnicodeSpace(s + "a" + s + "b" + s + s), "a" + s + "b") << Quote(s);
    EXPECT_EQ(TrimUnicodeSpace(s), "") << Quote(s);
  }

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"xy", "xy"},
      {"\t\xc2\xa0 \xe3\x80\x80xy\xe2\x80\xaf\n", "xy"},
      // Characters outside the set, some sharing bytes with members of it.
      {"\xc2\xa1xy\xc2\xa1", "\xc2\xa1xy\xc2\xa1"},                    // inverted exclamation mark
      {"xy\xc3\xa0", "xy\xc3\xa0"},                                    // a with grave ends in byte a0
      {"\xe2\x80\xa0xy\xe2\x80\xa0", "\xe2\x80\xa0xy\xe2\x80\xa0"},          // dagger, next to U+2000-200A
      {"\xe2\x80\x8bxy\xe2\x80\x8b", "\xe2\x80\x8bxy\xe2\x80\x8b"},          // zero width space
      {"\xef\xbb\xbfxy", "\xef\xbb\xbfxy"},                              // byte order mark
      {"\xe1\xa0\x8exy", "\xe1\xa0\x8exy"},                              // Mongolian vowel separator
      // Bytes that are not whole, valid sequences are never trimmed.
      {"\xa0xy\xa0", "\xa0xy\xa0"},
      {"\x85xy\x85", "\x85xy\x85"},
      {"xy\xe3\x80", "xy\xe3\x80"},                                    // truncated U+3000
      {"xy\xc0\xa0", "xy\xc0\xa0"},                                    // overlong space
      {"xy\xc2\xa0\x80", "xy\xc2\xa0\x80"},                              // stray continuation byte
      {" \xff\xc2\xa0xy\xc2\xa0\xff ", "\xff\xc2\xa0xy\xc2\xa0\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << Quote(c.in);
}

TEST(Text, Utf8Validation) {
  struct Case {
    std::string in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xc3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.valid) << Quote(c.in);
  EXPECT_EQ(ToValidUtf8("a\xff\xc3\xa9\xc3"), "a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd");
}

}  // namespace
}  // namespace tolvek
