// What bounds a replica's sessions against a real server: the settings every
// session carries (and an operator's own values winning), a replica frozen
// inside its exclusive section losing the store lock, and Close ending the
// database waits in progress at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>

#include "pg_test_support.h"
#include "state/postgres/event_journal.h"

namespace tolvek::state::postgres {
namespace {

using namespace testing;

Deadline Soon() { return DeadlineIn(std::chrono::seconds(10)); }

int SockOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST(SessionBounds, EverySessionCarriesThemAndTheOperatorsValuesWin) {
  struct Case {
    std::string name;
    std::string dsn_extra;
    std::map<std::string, std::string> server;  // SHOW name -> value
    std::map<int, int> client;                  // TCP option -> value
  };
  const std::map<std::string, std::string> defaults{
      {"idle_in_transaction_session_timeout", "30s"},
      {"lock_timeout", "30s"},
      {"tcp_keepalives_idle", "10"},
      {"tcp_keepalives_interval", "5"},
      {"tcp_keepalives_count", "3"},
      {"tcp_user_timeout", "30000"},
  };
  const std::map<int, int> client_defaults{
      {TCP_KEEPIDLE, 10}, {TCP_KEEPINTVL, 5}, {TCP_KEEPCNT, 3}, {TCP_USER_TIMEOUT, 30000}};
  auto with = [](auto base, auto changes) {
    for (auto& [k, v] : changes) base[k] = v;
    return base;
  };
  const std::vector<Case> cases{
      {"defaults", "", defaults, client_defaults},
      {"operator options", " options='-c lock_timeout=300 -c idle_in_transaction_session_timeout=45s'",
       with(defaults, std::map<std::string, std::string>{{"lock_timeout", "300ms"},
                                                         {"idle_in_transaction_session_timeout", "45s"}}),
       client_defaults},
      {"operator keepalives", " keepalives_idle=77 tcp_user_timeout=9000", defaults,
       with(client_defaults, std::map<int, int>{{TCP_KEEPIDLE, 77}, {TCP_USER_TIMEOUT, 9000}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    auto b = OpenBackend(FreshSchema(), logs, 3'600'000, SharedDsn() + c.dsn_extra);
    ASSERT_TRUE(b) << b.error().Message();
    auto lease = (*b)->Core().db->Acquire(Soon());
    ASSERT_TRUE(lease);
    for (const auto& [setting, want] : c.server) {
      auto r = (*lease)->Exec("SHOW " + setting, {}, Soon());
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Text(0, 0), want) << setting;
    }
    const int fd = (*lease)->Socket();
    EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    for (const auto& [opt, want] : c.client) EXPECT_EQ(SockOpt(fd, IPPROTO_TCP, opt), want) << "TCP option " << opt;
  }
}

// A replica stopped inside its exclusive section: its session sits idle in
// its transaction, holding the store lock. The server ends that session at
// the idle bound (shortened here from 30 s to 1 s), so another replica's
// section goes through while the first is still frozen, and the frozen one's
// late commit fails instead of landing.
TEST(SessionBounds, AFrozenSectionLosesTheStoreLockAtTheIdleBound) {
  const std::string schema = FreshSchema();
  Logs logs_a, logs_b;
  MemStore store_a, store_b;
  Config c;
  c.Type = "postgres";
  c.Schema = schema;
  c.PollMillis = 3'600'000;
  OpenSettings sa;
  sa.dsn = SharedDsn();
  sa.log = logs_a.MakeLogger();
  sa.session.idle_in_transaction_timeout = std::chrono::seconds(1);
  auto ba = Open(c, sa);
  ASSERT_TRUE(ba) << ba.error().Message();
  auto bb = OpenBackend(schema, logs_b, 3'600'000);
  ASSERT_TRUE(bb) << bb.error().Message();
  std::int64_t n = 0;
  auto ja = (*ba)->OpenJournal("s", store_a.Options(), n);
  auto jb = (*bb)->OpenJournal("s", store_b.Options(), n);
  ASSERT_TRUE(ja && jb);

  std::atomic<bool> frozen{false}, b_done{false};
  Status a_result;
  std::thread a([&] {
    std::lock_guard lock(store_a.mu);
    a_result = (*ja)->Exclusive([&]() -> Status {
      if (Status s = (*ja)->Append("\"from-a\""); !s) return s;
      frozen = true;
      // Frozen until the other replica is through (bounded, so that a broken
      // build fails instead of hanging).
      Eventually([&] { return b_done.load(); }, std::chrono::seconds(30));
      return Ok();
    });
  });
  ASSERT_TRUE(Eventually([&] { return frozen.load(); }));
  Status b_result;
  {
    std::lock_guard lock(store_b.mu);
    b_result = (*jb)->Exclusive([&] { return (*jb)->Append("\"from-b\""); });
  }
  b_done = true;
  a.join();
  EXPECT_TRUE(b_result) << b_result.error().Message();
  ASSERT_FALSE(a_result);
  EXPECT_TRUE(a_result.error().Message().starts_with("state postgres: s: commit: ")) << a_result.error().Message();

  // Only b's record is stored; a's next section rebuilds and works on a fresh
  // connection.
  std::lock_guard lock(store_a.mu);
  ASSERT_TRUE((*ja)->Exclusive([&]() -> Status {
    EXPECT_EQ(store_a.records, std::vector<std::string>{"\"from-b\""});
    return (*ja)->Append("\"a-again\"");
  }));
  auto rows = (*ba)->Core().db->Exec(
      "SELECT string_agg(data, ',' ORDER BY seq) FROM \"" + schema + "\".state_events WHERE store = 's'", {}, Soon());
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->Text(0, 0), "\"from-b\",\"a-again\"");
  EXPECT_TRUE((*ja)->Close());
  EXPECT_TRUE((*jb)->Close());
  EXPECT_TRUE((*ba)->Close());
  EXPECT_TRUE((*bb)->Close());
}

// Close while a request's section and a polling pass both wait on the
// database (a table lock held elsewhere stands in for a stalled server): both
// end at once with the pool's closing rather than at their 15-second
// deadlines, and the cut-short pass logs nothing.
TEST(SessionBounds, CloseEndsTheWaitsInProgress) {
  const std::string schema = FreshSchema();
  Logs logs, holder_logs;
  auto holder = OpenBackend(schema, holder_logs, 3'600'000);
  ASSERT_TRUE(holder) << holder.error().Message();
  auto b = OpenBackend(schema, logs, 20);
  ASSERT_TRUE(b) << b.error().Message();
  MemStore store;
  std::int64_t n = 0;
  auto j = (*b)->OpenJournal("s", store.Options(), n);
  ASSERT_TRUE(j);

  auto lease = (*holder)->Core().db->Acquire(Soon());
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->Exec("BEGIN", {}, Soon()));
  ASSERT_TRUE((*lease)->Exec("LOCK TABLE \"" + schema + "\".state_events IN ACCESS EXCLUSIVE MODE", {}, Soon()));

  Status section;
  std::thread request([&] {
    std::lock_guard lock(store.mu);
    section = (*j)->Exclusive([&] { return (*j)->Append("\"never\""); });
  });
  // Both the section's fetch and the poller's newest-seq query wait on the lock.
  auto waiting = [&](const std::string& like) {
    auto r = (*holder)->Core().db->Exec(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE $1", {like}, Soon());
    return r && r->Text(0, 0) != "0";
  };
  EXPECT_TRUE(Eventually([&] { return waiting("SELECT seq, through%") && waiting("SELECT max(seq)%"); }));

  ASSERT_TRUE((*b)->Close());
  request.join();
  ASSERT_FALSE(section);
  EXPECT_TRUE(section.error().Message().starts_with("state postgres: s: ")) << section.error().Message();
  EXPECT_TRUE(section.error().Message().ends_with(": pool closed")) << section.error().Message();
  EXPECT_TRUE(logs.WithMsg("state refresh failed; replicas may diverge until the database is reachable").empty())
      << logs.All();
  // The server stopped both statements while the lock is still held.
  EXPECT_TRUE(Eventually([&] { return !waiting("SELECT seq, through%") && !waiting("SELECT max(seq)%"); }));
  ASSERT_TRUE((*lease)->Exec("ROLLBACK", {}, Soon()));
  EXPECT_TRUE((*j)->Close());
  EXPECT_TRUE((*holder)->Close());
}

}  // namespace
}  // namespace tolvek::state::postgres
