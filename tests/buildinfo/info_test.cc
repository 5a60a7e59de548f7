/*
 * Tests for the build information record: NewFrom merges explicit version, commit and date
 * arguments with build metadata settings, and the resulting Info renders as a short string, a JSON
 * line and a gauge metric text with labels. Meta builds metadata with a fixed runtime version and
 * platform so outputs can be compared literally, while the last test uses New and the compiled-in
 * values.
 */
#include "buildinfo/info.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tolvek::buildinfo {
namespace {

// A 40-character hex revision, long enough for ShortCommit to shorten.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

BuildValues Meta(std::vector<std::pair<std::string, std::string>> settings) {
  BuildValues m;
  m.runtime_version = "gcc12.2.0";
  m.platform = "linux/amd64";
  m.settings = std::move(settings);
  return m;
}

// An empty version becomes dev everywhere; empty commit, date and tags are left out of the JSON
// but still appear as empty labels in the metric, which keeps the same five labels.
TEST(BuildInfo, EmptyVersionReadsDevEverywhere) {
  const Info info = NewFrom("attest", "", "", "", Meta({}));
  EXPECT_EQ(info.version, "dev");
  EXPECT_EQ(info.String(), "dev");
  EXPECT_EQ(info.Json(), R"({"component":"attest","version":"dev","runtimeVersion":"gcc12.2.0","platform":"linux/amd64"})"
                         "\n");
  std::string metric;
  info.WriteMetric(metric);
  EXPECT_EQ(metric,
            "# HELP tolvek_build_info Build information of the TOLVEK component (always 1).\n"
            "# TYPE tolvek_build_info gauge\n"
            "tolvek_build_info{component=\"attest\",version=\"dev\",commit=\"\",runtimeversion=\"gcc12.2.0\","
            "tags=\"\"} 1\n");
}

TEST(BuildInfo, ShortCommit) {
  struct Case {
    std::string in, want;
  };
  // ShortCommit keeps the first 12 characters unless the text is at most 12 long or has a '-'
  // among those 12, either of which leaves it whole; a '-' only after the twelfth character is cut
  // off with the rest.
  const Case cases[] = {
      {"", ""},
      {kRev, "0123456789ab"},
      {kRev + "-dirty", "0123456789ab"},  // the suffix is lost with the rest
      {"0123456789ab", "0123456789ab"},   // exactly 12 stays whole
      {"0123456789abc", "0123456789ab"},
      {"01234-6789abcdef", "01234-6789abcdef"},  // a '-' among the first 12 keeps it whole
      {"0123456789a-cdef", "0123456789a-cdef"},
      {"0123456789ab-def", "0123456789ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortCommit(c.in), c.want) << c.in;

  const Info info = NewFrom("attest", "v0.1.0", kRev, "2026-01-02T03:04:05Z", Meta({}));
  // String appends the short commit in parentheses after the version.
  EXPECT_EQ(info.String(), "v0.1.0 (0123456789ab)");
}

TEST(BuildInfo, MetadataFillsWhatTheArgumentsLeaveOpen) {
  struct Case {
    std::string name;
    std::string commit_arg, date_arg;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string commit, date;
    std::vector<std::string> tags;
  };
  // Metadata fills commit and date only where the argument is empty. A vcs.modified of exactly
  // "true" adds -dirty to the metadata revision in either entry order, the last vcs.modified entry
  // wins, and an empty revision gets no suffix. Tags from every tags entry are split on commas,
  // trimmed, emptied entries dropped, then sorted.
  const Case cases[] = {
      {"metadata only", "", "", {{"vcs.revision", kRev}, {"vcs.time", "2026-01-01T00:00:00Z"}, {"vcs.modified", "false"}},
       kRev, "2026-01-01T00:00:00Z", {}},
      {"modified tree marks the metadata revision", "", "", {{"vcs.revision", kRev}, {"vcs.modified", "true"}},
       kRev + "-dirty", "", {}},
      {"modified flag before the revision", "", "", {{"vcs.modified", "true"}, {"vcs.revision", kRev}},
       kRev + "-dirty", "", {}},
      {"a later modified entry overrides", "", "", {{"vcs.revision", kRev}, {"vcs.modified", "true"}, {"vcs.modified", "false"}},
       kRev, "", {}},
      {"only exactly true counts", "", "", {{"vcs.revision", kRev}, {"vcs.modified", "TRUE"}}, kRev, "", {}},
      {"explicit values win and are never marked", "abc", "2020-01-01T00:00:00Z",
       {{"vcs.revision", kRev}, {"vcs.time", "2026-01-01T00:00:00Z"}, {"vcs.modified", "true"}},
       "abc", "2020-01-01T00:00:00Z", {}},
      {"modified without any revision", "", "", {{"vcs.modified", "true"}, {"vcs.revision", ""}}, "", "", {}},
      {"tags are trimmed, filtered and sorted", "", "", {{"tags", " b, a, ,c "}}, "", "", {"a", "b", "c"}},
      {"several tag entries accumulate", "", "", {{"tags", "z"}, {"tags", "y,"}}, "", "", {"y", "z"}},
      {"unknown settings are ignored", "", "", {{"GOOS", "linux"}}, "", "", {}},
  };
  for (const auto& c : cases) {
    const Info info = NewFrom("attest", "v1", c.commit_arg, c.date_arg, Meta(c.settings));
    EXPECT_EQ(info.commit, c.commit) << c.name;
    EXPECT_EQ(info.build_date, c.date) << c.name;
    EXPECT_EQ(info.tags, c.tags) << c.name;
  }
}

TEST(BuildInfo, JsonOmitsEmptyMembersAndEscapes) {
  Info info = NewFrom("attest", "v<1>&", kRev, "2026-01-02T03:04:05Z", Meta({{"tags", "netgo,osusergo"}}));
  EXPECT_EQ(info.Json(),
            R"({"component":"attest","version":"v\u003c1\u003e\u0026","commit":")" + kRev +
                R"(","buildDate":"2026-01-02T03:04:05Z","runtimeVersion":"gcc12.2.0","platform":"linux/amd64",)"
                R"("tags":["netgo","osusergo"]})"
                "\n");
  auto parsed = json::ParseAll(info.Json());
  ASSERT_TRUE(parsed.has_value());
  // Keys in record order.
  std::vector<std::string> keys;
  for (const auto& kv : parsed->get_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "version", "commit", "buildDate", "runtimeVersion", "platform",
                                            "tags"}));
  // HasTag matches whole tags, not prefixes.
  EXPECT_TRUE(info.HasTag("netgo"));
  EXPECT_FALSE(info.HasTag("net"));
}

TEST(BuildInfo, LabelsAndMetric) {
  Info info = NewFrom("at\"test", "v1\\2", "line\nbreak", "", Meta({{"tags", "b,a"}}));
  // Labels holds the raw values with the sorted tags joined by commas; escaping happens only in
  // WriteMetric, which appends to the string it is given.
  EXPECT_EQ(info.Labels(), (std::vector<std::string>{"at\"test", "v1\\2", "line\nbreak", "gcc12.2.0", "a,b"}));
  std::string metric = "previous\n";
  info.WriteMetric(metric);
  EXPECT_EQ(metric,
            "previous\n"
            "# HELP tolvek_build_info Build information of the TOLVEK component (always 1).\n"
            "# TYPE tolvek_build_info gauge\n"
            "tolvek_build_info{component=\"at\\\"test\",version=\"v1\\\\2\",commit=\"line\\nbreak\","
            "runtimeversion=\"gcc12.2.0\",tags=\"a,b\"} 1\n");
}

TEST(BuildInfo, EscapeLabel) {
  struct Case {
    std::string in, want;
  };
  // Only backslash, double quote and newline are escaped; a tab passes through.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
      {"\\n", "\\\\n"},  // replaced text is not scanned again
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabel(c.in), c.want);
}

TEST(BuildInfo, CompiledValuesReachTheRecord) {
  // Runtime version and platform come from CompiledBuildValues, so only their shape and agreement
  // are checked, not fixed text.
  const Info info = New("attest", "v0.1.0", "", "");
  EXPECT_EQ(info.component, "attest");
  EXPECT_EQ(info.version, "v0.1.0");
  EXPECT_FALSE(info.runtime_version.empty());
  EXPECT_NE(info.platform.find('/'), std::string::npos);
  EXPECT_EQ(info.runtime_version, CompiledBuildValues().runtime_version);
}

}  // namespace
}  // namespace tolvek::buildinfo
