/*
 * Turns the carried SQL files into an ordered migration list and applies the unapplied ones to one
 * schema. Migrate takes a pooled connection and holds the session migration lock for the whole
 * run. It creates the schema and its schema_migrations table and reads the versions already
 * recorded. It then runs each missing migration, with its record row, in a transaction of its own,
 * and stops at the first failure. WithSchema replaces the schema placeholder in every statement
 * with the quoted schema name.
 */
#include "state/postgres/migrations.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/scope_exit.h"
#include "base/text.h"
#include "state/postgres/lock_keys.h"
#include "state/postgres/transaction.h"

namespace tolvek::state::postgres {

Result<std::vector<Migration>> ListMigrations(const std::vector<EmbeddedFile>& files) {
  constexpr std::string_view kDir = "migrations/";
  std::vector<EmbeddedFile> matching;
  for (const EmbeddedFile& f : files) {
    std::string_view p = f.path;
    // Only files directly under migrations/ count, so a path such as migrations/old/0002_x.sql is
    // skipped.
    if (!p.starts_with(kDir) || !p.ends_with(".sql")) continue;
    if (p.substr(kDir.size()).find('/') != std::string_view::npos) continue;
    matching.push_back(f);
  }
  // Sorting by path first gives equal versions a fixed order that the stable sort below keeps,
  // e.g. 0002_a.sql before 0002_b.sql.
  std::sort(matching.begin(), matching.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
  std::vector<Migration> out;
  for (const EmbeddedFile& f : matching) {
    std::string name(f.path.substr(kDir.size()));
    const std::size_t us = name.find('_');
    int version = 0;
    bool ok = us != std::string::npos && us > 0;
    if (ok) {
      // The whole prefix before "_" must parse: for "12a_x.sql" the parse stops at "a" and fails,
      // and "0_x.sql" fails because its version is not above zero.
      auto [p, ec] = std::from_chars(name.data(), name.data() + us, version);
      ok = ec == std::errc() && p == name.data() + us && version > 0;
    }
    if (!ok) return Fail("state postgres: bad migration name " + Quote(name));
    out.push_back(Migration{version, std::move(name), f.text});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

std::string WithSchema(std::string_view sql, std::string_view quoted_schema) {
  constexpr std::string_view kPlaceholder = "{{schema}}";
  std::string out;
  out.reserve(sql.size());
  // Each pass copies the text before the next placeholder, then the schema, and drops both from
  // the input; whatever follows the last placeholder is appended after the loop.
  for (;;) {
    const std::size_t at = sql.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(sql.substr(0, at));
    out.append(quoted_schema);
    sql.remove_prefix(at + kPlaceholder.size());
  }
  out.append(sql);
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled, so my"s becomes "my""s".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Status Migrate(Pool& pool, std::string_view raw_schema, std::string_view quoted_schema,
               const std::vector<EmbeddedFile>& files, const ComponentLog& log, Deadline deadline) {
  auto migrations = ListMigrations(files);
  if (!migrations) return std::unexpected(migrations.error());

  auto lease = pool.Acquire(deadline);
  if (!lease) return Fail(Error::Wrap("state postgres: migrate", lease.error()));
  Connection& conn = **lease;

  // One key per schema, so replicas migrating the same schema take turns; pg_advisory_lock waits
  // until the lock is free.
  const std::string key = std::to_string(LockKey(raw_schema, kMigrateKind, ""));
  if (auto r = conn.Exec("SELECT pg_advisory_lock($1)", {key}, deadline); !r) {
    return Fail(Error::Wrap("state postgres: migrate lock", r.error()));
  }
  // The session lock must not stay with a pooled connection. A connection
  // that broke mid-call is closed instead, which releases the lock too. The
  // unlock has a bound of its own: when the server does not answer it, the
  // connection is dropped, and the session's end releases the lock.
  ScopeExit unlock([&] {
    if (conn.Reusable()) (void)conn.Exec("SELECT pg_advisory_unlock($1)", {key}, DeadlineIn(kUnlockBudget));
  });

  if (auto r = conn.Exec(WithSchema("CREATE SCHEMA IF NOT EXISTS {{schema}}", quoted_schema), {}, deadline); !r) {
    return Fail(Error::Wrap("state postgres: create schema", r.error()));
  }
  const std::string create_table = WithSchema(
      "CREATE TABLE IF NOT EXISTS {{schema}}.schema_migrations (\n"
      "\tversion int PRIMARY KEY,\n"
      "\tname text NOT NULL,\n"
      "\tapplied_at timestamptz NOT NULL DEFAULT now()\n"
      ")",
      quoted_schema);
  if (auto r = conn.Exec(create_table, {}, deadline); !r) {
    return Fail(Error::Wrap("state postgres: migrations table", r.error()));
  }
  auto applied_rows =
      conn.Exec(WithSchema("SELECT version FROM {{schema}}.schema_migrations", quoted_schema), {}, deadline);
  if (!applied_rows) return std::unexpected(applied_rows.error());
  // A migration is recorded in the same transaction that applies it, so a failed one leaves no
  // record and is tried again on the next run.
  std::set<std::int64_t> applied;
  for (int i = 0; i < applied_rows->Rows(); ++i) {
    auto v = applied_rows->Int64(i, 0);
    if (!v) return std::unexpected(v.error());
    applied.insert(*v);
  }

  const std::string record = WithSchema(
      "INSERT INTO {{schema}}.schema_migrations (version, name) VALUES ($1, $2) ON CONFLICT DO NOTHING", quoted_schema);
  for (const Migration& m : *migrations) {
    if (applied.contains(m.version)) continue;
    if (auto r = conn.Exec("BEGIN", {}, deadline); !r) return std::unexpected(r.error());
    // ROLLBACK is sent only while the connection can still take a statement or is inside a
    // transaction; a broken connection gets nothing more.
    auto rollback = [&] {
      if (conn.Reusable() || conn.InTransaction()) (void)conn.Exec("ROLLBACK", {}, deadline);
    };
    if (auto r = conn.Exec(WithSchema(m.sql, quoted_schema), {}, deadline, /*multi=*/true); !r) {
      rollback();
      return Fail(Error::Wrap("state postgres: migration " + m.name, r.error()));
    }
    if (auto r = conn.Exec(record, {std::to_string(m.version), m.name}, deadline); !r) {
      rollback();
      return std::unexpected(r.error());
    }
    auto commit = conn.Exec("COMMIT", {}, deadline);
    // A COMMIT of a failed transaction reports ROLLBACK as its command status rather than an
    // error, so any other status counts as a failure.
    if (commit && commit->CommandStatus() != "COMMIT") {
      commit = std::unexpected(Error("commit unexpectedly resulted in rollback"));
    }
    if (!commit) return Fail(Error::Wrap("state postgres: migration " + m.name, commit.error()));
    log.Info("state schema migrated", {{"schema", std::string(raw_schema)}, {"migration", m.name}});
  }
  return Ok();
}

}  // namespace tolvek::state::postgres
