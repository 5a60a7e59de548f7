/*
 * Tests StoreHealth, which counts failed release-store operations per StoreOp and tracks whether
 * the store is up. It logs a WARN "store failing" record at the first failure of a run and an INFO
 * "store recovered" record, with the downtime, at the first success after it. Render writes metric
 * families that depend on the attached StoreKind, and a View read from it feeds NotReadyReason
 * together with a verifier's Ready status. Records captures each log line the logger receives,
 * parsed as JSON, so tests can check its fields.
 */
#include "service/store_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "attest/verifier.h"
#include "base/json.h"
#include "service/readiness.h"

namespace tolvek::service {
namespace {

using namespace std::chrono_literals;

// Every record the health object logs, parsed.
struct Records {
  // Each logged line parsed as a JSON object, in the order it was logged.
  std::vector<boost::json::object> list;
  // A line that is not a JSON object fails the test, and the ASSERT returns from the lambda before
  // anything is appended.
  Logger logger{[this](std::string_view line) {
    auto v = json::ParseFirst(std::string(line));
    ASSERT_TRUE(v && v->is_object()) << line;
    list.push_back(v->as_object());
  }};
  // Returns the "msg" field of every record in log order; at() throws if a record lacks it.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : list) out.emplace_back(r.at("msg").as_string());
    return out;
  }
};

// Offsets a fixed base by sec seconds plus ms milliseconds, passed on as nanoseconds: At(5, 500)
// is base + 5 s + 500,000,000 ns.
Time At(std::int64_t sec, std::int32_t ms = 0) { return Time::FromUnix(1'800'000'000 + sec, ms * 1'000'000); }

Status Failed(std::string text) { return Fail(Error(std::move(text))); }

TEST(StoreHealthTest, ARunOfFailuresLogsOnceAtItsStartAndOnceWhenItEnds) {
  Records rec;
  StoreHealth h;
  h.Attached(StoreKind::kShared, At(0));
  // A success before any failure starts no run, so it logs nothing.
  h.Note(StoreOp::kPersist, Ok(), At(1), rec.logger);
  h.Note(StoreOp::kPoll, Failed("connection refused"), At(2), rec.logger);
  // Later failures in the same run add to the per-operation counts but log nothing further.
  h.Note(StoreOp::kPoll, Failed("connection refused"), At(3), rec.logger);
  // The run is still the one that started with the poll at 2 s, so the WARN record keeps op "poll"
  // rather than "section".
  h.Note(StoreOp::kSection, Failed("lock: deadline"), At(4), rec.logger);
  EXPECT_FALSE(h.Read().up);
  // The first success ends the run: down = 5.5 s − 2 s = 3.5 s, measured from the run's first
  // failure.
  h.Note(StoreOp::kPoll, Ok(), At(5, 500), rec.logger);
  h.Note(StoreOp::kAppend, Ok(), At(6), rec.logger);

  // Exactly two records for five failures and successes: one at the start of the run and one at
  // its end.
  ASSERT_EQ(rec.Messages(), (std::vector<std::string>{"store failing", "store recovered"}));
  EXPECT_EQ(rec.list[0].at("level").as_string(), "WARN");
  EXPECT_EQ(rec.list[0].at("op").as_string(), "poll");
  EXPECT_EQ(rec.list[0].at("err").as_string(), "connection refused");
  EXPECT_EQ(rec.list[1].at("level").as_string(), "INFO");
  EXPECT_EQ(rec.list[1].at("op").as_string(), "poll");
  EXPECT_EQ(rec.list[1].at("down").as_string(), "3.5s");

  const StoreHealth::View v = h.Read();
  EXPECT_TRUE(v.up);
  // failures is indexed by the StoreOp value cast to size_t; poll failed twice, section once,
  // persist never.
  EXPECT_EQ(v.failures[static_cast<std::size_t>(StoreOp::kPoll)], 2u);
  EXPECT_EQ(v.failures[static_cast<std::size_t>(StoreOp::kSection)], 1u);
  EXPECT_EQ(v.failures[static_cast<std::size_t>(StoreOp::kPersist)], 0u);
  // last_poll_ok moves only on poll successes, while last_ok takes any success, here the append at
  // 6 s.
  EXPECT_EQ(v.last_poll_ok->UnixNanos(), At(5, 500).UnixNanos());
  EXPECT_EQ(v.last_ok->UnixNanos(), At(6).UnixNanos());

  // A second run logs again.
  h.Note(StoreOp::kCatchUp, Failed("gone"), At(7), rec.logger);
  // After a recovery, the next failure opens a new run and logs under its own operation.
  EXPECT_EQ(rec.Messages().back(), "store failing");
  EXPECT_EQ(rec.list.back().at("op").as_string(), "catch_up");
}

// The failure family shows a zero line for each operation the attached store
// can fail in, and only those; the poll time only for the shared store.
TEST(StoreHealthTest, RendersTheFamiliesOfTheAttachedStore) {
  // One case per store kind, listing the op labels the failure family must show, in order, and
  // whether the poll gauge appears.
  struct Case {
    std::optional<StoreKind> kind;  // nullopt: nothing attached
    std::vector<std::string> ops;
    bool poll_gauge;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, false},
      {StoreKind::kLocal, {"persist", "compact"}, false},
      {StoreKind::kShared, {"persist", "append", "section", "catch_up", "poll", "compact"}, true},
  };
  for (const Case& c : cases) {
    StoreHealth h;
    // With nullopt, Render runs on a StoreHealth that was never attached.
    if (c.kind) h.Attached(*c.kind, At(0));
    std::string out;
    h.Render(out);
    // Comparing the whole text fixes the family order: failures, then up, then the poll gauge. The
    // failure family header appears even with no store attached and no op lines.
    std::string want =
        "# HELP tolvek_attest_store_failures_total Release store operations that failed, by operation.\n"
        "# TYPE tolvek_attest_store_failures_total counter\n";
    // Each listed op gets a zero counter line in the order given; for the shared store that is
    // persist, append, section, catch_up, poll, compact.
    for (const auto& op : c.ops) want += "tolvek_attest_store_failures_total{op=\"" + op + "\"} 0\n";
    want +=
        "# HELP tolvek_attest_store_up Whether the release store works: 1 until an operation fails and again "
        "after one succeeds.\n"
        "# TYPE tolvek_attest_store_up gauge\n"
        "tolvek_attest_store_up 1\n";
    // Only the shared store gets the poll timestamp gauge, rendered as 0 before any poll has
    // succeeded.
    if (c.poll_gauge) {
      want +=
          "# HELP tolvek_attest_store_last_poll_success_timestamp_seconds When the shared store's change poll "
          "last succeeded, in seconds since the Unix epoch; 0 before the first.\n"
          "# TYPE tolvek_attest_store_last_poll_success_timestamp_seconds gauge\n"
          "tolvek_attest_store_last_poll_success_timestamp_seconds 0\n";
    }
    EXPECT_EQ(out, want);
  }
}

TEST(StoreHealthTest, RenderedValuesFollowTheOutcomes) {
  Records rec;
  StoreHealth h;
  h.Attached(StoreKind::kShared, At(0));
  h.Note(StoreOp::kPoll, Ok(), At(10, 250), rec.logger);
  h.Note(StoreOp::kSection, Failed("commit: broken pipe"), At(11), rec.logger);
  std::string out;
  h.Render(out);
  // find is used because the output also holds the other families and the zero lines.
  EXPECT_NE(out.find("tolvek_attest_store_failures_total{op=\"section\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tolvek_attest_store_up 0\n"), std::string::npos) << out;
  // The poll success at At(10, 250) renders as seconds with a fraction: base 1800000000 + 10 s +
  // 0.25 s.
  EXPECT_NE(out.find("tolvek_attest_store_last_poll_success_timestamp_seconds 1800000010.25\n"), std::string::npos)
      << out;

  // A local journal that refuses every write is down, whatever its last
  // operation did.
  StoreHealth local;
  local.Attached(StoreKind::kLocal, At(0));
  // SetWritable with a failure marks the store down on its own, although no Note has failed;
  // passing Ok() brings the gauge back to 1.
  local.SetWritable(Failed("release store write: No space left on device"));
  out.clear();
  local.Render(out);
  EXPECT_NE(out.find("tolvek_attest_store_up 0\n"), std::string::npos) << out;
  local.SetWritable(Ok());
  out.clear();
  local.Render(out);
  EXPECT_NE(out.find("tolvek_attest_store_up 1\n"), std::string::npos) << out;
}

// A Verifier whose Ready returns the status it was built with. Verify is never exercised and
// always fails.
class FixedVerifier final : public attest::Verifier {
 public:
  explicit FixedVerifier(Status ready) : ready_(std::move(ready)) {}
  Result<attest::Claims> Verify(const Context&, const attest::Evidence&, const std::string&) const override {
    return Fail("not used");
  }
  Status Ready() const override { return ready_; }

 private:
  Status ready_;
};

TEST(ReadinessTest, ReasonsInOrderOfCause) {
  const FixedVerifier ready(Ok());
  const FixedVerifier no_keys(Failed("attestation service key set not loaded"));
  const Time now = At(100);
  // Builds a View by hand: a down view names poll as its failing op, and refusing sets an fsync
  // error.
  auto view = [&](StoreKind kind, bool up, std::optional<Time> last_ok, bool refusing) {
    StoreHealth::View v;
    v.kind = kind;
    v.up = up;
    if (!up) v.failing_op = StoreOp::kPoll;
    v.last_ok = last_ok;
    if (refusing) v.refusing = Error("release store fsync: Input/output error");
    return v;
  };
  struct Case {
    const char* name;
    StoreHealth::View store;
    const attest::Verifier* verifier;
    std::optional<std::string> want;
  };
  // The shared store counts as reached at 4 s since its last success but is reported at 6.5 s. A
  // down local journal that is not refusing stays ready, and the last case shows a store reason
  // taking precedence over a verifier reason.
  const std::vector<Case> cases = {
      {"memory", view(StoreKind::kMemory, true, std::nullopt, false), &ready, std::nullopt},
      {"local journal", view(StoreKind::kLocal, true, now, false), &ready, std::nullopt},
      {"local journal refusing", view(StoreKind::kLocal, true, now, true), &ready, "release store refuses writes"},
      // A cut-back write failure leaves the journal taking the next write.
      {"local journal after a failed write", view(StoreKind::kLocal, false, now, false), &ready, std::nullopt},
      {"shared, fresh", view(StoreKind::kShared, true, now.Add(-4s), false), &ready, std::nullopt},
      {"shared, failing", view(StoreKind::kShared, false, now, false), &ready, "release store failing (poll)"},
      {"shared, silent", view(StoreKind::kShared, true, now.Add(-6500ms), false), &ready,
       "shared release store not reached for 6.5s"},
      {"shared, never reached", view(StoreKind::kShared, true, std::nullopt, false), &ready,
       "shared release store not reached yet"},
      {"verifier without keys", view(StoreKind::kMemory, true, std::nullopt, false), &no_keys,
       "attestation service key set not loaded"},
      {"store before verifier", view(StoreKind::kLocal, true, now, true), &no_keys, "release store refuses writes"},
  };
  for (const Case& c : cases) {
    // nullopt means ready; otherwise the string is the single reason reported.
    EXPECT_EQ(NotReadyReason(c.store, c.verifier, now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tolvek::service
