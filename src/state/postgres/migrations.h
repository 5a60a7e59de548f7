// The schema migrations carried inside the executable, and the procedure that
// brings a database up to date under the session-level migration lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/postgres/component_log.h"
#include "state/postgres/pool.h"

namespace tolvek::state::postgres {

// A carried file: its path ("migrations/0001_init.sql") and text.
struct EmbeddedFile {
  std::string_view path;
  std::string_view text;
};

// Every carried migrations/*.sql file, in name order (generated at build time).
const std::vector<EmbeddedFile>& EmbeddedMigrationFiles();

struct Migration {
  int version = 0;   // the decimal number before the first "_"
  std::string name;  // the file name, ".sql" included
  std::string_view sql;
};

// The migrations among `files` (those matching "migrations/*.sql"), sorted by
// version. A name without a positive number before its first "_" fails.
Result<std::vector<Migration>> ListMigrations(const std::vector<EmbeddedFile>& files);

// Replaces every "{{schema}}" in `sql` with the quoted schema name.
std::string WithSchema(std::string_view sql, std::string_view quoted_schema);

// The schema name as an SQL identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// The bound of the migration lock's release, which runs on every way out,
// after the procedure's own deadline may have passed.
inline constexpr Clock::duration kUnlockBudget = std::chrono::seconds(5);

// Lists the migrations of `files` and applies the missing ones on one
// dedicated connection under the session advisory lock of the schema, logging
// each one applied.
Status Migrate(Pool& pool, std::string_view raw_schema, std::string_view quoted_schema,
               const std::vector<EmbeddedFile>& files, const ComponentLog& log, Deadline deadline);

}  // namespace tolvek::state::postgres
