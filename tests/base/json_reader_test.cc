/*
 * Checks the JSON reader and the object decoder built on it, by their visible results. ParseFirst
 * reads one leading value and ignores what follows, while ParseAll must use up the whole text;
 * both report failures as errors whose Message text is compared word for word. The decoder tests
 * bind each member of a Rec to an entry of an ObjectDecoder table through Decoder, then pass text
 * through ParseAll and Decode in DecodeText, so parse errors and decode errors come back through
 * one Status. Compact turns a parsed value back into text so that its structure can be compared as
 * a string.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace tolvek::json {
namespace {

namespace bj = boost::json;

// Writes the value back through Writer, so each case can state its expected value as compact text;
// the writer tests show that object keys come out sorted.
std::string Compact(const bj::value& v) {
  Writer w;
  w.Value(v);
  return w.str();
}

// The leading value in each input is complete, so ParseFirst must succeed and stop there: it skips
// leading whitespace and never reads trailing junk, a second value or an extra closing bracket.
// The last row shows a number written back in its shortest form, so -0.5e1 comes back as -5.
TEST(JsonParse, FirstValueOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" \t\r\n{\"a\":1} trailing garbage", R"({"a":1})"},
      {"[1,2]]", "[1,2]"},
      {"123abc", "123"},
      {"true false", "true"},
      {"\"s\"\"t\"", R"("s")"},
      {"-0.5e1", "-5"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << Quote(c.in) << ": " << v.error().Message();
    EXPECT_EQ(Compact(*v), c.want);
  }
}

// Each row gives the error expected from both parsers: an empty first means ParseFirst succeeds,
// and an empty all means ParseAll fails with the same message as first. Truncated input of any
// kind, even blank, gives the single end-of-input message, while a bad byte names itself and the
// point in the grammar where it was met. In [01] a leading zero ends the number at 0, so the 1 is
// reported after an array element.
TEST(JsonParse, ErrorsAreWordedLikePeers) {
  struct Case {
    std::string in, first, all;  // expected errors of ParseFirst and ParseAll
  };
  const std::string kEnd = "unexpected end of JSON input";
  const Case cases[] = {
      {"", kEnd, kEnd},
      {"   ", kEnd, kEnd},
      {"{\"a\":", kEnd, kEnd},
      {"[1, 2", kEnd, kEnd},
      {"tru", kEnd, kEnd},
      {"\"open", kEnd, kEnd},
      {"x", "invalid character 'x' looking for beginning of value", ""},
      {"[1,]", "invalid character ']' looking for beginning of value", ""},
      {"{,}", "invalid character ',' looking for beginning of object key string", ""},
      {"{\"a\" 1}", "invalid character '1' after object key", ""},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", ""},
      {"[1 2]", "invalid character '2' after array element", ""},
      {"\"a\tb\"", "invalid character '\\t' in string literal", ""},
      {"\"\\x\"", "invalid character 'x' in string escape code", ""},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", ""},
      {"-x", "invalid character 'x' in numeric literal", ""},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", ""},
      {"1ex", "invalid character 'x' in exponent of numeric literal", ""},
      {"[01]", "invalid character '1' after array element", ""},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", ""},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", ""},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", ""},
      {"{} x", "", "invalid character 'x' after top-level value"},
      {"1 2", "", "invalid character '2' after top-level value"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64", ""},
  };
  for (const auto& c : cases) {
    auto first = ParseFirst(c.in);
    auto all = ParseAll(c.in);
    if (c.first.empty()) {
      EXPECT_TRUE(first.has_value()) << Quote(c.in);
    } else {
      ASSERT_FALSE(first.has_value()) << Quote(c.in);
      EXPECT_EQ(first.error().Message(), c.first) << Quote(c.in);
    }
    // An empty all falls back to first, because for those inputs both parsers stop at the same
    // byte.
    const std::string want_all = c.all.empty() ? c.first : c.all;
    // ParseAll must fail on every row, including the rows where ParseFirst succeeds, because they
    // all hold trailing or bad text.
    ASSERT_FALSE(all.has_value()) << Quote(c.in);
    EXPECT_EQ(all.error().Message(), want_all) << Quote(c.in);
  }
  // Besides its message, the error carries a category that callers can test with Is.
  EXPECT_TRUE(ParseAll("x").error().Is("json-syntax"));
}

// ParseAll repairs bad text instead of failing on it: invalid UTF-8 and unpaired surrogate escapes
// each become the replacement character, and a surrogate pair joins into one four-byte character.
// In the last row the doubled backslash ends the escape, so the text that follows stays literal.
TEST(JsonParse, StringsReadLikePeers) {
  struct Case {
    std::string in, want;  // want: the decoded string
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\u00e9\n\"\\\/")", "\xc3\xa9\n\"\\/"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},                          // invalid UTF-8 -> U+FFFD
      {R"("\ud800")", "\xef\xbf\xbd"},                           // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},                         // lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},                 // high surrogate without its pair
      {R"("\\ud800")", "\\ud800"},                               // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto v = ParseAll(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string(v->get_string().data(), v->get_string().size()), c.want) << c.in;
  }
  // Keys are repaired in the same way as values, so a key holding an invalid byte is found under
  // its repaired spelling.
  auto keyed = ParseAll("{\"k\xff\":1}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->get_object().contains("k\xef\xbf\xbd"));
}

// Integers that fit int64 become int64, and integers above that range but within uint64 become
// uint64. A fraction, an exponent or an integer past uint64 gives a double, so 1e2 is a double
// although it is whole, and the 30-digit integer becomes a double rather than failing.
TEST(JsonParse, NumbersKeepTheirKind) {
  auto v = ParseAll(R"([1,-1,18446744073709551615,1.5,1e2,123456789012345678901234567890])");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->get_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_uint64());
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(a[4].is_double());
  EXPECT_TRUE(a[5].is_double());
}

// Repeated keys collapse to one member that holds the last value, and that member moves to where
// the key last appeared, so with a, b, a the object iterates b first.
TEST(JsonParse, DuplicateMembersLastWins) {
  auto v = ParseAll(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->get_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("a").as_int64(), 3);
  // Kept where its last occurrence stood.
  EXPECT_EQ(o.begin()->key(), "b");

  // Large objects take another path to find duplicates; same result.
  std::string big = "{";
  // Twenty distinct keys, then repeats of k3 and k0; both move to the end, so k1 becomes the first
  // member and the size stays 20.
  for (int i = 0; i < 20; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\",\"k0\":null}";
  auto w = ParseAll(big);
  ASSERT_TRUE(w.has_value());
  const auto& bo = w->get_object();
  EXPECT_EQ(bo.size(), 20u);
  EXPECT_EQ(bo.at("k3").as_string(), "last");
  EXPECT_TRUE(bo.at("k0").is_null());
  EXPECT_EQ(bo.at("k19").as_int64(), 19);
  EXPECT_EQ(bo.begin()->key(), "k1");
}

// A depth of 64 is accepted and 65 is rejected with its own message.
TEST(JsonParse, NestingDepthIsBounded) {
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseAll(nest(64)).has_value());
  auto deep = ParseAll(nest(65));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");
  // A hostile document far deeper than the limit fails the same way, without recursion.
  EXPECT_FALSE(ParseFirst(std::string(100000, '[')).has_value());
  // Here each level nests through a key and a colon, which tests objects in the same way the
  // brackets above test arrays.
  EXPECT_FALSE(ParseFirst(std::string(50000, '{') + "\"a\":").has_value());
}

// ---------------------------------------------------------------- decoder --

struct Rec {
  std::string name;
  // Bound to the member spelled NAME, so a test can see which of two case variants of one name a
  // member reached.
  std::string upper;
  bool flag = false;
  std::int64_t count = 0;
  std::uint64_t u = 0;
  Bytes blob;
  Time when;
  std::vector<std::string> tags;
  std::vector<Bytes> certs;
  // Receives any JSON value unchanged, including objects and null.
  bj::value any;
  std::string nested_id;
  // Incremented by the nested handler, so a test can tell whether a custom decoder was called at
  // all.
  int nested_calls = 0;
};

// Builds a new table whose entries point into r, so decoding writes straight into that Rec and the
// table must not outlive it. Order matters because name is listed before NAME, which is why a
// folded spelling such as Name lands in name.
ObjectDecoder Decoder(Rec& r) {
  ObjectDecoder d("Rec");
  d.String("name", &r.name)
      .String("NAME", &r.upper)
      .Bool("flag", &r.flag)
      .Int64("count", &r.count)
      .Uint64("u", &r.u)
      .Bytes("blob", &r.blob)
      .Time("when", &r.when)
      .Strings("tags", &r.tags)
      .BytesList("certs", &r.certs)
      .Any("any", &r.any)
      .Custom("nested", [&r](const bj::value& v) -> Status {
        ++r.nested_calls;
        ObjectDecoder inner("Inner");
        inner.String("id", &r.nested_id);
        // The nested object is decoded strictly, whatever mode the outer decode uses, so an
        // unknown member inside nested always fails.
        return inner.Decode(v, true);
      });
  return d;
}

// A parse error is passed on unchanged, so a test sees syntax errors and type errors through the
// same Status.
Status DecodeText(std::string_view text, Rec& r, bool strict) {
  auto v = ParseAll(text);
  if (!v) return std::unexpected(v.error());
  return Decoder(r).Decode(*v, strict);
}

// One document puts each field at an edge: the least int64, the greatest uint64, and base64 AQID
// for the bytes 1, 2, 3. Null elements inside the string and bytes lists become empty entries and
// are not dropped. The time formats back with its offset and fraction as written.
TEST(ObjectDecoder, DecodesEveryFieldKind) {
  Rec r;
  auto s = DecodeText(R"({"name":"n","flag":true,"count":-9223372036854775808,"u":18446744073709551615,)"
                      R"("blob":"AQID","when":"2026-01-02T04:04:05.5+01:00","tags":["a",null,"c"],)"
                      R"("certs":["AQ==",null],"any":{"k":[1]},"nested":{"id":"x"}})",
                      r, true);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(r.name, "n");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.blob, (Bytes{1, 2, 3}));
  EXPECT_EQ(r.when.Format(), "2026-01-02T04:04:05.5+01:00");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(r.certs, (std::vector<Bytes>{{1}, {}}));
  EXPECT_EQ(Compact(r.any), R"({"k":[1]})");
  EXPECT_EQ(r.nested_id, "x");
}

// In the fourth row nAmE folds to name and name matches exactly; both write r.name, so the later b
// is what stays.
TEST(ObjectDecoder, MatchesNamesExactlyFirstThenIgnoringCase) {
  struct Case {
    std::string in, name, upper;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"NAME":"a"})", "", "a"},                     // exact match beats the case-insensitive one
      {R"({"Name":"a"})", "a", ""},                     // case-insensitive: first field in table order
      {R"({"nAmE":"a","name":"b"})", "b", ""},          // both reach name; the last wins
      {R"({"name":"x","Name":"y","name":"z"})", "z", ""},
      {R"({"Name":"x","name":"y","Name":"z"})", "z", ""},  // duplicates of one spelling keep the last place
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(DecodeText(c.in, r, true).has_value()) << c.in;
    EXPECT_EQ(r.name, c.name) << c.in;
    EXPECT_EQ(r.upper, c.upper) << c.in;
  }
  // Only ASCII letters fold: the Kelvin sign is not a 'k'.
  Rec r;
  // Strict mode makes the unmatched key fail, and that failure is how the test sees that no
  // folding took place.
  auto s = DecodeText("{\"\xe2\x84\xaa\":1}", r, true);
  ASSERT_FALSE(s.has_value());
}

// Non-strict decoding skips members that have no field. Strict decoding rejects the first such
// member and quotes its name with escapes, so the newline appears as \n in the message.
TEST(ObjectDecoder, UnknownMembers) {
  Rec r;
  EXPECT_TRUE(DecodeText(R"({"extra":1,"name":"a"})", r, false).has_value());
  EXPECT_EQ(r.name, "a");
  auto s = DecodeText(R"({"name":"a","extra\n":1})", r, true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), R"(json: unknown field "extra\n")");
}

// Type mismatches name the JSON kind, the table and field, and a type label. Numbers of the right
// kind that are fractional or out of range also print the number as the parser holds it, so 1e3
// appears as 1000. Base64 and time failures come from their own parsers and carry no field name;
// padded AQ== passes.
TEST(ObjectDecoder, WrongTypes) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field Rec.name of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into field Rec.name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Rec.flag of type bool"},
      {R"({"count":"1"})", "json: cannot unmarshal string into field Rec.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Rec.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1000 into field Rec.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Rec.count of type int64"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field Rec.u of type uint64"},
      {R"({"u":true})", "json: cannot unmarshal bool into field Rec.u of type uint64"},
      {R"({"blob":[1]})", "json: cannot unmarshal array into field Rec.blob of type []byte"},
      {R"({"blob":"AQI"})", "illegal base64 data at input byte 0"},
      {R"({"blob":"AQ=="})", ""},
      {R"({"when":5})", "json: cannot unmarshal number into field Rec.when of type time"},
      {R"({"when":"yesterday"})", R"(parsing time "yesterday" as RFC3339: cannot parse "yesterday" as a 4-digit year)"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Rec.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into field Rec.tags of type string"},
      {R"({"certs":[1]})", "json: cannot unmarshal number into field Rec.certs of type []byte"},
      {R"({"certs":["!"]})", "illegal base64 data at input byte 0"},
      {R"({"nested":{"id":1}})", "json: cannot unmarshal number into field Inner.id of type string"},
      {R"({"nested":{"other":1}})", R"(json: unknown field "other")"},
      // The first error in document order is the one reported.
      {R"({"flag":1,"name":2})", "json: cannot unmarshal number into field Rec.flag of type bool"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto s = DecodeText(c.in, r, true);
    if (c.err.empty()) {
      EXPECT_TRUE(s.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().Message(), c.err) << c.in;
  }
}

// A null member leaves scalars and the time as they were, empties bytes and lists, sets any to
// null and never calls the custom handler.
TEST(ObjectDecoder, NullMembers) {
  Rec r;
  r.name = "keep";
  r.count = 7;
  r.flag = true;
  r.blob = {1};
  r.tags = {"x"};
  r.certs = {{1}};
  r.when = Time::FromUnix(5, 0);
  r.any = 3;
  ASSERT_TRUE(DecodeText(R"({"name":null,"count":null,"flag":null,"blob":null,"tags":null,"certs":null,)"
                         R"("when":null,"any":null,"nested":null})",
                         r, true)
                  .has_value());
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.count, 7);
  EXPECT_TRUE(r.flag);
  EXPECT_TRUE(r.blob.empty());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.certs.empty());
  EXPECT_EQ(r.when.UnixSeconds(), 5);
  EXPECT_TRUE(r.any.is_null());
  EXPECT_EQ(r.nested_calls, 0);
}

// Only an object or null is accepted as the whole document, and null decodes nothing. The same Rec
// is reused across rows, which is harmless because no row sets a field.
TEST(ObjectDecoder, DocumentThatIsNotAnObject) {
  Rec r;
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"[1]", "json: cannot unmarshal array into value of type Rec"},
      {R"("s")", "json: cannot unmarshal string into value of type Rec"},
      {"1", "json: cannot unmarshal number into value of type Rec"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto s = DecodeText(c.in, r, true);
    if (c.err.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.err);
    }
  }
}

// All three numeric representations share the single kind word number, the same word used in
// decoder errors.
TEST(JsonKinds, Names) {
  EXPECT_EQ(KindName(bj::value(nullptr)), "null");
  EXPECT_EQ(KindName(bj::value(true)), "bool");
  EXPECT_EQ(KindName(bj::value(1)), "number");
  EXPECT_EQ(KindName(bj::value(1u)), "number");
  EXPECT_EQ(KindName(bj::value(1.5)), "number");
  EXPECT_EQ(KindName(bj::value("s")), "string");
  EXPECT_EQ(KindName(bj::value(bj::array{})), "array");
  EXPECT_EQ(KindName(bj::value(bj::object{})), "object");
}

}  // namespace
}  // namespace tolvek::json
