/*
 * Checks Writer and AppendString output byte for byte: string escaping, compact structure with the
 * separators placed by the writer, base64 bytes and times, double formatting, and the key-sorted
 * form used for generic values. Str wraps AppendString so that a string's escaped and quoted form
 * can be compared on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace tolvek::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriter, EscapesStringsHtmlSafe) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3\x28", R"("\ufffd(")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // each bad byte replaced
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want);
}

// What was reserved is enough for a member written with the worst escaping
// (six characters a byte): the text is not moved while it is written.
TEST(JsonWriter, ReserveKeepsTheTextInPlace) {
  Writer w;
  w.BeginObject();
  w.Member("step", "opened");
  const std::string secret(300, '\x01');  // each byte becomes \u0001
  // The 5 covers the key and its quotes, 6 is the worst growth per byte, and 16 leaves room for
  // separators and closing characters; with 300 bytes this reserves 1846.
  w.Reserve(6 * (5 + secret.size()) + 16);
  const char* before = w.str().data();
  w.Member("token", secret);
  w.EndObject();
  EXPECT_EQ(w.str().data(), before);
  // Each of the 300 bytes grows to six characters, so the result is the length of the same record
  // with an empty token, plus 1800.
  EXPECT_EQ(w.str().size(), std::string(R"({"step":"opened","token":""})").size() + 6 * secret.size());
}

TEST(JsonWriter, CompactStructure) {
  Writer w;
  w.BeginObject();
  w.Member("a", "x");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Int(-2);
  w.BeginObject();
  w.Key("n");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.MemberBool("ok", true);
  w.MemberUint("big", std::numeric_limits<std::uint64_t>::max());
  w.MemberInt("min", std::numeric_limits<std::int64_t>::min());
  w.MemberStrings("none", {});
  w.MemberStrings("two", {"p", "q"});
  w.Key("raw");
  w.Raw(R"({"pre":1})");
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":"x","list":[1,-2,{"n":null},[]],"ok":true,"big":18446744073709551615,)"
            R"("min":-9223372036854775808,"none":[],"two":["p","q"],"raw":{"pre":1}})");
  EXPECT_EQ(w.Take().back(), '}');
}

TEST(JsonWriter, BytesAndTimes) {
  Writer w;
  w.BeginObject();
  w.MemberBytes("empty", {});
  const std::uint8_t data[] = {1, 2, 3, 0xfb, 0xff};
  w.MemberBytes("data", data);
  w.MemberTime("at", ParseTime("2026-01-02T03:04:05.5+01:00").value());
  w.EndObject();
  // Bytes are written as standard padded base64: 1, 2, 3, 0xfb, 0xff gives AQID+/8=, which uses
  // both + and /.
  EXPECT_EQ(w.str(), R"({"empty":"","data":"AQID+/8=","at":"2026-01-02T03:04:05.5+01:00"})");
}

// Whole values drop the decimal point. Plain notation is used from 1e-6 up to 1e20 and exponent
// form outside that range, and NaN and infinity become null.
TEST(JsonWriter, DoublesUseShortestRoundTripForm) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.want) << c.want;
  }
}

// Keys are sorted at every level, whatever order the parse kept, and strings are escaped as in the
// tests above.
TEST(JsonWriter, GenericValueSortsKeysAndEscapes) {
  auto v = ParseAll(R"({"b":1,"a":[true,null,"x<y",2.5,-3,18446744073709551615],"c":{"z":{},"y":[]}})");
  ASSERT_TRUE(v.has_value());
  Writer w;
  w.Value(*v);
  EXPECT_EQ(w.str(), R"({"a":[true,null,"x\u003cy",2.5,-3,18446744073709551615],"b":1,"c":{"y":[],"z":{}}})");
}

}  // namespace
}  // namespace tolvek::json
