/*
 * Tests the helpers that read claims out of attestation tokens parsed as JSON. They cover a JSON
 * Pointer lookup, a first-match lookup over a list of pointers, and per-TEE default pointer
 * tables. They also cover converters that turn claim values into hex, booleans and unsigned
 * integers. Doc turns every number into a double before any lookup, so the converters see numbers
 * the way token claims are read. On input of the wrong type the converters give an empty string,
 * false or no value instead of an error.
 */
#include "attest/trustee/claim_mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"

namespace tolvek::attest {
namespace {

// On a parse failure the test is marked failed and a null value is returned, so the remaining
// checks still run.
boost::json::value Doc(const std::string& text) {
  auto d = json::ParseAll(text);
  EXPECT_TRUE(d.has_value()) << text;
  boost::json::value v = d ? *d : boost::json::value();
  NumbersToDoubles(v);
  return v;
}

// Writes the found value back as JSON text, so strings keep their quotes and an explicit null
// differs from a missing path.
std::string Found(const boost::json::value& doc, const std::string& ptr) {
  const auto* v = JsonPointer(doc, ptr);
  if (v == nullptr) return "<not found>";
  json::Writer w;
  w.Value(*v);
  return w.Take();
}

TEST(ClaimMappingTest, JsonPointerFollowsRfc6901) {
  // ~1 decodes to / and ~0 to ~, and ~01 yields the key a~1 rather than a/, because ~0 is decoded
  // after ~1.
  const auto doc = Doc(R"({"a/b":1,"m~n":2,"a~1":3,"list":[5,7],"":{"x":null},"o":{"p":"q"},"s":"text"})");
  struct Case {
    std::string ptr, want;
  } cases[] = {
      {"/a~1b", "1"},
      {"/m~0n", "2"},
      {"/a~01", "3"},
      {"/list/1", "7"},
      {"/list/01", "7"},
      {"/list/+1", "7"},
      {"/list/-0", "5"},
      {"/list/2", "<not found>"},
      {"/list/-", "<not found>"},
      {"/list/-1", "<not found>"},
      {"/list/x", "<not found>"},
      {"/list/99999999999999999999", "<not found>"},
      {"//x", "null"},
      {"/o/p", "\"q\""},
      {"/o/p/q", "<not found>"},
      {"/s/0", "<not found>"},
      {"o", "<not found>"},
      {"/missing", "<not found>"},
  };
  // Array indexes also accept a leading zero or sign (01, +1, -0), while -, negative, non-numeric
  // and overflowing indexes find nothing. //x goes through the key "" and finds an explicit null.
  for (const auto& c : cases) EXPECT_EQ(Found(doc, c.ptr), c.want) << c.ptr;
  // The empty pointer names the whole document and returns its own address.
  EXPECT_EQ(JsonPointer(doc, ""), &doc);
}

TEST(ClaimMappingTest, LookupFirstSkipsNullValues) {
  const auto doc = Doc(R"({"tee":null,"evaluation-reports":[{"tee":"tdx"}]})");
  // The top-level tee is null, so lookup moves on to the snp table's next pointer, under
  // evaluation-reports.
  const auto* v = LookupFirst(doc, DefaultClaimMapping("snp").tee);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, "tdx");
  // When every pointer finds only null, the result is nullptr.
  EXPECT_EQ(LookupFirst(Doc(R"({"tee":null})"), DefaultClaimMapping("snp").tee), nullptr);
}

TEST(ClaimMappingTest, EachKindReadsOnlyItsOwnClaims) {
  // One document carrying the claims of both kinds and a workload-supplied
  // measurement: each kind's table finds its own, and nothing reads the
  // customised claims.
  const auto doc = Doc(R"({"tcb-status":{
      "snp.measurement":"aa","snp.policy_debug_allowed":0,"snp.reported_tcb_snp":3,"snp.report_data":"a1",
      "snp.host_data":"a2","tdx.quote.body.mr_td":"bb","tdx.td_attributes.debug":false,
      "tdx.quote.body.tee_tcb_svn_summary":4,"tdx.quote.body.report_data":"b1","tdx.quote.body.rtmr_0":"b2",
      "tdx.quote.body.mr_config_id":"b3"},
      "customized_claims":{"measurement":"cc"}})");
  struct Case {
    std::string tee, claim, want;
  } cases[] = {
      {"snp", "measurement", "aa"}, {"snp", "reportData", "a1"}, {"snp", "hostData", "a2"},
      {"snp", "svn", "3"},          {"snp", "rtmr0", ""},        {"snp", "mrConfigId", ""},
      {"tdx", "measurement", "bb"}, {"tdx", "reportData", "b1"}, {"tdx", "hostData", ""},
      {"tdx", "svn", "4"},          {"tdx", "rtmr0", "b2"},      {"tdx", "mrConfigId", "b3"},
      {"sample", "measurement", ""},
  };
  // The claim name picks the pointer list. rtmr0 falls back to an empty list when the kind has no
  // RTMR pointers, and sample has no measurement pointers that match.
  for (const auto& c : cases) {
    const ClaimMapping m = DefaultClaimMapping(c.tee);
    const std::vector<std::string> none;
    const std::vector<std::string>& ptrs = c.claim == "measurement" ? m.measurement
                                           : c.claim == "reportData" ? m.report_data
                                           : c.claim == "hostData"   ? m.host_data
                                           : c.claim == "svn"        ? m.svn
                                           : c.claim == "mrConfigId" ? m.mr_config_id
                                           : m.rtmr.empty()          ? none
                                                                     : m.rtmr[0];
    const auto* v = LookupFirst(doc, ptrs);
    // svn is read through AsUint and compared as a decimal; the other claims go through
    // NormaliseBinary, which returns the hex strings unchanged.
    const std::string got = v == nullptr ? "" : c.claim == "svn" ? std::to_string(*AsUint(v)) : NormaliseBinary(v);
    EXPECT_EQ(got, c.want) << c.tee << " " << c.claim;
  }
  // A token with only the customised measurement has none for either kind.
  const auto custom = Doc(R"({"customized_claims":{"measurement":"cc"}})");
  EXPECT_EQ(LookupFirst(custom, DefaultClaimMapping("snp").measurement), nullptr);
  EXPECT_EQ(LookupFirst(custom, DefaultClaimMapping("tdx").measurement), nullptr);
  // Policy values are copied only from the evidence's kind.
  for (const auto& p : DefaultClaimMapping("snp").policy) EXPECT_FALSE(p.starts_with("/tcb-status/tdx.")) << p;
  for (const auto& p : DefaultClaimMapping("tdx").policy) EXPECT_FALSE(p.starts_with("/tcb-status/snp.")) << p;
}

// Byte arrays must hold numbers from 0 to 255, with fractions truncated. Strings are read as hex
// first, with spaces and 0x in any case allowed, and then as standard or URL-safe Base64, padded
// or not. Anything else gives the empty string.
TEST(ClaimMappingTest, NormaliseBinaryForms) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"[1, 255]", "01ff"},
      {"[1.9, 2]", "0102"},
      {"[256]", ""},
      {"[-1]", ""},
      {"[1, \"2\"]", ""},
      {"[]", ""},
      {"\" 0XDEAD\"", "dead"},
      {"\"AQID\"", "010203"},
      {"\"abcd\"", "abcd"},
      {"\"AQI=\"", "0102"},
      {"\"AQI\"", "0102"},
      {"\"-_8=\"", "fbff"},
      {"\"-_8\"", "fbff"},
      {"\"\"", ""},
      {"\"not base64!\"", ""},
      {"12", ""},
      {"true", ""},
      {"{}", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    const auto v = Doc(c.json);
    EXPECT_EQ(NormaliseBinary(&v), c.want) << c.json;
  }
  EXPECT_EQ(NormaliseBinary(nullptr), "");
}

// true, any nonzero number, and yes, on, y or 1 in any case with spaces trimmed are truthy; t,
// containers, null and the empty string are not.
TEST(ClaimMappingTest, TruthyForms) {
  struct Case {
    std::string json;
    bool want;
  } cases[] = {
      {"\" Yes \"", true}, {"1", true},    {"true", true},    {"\"ON\"", true}, {"\"y\"", true},
      {"\"1\"", true},     {"-2.5", true}, {"\"no\"", false}, {"0", false},     {"\"t\"", false},
      {"{}", false},       {"[1]", false}, {"false", false},  {"null", false},  {"\"\"", false},
  };
  for (const auto& c : cases) {
    const auto v = Doc(c.json);
    EXPECT_EQ(Truthy(&v), c.want) << c.json;
  }
  EXPECT_FALSE(Truthy(nullptr));
}

// Unlike Truthy, ReadFlag tells a clear no, such as false, 0, no, off, n or False, apart from a
// value it cannot read, which gives no value.
TEST(ClaimMappingTest, ReadFlagReadsOnlyYesNoForms) {
  struct Case {
    std::string json;
    std::optional<bool> want;
  } cases[] = {
      {"true", true},         {"false", false},        {"1", true},           {"0", false},
      {"-2.5", true},         {"\" Yes \"", true},     {"\"ON\"", true},      {"\"y\"", true},
      {"\"1\"", true},        {"\"true\"", true},      {"\"no\"", false},     {"\" OFF\"", false},
      {"\"n\"", false},       {"\"0\"", false},        {"\"False\"", false},  {"\"enabled\"", std::nullopt},
      {"\"0x1\"", std::nullopt}, {"\"t\"", std::nullopt}, {"\"\"", std::nullopt}, {"[true]", std::nullopt},
      {"{\"enabled\":true}", std::nullopt}, {"{}", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = Doc(c.json);
    EXPECT_EQ(ReadFlag(&v), c.want) << c.json;
  }
  EXPECT_EQ(ReadFlag(nullptr), std::nullopt);
}

// Strings take 0x, 0b and 0o prefixes, treat a leading 0 as octal (so 08 fails), and allow single
// underscores between digits or after a prefix. Signs, empty digits and values past 2^64-1 fail.
// Numbers are truncated toward zero and 1e30 saturates at the maximum, while negatives give no
// value.
TEST(ClaimMappingTest, AsUintForms) {
  struct Case {
    std::string json;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"\"0x10\"", 16},
      {"\"010\"", 8},
      {"1.9", 1},
      {"-1", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\" 42 \"", 42},
      {"\"0b101\"", 5},
      {"\"0o17\"", 15},
      {"\"1_000\"", 1000},
      {"\"0x_ff\"", 255},
      {"\"1__0\"", std::nullopt},
      {"\"_1\"", std::nullopt},
      {"\"1_\"", std::nullopt},
      {"\"08\"", std::nullopt},
      {"\"-1\"", std::nullopt},
      {"\"+1\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"0x\"", std::nullopt},
      {"\"18446744073709551615\"", 18446744073709551615ull},
      {"\"18446744073709551616\"", std::nullopt},
      {"\"0\"", 0},
      {"0", 0},
      {"1e30", 18446744073709551615ull},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = Doc(c.json);
    EXPECT_EQ(AsUint(&v), c.want) << c.json;
  }
}

TEST(ClaimMappingTest, LargeIntegersReadAsDoublesDo) {
  // 2^53 + 1 is not a double: it reads as 2^53, as the token's claims are read.
  const auto doc = Doc(R"({"svn": 9007199254740993})");
  // The rounding happens in Doc's NumbersToDoubles, before AsUint sees the value.
  EXPECT_EQ(AsUint(JsonPointer(doc, "/svn")), 9007199254740992ull);
}

}  // namespace
}  // namespace tolvek::attest
