// The shared journal against a real server: each test opens one or two
// "replicas" (backend + journal + in-memory store) on a schema of its own.
#include "state/postgres/event_journal.h"

#include <gtest/gtest.h>

#include "pg_test_support.h"

namespace tolvek::state::postgres {
namespace {

using namespace testing;

const Deadline kTestDeadline() { return DeadlineIn(std::chrono::seconds(10)); }

struct Replica {
  Logs logs;
  std::shared_ptr<PostgresBackend> backend;
  MemStore store;
  std::shared_ptr<Journal> journal;
  std::int64_t opened = -1;

  // poll 0: default interval; tests that must not be raced by the poller use a long one.
  Status Open(const std::string& schema, const std::string& name = "s", std::int64_t poll = 3'600'000,
              const std::string& dsn = SharedDsn()) {
    auto b = OpenBackend(schema, logs, poll, dsn);
    if (!b) return std::unexpected(b.error());
    backend = *b;
    auto j = backend->OpenJournal(name, store.Options(), opened);
    if (!j) return std::unexpected(j.error());
    journal = *j;
    return Ok();
  }
  EventJournal& Ev() { return static_cast<EventJournal&>(*journal); }
  // Runs `fn` with the store's lock held, as the journal's callers do.
  template <class F>
  auto Locked(F fn) {
    std::lock_guard lock(store.mu);
    return fn();
  }
  ~Replica() {
    // Teardown: nothing to report from a destructor.
    if (journal) (void)journal->Close();
    if (backend) (void)backend->Close();
  }
};

std::vector<std::string> Rows(PostgresBackend& b, const std::string& schema, const std::string& store) {
  auto r = b.Core().db->Exec("SELECT seq::text || ':' || through::text || ':' || data FROM \"" + schema +
                                 "\".state_events WHERE store = $1 ORDER BY seq",
                             {store}, kTestDeadline());
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  std::vector<std::string> out;
  if (r) {
    for (int i = 0; i < r->Rows(); ++i) out.emplace_back(r->Text(i, 0));
  }
  return out;
}

std::vector<std::string> Data(PostgresBackend& b, const std::string& schema, const std::string& store) {
  std::vector<std::string> out;
  for (const std::string& row : Rows(b, schema, store)) out.push_back(row.substr(row.find(':', row.find(':') + 1) + 1));
  return out;
}

TEST(EventJournal, OpenNeedsApplyAndLockAndReplaysInOrder) {
  const std::string schema = FreshSchema();
  Replica a;
  ASSERT_TRUE(a.Open(schema));
  EXPECT_EQ(a.opened, 0);
  EXPECT_EQ(a.Ev().LastSeen(), 0);

  std::int64_t n = -1;
  JournalOptions bad;
  bad.Apply = [](std::string_view) { return Ok(); };
  auto j = a.backend->OpenJournal("x", bad, n);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "state postgres: journal x needs Apply and Lock");

  for (std::string r : {R"({"n":1})", R"({"n":2})", R"({"n":"a\"b\\c"})"})
    ASSERT_TRUE(a.Locked([&] { return a.journal->Append(r); }));
  // Own appends never come back through Apply.
  EXPECT_TRUE(a.store.records.empty());
  EXPECT_TRUE(a.Locked([&] { return a.journal->Sync(); }));
  EXPECT_TRUE(a.store.records.empty());

  Replica b;
  ASSERT_TRUE(b.Open(schema));
  EXPECT_EQ(b.opened, 3);
  EXPECT_EQ(b.store.records, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":"a\"b\\c"})"}));
  EXPECT_EQ(b.Ev().LastSeen(), a.Ev().LastSeen());
  EXPECT_EQ(b.store.resets, 0);

  // Another store's rows are not this store's.
  Replica other;
  ASSERT_TRUE(other.Open(schema, "other"));
  EXPECT_EQ(other.opened, 0);
}

TEST(EventJournal, RejectedRecordFailsOpeningButIsSkippedInCatchUp) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  b.store.reject = [](std::string_view r) -> Status {
    if (r == "\"bad\"") return Fail("unknown op");
    return Ok();
  };
  for (std::string r : {"\"one\"", "\"bad\"", "\"two\""}) ASSERT_TRUE(a.Locked([&] { return a.journal->Append(r); }));
  ASSERT_TRUE(b.Locked([&] { return b.journal->Sync(); }));
  EXPECT_EQ(b.store.records, (std::vector<std::string>{"\"one\"", "\"two\""}));
  EXPECT_EQ(b.Ev().LastSeen(), a.Ev().LastSeen());
  auto rejected = b.logs.WithMsg("state event rejected by store; skipped");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(rejected[0].at("component").as_string(), "state-postgres");
  EXPECT_EQ(rejected[0].at("store").as_string(), "s");
  EXPECT_EQ(rejected[0].at("err").as_string(), "unknown op");
  // Never retried.
  ASSERT_TRUE(b.Locked([&] { return b.journal->Sync(); }));
  EXPECT_EQ(b.logs.WithMsg("state event rejected by store; skipped").size(), 1u);

  // A replica opening later fails on it, with the count before it.
  Replica c;
  auto be = OpenBackend(schema, c.logs);
  ASSERT_TRUE(be);
  c.backend = *be;
  c.store.reject = b.store.reject;
  std::int64_t n = -1;
  auto j = c.backend->OpenJournal("s", c.store.Options(), n);
  ASSERT_FALSE(j);
  const auto rows = Rows(*a.backend, schema, "s");
  const std::string bad_seq = rows[1].substr(0, rows[1].find(':'));
  EXPECT_EQ(j.error().Message(), "state postgres: s: corrupt event seq " + bad_seq + ": unknown op");
  EXPECT_EQ(n, 1);
}

TEST(EventJournal, ExclusiveSerialisesReplicasAndSeesEarlierCommits) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));

  std::atomic<bool> a_inside{false}, release_a{false};
  std::thread ta([&] {
    Status s = a.Locked([&] {
      return a.journal->Exclusive([&]() -> Status {
        if (Status s = a.journal->Append("\"from-a\""); !s) return s;
        a_inside = true;
        while (!release_a) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Ok();
      });
    });
    EXPECT_TRUE(s) << s.error().Message();
  });
  ASSERT_TRUE(Eventually([&] { return a_inside.load(); }));
  std::atomic<bool> b_ran{false};
  std::vector<std::string> seen_by_b;
  std::thread tb([&] {
    Status s = b.Locked([&] {
      return b.journal->Exclusive([&]() -> Status {
        b_ran = true;
        seen_by_b = b.store.records;  // caught up before the callback
        return b.journal->Append("\"from-b\"");
      });
    });
    EXPECT_TRUE(s) << s.error().Message();
  });
  // B waits on the store lock while A's section is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(b_ran.load());
  release_a = true;
  ta.join();
  tb.join();
  EXPECT_EQ(seen_by_b, (std::vector<std::string>{"\"from-a\""}));
  EXPECT_EQ(Data(*a.backend, schema, "s"), (std::vector<std::string>{"\"from-a\"", "\"from-b\""}));
  ASSERT_TRUE(a.Locked([&] { return a.journal->Sync(); }));
  EXPECT_EQ(a.store.records, (std::vector<std::string>{"\"from-b\""}));
}

// BEGIN, the store lock and the catch-up's fetch go to the server together;
// a failure of each still reads as its own step, leaves nothing behind, and
// the next section works.
TEST(EventJournal, SectionStepsFailWithTheirOwnErrors) {
  const std::string schema = FreshSchema();
  Replica a, holder;
  // The server gives up waiting for a lock after 300 ms on a's connections.
  ASSERT_TRUE(a.Open(schema, "s", 3'600'000, SharedDsn() + " options='-c lock_timeout=300'"));
  ASSERT_TRUE(holder.Open(schema));
  std::lock_guard lock(a.store.mu);
  ASSERT_TRUE(a.journal->Append("\"first\""));

  {
    auto lease = holder.backend->Core().db->Acquire(kTestDeadline());
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec("BEGIN", {}, kTestDeadline()));
    ASSERT_TRUE((*lease)->Exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(a.Ev().Key())}, kTestDeadline()));
    Status s = a.journal->Exclusive([&] { return a.journal->Append("\"blocked\""); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "state postgres: s: lock: ERROR: canceling statement due to lock timeout (SQLSTATE 55P03)");
    ASSERT_TRUE((*lease)->Exec("ROLLBACK", {}, kTestDeadline()));
  }
  ASSERT_TRUE(a.journal->Exclusive([&] { return a.journal->Append("\"second\""); }));

  // The fetch fails after the lock was taken: the catch-up's error.
  ASSERT_TRUE(holder.backend->Core().db->Exec("ALTER TABLE \"" + schema + "\".state_events RENAME TO moved", {},
                                              kTestDeadline()));
  Status s = a.journal->Exclusive([&] { return a.journal->Append("\"third\""); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "state postgres: s: sync: ERROR: relation \"" + schema + ".state_events\" does not exist (SQLSTATE 42P01)");
  ASSERT_TRUE(holder.backend->Core().db->Exec("ALTER TABLE \"" + schema + "\".moved RENAME TO state_events", {},
                                              kTestDeadline()));
  ASSERT_TRUE(a.journal->Exclusive([&] { return a.journal->Append("\"fourth\""); }));
  EXPECT_EQ(Data(*a.backend, schema, "s"), (std::vector<std::string>{"\"first\"", "\"second\"", "\"fourth\""}));
}

// The replay at open takes the rows one at a time as they arrive: thousands
// of rows all arrive in order, and a rejected one stops it with its seq.
TEST(EventJournal, StreamedReplays) {
  const std::string schema = FreshSchema();
  Replica a;
  ASSERT_TRUE(a.Open(schema));
  constexpr int kRows = 5000;
  ASSERT_TRUE(a.backend->Core().db->Exec("INSERT INTO \"" + schema +
                                             "\".state_events (store, through, data) SELECT 's', 0, g::text "
                                             "FROM generate_series(1, $1) g",
                                         {std::to_string(kRows)}, kTestDeadline()));
  std::vector<std::string> all;
  for (int i = 1; i <= kRows; ++i) all.push_back(std::to_string(i));
  const std::vector<std::string> rows = Rows(*a.backend, schema, "s");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  const std::string seq_3000 = rows[2999].substr(0, rows[2999].find(':'));

  Replica b;
  auto be = OpenBackend(schema, b.logs);
  ASSERT_TRUE(be);
  b.backend = *be;
  b.store.reject = [](std::string_view r) -> Status {
    if (r == "3000") return Fail("unknown op");
    return Ok();
  };
  std::int64_t n = -1;
  auto j = b.backend->OpenJournal("s", b.store.Options(), n);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "state postgres: s: corrupt event seq " + seq_3000 + ": unknown op");
  EXPECT_EQ(n, 2999);

  // The same pool opens the store once the record is accepted.
  b.store.reject = nullptr;
  b.store.records.clear();
  j = b.backend->OpenJournal("s", b.store.Options(), n);
  ASSERT_TRUE(j) << j.error().Message();
  b.journal = *j;
  EXPECT_EQ(n, kRows);
  EXPECT_EQ(b.store.records, all);

  // A rebuild from scratch inside the next section applies them all again.
  std::lock_guard lock(b.store.mu);
  ASSERT_FALSE(b.journal->Exclusive([&]() -> Status {
    if (Status s = b.journal->Append("\"lost\""); !s) return s;
    return Fail("callback refused");
  }));
  std::vector<std::string> seen;
  ASSERT_TRUE(b.journal->Exclusive([&] {
    seen = b.store.records;
    return Ok();
  }));
  EXPECT_EQ(b.store.resets, 1);
  EXPECT_EQ(seen, all);
  EXPECT_EQ(std::to_string(b.Ev().LastSeen()), rows.back().substr(0, rows.back().find(':')));
}

TEST(EventJournal, ExclusiveOutcomes) {
  const std::string schema = FreshSchema();
  Replica a;
  ASSERT_TRUE(a.Open(schema));
  std::lock_guard lock(a.store.mu);
  ASSERT_TRUE(a.journal->Append("\"base\""));
  const std::int64_t after_base = a.Ev().LastSeen();

  // Nothing appended: rolled back, success, nothing new.
  ASSERT_TRUE(a.journal->Exclusive([] { return Ok(); }));
  EXPECT_EQ(a.Ev().LastSeen(), after_base);

  // Nested calls join the unit; Sync inside does nothing; all commit together.
  ASSERT_TRUE(a.journal->Exclusive([&]() -> Status {
    if (Status s = a.journal->Append("\"n1\""); !s) return s;
    if (Status s = a.journal->Sync(); !s) return s;
    return a.journal->Exclusive([&] { return a.journal->Append("\"n2\""); });
  }));
  EXPECT_EQ(Data(*a.backend, schema, "s"), (std::vector<std::string>{"\"base\"", "\"n1\"", "\"n2\""}));
  EXPECT_GT(a.Ev().LastSeen(), after_base);
  EXPECT_EQ(a.store.resets, 0);

  // Appended then failed: its rows are gone, its error comes back unchanged,
  // and the next catch-up rebuilds the store from every stored row.
  Status failed = a.journal->Exclusive([&]() -> Status {
    if (Status s = a.journal->Append("\"lost\""); !s) return s;
    return Fail("callback refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "callback refused");
  EXPECT_EQ(Data(*a.backend, schema, "s"), (std::vector<std::string>{"\"base\"", "\"n1\"", "\"n2\""}));
  a.store.records = {"\"in-memory change\""};
  ASSERT_TRUE(a.journal->Sync());
  EXPECT_EQ(a.store.resets, 1);
  EXPECT_EQ(a.store.records, (std::vector<std::string>{"\"base\"", "\"n1\"", "\"n2\""}));
  auto replayed = a.logs.WithMsg("state store replayed from scratch");
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].at("events").as_int64(), 3);
  // Once: the flag is cleared by the rebuild.
  ASSERT_TRUE(a.journal->Sync());
  EXPECT_EQ(a.store.resets, 1);

  // A failing callback that appended nothing marks no rebuild.
  ASSERT_FALSE(a.journal->Exclusive([] { return Status(Fail("no")); }));
  ASSERT_TRUE(a.journal->Sync());
  EXPECT_EQ(a.store.resets, 1);
}

// A unit that runs several sections (a group): each nested section that
// fails takes back only the records it staged, its neighbours' records commit
// in the order they were appended, and the next catch-up rebuilds the store,
// whose memory may hold the failed section's changes.
TEST(EventJournal, NestedSectionsCommitTogetherAndAFailedOneLeavesItsNeighbours) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  std::lock_guard lock(a.store.mu);
  std::vector<Status> outcomes;
  ASSERT_TRUE(a.journal->Exclusive([&]() -> Status {
    auto section = [&](std::vector<std::string> records, bool refuse) {
      outcomes.push_back(a.journal->Exclusive([&]() -> Status {
        for (const std::string& r : records) {
          if (Status s = a.journal->Append(r); !s) return s;
        }
        return refuse ? Fail("section refused") : Ok();
      }));
    };
    section({"\"s1a\"", "\"s1b\""}, false);
    section({"\"s2-refused\""}, true);
    section({}, true);  // refuses before it appends
    section({"\"s4\""}, false);
    return Ok();
  }));
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().Message(), "section refused");
  EXPECT_FALSE(outcomes[2]);
  EXPECT_TRUE(outcomes[3]);
  const std::vector<std::string> kept{"\"s1a\"", "\"s1b\"", "\"s4\""};
  EXPECT_EQ(Data(*a.backend, schema, "s"), kept);
  // The other replica meets the three rows once, in order.
  ASSERT_TRUE(b.Locked([&] { return b.journal->Sync(); }));
  EXPECT_EQ(b.store.Snapshot(), kept);
  // The failed section had staged a record: this replica rebuilds once.
  EXPECT_EQ(a.store.resets, 0);
  ASSERT_TRUE(a.journal->Sync());
  EXPECT_EQ(a.store.resets, 1);
  EXPECT_EQ(a.store.records, kept);
}

// A unit stages its records and writes them with its commit: more records
// than one insert statement takes still land whole, in order, with the
// replica's own position past all of them.
TEST(EventJournal, LargeUnitWritesEveryStagedRecordInOrder) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  const std::size_t n = kCompactBatch * 2 + 7;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < n; ++i) want.push_back("{\"i\":" + std::to_string(i) + ",\"q\":\"a\\\"b\"}");
  ASSERT_TRUE(a.Locked([&] {
    return a.journal->Exclusive([&]() -> Status {
      for (const std::string& r : want) {
        if (Status s = a.journal->Append(r); !s) return s;
      }
      return Ok();
    });
  }));
  EXPECT_EQ(Data(*a.backend, schema, "s"), want);
  const auto rows = Rows(*a.backend, schema, "s");
  ASSERT_EQ(rows.size(), n);
  EXPECT_EQ(a.Ev().LastSeen(), std::stoll(rows.back().substr(0, rows.back().find(':'))));
  // Nothing of its own comes back to the writer; the other replica gets all.
  ASSERT_TRUE(a.Locked([&] { return a.journal->Sync(); }));
  EXPECT_TRUE(a.store.Snapshot().empty());
  ASSERT_TRUE(b.Locked([&] { return b.journal->Sync(); }));
  EXPECT_EQ(b.store.Snapshot(), want);
}

TEST(EventJournal, CompactReplacesHistoryInBatches) {
  const std::string schema = FreshSchema();
  Replica a, lagging;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(lagging.Open(schema));
  int snapshot_calls = 0;
  auto snapshot = [&](std::size_t n) {
    return [&, n] {
      ++snapshot_calls;
      std::vector<std::string> v;
      for (std::size_t i = 0; i < n; ++i) v.push_back("{\"i\":" + std::to_string(i) + "}");
      return v;
    };
  };
  std::unique_lock lock(a.store.mu);
  // Nothing seen yet: untouched, the snapshot is not even asked for.
  ASSERT_TRUE(a.journal->Compact(snapshot(5)));
  EXPECT_EQ(snapshot_calls, 0);
  EXPECT_TRUE(Rows(*a.backend, schema, "s").empty());

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.journal->Append("\"old" + std::to_string(i) + "\""));
  // An empty snapshot leaves the history as it is.
  ASSERT_TRUE(a.journal->Compact(snapshot(0)));
  EXPECT_EQ(Rows(*a.backend, schema, "s").size(), 3u);

  const std::int64_t t = a.Ev().LastSeen();
  ASSERT_TRUE(a.journal->Compact(snapshot(4500)));
  auto rows = Rows(*a.backend, schema, "s");
  ASSERT_EQ(rows.size(), 4500u);
  std::int64_t prev = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t seq = std::stoll(rows[i]);
    const std::string rest = rows[i].substr(rows[i].find(':') + 1);
    EXPECT_GT(seq, prev);
    prev = seq;
    EXPECT_EQ(rest, std::to_string(t) + ":{\"i\":" + std::to_string(i) + "}") << i;
  }
  EXPECT_EQ(a.Ev().LastSeen(), prev);  // its own snapshot is not applied back
  ASSERT_TRUE(a.journal->Append("\"later\""));
  lock.unlock();

  // A replica that had not seen everything before T rebuilds from scratch.
  ASSERT_TRUE(lagging.Locked([&] { return lagging.journal->Sync(); }));
  EXPECT_EQ(lagging.store.resets, 1);
  ASSERT_EQ(lagging.store.records.size(), 4501u);
  EXPECT_EQ(lagging.store.records.front(), "{\"i\":0}");
  EXPECT_EQ(lagging.store.records.back(), "\"later\"");
  auto replayed = lagging.logs.WithMsg("state store replayed from scratch");
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].at("events").as_int64(), 4501);

  // Opening afterwards replays the snapshot rows and the later record.
  Replica fresh;
  ASSERT_TRUE(fresh.Open(schema));
  EXPECT_EQ(fresh.opened, 4501);
  EXPECT_EQ(fresh.store.records, lagging.store.records);
}

TEST(EventJournal, ReplicaThatHadSeenEverythingSkipsSnapshotRows) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  ASSERT_TRUE(a.Locked([&] { return a.journal->Append("\"x\""); }));
  ASSERT_TRUE(b.Locked([&] { return b.journal->Sync(); }));
  ASSERT_TRUE(a.Locked([&] { return a.journal->Compact([] { return std::vector<std::string>{"\"snap\""}; }); }));
  ASSERT_TRUE(a.Locked([&] { return a.journal->Append("\"y\""); }));
  ASSERT_TRUE(b.Locked([&] { return b.journal->Sync(); }));
  EXPECT_EQ(b.store.resets, 0);
  EXPECT_EQ(b.store.records, (std::vector<std::string>{"\"x\"", "\"y\""}));
}

TEST(EventJournal, RefreshCatchesUpAndTakesTheLockOnlyForNews) {
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(b.Open(schema));
  const int locks_before = b.store.lock_count;
  ASSERT_TRUE(b.journal->Refresh());
  EXPECT_EQ(b.store.lock_count, locks_before);  // nothing new: no lock

  ASSERT_TRUE(a.Locked([&] { return a.journal->Append("\"r1\""); }));
  // Concurrent refreshes share runs; each returns after a run that began
  // after it was called, so every caller sees the record.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(b.journal->Refresh()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.store.Snapshot(), (std::vector<std::string>{"\"r1\""}));
  EXPECT_GT(b.store.lock_count, locks_before);
}

TEST(EventJournal, ClosedJournal) {
  const std::string schema = FreshSchema();
  Replica a;
  ASSERT_TRUE(a.Open(schema));
  ASSERT_TRUE(a.journal->Close());
  std::lock_guard lock(a.store.mu);
  for (auto [name, st] : std::vector<std::pair<std::string, Status>>{
           {"Append", a.journal->Append("\"x\"")},
           {"Sync", a.journal->Sync()},
           {"Exclusive", a.journal->Exclusive([] { return Ok(); })},
           {"Compact", a.journal->Compact([] { return std::vector<std::string>{"\"x\""}; })}}) {
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "state postgres: journal closed") << name;
  }
  EXPECT_TRUE(a.journal->Refresh());
  EXPECT_TRUE(a.journal->Close());
  EXPECT_TRUE(a.journal->Shared());
}

}  // namespace
}  // namespace tolvek::state::postgres
