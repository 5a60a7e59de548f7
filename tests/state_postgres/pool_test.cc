// The connection pool and statement deadlines against a real server.
#include "state/postgres/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "pg_test_support.h"
#include "state/postgres/lock_keys.h"
#include "state/postgres/transaction.h"

namespace tolvek::state::postgres {
namespace {

using namespace testing;

std::unique_ptr<Pool> NewPool(int max_open, int max_idle) {
  auto p = Pool::New(SharedDsn(), PoolLimits{max_open, max_idle, std::chrono::minutes(5)});
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(Pool, LimitsOpenAndIdleConnections) {
  auto pool = NewPool(2, 1);
  auto a = pool->Acquire(DeadlineIn(std::chrono::seconds(10)));
  auto b = pool->Acquire(DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->OpenCount(), 2);
  // A third waits for one to come back, and gives up at its deadline.
  auto c = pool->Acquire(DeadlineIn(std::chrono::milliseconds(200)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context deadline exceeded");

  std::optional<Result<Lease>> waited;
  std::thread t([&] { waited.emplace(pool->Acquire(DeadlineIn(std::chrono::seconds(10)))); });
  { Lease gone = std::move(*a); }  // handed back: the waiter gets it
  t.join();
  ASSERT_TRUE(*waited);
  EXPECT_EQ(pool->OpenCount(), 2);
  { Lease gone = std::move(**waited); }
  { Lease gone = std::move(*b); }
  // Only one is kept idle.
  EXPECT_EQ(pool->OpenCount(), 1);
  ASSERT_TRUE(pool->Close());
  EXPECT_EQ(pool->OpenCount(), 0);
}

TEST(Pool, ADiscardedLeaseClosesItsSessionInsteadOfPoolingIt) {
  auto pool = NewPool(2, 2);
  const std::string key = std::to_string(Fnv1a64(FreshSchema("discard")) >> 1);
  auto held = pool->Acquire(DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(held);
  auto locked = (*held)->Exec("SELECT pg_try_advisory_lock($1)", {key}, DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(locked && locked->Text(0, 0) == "t");
  held->Discard();
  EXPECT_EQ(pool->OpenCount(), 0);
  // The session, and the lock it held, ended with the connection: the next
  // holder does not inherit it, and another session gets the lock.
  auto other = pool->Acquire(DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(other);
  EXPECT_TRUE(Eventually([&] {
    auto r = (*other)->Exec("SELECT pg_try_advisory_lock($1)", {key}, DeadlineIn(std::chrono::seconds(5)));
    return r && r->Text(0, 0) == "t";
  }));
}

TEST(Pool, DeadlineCancelsTheStatementAndDropsTheConnection) {
  auto pool = NewPool(4, 4);
  const std::string tag = FreshSchema("sleep");
  auto r = pool->Exec("SELECT pg_sleep(60), '" + tag + "'", {}, DeadlineIn(std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().Is("deadline"));
  EXPECT_EQ(pool->OpenCount(), 0);  // its connection was not handed back
  // The server stops the statement: it leaves pg_stat_activity.
  EXPECT_TRUE(Eventually([&] {
    auto n = pool->Exec("SELECT count(*) FROM pg_stat_activity WHERE query LIKE $1 AND pid <> pg_backend_pid()",
                        {"%'" + tag + "'%"}, DeadlineIn(std::chrono::seconds(5)));
    return n && n->Text(0, 0) == "0";
  }));
}

TEST(Pool, TransactionsCommitOrRollBack) {
  auto pool = NewPool(2, 2);
  const std::string t = FreshSchema("tx");
  const Deadline d = DeadlineIn(std::chrono::seconds(10));
  ASSERT_TRUE(pool->Exec("CREATE TABLE public." + t + " (x int)", {}, d));
  {
    auto lease = pool->Acquire(d);
    ASSERT_TRUE(lease);
    auto tx = Transaction::Begin(std::move(*lease), d);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO public." + t + " VALUES ($1)", {std::string("1")}, d));
    ASSERT_TRUE((*tx)->Rollback(d));
  }
  {
    auto lease = pool->Acquire(d);
    ASSERT_TRUE(lease);
    auto tx = Transaction::Begin(std::move(*lease), d);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO public." + t + " VALUES ($1)", {std::string("2")}, d));
    // A failed statement aborts the transaction: its commit must not pass.
    ASSERT_FALSE((*tx)->Exec("SELECT nosuch", {}, d));
    Status c = (*tx)->Commit(d);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "commit unexpectedly resulted in rollback");
  }
  {
    auto lease = pool->Acquire(d);
    ASSERT_TRUE(lease);
    auto tx = Transaction::Begin(std::move(*lease), d);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO public." + t + " VALUES ($1)", {std::string("3")}, d));
    // Left open: the connection is dropped, never pooled mid-transaction.
  }
  auto rows = pool->Exec("SELECT coalesce(string_agg(x::text, ','), '') FROM public." + t, {}, d);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Text(0, 0), "");
  // Parameters travel separately from the text: quotes stay data.
  auto echo = pool->Exec("SELECT $1::text", {std::string("'; DROP TABLE x; --")}, d);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Text(0, 0), "'; DROP TABLE x; --");
  ASSERT_TRUE(pool->Exec("DROP TABLE public." + t, {}, d));
}

// A text that a connection's pipelines run again is prepared on the server
// and then run by name. What a caller sees must not change with it: results,
// parameters as data, and the server's own error for a statement whose
// prepare fails or is skipped behind an earlier failure.
TEST(Pool, PipelinesPrepareTheirStatementsWithoutChangingWhatTheyReturn) {
  auto pool = NewPool(1, 1);  // one connection: every lease is the same session
  const std::string t = FreshSchema("prep");
  const Deadline d = DeadlineIn(std::chrono::seconds(10));
  const std::string insert = "INSERT INTO public." + t + " (x) VALUES ($1) RETURNING x";
  const std::string count = "SELECT count(*) FROM public." + t + " WHERE x <> $1";
  auto run = [&](const std::vector<Statement>& sts) {
    auto lease = pool->Acquire(d);
    EXPECT_TRUE(lease);
    return (*lease)->Pipeline(sts, d);
  };
  auto prepared_here = [&] {
    auto r = pool->Exec("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%' || $1 || '%'", {t}, d);
    EXPECT_TRUE(r);
    return r ? std::string(r->Text(0, 0)) : std::string("?");
  };

  // Before the table exists each run fails with the server's error, the
  // second one (which prepares) included, and nothing stays named.
  for (int i = 0; i < 3; ++i) {
    PipelineResult r = run({{insert, {std::string("1")}}});
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Message(), ::testing::HasSubstr("does not exist")) << "run " << i;
  }
  EXPECT_EQ(prepared_here(), "0");

  ASSERT_TRUE(pool->Exec("CREATE TABLE public." + t + " (x text)", {}, d));
  const std::string quote = "'; DROP TABLE x; --";
  for (int i = 0; i < 4; ++i) {
    const std::string v = i == 3 ? quote : std::to_string(i);
    PipelineResult r = run({{"BEGIN", {}}, {insert, {v}}, {count, {std::string("none")}}, {"COMMIT", {}}});
    ASSERT_FALSE(r.error) << r.error->Message();
    ASSERT_EQ(r.results.size(), 4u);
    EXPECT_EQ(r.results[1].Text(0, 0), v);
    EXPECT_EQ(r.results[2].Text(0, 0), std::to_string(i + 1));
    EXPECT_EQ(r.results[3].CommandStatus(), "COMMIT");
  }
  EXPECT_EQ(prepared_here(), "2");
  // A single statement runs a text by the name a pipeline gave it.
  auto single = pool->Exec(count, {quote}, d);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Text(0, 0), "3");

  // A new text behind a failing statement: its prepare is skipped, the error
  // is the first statement's, and the next runs prepare it and succeed.
  const std::string newest = "SELECT max(x) FROM public." + t + " WHERE x <> $1";
  for (int i = 0; i < 2; ++i) {
    PipelineResult r = run({{"SELECT nosuch_" + t, {}}, {newest, {std::string("a")}}});
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Message(), ::testing::HasSubstr("nosuch_"));
    EXPECT_TRUE(r.results.empty());
  }
  for (int i = 0; i < 3; ++i) {
    PipelineResult r = run({{newest, {std::string("a")}}});
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.results[0].Text(0, 0), "2");
  }
  EXPECT_EQ(prepared_here(), "3");

  // One text twice in the pipeline that prepares it (its second run): it is
  // prepared once and then run by name.
  const std::string above = "SELECT count(*) FROM public." + t + " WHERE x > $1";
  ASSERT_FALSE(run({{above, {std::string("0")}}}).error);
  for (int i = 0; i < 2; ++i) {
    PipelineResult r = run({{above, {std::string("0")}}, {above, {std::string("1")}}});
    ASSERT_FALSE(r.error) << "run " << i << ": " << r.error->Message();
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(r.results[0].Text(0, 0), "2");
    EXPECT_EQ(r.results[1].Text(0, 0), "1");
  }
  EXPECT_EQ(prepared_here(), "4");
  ASSERT_TRUE(pool->Exec("DROP TABLE public." + t, {}, d));
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each statement that runs past its deadline is cancelled on a thread of its
// own, and a cancel request waits for the server. Against a server that
// stopped answering, a burst of deadlines must not leave a thread behind for
// each one.
TEST(Pool, AStalledServerCannotPileUpCancelRequests) {
  StallingRelay relay(PortOf(SharedDsn()), "stall-here");
  auto p = Pool::New(relay.Via(SharedDsn()) + " sslmode=disable", PoolLimits{12, 12, std::chrono::minutes(5)});
  ASSERT_TRUE(p);
  std::vector<Lease> leases;
  for (int i = 0; i < 12; ++i) {
    auto l = (*p)->Acquire(DeadlineIn(std::chrono::seconds(10)));
    ASSERT_TRUE(l) << l.error().Message();
    leases.push_back(std::move(*l));
  }
  const int before = ThreadCount();
  for (std::size_t i = 0; i < leases.size(); ++i) {
    auto r = leases[i]->Exec(i == 0 ? "SELECT 'stall-here'" : "SELECT 1", {}, DeadlineIn(std::chrono::milliseconds(100)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  }
  ASSERT_TRUE(relay.Stalled());
  EXPECT_LE(ThreadCount() - before, 4);
  // Once the server answers again the requests end, and their threads with them.
  relay.Resume();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }));
}

}  // namespace
}  // namespace tolvek::state::postgres
