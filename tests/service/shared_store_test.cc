// OpenSharedStore against an in-process shared backend: what it replays,
// collects and compacts, and how it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "jsonl/file_test_util.h"
#include "server_test_support.h"
#include "service/shared_release_store.h"
#include "state/file_backend.h"

namespace tolvek::service {
namespace {

using testing_support::Req;
using testing_support::TestServer;
using namespace std::chrono_literals;

// Drives Server::OpenSharedStore and CompactSharedStoreIfGrown against HistoryBackend, an
// in-memory shared backend whose journal history is a plain vector of encoded StoreEvent records.
// OpenJournal replays each stored record through the server's Apply callback and then hands out a
// HistoryJournal. That journal appends to the same vector and compacts by replacing it, so a test
// can seed the history before opening and inspect it afterwards. kStart anchors every expiry and
// claim time. The tests cover replay, collection of expired releases, the compaction thresholds,
// refusal of a second store, and how compaction failures surface and are logged.
const Time kStart = Time::FromUnix(1767225600, 0);

// Builds a release whose nonce is "nonce-" plus the id. In ReplaysCollects..., an expiry one
// second before kStart makes the release absent after open, while an expiry five minutes after
// kStart keeps it.
StoreEvent ReleaseEvent(const std::string& id, Time expires) {
  return {.op = "release", .id = id, .release = Req("nonce-" + id), .expires = expires};
}

// A shared journal whose stored history is a list of records. Appends of
// this replica are stored and never applied back to it.
class HistoryJournal : public state::Journal {
 public:
  // Points at the owning HistoryBackend's vector, so appends and compactions show up in
  // backend->history and carry over to later opens. The backend must therefore outlive the
  // journal.
  std::vector<std::string>* history;
  state::Lockable lock;  // the Server's, taken around the callbacks as a shared journal does
  // Copied from the backend at open. When set, Compact fails before counting a compaction or
  // touching the history.
  bool fail_compact = false;
  std::string serving_error;  // non-empty: CompactWhileServing fails with it
  int closes = 0;
  // Counts only compactions that got past their failure and threshold checks, both at open
  // (Compact) and while serving (CompactWhileServing).
  int compactions = 0;

  explicit HistoryJournal(std::vector<std::string>* h) : history(h) {}
  Status Append(std::string_view record) override {
    history->emplace_back(record);
    return Ok();
  }
  Status Close() override {
    ++closes;
    return Ok();
  }
  Status Compact(const state::SnapshotFn& snapshot) override {
    if (fail_compact) return Fail("state postgres: compact: connection reset");
    ++compactions;
    auto records = snapshot();
    // An empty snapshot still counts as a compaction but leaves the old records in place.
    if (!records.empty()) *history = std::move(records);
    return Ok();
  }
  // Follows the serving-time protocol: a size check against min_records without the lock, then the
  // server's wanted predicate under the server's lock, then the snapshot replaces the history,
  // even when it is empty. A false result means nothing was compacted.
  Result<bool> CompactWhileServing(std::int64_t min_records, const state::CompactWantedFn& wanted,
                                   const state::SnapshotFn& snapshot) override {
    // Fails before any threshold check, so the server's thresholds play no part in a failing call.
    if (!serving_error.empty()) return Fail(serving_error);
    const auto records = static_cast<std::int64_t>(history->size());
    // The history must be strictly larger than min_records: 12 records with min_records 12 return
    // false without ever calling wanted.
    if (records <= min_records) return false;
    // wanted and snapshot read the server's tables, so they run under the lock the server supplied
    // at open.
    std::lock_guard held(lock);
    if (!wanted(records)) return false;
    ++compactions;
    *history = snapshot();
    return true;
  }
  // Runs fn inline, with no exclusion across replicas.
  Status Exclusive(const state::ExclusiveFn& fn) override { return fn(); }
  Status Refresh() override { return Ok(); }
  bool Shared() const override { return true; }
  Status Sync() override { return Ok(); }
};

class HistoryBackend : public state::Backend {
 public:
  std::vector<std::string> history;
  std::shared_ptr<HistoryJournal> journal;
  std::string opened_name;
  bool fail_compact = false;
  int opens = 0;

  Status Close() override { return Ok(); }
  Result<std::shared_ptr<state::Journal>> OpenJournal(const std::string& name, state::JournalOptions options,
                                                      std::int64_t& applied) override {
    ++opens;
    opened_name = name;
    // Reset first, then counted up per applied record, so on a refused record it holds how many
    // records came before it.
    applied = 0;
    if (!options.Lock) return Fail("no lock");
    for (const auto& r : history) {
      // Stops at the first record the server refuses and passes its error on unchanged; no new
      // journal is made in that case.
      if (auto st = options.Apply(r); !st) return Fail(st.error());
      ++applied;
    }
    // Each open makes a fresh journal over the same history, so its closes and compactions
    // counters start at zero. The second-replica check in ReplaysCollects... depends on this.
    journal = std::make_shared<HistoryJournal>(&history);
    journal->fail_compact = fail_compact;
    journal->lock = options.Lock;
    return std::shared_ptr<state::Journal>(journal);
  }
  bool Shared() const override { return true; }
  std::string Type() const override { return "history"; }
};

TEST(OpenSharedStore, NeedsASharedBackend) {
  TestServer ts;
  auto file = state::OpenFileBackend(state::Config{.Type = "file"});
  ASSERT_TRUE(file.has_value());
  // Both the null pointer and the file backend are refused, with the same message.
  for (std::shared_ptr<state::Backend> b : {std::shared_ptr<state::Backend>(), *file}) {
    auto st = ts.srv->OpenSharedStore(b);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "OpenSharedStore needs a shared state backend");
  }
}

// 1000 records sit at the open-time threshold and leave the journal untouched, while 1001 pass it
// and compact once during open.
TEST(OpenSharedStore, ReplaysCollectsAndCompactsPastAThousandRecords) {
  for (int records : {1000, 1001}) {
    SCOPED_TRACE(records);
    auto backend = std::make_shared<HistoryBackend>();
    backend->history.push_back(EncodeStoreEvent(ReleaseEvent("old", kStart.Add(-1s))));
    // The records - 2 live releases, plus the expired release and the claim, make exactly
    // `records` entries.
    for (int i = 0; i < records - 2; ++i) {
      backend->history.push_back(EncodeStoreEvent(ReleaseEvent("r" + std::to_string(i), kStart.Add(5min))));
    }
    // Replaying this claim moves r0 into kAttesting.
    backend->history.push_back(EncodeStoreEvent({.op = "claim", .id = "r0", .at = kStart}));
    TestServer ts;
    ASSERT_TRUE(ts.srv->OpenSharedStore(backend).has_value());
    EXPECT_EQ(backend->opened_name, "attest-releases");
    EXPECT_FALSE(ts.srv->Ledger().FindRelease("old").has_value());
    auto r0 = ts.srv->Ledger().FindRelease("r0");
    ASSERT_TRUE(r0.has_value());
    EXPECT_EQ(r0->state, ReleaseState::kAttesting);
    // Claims of other replicas may go stale here.
    EXPECT_TRUE(ts.srv->Ledger().Stuck(kStart.Add(-121s)));
    if (records == 1000) {
      EXPECT_EQ(backend->journal->compactions, 0);
      // Collection wrote nothing to the shared journal.
      EXPECT_EQ(backend->history.size(), 1000u);
      continue;
    }
    EXPECT_EQ(backend->journal->compactions, 1);
    // After compaction, "old" has been collected and the claim survives only as r0's state. For
    // 1001 records that leaves 999 release entries, none of them consumed.
    ASSERT_EQ(backend->history.size(), static_cast<std::size_t>(records - 2));
    for (const auto& rec : backend->history) {
      auto e = DecodeStoreEvent(rec);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->op, "release");
      EXPECT_NE(e->id, "old");
      EXPECT_FALSE(e->consumed);
    }
    // A second replica started afterwards applies the snapshot.
    TestServer other;
    ASSERT_TRUE(other.srv->OpenSharedStore(backend).has_value());
    // The second open replays the 999 records without compacting them, and its fresh journal's
    // counter stays at 0.
    EXPECT_EQ(backend->journal->compactions, 0);
    EXPECT_TRUE(other.srv->Ledger().FindRelease("r5").has_value());
  }
}

TEST(OpenSharedStore, FailsOnARecordWithoutOpOrThatDoesNotDecode) {
  // One record with no op, and one truncated JSON text.
  for (std::string bad : {R"({"id":"x"})", R"({"op":)"}) {
    SCOPED_TRACE(bad);
    auto backend = std::make_shared<HistoryBackend>();
    backend->history = {EncodeStoreEvent(ReleaseEvent("a", kStart.Add(5min))), bad};
    TestServer ts;
    auto st = ts.srv->OpenSharedStore(backend);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind("release store: ", 0), 0u) << st.error().Message();
    // The truncated text also contains "op", so only the record lacking op has its full message
    // checked.
    if (bad.find("op") == std::string::npos) {
      EXPECT_EQ(st.error().Message(), "release store: missing op");
    }
  }
}

TEST(OpenSharedStore, ASecondStoreIsRefusedAndTheFirstStays) {
  auto first = std::make_shared<HistoryBackend>();
  auto second = std::make_shared<HistoryBackend>();
  second->history = {EncodeStoreEvent(ReleaseEvent("b", kStart.Add(5min)))};
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenSharedStore(first).has_value());
  auto st = ts.srv->OpenSharedStore(second);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "store already open");
  // The live tables were not replayed into.
  EXPECT_FALSE(ts.srv->Ledger().FindRelease("b").has_value());
  // The write lands in the first backend's history, which shows that the first store is still the
  // one attached.
  ASSERT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), ReleaseEvent("c", kStart.Add(5min))).has_value());
  EXPECT_EQ(first->history.size(), 1u);
  ASSERT_TRUE(ts.srv->Close().has_value());
  EXPECT_EQ(first->journal->closes, 1);

  TestServer local;
  jsonl::testing::TempDir dir;
  // A file store opened first also blocks a shared store.
  ASSERT_TRUE(local.srv->OpenStore(dir.File("r.jsonl")).has_value());
  st = local.srv->OpenSharedStore(first);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "store already open");
}

TEST(OpenSharedStore, AFailedCompactionFailsTheStartButStaysAttached) {
  auto backend = std::make_shared<HistoryBackend>();
  // 1001 records pass the open-time threshold, so open attempts a compaction, and the injected
  // failure then ends the start.
  for (int i = 0; i < 1001; ++i) {
    backend->history.push_back(EncodeStoreEvent(ReleaseEvent("r" + std::to_string(i), kStart.Add(5min))));
  }
  backend->fail_compact = true;
  TestServer ts;
  auto st = ts.srv->OpenSharedStore(backend);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "compact release store: state postgres: compact: connection reset");
  ASSERT_TRUE(ts.srv->Close().has_value());
  // Although the start failed, the journal stays attached, so Close still closes it exactly once.
  EXPECT_EQ(backend->journal->closes, 1);
}

// Compaction is due only when records > min_records and records > ratio × live. For example, 101
// records with 25 live, min 100 and ratio 4 give 101 > 100 and 101 > 100.
TEST(SharedStoreCompaction, TheRuleNeedsBothThresholdsPassed) {
  struct Case {
    std::int64_t records, live, min_records, ratio;
    bool due;
  };
  // The kMax rows check that the product is never formed unguarded: 4 × (kMax / 2) exceeds int64,
  // yet the answer must come out false.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : std::vector<Case>{
           {101, 25, 100, 4, true},
           {100, 10, 100, 4, false},  // not more than the threshold
           {101, 26, 100, 4, false},  // 101 is not more than 4 x 26 = 104
           {100, 25, 0, 4, false},    // exactly 4 x 25
           {1, 0, 0, 1, true},
           {0, 0, 0, 1, false},
           {kMax, kMax / 4, 0, 4, true},  // no overflow of ratio x live
           {kMax, kMax / 2, 0, 4, false},
       }) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.live) + " live");
    EXPECT_EQ(SharedCompactionDue(c.records, c.live, c.min_records, c.ratio), c.due);
  }
}

TEST(SharedStoreCompaction, WhileServingWhenTheJournalOutgrewItsSettings) {
  struct Case {
    std::int64_t min_records, ratio;
    bool compacts;
  };
  // Twelve records behind three live releases.
  for (const Case& c : std::vector<Case>{{11, 3, true}, {11, 4, false}, {12, 1, false}, {0, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.min_records) + " records, ratio " + std::to_string(c.ratio));
    auto backend = std::make_shared<HistoryBackend>();
    for (int i = 0; i < 12; ++i) {
      // i % 3 reuses ids r0..r2, so the twelve records replay to three live releases.
      backend->history.push_back(EncodeStoreEvent(ReleaseEvent("r" + std::to_string(i % 3), kStart.Add(5min))));
    }
    TestServer ts;
    ASSERT_TRUE(ts.srv->OpenSharedStore(backend).has_value());
    // Set after open, which left the 12 records alone, so only CompactSharedStoreIfGrown can
    // compact them.
    ts.srv->journal_compact_records = c.min_records;
    ts.srv->journal_compact_ratio = c.ratio;
    ts.srv->CompactSharedStoreIfGrown();
    if (!c.compacts) {
      EXPECT_EQ(backend->journal->compactions, 0);
      EXPECT_EQ(backend->history.size(), 12u);
      continue;
    }
    EXPECT_EQ(backend->journal->compactions, 1);
    std::vector<std::string> ids;
    for (const auto& rec : backend->history) {
      auto e = DecodeStoreEvent(rec);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->op, "release");
      ids.push_back(e->id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"r0", "r1", "r2"}));
  }
}

TEST(SharedStoreCompaction, AFailureThatRecursIsLoggedOnce) {
  auto backend = std::make_shared<HistoryBackend>();
  backend->history.push_back(EncodeStoreEvent(ReleaseEvent("r0", kStart.Add(5min))));
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenSharedStore(backend).has_value());
  // Low thresholds let the successful call reach the journal. Each failing call errors before any
  // threshold is checked.
  ts.srv->journal_compact_records = 0;
  ts.srv->journal_compact_ratio = 1;
  struct Call {
    std::string error;  // empty: the call succeeds
    bool logged;
  };
  const std::string reset = "state postgres: attest-releases: compact: connection reset";
  const std::string closed = "state postgres: journal closed";
  std::size_t warned = 0;
  // A repeated error logs nothing. A different error, or a success in between, makes the next
  // failure log again, as the second "closed" shows.
  for (const Call& c : std::vector<Call>{
           {reset, true}, {reset, false}, {closed, true}, {"", false}, {closed, true}, {closed, false}}) {
    SCOPED_TRACE(c.error);
    backend->journal->serving_error = c.error;
    ts.srv->CompactSharedStoreIfGrown();
    const auto warns = ts.logs.WithMsg("release store compaction failed");
    // Log lines accumulate across calls, so the new total is compared with the total after the
    // previous call.
    ASSERT_EQ(warns.size(), warned + (c.logged ? 1 : 0));
    if (c.logged) {
      EXPECT_NE(warns.back().find(c.error), std::string::npos) << warns.back();
    }
    warned = warns.size();
  }
}

}  // namespace
}  // namespace tolvek::service
