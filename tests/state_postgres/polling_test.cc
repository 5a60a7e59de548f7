// Change polling and database faults: records of another replica arrive
// without any call, a database that goes away is reported once per distinct
// message, and everything works again when it is back.
#include <gtest/gtest.h>

#include "pg_test_support.h"
#include "state/postgres/event_journal.h"

namespace tolvek::state::postgres {
namespace {

using namespace testing;

struct Replica {
  Logs logs;
  std::shared_ptr<PostgresBackend> backend;
  MemStore store;
  std::shared_ptr<Journal> journal;

  Status Open(const std::string& schema, std::int64_t poll, const std::string& dsn = SharedDsn()) {
    auto b = OpenBackend(schema, logs, poll, dsn);
    if (!b) return std::unexpected(b.error());
    backend = *b;
    std::int64_t n = 0;
    auto j = backend->OpenJournal("s", store.Options(), n);
    if (!j) return std::unexpected(j.error());
    journal = *j;
    return Ok();
  }
  Status Append(const std::string& r) {
    std::lock_guard lock(store.mu);
    return journal->Append(r);
  }
  ~Replica() {
    // Teardown: nothing to report from a destructor.
    if (journal) (void)journal->Close();
    if (backend) (void)backend->Close();
  }
};

TEST(Polling, OtherReplicasRecordsArriveWithoutACall) {
  const std::string schema = FreshSchema();
  Replica writer, reader;
  ASSERT_TRUE(writer.Open(schema, 3'600'000));
  ASSERT_TRUE(reader.Open(schema, 20));
  ASSERT_TRUE(writer.Append("\"p1\""));
  ASSERT_TRUE(Eventually([&] { return reader.store.Snapshot() == std::vector<std::string>{"\"p1\""}; }));

  // A closed journal is left alone; Close of the backend returns after the
  // pass in progress with the pool closed.
  ASSERT_TRUE(reader.journal->Close());
  ASSERT_TRUE(writer.Append("\"p2\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reader.store.Snapshot(), std::vector<std::string>{"\"p1\""});
  ASSERT_TRUE(reader.backend->Close());
  EXPECT_EQ(reader.backend->Core().db->OpenCount(), 0);
  auto after = reader.backend->Core().db->Acquire(DeadlineIn(std::chrono::seconds(1)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "pool closed");
}

TEST(Polling, DatabaseRestartIsReportedOnceAndRecovered) {
  PrivateServer server;
  const std::string schema = FreshSchema();
  Replica a, b;
  ASSERT_TRUE(a.Open(schema, 20, server.Dsn()));
  ASSERT_TRUE(b.Open(schema, 20, server.Dsn()));
  ASSERT_TRUE(a.Append("\"before\""));
  ASSERT_TRUE(Eventually([&] { return b.store.Snapshot().size() == 1; }));

  server.Halt();
  const char* kWarn = "state refresh failed; replicas may diverge until the database is reachable";
  ASSERT_TRUE(Eventually([&] { return !b.logs.WithMsg(kWarn).empty(); }));
  // Writes fail while it is down, with the section's message.
  Status down = a.Append("\"while-down\"");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("state postgres: s: begin: ")) << down.error().Message();
  // Shutting down, the server answers with a few different messages; once it
  // only refuses, pass after pass fails with the same message and nothing
  // more is logged.
  ASSERT_TRUE(Eventually([&] {
    auto w = b.logs.WithMsg(kWarn);
    return std::string(w.back().at("err").as_string()).find("Connection refused") != std::string::npos;
  }));
  const std::size_t settled = b.logs.WithMsg(kWarn).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some 25 passes
  auto warns = b.logs.WithMsg(kWarn);
  ASSERT_EQ(warns.size(), settled) << b.logs.All();
  for (std::size_t i = 1; i < warns.size(); ++i) EXPECT_NE(warns[i].at("err"), warns[i - 1].at("err"));
  EXPECT_EQ(warns[0].at("level").as_string(), "WARN");
  EXPECT_EQ(warns[0].at("component").as_string(), "state-postgres");
  EXPECT_EQ(warns[0].at("store").as_string(), "s");
  EXPECT_EQ(b.logs.All().find("password="), std::string::npos);

  server.Resume();
  // Pooled connections died with the server; fresh ones take over without a
  // failed call.
  Status after = a.Append("\"after\"");
  ASSERT_TRUE(after) << after.error().Message();
  ASSERT_TRUE(Eventually([&] { return b.store.Snapshot().size() == 2; }));
  EXPECT_EQ(b.store.Snapshot().back(), "\"after\"");
  // A failed append marks no rebuild, and catching up after the outage
  // needed none.
  EXPECT_EQ(a.store.resets, 0);
  EXPECT_EQ(b.store.resets, 0);
  // Nothing acknowledged was lost, nothing refused was stored.
  Replica c;
  ASSERT_TRUE(c.Open(schema, 3'600'000, server.Dsn()));
  EXPECT_EQ(c.store.Snapshot(), (std::vector<std::string>{"\"before\"", "\"after\""}));
}

}  // namespace
}  // namespace tolvek::state::postgres
