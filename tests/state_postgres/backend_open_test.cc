// Opening the PostgreSQL backend against a real server: the connection
// string file, the migrations and their lock, the lock keys, and a server
// that is down or silent at start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "pg_test_support.h"
#include "state/postgres/conninfo.h"
#include "state/postgres/lock_keys.h"
#include "state/postgres/migrations.h"
#include "state/registry.h"

namespace tolvek::state::postgres {
namespace {

using namespace testing;

std::string WriteFile(const std::string& text) {
  char tmpl[] = "/tmp/tolvek-dsn-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  std::ofstream(tmpl) << text;
  return tmpl;
}

Result<std::vector<std::string>> Column(Pool& db, const std::string& sql) {
  auto r = db.Exec(sql, {}, DeadlineIn(std::chrono::seconds(10)));
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (int i = 0; i < r->Rows(); ++i) out.emplace_back(r->Text(i, 0));
  return out;
}

TEST(LockKeys, Fnv1aAndSchemaScope) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // The key is the hash of "tolvek\0schema\0kind\0name", as a signed value.
  std::string bytes("tolvek\0tolvek\0journal\0attest-releases", 37);
  EXPECT_EQ(LockKey("tolvek", kJournalKind, "attest-releases"), static_cast<std::int64_t>(Fnv1a64(bytes)));
  EXPECT_EQ(LockKey("a", kJournalKind, "s"), LockKey("a", kJournalKind, "s"));
  EXPECT_NE(LockKey("a", kJournalKind, "s"), LockKey("b", kJournalKind, "s"));
  EXPECT_NE(LockKey("a", kMigrateKind, ""), LockKey("a", kJournalKind, ""));
  // The separators keep "ab"+"c" and "a"+"bc" apart.
  EXPECT_NE(LockKey("ab", kJournalKind, "c"), LockKey("a", kJournalKind, "bc"));
}

TEST(Migrations, CarriedFilesAndNames) {
  auto list = ListMigrations(EmbeddedMigrationFiles());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].version, 1);
  EXPECT_EQ((*list)[0].name, "0001_init.sql");
  EXPECT_EQ((*list)[1].version, 2);
  EXPECT_EQ((*list)[1].name, "0002_leader_counters_blobs.sql");

  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{{"migrations/init.sql", "state postgres: bad migration name \"init.sql\""},
                                         {"migrations/x1_a.sql", "state postgres: bad migration name \"x1_a.sql\""},
                                         {"migrations/0_zero.sql", "state postgres: bad migration name \"0_zero.sql\""},
                                         {"migrations/-3_neg.sql", "state postgres: bad migration name \"-3_neg.sql\""},
                                         {"migrations/10_ten.sql", ""},
                                         {"other/1_x.sql", ""}}) {
    std::vector<EmbeddedFile> files{{c.path, "SELECT 1"}};
    auto r = ListMigrations(files);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // Sorted by version, not by name: 10 after 9.
  std::vector<EmbeddedFile> files{{"migrations/10_b.sql", ""}, {"migrations/9_a.sql", ""}};
  auto r = ListMigrations(files);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].version, 9);
  EXPECT_EQ((*r)[1].version, 10);
}

TEST(Migrations, SchemaPlaceholderAndQuoting) {
  EXPECT_EQ(QuoteIdentifier("tolvek"), "\"tolvek\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(WithSchema("SELECT * FROM {{schema}}.t JOIN {{schema}}.u", "\"s\""), "SELECT * FROM \"s\".t JOIN \"s\".u");
}

TEST(PostgresOpen, ConfigurationAndDsnFileErrors) {
  Logs logs;
  const std::string good = WriteFile(SharedDsn() + "\n");
  const std::string blank = WriteFile(" \n\t\n");
  const std::string garbage = WriteFile("password=hunter2secret garbage");
  struct Case {
    std::string name, dsn_file, schema, want;
  };
  for (const Case& c : std::vector<Case>{
           {"missing file", "/nonexistent/dsn", "tolvek",
            "state postgres: dsnFile: open /nonexistent/dsn: no such file or directory"},
           {"blank file", blank, "tolvek", "state postgres: empty DSN"},
           {"malformed", garbage, "tolvek", "state postgres: invalid connection string"},
           {"no file", "", "tolvek", "stateBackend.dsnFile is required for type postgres"},
           {"bad schema", good, "Bad;DROP", "stateBackend.schema \"Bad;DROP\" must match ^[a-z_][a-z0-9_]{0,62}$"},
       }) {
    Config cfg;
    cfg.Type = "postgres";
    cfg.DSNFile = c.dsn_file;
    cfg.Schema = c.schema;
    OpenSettings s;
    s.log = logs.MakeLogger();
    auto b = Open(cfg, s);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().Message(), c.want) << c.name;
  }
  // A file with a trailing line feed works, through the registry as the
  // service reaches it.
  RegisterBackend();
  Config cfg;
  cfg.Type = "postgres";
  cfg.DSNFile = good;
  cfg.Schema = FreshSchema();
  auto b = state::Open(cfg);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE((*b)->Shared());
  EXPECT_EQ((*b)->Type(), "postgres");
  EXPECT_TRUE((*b)->Close());
  EXPECT_TRUE((*b)->Close());  // a second Close does nothing
  EXPECT_EQ(logs.All().find("hunter2secret"), std::string::npos);
  ::unlink(good.c_str());
  ::unlink(blank.c_str());
  ::unlink(garbage.c_str());
}

int ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The 4-character pieces of `secret` found in `text`.
std::vector<std::string> PiecesIn(const std::string& secret, const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 4)) != std::string::npos) found.push_back(secret.substr(i, 4));
  }
  return found;
}

// However the password is spelled, and whatever the client or the server
// says about a connection that fails, no error quotes a piece of it.
TEST(PostgresOpen, NoErrorQuotesAPieceOfThePassword) {
  const std::string port = std::to_string(ClosedPort());
  const std::string real = SharedDsn();
  const std::string real_pw = real.substr(real.find("password=") + 9, real.find(' ', real.find("password=")) -
                                                                          real.find("password=") - 9);
  struct Case {
    std::string name, dsn, password, want;  // want empty: any text free of the password
  };
  const std::string invalid = "state postgres: invalid connection string";
  const std::vector<Case> cases{
      {"uri with @", "postgresql://u:Zq7x@K9mw@127.0.0.1:" + port + "/db", "Zq7x@K9mw", invalid},
      {"uri with /", "postgresql://u:Zq7x/K9mw@127.0.0.1:" + port + "/db", "Zq7x/K9mw", invalid},
      {"uri with / and a query", "postgresql://u:Zq7x/K9m?host=w@127.0.0.1:" + port + "/db", "Zq7x/K9m?host=w",
       invalid},
      {"uri with %40", "postgresql://u:Zq7x%40K9mw@127.0.0.1:" + port + "/db", "Zq7x@K9mw", ""},
      {"uri query password", "postgresql://u@127.0.0.1:" + port + "/db?password=Zq7x%2FK9mw", "Zq7x/K9mw", ""},
      {"key=value quoted with spaces", "host=127.0.0.1 port=" + port + " user=u password='Zq7x \\'K9 mw' dbname=d",
       "Zq7x 'K9 mw", ""},
      {"key=value unbalanced quote", "host=127.0.0.1 port=" + port + " password='Zq7xK9mw", "Zq7xK9mw", invalid},
      {"key=value space unquoted", "host=127.0.0.1 port=" + port + " password=Zq7x K9mw", "Zq7x K9mw", invalid},
      // The server quotes the database name; here it is the password itself.
      {"server's own message", real + " dbname=" + real_pw, real_pw, ""},
  };
  for (const Case& c : cases) {
    Logs logs;
    auto b = OpenBackend(FreshSchema(), logs, 0, c.dsn);
    ASSERT_FALSE(b) << c.name;
    const std::string text = b.error().Message() + logs.All();
    EXPECT_EQ(PiecesIn(c.password, text), std::vector<std::string>{}) << c.name << ": " << text;
    if (!c.want.empty()) {
      EXPECT_EQ(b.error().Message(), c.want) << c.name;
    } else {
      EXPECT_TRUE(b.error().Message().starts_with("state postgres: connect: ")) << c.name << ": " << text;
    }
  }
}

TEST(ConnInfo, RedactsEverySpellingOfThePassword) {
  struct Case {
    std::string dsn;
    std::vector<std::string> spellings;
  };
  for (const Case& c : std::vector<Case>{
           {"host=h password='a b\\'cdef' user=u", {"a b'cdef", "'a b\\'cdef'", "a b\\'cdef"}},
           {"host=h password=ab\\ cdef", {"ab cdef", "ab\\ cdef"}},
           {"postgresql://u:p%40ss%2Fword@h/db", {"p@ss/word", "p%40ss%2Fword"}},
           {"postgresql://u@h/db?sslpassword=k3y%21pass&password=pw%3Dsecret", {"k3y!pass", "k3y%21pass", "pw=secret",
                                                                                  "pw%3Dsecret"}},
       }) {
    auto info = ParseConnInfo(c.dsn);
    ASSERT_TRUE(info) << c.dsn << ": " << info.error().Message();
    for (const std::string& s : c.spellings) {
      const std::string out = (*info)->Redact("before " + s + " after");
      EXPECT_EQ(out, "before [redacted] after") << c.dsn << " / " << s;
    }
  }
}

TEST(PostgresOpen, MigratesOnceWithTheWholeSchema) {
  Logs logs;
  const std::string schema = FreshSchema();
  auto b = OpenBackend(schema, logs);
  ASSERT_TRUE(b) << b.error().Message();
  Pool& db = *(*b)->Core().db;
  const std::string q = "\"" + schema + "\"";

  auto versions = Column(db, "SELECT version::text || ' ' || name FROM " + q + ".schema_migrations ORDER BY version");
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_EQ(*versions, (std::vector<std::string>{"1 0001_init.sql", "2 0002_leader_counters_blobs.sql"}));

  auto tables = Column(
      db, "SELECT table_name::text FROM information_schema.tables WHERE table_schema = '" + schema + "' ORDER BY 1");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables,
            (std::vector<std::string>{"audit_chain", "counters", "schema_migrations", "state_blobs", "state_events"}));
  auto columns = Column(db,
                        "SELECT column_name || ' ' || data_type || ' ' || is_nullable || ' ' || is_identity || ' ' || "
                        "coalesce(identity_generation, '-') || ' ' || coalesce(column_default, '-') "
                        "FROM information_schema.columns WHERE table_schema = '" +
                            schema + "' AND table_name = 'state_events' ORDER BY ordinal_position");
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns,
            (std::vector<std::string>{"store text NO NO - -", "seq bigint NO YES ALWAYS -", "through bigint NO NO - 0",
                                      "data text NO NO - -", "created_at timestamp with time zone NO NO - now()"}));
  auto keys = Column(db,
                     "SELECT conrelid::regclass::text || ' ' || pg_get_constraintdef(oid) FROM pg_constraint "
                     "WHERE contype = 'p' AND connamespace = '" +
                         q + "'::regnamespace ORDER BY 1");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{
                       schema + ".audit_chain PRIMARY KEY (chain, seq)",
                       schema + ".counters PRIMARY KEY (key, window_ms, bucket)",
                       schema + ".schema_migrations PRIMARY KEY (version)",
                       schema + ".state_blobs PRIMARY KEY (name)",
                       schema + ".state_events PRIMARY KEY (store, seq)",
                   }));
  auto indexes = Column(db, "SELECT indexdef FROM pg_indexes WHERE schemaname = '" + schema +
                                "' AND indexname IN ('state_blobs_name_c', 'counters_expires_at') ORDER BY 1");
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_NE((*indexes)[0].find("counters_expires_at ON " + schema + ".counters USING btree (expires_at)"),
            std::string::npos);
  EXPECT_NE((*indexes)[1].find("state_blobs_name_c ON " + schema + ".state_blobs USING btree (name COLLATE \"C\")"),
            std::string::npos);

  // audit_chain is append-only.
  ASSERT_TRUE(db.Exec("INSERT INTO " + q +
                          ".audit_chain (chain, seq, hash, prev_hash, line) VALUES ('c', 1, 'h', "
                          "'p', 'l')",
                      {}, DeadlineIn(std::chrono::seconds(10))));
  for (std::string op : {"UPDATE", "DELETE"}) {
    std::string sql =
        op == "UPDATE" ? "UPDATE " + q + ".audit_chain SET line = 'x'" : "DELETE FROM " + q + ".audit_chain";
    auto r = db.Exec(sql, {}, DeadlineIn(std::chrono::seconds(10)));
    ASSERT_FALSE(r) << op;
    EXPECT_NE(r.error().Message().find("tolvek audit_chain is append-only (" + op + " refused)"), std::string::npos)
        << r.error().Message();
  }

  auto migrated = logs.WithMsg("state schema migrated");
  ASSERT_EQ(migrated.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(migrated[i].at("level").as_string(), "INFO");
    EXPECT_EQ(migrated[i].at("component").as_string(), "state-postgres");
    EXPECT_EQ(migrated[i].at("schema").as_string(), schema);
  }
  EXPECT_EQ(migrated[0].at("migration").as_string(), "0001_init.sql");
  EXPECT_EQ(migrated[1].at("migration").as_string(), "0002_leader_counters_blobs.sql");
  ASSERT_TRUE((*b)->Close());

  // Again: nothing to do, nothing logged.
  Logs again;
  auto b2 = OpenBackend(schema, again);
  ASSERT_TRUE(b2) << b2.error().Message();
  EXPECT_TRUE(again.WithMsg("state schema migrated").empty());

  // A database with version 1 only gets version 2 only.
  Pool& db2 = *(*b2)->Core().db;
  ASSERT_TRUE(
      db2.Exec("DELETE FROM " + q + ".schema_migrations WHERE version = 2", {}, DeadlineIn(std::chrono::seconds(10))));
  ASSERT_TRUE((*b2)->Close());
  Logs third;
  auto b3 = OpenBackend(schema, third);
  ASSERT_TRUE(b3) << b3.error().Message();
  auto only = third.WithMsg("state schema migrated");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].at("migration").as_string(), "0002_leader_counters_blobs.sql");
}

TEST(PostgresOpen, ReplicasStartingTogetherMigrateOnce) {
  const std::string schema = FreshSchema();
  Logs logs;
  constexpr int kReplicas = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kReplicas);
  std::vector<std::shared_ptr<PostgresBackend>> backends(kReplicas);
  for (int i = 0; i < kReplicas; ++i) {
    threads.emplace_back([&, i] {
      auto b = OpenBackend(schema, logs);
      if (b) {
        backends[i] = *b;
      } else {
        errors[i] = b.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReplicas; ++i) EXPECT_TRUE(backends[i]) << errors[i];
  EXPECT_EQ(logs.WithMsg("state schema migrated").size(), 2u);
  // The migration lock went back with its connection: another session gets it.
  auto lease = backends[0]->Core().db->Acquire(DeadlineIn(std::chrono::seconds(5)));
  ASSERT_TRUE(lease);
  auto got = (*lease)->Exec("SELECT pg_try_advisory_lock($1)", {std::to_string(LockKey(schema, kMigrateKind, ""))},
                            DeadlineIn(std::chrono::seconds(5)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(0, 0), "t");
  for (auto& b : backends) {
    if (b) {
      EXPECT_TRUE(b->Close());
    }
  }
}

TEST(PostgresOpen, BadMigrationFailsAndKeepsTheEarlierOnes) {
  const std::string schema = FreshSchema();
  Logs logs;
  std::vector<EmbeddedFile> files{{"migrations/0001_a.sql", "CREATE TABLE {{schema}}.a (x int);"},
                                  {"migrations/0002_b.sql", "CREATE TABLE {{schema}}.b (x int); SELECT nosuch;"}};
  Config c;
  c.Type = "postgres";
  c.Schema = schema;
  OpenSettings s;
  s.dsn = SharedDsn();
  s.log = logs.MakeLogger();
  s.migrations = &files;
  auto b = Open(c, s);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("state postgres: migration 0002_b.sql: ERROR: column \"nosuch\""))
      << b.error().Message();
  // Version 1 stays recorded (its CREATE TABLE would fail if it ran again);
  // the next start continues with the mended version 2.
  files[1].text = "CREATE TABLE {{schema}}.b (x int);";
  s.log = logs.MakeLogger();
  auto ok = Open(c, s);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto v = Column(*(*ok)->Core().db, "SELECT string_agg(version::text || name, ',' ORDER BY version) FROM \"" + schema +
                                         "\".schema_migrations");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], "10001_a.sql,20002_b.sql");
  auto migrated = logs.WithMsg("state schema migrated");
  ASSERT_EQ(migrated.size(), 2u);
  EXPECT_EQ(migrated[0].at("migration").as_string(), "0001_a.sql");
  EXPECT_EQ(migrated[1].at("migration").as_string(), "0002_b.sql");
}

// The migration lock's release runs on every way out of the migration; a
// server that stalls just then must not hold the start for ever: the release
// gives up at its own bound and drops its connection, and the start goes on.
TEST(PostgresOpen, AStalledReleaseOfTheMigrationLockDoesNotHoldTheStart) {
  StallingRelay relay(PortOf(SharedDsn()), "pg_advisory_unlock");
  const std::string schema = FreshSchema();
  Logs logs;
  std::atomic<bool> done{false};
  std::optional<Result<std::shared_ptr<PostgresBackend>>> opened;
  std::thread t([&] {
    opened.emplace(OpenBackend(schema, logs, 0, relay.Via(SharedDsn()) + " sslmode=disable"));
    done = true;
  });
  const bool ended = Eventually([&] { return done.load(); }, std::chrono::seconds(25));
  relay.Resume();  // lets a start that waited on the release finish
  t.join();
  EXPECT_TRUE(relay.Stalled());
  EXPECT_TRUE(ended) << "the start waited on the stalled release of the migration lock";
  ASSERT_TRUE(*opened) << opened->error().Message();
  EXPECT_EQ(logs.WithMsg("state schema migrated").size(), 2u);
  EXPECT_TRUE((**opened)->Close());
  // The lock ended with the dropped session.
  auto p = Pool::New(SharedDsn(), PoolLimits{1, 1, std::chrono::minutes(5)});
  ASSERT_TRUE(p);
  EXPECT_TRUE(Eventually([&] {
    auto got = (*p)->Exec("SELECT pg_try_advisory_lock($1)", {std::to_string(LockKey(schema, kMigrateKind, ""))},
                          DeadlineIn(std::chrono::seconds(5)));
    return got && got->Text(0, 0) == "t";
  }));
}

TEST(PostgresOpen, ServerDownOrSilentFailsWithinTheBudget) {
  // Nothing listens: refused at once.
  int port;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  Logs logs;
  const std::string secret = "s3cr3t-pw-value";
  auto down = OpenBackend(FreshSchema(), logs, 0,
                          "host=127.0.0.1 port=" + std::to_string(port) + " user=x password=" + secret + " dbname=x");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("state postgres: connect: ")) << down.error().Message();
  EXPECT_EQ(down.error().Message().find(secret), std::string::npos);

  // A peer that accepts and never answers: the 30-second budget ends it.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto silent = OpenBackend(FreshSchema(), logs, 0,
                            "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + " user=x password=" + secret +
                                " dbname=x sslmode=disable");
  ::close(listener);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "state postgres: connect: context deadline exceeded");
}

}  // namespace
}  // namespace tolvek::state::postgres
