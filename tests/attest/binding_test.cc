/*
 * Tests the nonce and key binding. ReportData is SHA-512 over the nonce bytes followed by the key.
 * CheckBinding's cases pin its error for each rule: a non-empty report is judged before anything
 * else, the key must be 32 bytes, and the expected nonce needs at least 16 bytes and is judged
 * before the evidence nonce. The nonces must match exactly and case-sensitively, and reportData
 * must equal the binding when present. ReportDataMatches accepts only an exact 64-byte match.
 */
#include <gtest/gtest.h>

#include "attest/binding.h"
#include "attest_test_util.h"

namespace tolvek::attest {
namespace {

using testing::B;
using testing::FromHex;

// 22 characters, above the 16-byte minimum that the last CheckBinding case pins.
const std::string kNonce = "0123456789abcdef-nonce";

// Passes every check: a non-empty report, a 32-byte key of sevens, the nonce equal to kNonce, and
// no report_data, which CheckBinding accepts.
Evidence GoodEvidence() {
  Evidence ev;
  ev.tee_type = "snp";
  ev.report = {1};
  ev.runtime_data = {Bytes(32, 7), kNonce};
  return ev;
}

TEST(ReportData, IsSha512OfNonceThenKey) {
  // SHA-512("abc"): the nonce and the key are concatenated with nothing between.
  EXPECT_EQ(HexEncode(ReportData("a", B("bc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
            "ce80e2a9ac94fa54ca49f");
  // The digest depends only on the concatenated bytes, so moving the split point between nonce and
  // key gives the same value.
  EXPECT_EQ(ReportData("ab", B("c")), ReportData("a", B("bc")));
  // 64 bytes, the size of a SHA-512 digest, whatever the nonce's length.
  EXPECT_EQ(ReportData(kNonce, Bytes(32, 7)).size(), 64u);
}

TEST(CheckBinding, ChecksInOrder) {
  auto with = [](auto fn) {
    Evidence ev = GoodEvidence();
    fn(ev);
    return ev;
  };
  // The value a correct report_data carries for GoodEvidence's nonce and key.
  const Bytes good_binding = ReportData(kNonce, Bytes(32, 7));
  struct Case {
    const char* name;
    Evidence ev;
    std::string expected_nonce;
    const char* want;  // "" when accepted
    const char* reason;
  } cases[] = {
      {"empty report is examined first",
       with([](Evidence& e) {
         e.report.clear();
         e.runtime_data = {Bytes(3), "x"};
         e.report_data = Bytes(5);
       }),
       "short", "attest: malformed: empty report", "malformed"},
      {"33-byte key", with([](Evidence& e) { e.runtime_data.ephemeral_pub_key = Bytes(33, 1); }), kNonce,
       "attest: malformed: ephemeral public key must be 32 bytes", "malformed"},
      {"missing key", with([](Evidence& e) { e.runtime_data.ephemeral_pub_key.clear(); }), kNonce,
       "attest: malformed: ephemeral public key must be 32 bytes", "malformed"},
      {"15-byte expected nonce before the evidence nonce",
       with([](Evidence& e) { e.runtime_data.nonce = "something else"; }), "0123456789abcde",
       "attest: nonce: expected nonce too short", "nonce"},
      {"nonces differing in case", with([](Evidence& e) { e.runtime_data.nonce = "0123456789ABCDEF-nonce"; }), kNonce,
       "attest: nonce: nonce mismatch", "nonce"},
      {"nonce prefix", with([](Evidence& e) { e.runtime_data.nonce = kNonce.substr(0, 20); }), kNonce,
       "attest: nonce: nonce mismatch", "nonce"},
      {"32-byte reportData", with([](Evidence& e) { e.report_data = Bytes(32, 1); }), kNonce,
       "attest: binding: evidence reportData != SHA-512(nonce || ephemeralPubKey)", "binding"},
      {"reportData for another key",
       with([](Evidence& e) { e.report_data = ReportData(kNonce, Bytes(32, 8)); }), kNonce,
       "attest: binding: evidence reportData != SHA-512(nonce || ephemeralPubKey)", "binding"},
      {"no reportData passes", GoodEvidence(), kNonce, "", ""},
      {"matching reportData passes", with([&](Evidence& e) { e.report_data = good_binding; }), kNonce, "", ""},
      {"16-byte nonce is long enough",
       with([](Evidence& e) { e.runtime_data.nonce = "0123456789abcdef"; }), "0123456789abcdef", "", ""},
  };
  // On success, CheckBinding must return the binding computed from the expected nonce and the
  // evidence key. ASSERT stops the test at the first case that fails.
  for (const auto& c : cases) {
    auto r = CheckBinding(c.expected_nonce, c.ev);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, ReportData(c.expected_nonce, c.ev.runtime_data.ephemeral_pub_key)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      EXPECT_EQ(r.error().Reason(), c.reason) << c.name;
    }
  }
}

TEST(ReportDataMatches, RequiresExactly64EqualBytes) {
  const Bytes binding = ReportData(kNonce, Bytes(32, 7));
  // The rejected values are all zeros, empty, the first 32 bytes, one extra byte, and one flipped
  // bit. Each must give the same message and reason.
  Bytes longer = binding;
  longer.push_back(0);
  Bytes flipped = binding;
  // Flips the lowest bit of the last byte, so the value differs from the binding in a single bit.
  flipped[63] ^= 1;
  for (const Bytes& bad : {Bytes(64, 0), Bytes(), Bytes(binding.begin(), binding.begin() + 32), longer, flipped}) {
    auto s = ReportDataMatches(bad, binding);
    ASSERT_FALSE(s) << bad.size();
    EXPECT_EQ(s.error().Message(), "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key");
    EXPECT_EQ(s.error().Reason(), "binding");
  }
  EXPECT_TRUE(ReportDataMatches(binding, binding));
}

}  // namespace
}  // namespace tolvek::attest
