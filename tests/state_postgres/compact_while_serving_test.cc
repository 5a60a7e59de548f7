// Compaction of a shared journal while its replicas keep appending and
// polling, and what a cut connection leaves behind at each step. Records are
// assignments "k=v"; a store is the fold of its records, and every replica,
// and every replica that opens afterwards, must fold to the same map.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>

#include "pg_test_support.h"
#include "state/postgres/event_journal.h"

namespace tolvek::state::postgres {
namespace {

using namespace testing;

Deadline TestDeadline() { return DeadlineIn(std::chrono::seconds(10)); }

std::string Set(int key, int value) { return "\"k" + std::to_string(key) + "=" + std::to_string(value) + "\""; }

std::map<std::string, std::string> Fold(const std::vector<std::string>& records) {
  std::map<std::string, std::string> m;
  for (const std::string& r : records) {
    const std::size_t eq = r.find('=');
    m[r.substr(1, eq - 1)] = r.substr(eq + 1, r.size() - eq - 2);
  }
  return m;
}

struct Replica {
  Logs logs;
  std::shared_ptr<PostgresBackend> backend;
  MemStore store;
  std::shared_ptr<Journal> journal;
  std::int64_t opened = -1;

  Status Open(const std::string& schema) {
    auto b = OpenBackend(schema, logs, /*poll_millis=*/3'600'000);
    if (!b) return std::unexpected(b.error());
    backend = *b;
    auto j = backend->OpenJournal("s", store.Options(), opened);
    if (!j) return std::unexpected(j.error());
    journal = *j;
    return Ok();
  }
  EventJournal& Ev() { return static_cast<EventJournal&>(*journal); }
  // Appends as a caller does: its own memory changes, then the record.
  Status Write(const std::string& record) {
    std::lock_guard lock(store.mu);
    store.records.push_back(record);
    return journal->Append(record);
  }
  Status Sync() {
    std::lock_guard lock(store.mu);
    return journal->Sync();
  }
  std::map<std::string, std::string> State() { return Fold(store.Snapshot()); }
  // The snapshot a caller hands over: one record per key. Runs under the lock.
  std::vector<std::string> SnapshotLocked() {
    std::vector<std::string> out;
    for (const auto& [k, v] : Fold(store.records)) out.push_back("\"" + k + "=" + v + "\"");
    return out;
  }
  Result<bool> Compact(std::int64_t min_records = 0) {
    return journal->CompactWhileServing(
        min_records, [](std::int64_t) { return true; }, [this] { return SnapshotLocked(); });
  }
  ~Replica() {
    // Teardown: nothing to report from a destructor.
    if (journal) (void)journal->Close();
    if (backend) (void)backend->Close();
  }
};

// seq:through:data of every row of store "s", in seq order.
std::vector<std::string> Rows(PostgresBackend& b, const std::string& schema) {
  auto r = b.Core().db->Exec("SELECT seq::text || ':' || through::text || ':' || data FROM \"" + schema +
                                 "\".state_events WHERE store = 's' ORDER BY seq",
                             {}, TestDeadline());
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  std::vector<std::string> out;
  if (r) {
    for (int i = 0; i < r->Rows(); ++i) out.emplace_back(r->Text(i, 0));
  }
  return out;
}

// What a replica that opens now replays.
std::map<std::string, std::string> Reopened(const std::string& schema, std::int64_t* opened = nullptr) {
  Replica fresh;
  EXPECT_TRUE(fresh.Open(schema));
  if (opened != nullptr) *opened = fresh.opened;
  return fresh.State();
}

TEST(CompactWhileServing, OtherReplicasAppendAndPollThroughoutAndAllAgree) {
  const std::string schema = FreshSchema();
  Replica a, b, lagging;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  ASSERT_TRUE(lagging.Open(schema));
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(b.Write(Set(i % 6, i)));
  ASSERT_TRUE(a.Sync());
  ASSERT_TRUE(lagging.Sync());
  ASSERT_TRUE(b.Write(Set(6, 0)));  // the lagging replica misses this one until after the swap
  ASSERT_TRUE(a.Sync());
  const std::int64_t t = a.Ev().LastSeen();

  // Between the steps, with the snapshot taken and staged, every replica
  // writes and polls: neither the store lock nor the compacting replica's
  // own lock is held, or these would wait.
  int value = 1000;
  a.Ev().SetCompactStepHook([&](std::string_view step, Connection&) {
    if (step != "snapshot" && step != "staged") return;
    EXPECT_TRUE(b.Write(Set(0, ++value)));
    EXPECT_TRUE(a.Write(Set(7, ++value)));
    EXPECT_TRUE(b.Sync());
    EXPECT_TRUE(a.Sync());
  });
  auto done = a.Compact();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(*done);
  a.Ev().SetCompactStepHook(nullptr);
  ASSERT_TRUE(b.Write(Set(1, ++value)));

  // The snapshot (one row per key, seqs just up to T, through T) and then
  // the four records written meanwhile and the one after, in their order.
  const auto rows = Rows(*a.backend, schema);
  ASSERT_EQ(rows.size(), 7u + 5u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(std::stoll(rows[i]), t - 6 + static_cast<std::int64_t>(i)) << rows[i];
    EXPECT_NE(rows[i].find(":" + std::to_string(t) + ":\"k"), std::string::npos) << rows[i];
  }
  for (std::size_t i = 7; i < rows.size(); ++i) {
    EXPECT_GT(std::stoll(rows[i]), t) << rows[i];
    EXPECT_NE(rows[i].find(":0:"), std::string::npos) << rows[i];
  }

  ASSERT_TRUE(a.Sync());
  ASSERT_TRUE(b.Sync());
  ASSERT_TRUE(lagging.Sync());
  const auto want = a.State();
  EXPECT_EQ(want.size(), 8u);
  EXPECT_EQ(want.at("k0"), "1003");
  EXPECT_EQ(b.State(), want);
  EXPECT_EQ(lagging.State(), want);
  // Replicas that had seen T applied each later record once and kept their
  // tables; the one that had not rebuilt once, from the snapshot.
  EXPECT_EQ(a.store.resets, 0);
  EXPECT_EQ(b.store.resets, 0);
  EXPECT_EQ(b.store.records.size(), 121u + 5u);
  EXPECT_EQ(lagging.store.resets, 1);
  EXPECT_EQ(lagging.store.records.size(), 7u + 5u);
  std::int64_t opened = 0;
  EXPECT_EQ(Reopened(schema, &opened), want);
  EXPECT_EQ(opened, 12);
  EXPECT_EQ(a.Ev().KnownRecords(), 12);

  auto logged = a.logs.WithMsg("state store compacted");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("removed").as_int64(), 121);
  EXPECT_EQ(logged[0].at("snapshot").as_int64(), 7);
  EXPECT_EQ(logged[0].at("through").as_int64(), t);
}

TEST(CompactWhileServing, ASnapshotOfSeveralBatchesKeepsItsOrderAndFillsTheSeqsUpToT) {
  const std::string schema = FreshSchema();
  Replica a;
  ASSERT_TRUE(a.Open(schema));
  // 4600 records on as many keys, written in one statement: the snapshot
  // needs every seq from 1 to T, and takes three batches.
  auto filled = a.backend->Core().db->Exec(
      "INSERT INTO \"" + schema +
          "\".state_events (store, through, data) SELECT 's', 0, '\"k' || i || '=' || i || '\"' "
          "FROM generate_series(1, 4600) AS i",
      {}, TestDeadline());
  ASSERT_TRUE(filled) << filled.error().Message();
  ASSERT_TRUE(a.Sync());
  const std::int64_t t = a.Ev().LastSeen();
  ASSERT_EQ(t, 4600);
  std::vector<std::string> snapshot;
  {
    std::lock_guard lock(a.store.mu);
    snapshot = a.SnapshotLocked();
  }
  ASSERT_EQ(snapshot.size(), 4600u);
  auto done = a.Compact();
  ASSERT_TRUE(done && *done);
  const auto rows = Rows(*a.backend, schema);
  ASSERT_EQ(rows.size(), snapshot.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i], std::to_string(i + 1) + ":4600:" + snapshot[i]) << i;
  }
  std::int64_t opened = 0;
  EXPECT_EQ(Reopened(schema, &opened), a.State());
  EXPECT_EQ(opened, 4600);
}

TEST(CompactWhileServing, ACutConnectionAtAnyStepLeavesAJournalThatReplaysTheSame) {
  struct Case {
    std::string step;
    bool swapped;  // the cut came after the swap had committed
  };
  for (const Case& c : std::vector<Case>{
           {"locked", false}, {"snapshot", false}, {"staged", false}, {"swapped", false}, {"committed", true}}) {
    SCOPED_TRACE(c.step);
    const std::string schema = FreshSchema();
    Replica a, b;
    ASSERT_TRUE(a.Open(schema));
    ASSERT_TRUE(b.Open(schema));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(b.Write(Set(i % 4, i)));
    ASSERT_TRUE(a.Sync());
    const auto want = a.State();
    const auto before = Rows(*a.backend, schema);

    a.Ev().SetCompactStepHook([&](std::string_view step, Connection& conn) {
      if (step == c.step) ::shutdown(conn.Socket(), SHUT_RDWR);
    });
    auto done = a.Compact();
    a.Ev().SetCompactStepHook(nullptr);
    EXPECT_EQ(done.has_value(), c.swapped) << (done ? "" : done.error().Message());
    if (done) {
      EXPECT_TRUE(*done);
    }
    if (c.swapped) {
      EXPECT_EQ(Rows(*a.backend, schema).size(), 4u);
    } else {
      EXPECT_EQ(Rows(*a.backend, schema), before);
      EXPECT_TRUE(a.logs.WithMsg("state store compacted").empty());
    }
    EXPECT_EQ(Reopened(schema), want);

    // Writing goes on, and the lock and the staged rows went with the
    // session: the next compaction runs (once the server has seen the
    // session end) and still replays the same.
    ASSERT_TRUE(b.Write(Set(9, 9)));
    ASSERT_TRUE(a.Sync());
    auto again = [&] {
      auto r = a.Compact();
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      return r && *r;
    };
    EXPECT_TRUE(Eventually(again));
    EXPECT_EQ(Rows(*a.backend, schema).size(), 5u);
    ASSERT_TRUE(b.Sync());
    EXPECT_EQ(b.State(), a.State());
    EXPECT_EQ(Reopened(schema), a.State());
  }
}

TEST(CompactWhileServing, OneReplicaCompactsAtATime) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(b.Write(Set(i % 3, i)));
  ASSERT_TRUE(a.Sync());
  int b_snapshots = 0;
  a.Ev().SetCompactStepHook([&](std::string_view step, Connection&) {
    if (step != "staged") return;
    // While a compacts, b neither compacts while serving nor at start: its
    // swap would race a's.
    auto r = b.journal->CompactWhileServing(
        0, [](std::int64_t) { return true; },
        [&] {
          ++b_snapshots;
          return b.SnapshotLocked();
        });
    EXPECT_TRUE(r && !*r);
    std::lock_guard lock(b.store.mu);
    EXPECT_TRUE(b.journal->Compact([&] {
      ++b_snapshots;
      return std::vector<std::string>{"\"k0=0\""};
    }));
    EXPECT_EQ(Rows(*b.backend, schema).size(), 30u);
  });
  auto done = a.Compact();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(b_snapshots, 0);
  EXPECT_EQ(b.logs.WithMsg("state store compaction left to another replica").size(), 1u);
  EXPECT_EQ(Rows(*a.backend, schema).size(), 3u);
  ASSERT_TRUE(b.Sync());
  EXPECT_EQ(b.State(), a.State());
}

TEST(CompactWhileServing, LeavesTheHistoryAloneWhenNothingIsDue) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.Write(Set(i, i)));
  ASSERT_TRUE(a.Sync());
  const auto before = Rows(*a.backend, schema);
  struct Case {
    std::string name;
    std::int64_t min_records;
    bool wanted;
    std::vector<std::string> snapshot;
    std::int64_t records_asked = -1;  // what `wanted` is told; -1: not asked
  };
  const std::vector<std::string> one{"\"k0=0\""};
  const std::vector<std::string> oversized(1000, "\"k0=0\"");
  for (Case c : std::vector<Case>{
           {"no more records known than the threshold", 10, true, one},
           {"not wanted", 9, false, one, 10},
           {"empty snapshot", 0, true, {}, 10},
           {"snapshot outgrew the history", 0, true, oversized, 10},
       }) {
    SCOPED_TRACE(c.name);
    std::int64_t asked = -1;
    auto r = a.journal->CompactWhileServing(
        c.min_records,
        [&](std::int64_t records) {
          asked = records;
          return c.wanted;
        },
        [&] { return c.snapshot; });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(asked, c.records_asked);
    EXPECT_EQ(Rows(*a.backend, schema), before);
  }
  ASSERT_TRUE(a.journal->Close());
  auto closed = a.Compact();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "state postgres: journal closed");
}

}  // namespace
}  // namespace tolvek::state::postgres
