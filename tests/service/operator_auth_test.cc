// Refused operator requests: counted, and logged at most once a second with
// the number that went unlogged in between, never with what was presented.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::kToken;
using testing_support::TestServer;
using namespace std::chrono_literals;

constexpr const char* kRefused = "operator request refused: missing or invalid bearer token";

TEST(OperatorAuth, RefusalsAreCountedAndLoggedAtMostOnceASecond) {
  TestServer ts;
  const std::string near_miss = std::string(kToken).substr(1) + "Q";
  struct Step {
    Duration advance;          // clock step before the request
    bool good;                 // present the right token
    std::int64_t logged_with;  // -1: no record; else the record's "suppressed"
  };
  const std::vector<Step> steps = {
      {0s, false, 0},         // the first refusal is logged
      {100ms, false, -1},     // within the second: counted only
      {500ms, true, -1},      // an accepted request changes nothing
      {300ms, false, -1},     // 900 ms after the record
      {100ms, false, 2},      // a second after it: logged, two went unlogged
      {5s, false, 0},         // a quiet stretch: logged, none unlogged
      {-2s, false, 0},        // the clock stepped back: logged rather than silenced
  };
  std::uint64_t refused = 0;
  std::size_t records = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    ts.clock.Advance(st.advance);
    auto resp = ts.Do("GET", "/v1/releases/x", "", {{"Authorization", "Bearer " + (st.good ? kToken : near_miss)}});
    EXPECT_EQ(resp.status, st.good ? 404 : 401);
    if (!st.good) ++refused;
    EXPECT_EQ(ts.srv->Counters().operator_auth_failures, refused);
    auto recs = ts.logs.WithMsg(kRefused);
    if (st.logged_with < 0) {
      EXPECT_EQ(recs.size(), records);
      continue;
    }
    ASSERT_EQ(recs.size(), records + 1);
    ++records;
    const std::string& rec = recs.back();
    EXPECT_NE(rec.find(R"("level":"WARN")"), std::string::npos) << rec;
    EXPECT_NE(rec.find(R"("remote":"127.0.0.1:40000","method":"GET","path":"/v1/releases/x","suppressed":)" +
                       std::to_string(st.logged_with) + "}"),
              std::string::npos)
        << rec;
  }
  for (const auto& rec : ts.logs.Records()) {
    EXPECT_EQ(rec.find(near_miss), std::string::npos) << rec;
    EXPECT_EQ(rec.find(kToken), std::string::npos) << rec;
  }
}

TEST(OperatorAuth, MetricAlwaysExposed) {
  TestServer ts;
  auto before = ts.Do("GET", "/metrics");
  EXPECT_NE(before.body.find("# HELP tolvek_attest_operator_auth_failures_total Operator requests refused for a "
                             "missing or wrong bearer token.\n# TYPE tolvek_attest_operator_auth_failures_total "
                             "counter\ntolvek_attest_operator_auth_failures_total 0\n"),
            std::string::npos)
      << before.body;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ts.Do("POST", "/v1/releases", "{}").status, 401);
  auto after = ts.Do("GET", "/metrics");
  EXPECT_NE(after.body.find("\ntolvek_attest_operator_auth_failures_total 3\n"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace tolvek::service
