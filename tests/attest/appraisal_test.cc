/*
 * Table-driven tests of Appraise. Each case pairs reference values with claims and expects either
 * success or one exact error message with its reason. Cases where several checks could fail pin
 * which one reports first. Separate tests cover the TDX register and mrconfigid checks, MatchRef's
 * normalisation and error text, and AppraiseWorkload's handling of the sample kind.
 */
#include <gtest/gtest.h>

#include "attest/appraisal.h"

namespace tolvek::attest {
namespace {

// The full expected message for snp claims that pass the other checks while the reference values
// hold no TDX values or host data and launch-only is not allowed.
constexpr const char* kLongSnp =
    "attest: measurement: no workload reference values for snp (tdxRtmr/tdxMrConfigId or snpHostData); the launch "
    "measurement alone does not bind the guest kernel and agent policy (set allowLaunchMeasurementOnly to accept this "
    "risk)";

// The baseline. "ab" matches the allowed "AB" ignoring case, and min_svn equals ClaimsOf's default
// svn, so default claims pass both checks. tee_types is left unset, which is why the messages list
// [snp tdx].
ReferenceValues Refs() {
  ReferenceValues r;
  r.allowed_measurements = {"AB", "cd"};
  r.min_svn = 3;
  return r;
}

Claims ClaimsOf(const std::string& tee, const std::string& m = "ab", std::uint64_t svn = 3) {
  Claims c;
  c.tee = tee;
  c.measurement = m;
  c.svn = svn;
  return c;
}

// An empty want means Appraise must succeed; reason is compared only when an error is expected.
struct Case {
  const char* name;
  ReferenceValues refs;
  Claims claims;
  const char* want;  // full error text, or "" for accepted
  const char* reason = "";
};

TEST(Appraise, NoReferenceValues) {
  // A null reference set is reported under the measurement reason, not as a separate kind of
  // failure.
  auto s = Appraise(nullptr, ClaimsOf("snp"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "attest: measurement: no reference values configured");
  EXPECT_EQ(s.error().Reason(), "measurement");
}

TEST(Appraise, ChecksInOrder) {
  // Copies the baseline and applies one change, so each case states only how it differs from
  // Refs().
  auto with = [](auto fn) {
    ReferenceValues r = Refs();
    fn(r);
    return r;
  };
  auto claims = [](auto fn) {
    Claims c = ClaimsOf("snp");
    fn(c);
    return c;
  };
  // host_bound gives snp a workload value and launch_only waives one, so measurement, debug and
  // svn cases reach their own check instead of failing on the workload rule.
  auto host_bound = with([](ReferenceValues& r) { r.snp_host_data = {"11"}; });
  auto launch_only = with([](ReferenceValues& r) { r.allow_launch_measurement_only = true; });

  const Case cases[] = {
      {"sample needs to be listed", Refs(), ClaimsOf("sample"), R"(attest: tee: TEE "sample" not in [snp tdx])", "tee"},
      {"listed kinds replace the default", with([](ReferenceValues& r) { r.tee_types = {"tdx"}; }), ClaimsOf("snp"),
       R"(attest: tee: TEE "snp" not in [tdx])", "tee"},
      {"kind compares exactly", Refs(), ClaimsOf("SNP"), R"(attest: tee: TEE "SNP" not in [snp tdx])", "tee"},
      {"sample listed is accepted without workload values",
       with([](ReferenceValues& r) { r.tee_types = {"sample"}; }), ClaimsOf("sample"), ""},
      {"empty measurement", host_bound, ClaimsOf("snp", ""), "attest: measurement: claims carry no valid measurement",
       "measurement"},
      {"odd-length measurement", host_bound, ClaimsOf("snp", "abc"),
       "attest: measurement: claims carry no valid measurement", "measurement"},
      {"unknown measurement is printed normalised", host_bound, ClaimsOf("snp", " 0XEF "),
       "attest: measurement: measurement ef is not in allowedMeasurements", "measurement"},
      {"measurement normalised on both sides", launch_only, ClaimsOf("snp", " 0XAB "), ""},
      {"no allowed measurement refuses everything", with([](ReferenceValues& r) { r.allowed_measurements.clear(); }),
       ClaimsOf("snp"), "attest: measurement: measurement ab is not in allowedMeasurements", "measurement"},
      {"debug is judged before svn", launch_only, claims([](Claims& c) {
         // With debug on and svn 0 both checks would fail; the expected debug error shows debug is
         // judged first.
         c.debug_enabled = true;
         c.svn = 0;
       }),
       "attest: debug: guest has debug enabled", "debug"},
      {"debug allowed", with([](ReferenceValues& r) {
         // allow_debug alone would still fail on the snp workload rule, so launch-only is allowed
         // as well.
         r.allow_debug = true;
         r.allow_launch_measurement_only = true;
       }),
       claims([](Claims& c) { c.debug_enabled = true; }), ""},
      {"svn below minimum", launch_only, ClaimsOf("snp", "ab", 2), "attest: svn: svn 2 < minSvn 3", "svn"},
      {"svn equal to minimum passes", launch_only, ClaimsOf("snp", "ab", 3), ""},
      {"snp needs a workload value", Refs(), ClaimsOf("snp"), kLongSnp, "measurement"},
      {"snp launch-only accepted when allowed", launch_only, ClaimsOf("snp"), ""},
      {"snp host data matches", host_bound, claims([](Claims& c) { c.host_data = "0X11"; }), ""},
      {"snp host data missing", host_bound, ClaimsOf("snp"),
       "attest: measurement: attestation claims carry no host_data but reference values require it", "measurement"},
      {"snp host data mismatch", host_bound, claims([](Claims& c) { c.host_data = "22"; }),
       "attest: measurement: host_data 22 is not an allowed reference value", "measurement"},
  };
  // Both tables expect the exact message: " 0XEF " shows that trimming, dropping 0x and
  // lowercasing happen before printing, and "abc" shows an odd-length value is rejected.
  for (const auto& c : cases) {
    auto s = Appraise(&c.refs, c.claims);
    if (std::string(c.want).empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so s.error() is read
      // only for a failed result.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
      EXPECT_EQ(s.error().Reason(), c.reason) << c.name;
    }
  }
}

TEST(Appraise, TdxWorkloadValues) {
  // rtmr[i] lists the allowed values of register i, and an empty inner list leaves that register
  // unchecked. mrconfig lists the allowed mrconfigid values.
  auto refs = [](std::vector<std::vector<std::string>> rtmr, std::vector<std::string> mrconfig) {
    ReferenceValues r = Refs();
    r.tdx_rtmr = std::move(rtmr);
    r.tdx_mr_config_id = std::move(mrconfig);
    return r;
  };
  // Register values in the claims are indexed the same way; an empty mrconfig string means no
  // mrconfigid was reported.
  auto tdx = [](std::vector<std::string> rtmr, std::string mrconfig = "") {
    Claims c = ClaimsOf("tdx");
    c.rtmr = std::move(rtmr);
    c.mr_config_id = std::move(mrconfig);
    return c;
  };
  // In these cases, unchecked registers may hold anything, even "not hex". A required register
  // beyond those reported is missing, not mismatched. Registers are checked in order, and
  // mrconfigid after them. Reference lists that are all empty count as no workload values, so the
  // launch-only rule fails.
  const Case cases[] = {
      {"one reported register, register 1 required", refs({{}, {"aa"}}, {}), tdx({"aa"}),
       "attest: measurement: attestation claims carry no rtmr1 but reference values require it", "measurement"},
      {"only register 2 is examined", refs({{}, {}, {"aa"}}, {}), tdx({"not hex", "", "0xAA"}), ""},
      {"register mismatch", refs({{}, {}, {"aa"}}, {}), tdx({"", "", "BB"}),
       "attest: measurement: rtmr2 bb is not an allowed reference value", "measurement"},
      {"any allowed value of a register", refs({{"aa", "bb"}}, {}), tdx({"bb"}), ""},
      {"registers are checked in order", refs({{"aa"}, {"bb"}}, {}), tdx({"cc", "dd"}),
       "attest: measurement: rtmr0 cc is not an allowed reference value", "measurement"},
      {"mrconfigid alone binds", refs({}, {"cc"}), tdx({}, "CC"), ""},
      {"mrconfigid checked after matching registers", refs({{"aa"}}, {"cc"}), tdx({"aa"}, "dd"),
       "attest: measurement: mrconfigid dd is not an allowed reference value", "measurement"},
      {"mrconfigid missing", refs({}, {"cc"}), tdx({}),
       "attest: measurement: attestation claims carry no mrconfigid but reference values require it", "measurement"},
      {"only empty register entries do not bind", refs({{}, {}}, {}), tdx({"aa"}),
       "attest: measurement: no workload reference values for tdx (tdxRtmr/tdxMrConfigId or snpHostData); the launch "
       "measurement alone does not bind the guest kernel and agent policy (set allowLaunchMeasurementOnly to accept "
       "this risk)",
       "measurement"},
  };
  // Same checks as the table above: success with no error expected, otherwise the exact message
  // and reason.
  for (const auto& c : cases) {
    auto s = Appraise(&c.refs, c.claims);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
      EXPECT_EQ(s.error().Reason(), c.reason) << c.name;
    }
  }
}

TEST(MatchRef, NormalisesBothSidesAndNamesTheValue) {
  // The claim side and each reference are normalised alike: surrounding white space, a 0x prefix
  // and letter case are ignored.
  EXPECT_TRUE(MatchRef("host_data", "aa", {" 0XAA "}));
  EXPECT_TRUE(MatchRef("host_data", "AA", {"bb", "aa"}));
  // The white space removed includes non-ASCII characters on both sides, not only ASCII blanks.
  EXPECT_TRUE(MatchRef("host_data", "\xe3\x80\x80" "aa", {"\xc2\xa0" "0xAA\xc2\xa0"}));  // pasted white space
  EXPECT_FALSE(MatchRef("host_data", "aa", {}));
  EXPECT_FALSE(MatchRef("host_data", "aa", {"aaaa"}));  // a prefix is not a match
  // The first argument names the value in the message, and the claim is printed normalised ("abcd"
  // from " 0XAbCd ").
  auto s = MatchRef("rtmr3", " 0XAbCd ", {"ab"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "attest: measurement: rtmr3 abcd is not an allowed reference value");
}

// With empty reference values sample passes and snp fails, so sample skips the workload step while
// snp needs a workload value or launch-only.
TEST(AppraiseWorkload, SampleHasNoWorkloadStep) {
  ReferenceValues r;
  EXPECT_TRUE(AppraiseWorkload(r, ClaimsOf("sample")));
  EXPECT_FALSE(AppraiseWorkload(r, ClaimsOf("snp")));
}

}  // namespace
}  // namespace tolvek::attest
