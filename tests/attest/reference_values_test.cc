#include <gtest/gtest.h>

#include "attest/appraisal.h"
#include "attest/reference_values.h"
#include "attest_test_util.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

using StrLists = std::vector<std::vector<std::string>>;
using Strs = std::vector<std::string>;

TEST(HexRules, NormaliseAndIsHex) {
  struct Case {
    const char* in;
    const char* normalised;
    bool hex;
  } cases[] = {
      {" 0XAb ", "ab", true},
      {"\t0xDEADbeef\n", "deadbeef", true},
      {"abc", "abc", false},
      {"", "", false},
      {"0x", "", false},
      {"0x0xab", "0xab", false},  // only one prefix goes
      {"ab cd", "ab cd", false},
      {"00", "00", true},
      {"xy", "xy", false},
      {"\xc2\xa0" "0XAb\xc2\xa0", "ab", true},             // no-break spaces
      {"\xe3\x80\x80\t0xab\xe2\x80\x83\n", "ab", true},   // ideographic and em space among ASCII blanks
      {"\xc2\xa0" "0xab\xc2", "ab\xc2", false},             // a broken sequence is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormaliseHex(c.in), c.normalised) << Quote(c.in);
    EXPECT_EQ(IsHex(NormaliseHex(c.in)), c.hex) << Quote(c.in);
  }
}

struct ParseCase {
  const char* name;
  const char* doc;
  const char* error;  // empty: loads
  Strs tee_types = {};
  Strs allowed = {};
  StrLists rtmr = {};
};

TEST(ReferenceValuesParse, ShapesConversionAndValidation) {
  const ParseCase cases[] = {
      {"plain shape", R"({"allowedMeasurements":["AB"],"allowDebug":false,"minSvn":2,"teeTypes":["snp"]})", "",
       {"snp"}, {"AB"}},
      {"plain shape refuses a misspelt member",
       R"({"allowedMeasurement":["ab"]})", R"(attest: parse reference values: json: unknown field "allowedMeasurement")"},
      {"plain shape: what follows the first value is not examined", R"({"allowedMeasurements":["aa"]} trailing junk)",
       "", {}, {"aa"}},
      {"plain shape wrong type", R"({"minSvn":"x"})", "attest: parse reference values: "},
      {"not JSON", "not json", "attest: parse reference values: "},
      {"empty document", "", "attest: parse reference values: "},
      // A misspelt member would load as its lax default (min_svn: minSvn 0),
      // so every layout refuses unknown members.
      {"per-TEE shape refuses an unknown top-level member",
       R"({"snp":{"measurements":["aa"]},"min_svn":5})",
       R"(attest: parse reference values: json: unknown field "min_svn")"},
      {"per-TEE shape refuses an unknown member of the snp section",
       R"({"snp":{"measurements":["aa"],"host_data":["11"]}})",
       R"(attest: parse reference values: json: unknown field "host_data")"},
      {"per-TEE shape refuses an unknown member of the tdx section",
       R"({"tdx":{"mrtd":["aa"],"mrConfigID":["11"],"rtmrs":[["bb"]]}})",
       R"(attest: parse reference values: json: unknown field "rtmrs")"},
      {"per-TEE shape refuses a comment member", R"({"snp":{"measurements":["aa"]},"comment":"hi"})",
       R"(attest: parse reference values: json: unknown field "comment")"},
      {"per-TEE minimumTcb is carried whole, whatever it holds",
       R"({"snp":{"measurements":["aa"],"minimumTcb":{"x":1,"bootloader":3}}})", "", {"snp"}, {"aa"}},
      {"per-TEE tdx section", R"({"tdx": {"mrtd": ["aa"], "rtmr": [[], ["bb"]]}})", "", {"tdx"}, {"aa"},
       {{}, {"bb"}}},
      {"per-TEE null section still selects the shape", R"({"snp": null, "allowDebug": true})", "", {}, {}},
      {"per-TEE both sections merge snp first",
       R"({"tdx":{"mrtd":["cc","aa"]},"snp":{"measurements":["aa","bb"]}})", "", {"snp", "tdx"}, {"aa", "bb", "cc", "aa"}},
      {"per-TEE section of the wrong type", R"({"snp":5})", "attest: parse reference values: "},
      {"per-TEE shape only for one whole object: trailing content reads as plain",
       R"({"snp":{}} junk)", R"(attest: parse reference values: json: unknown field "snp")"},
      {"per-TEE values are validated", R"({"snp":{"measurements":["zz"]}})",
       R"(attest: allowedMeasurements: "zz" is not hex)"},
      {"bad allowed measurement", R"({"allowedMeasurements":["ab","xyz"]})",
       R"(attest: allowedMeasurements: "xyz" is not hex)"},
      {"five registers", R"({"tdxRtmr":[[],[],[],[],[]]})", "attest: tdxRtmr: at most 4 registers"},
      {"bad register value", R"({"tdxRtmr":[["aa"],[" zz "]]})", R"(attest: tdxRtmr[1]: " zz " is not hex)"},
      {"bad mrconfigid", R"({"tdxMrConfigId":["0x1"]})", R"(attest: tdxMrConfigId: "0x1" is not hex)"},
      {"bad host data", R"({"snpHostData":["q"]})", R"(attest: snpHostData: "q" is not hex)"},
      {"sample is a known TEE", R"({"teeTypes":["sample"]})", "", {"sample"}},
      {"TEE kinds compare exactly", R"({"teeTypes":["SNP"]})", R"(attest: teeTypes: unknown TEE "SNP")"},
      {"measurements are checked before TEE kinds", R"({"allowedMeasurements":["x"],"teeTypes":["y"]})",
       R"(attest: allowedMeasurements: "x" is not hex)"},
      {"register count is checked before register values", R"({"tdxRtmr":[["zz"],[],[],[],[]]})",
       "attest: tdxRtmr: at most 4 registers"},
  };
  for (const auto& c : cases) {
    auto r = ParseReferenceValues(c.doc);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->tee_types, c.tee_types) << c.name;
      EXPECT_EQ(r->allowed_measurements, c.allowed) << c.name;
      EXPECT_EQ(r->tdx_rtmr, c.rtmr) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
      EXPECT_FALSE(r.error().Reason().has_value()) << c.name;
    }
  }
}

// A measurement pasted with Unicode white space around it (no-break,
// ideographic), in either shape, loads and matches what a guest reports.
TEST(ReferenceValuesParse, PastedWhiteSpaceLoadsAndMatches) {
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"plain shape, escaped", R"({"allowedMeasurements":["\u00a00xAB\u00a0"],"teeTypes":["sample"]})"},
      {"plain shape, literal", "{\"allowedMeasurements\":[\"\xc2\xa0" "AB\xc2\xa0\"],\"teeTypes\":[\"sample\"]}"},
      {"per-TEE shape", R"({"snp":{"measurements":["\u3000ab\u00a0"],"hostData":["\u00a011"]}})"},
  };
  for (const auto& c : cases) {
    auto r = ParseReferenceValues(c.doc);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    r->tee_types = {"sample"};
    Claims claims;
    claims.tee = "sample";
    claims.measurement = "ab";
    EXPECT_TRUE(Appraise(&*r, claims)) << c.name;
    claims.measurement = "\xc2\xa0" "AB";
    EXPECT_TRUE(Appraise(&*r, claims)) << c.name;
    claims.measurement = "cd";
    EXPECT_FALSE(Appraise(&*r, claims)) << c.name;
  }
}

TEST(ReferenceValuesParse, PerTeeShapeCopiesScalarsAndWorkloadLists) {
  auto r = ParseReferenceValues(
      R"({"snp":{"measurements":["aa"],"hostData":["11"]},"tdx":{"mrtd":["bb"],"mrConfigId":["22"]},)"
      R"("allowDebug":true,"minSvn":9,"allowLaunchMeasurementOnly":true})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->allow_debug);
  EXPECT_EQ(r->min_svn, 9u);
  EXPECT_TRUE(r->allow_launch_measurement_only);
  EXPECT_EQ(r->snp_host_data, Strs{"11"});
  EXPECT_EQ(r->tdx_mr_config_id, Strs{"22"});
}

TEST(ReferenceValuesParse, WrittenPlainShapeReadsBack) {
  ReferenceValues v;
  v.allowed_measurements = {"aa", "bb"};
  v.allow_debug = true;
  v.min_svn = 3;
  v.tee_types = {"tdx", "sample"};
  v.tdx_rtmr = {{}, {"cc"}};
  v.tdx_mr_config_id = {"dd"};
  v.snp_host_data = {"ee"};
  v.allow_launch_measurement_only = true;
  json::Writer w;
  WriteJson(w, v);
  std::string text = w.Take();
  auto back = ParseReferenceValues(text);
  ASSERT_TRUE(back) << text << ": " << back.error().Message();
  json::Writer w2;
  WriteJson(w2, *back);
  EXPECT_EQ(w2.Take(), text);
}

TEST(ReferenceValuesLoad, ReadsFilesAndReportsReadErrorsUnchanged) {
  testing::TempDir dir;
  std::string good = dir.Write("refs.json", R"({"allowedMeasurements":["aa"],"allowDebug":false,"minSvn":0})");
  auto r = LoadReferenceValues(good);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->allowed_measurements, Strs{"aa"});

  auto missing = LoadReferenceValues(dir.path() + "/missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.path() + "/missing.json: no such file or directory");

  auto directory = LoadReferenceValues(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.path() + ": is a directory");

}

// Errors about the content name the file, and a syntax error its line and
// column; the text of the error itself follows unchanged.
TEST(ReferenceValuesLoad, ContentErrorsNameTheFile) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    std::string where;  // after the path
    const char* error;
  };
  const Case cases[] = {
      {"validation", R"({"teeTypes":["x"]})", ": ", R"(attest: teeTypes: unknown TEE "x")"},
      {"unknown member", "{\n  \"minSvn\": 1,\n  \"min_svn\": 5\n}",
       ": ", R"(attest: parse reference values: json: unknown field "min_svn")"},
      {"syntax error on line 3", "{\n  \"allowedMeasurements\": [\"aa\",\n    ,\"bb\"]\n}", ":3:5: ",
       "attest: parse reference values: invalid character ','"},
      {"syntax error on line 1", R"({"allowDebug": maybe})", ":1:16: ",
       "attest: parse reference values: invalid character 'm'"},
      {"cut short", "{\n  \"allowedMeasurements\": [\"aa\"", ":2:31: ",
       "attest: parse reference values: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("refs.json", c.content);
    auto r = LoadReferenceValues(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(path + c.where + c.error)) << c.name << ": " << r.error().Message();
  }
}

TEST(ReferenceValuesPolicy, SummaryPerAcceptedTeeKind) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"no kinds listed: snp and tdx", R"({"allowedMeasurements":["aa","0xAA","bb"],"minSvn":3})",
       "snp: measurements=2 hostData=0 minSvn=3 allowDebug=false launchMeasurementOnly=false; "
       "tdx: measurements=2 rtmr=[0 0 0 0] mrConfigId=0 minSvn=3 allowDebug=false launchMeasurementOnly=false"},
      {"per-TEE shape", R"({"snp":{"measurements":["aa"],"hostData":["11","22"]},)"
                        R"("tdx":{"mrtd":["bb"],"rtmr":[[],["cc","dd"]],"mrConfigId":["33"]},"allowDebug":true})",
       "snp: measurements=2 hostData=2 minSvn=0 allowDebug=true launchMeasurementOnly=false; "
       "tdx: measurements=2 rtmr=[0 2 0 0] mrConfigId=1 minSvn=0 allowDebug=true launchMeasurementOnly=false"},
      {"sample only", R"({"allowedMeasurements":["aa"],"teeTypes":["sample"],"minSvn":1})",
       "sample: measurements=1 minSvn=1 allowDebug=false"},
      {"launch measurement only", R"({"snp":{"measurements":["aa"]},"allowLaunchMeasurementOnly":true})",
       "snp: measurements=1 hostData=0 minSvn=0 allowDebug=false launchMeasurementOnly=true"},
  };
  for (const auto& c : cases) {
    auto r = ParseReferenceValues(c.doc);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(PolicySummary(*r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tolvek::attest
