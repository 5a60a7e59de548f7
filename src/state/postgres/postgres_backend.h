// The "postgres" state backend: several replicas keep their journals in one
// PostgreSQL database. Opening connects, migrates the schema under a lock all
// replicas share, and starts the thread that polls open journals for other
// replicas' records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "state/backend.h"
#include "state/config.h"
#include "state/postgres/backend_core.h"
#include "state/postgres/migrations.h"

namespace tolvek::state::postgres {

// Budgets of the backend's database calls.
inline constexpr Clock::duration kConnectBudget = std::chrono::seconds(30);
inline constexpr Clock::duration kReplayBudget = std::chrono::seconds(60);
inline constexpr Clock::duration kCallBudget = std::chrono::seconds(15);

// Optional settings of Open, for embedding and tests.
struct OpenSettings {
  // Used instead of reading Config::DSNFile when non-empty.
  std::string dsn;
  // Replaces the process's default logger when set.
  std::shared_ptr<const Logger> log;
  // Replaces the carried migrations when set.
  const std::vector<EmbeddedFile>* migrations = nullptr;
  // What every session carries; tests shorten the bounds.
  SessionSettings session;
};

class PostgresBackend : public Backend {
 public:
  PostgresBackend(std::shared_ptr<BackendCore> core, Clock::duration poll);
  ~PostgresBackend() override;

  // Closes the pool, which ends at once every database wait in progress (the
  // polling pass's included, whose failures are then not logged), then waits
  // for the polling thread to end.
  Status Close() override;
  Result<std::shared_ptr<Journal>> OpenJournal(const std::string& name, JournalOptions options,
                                               std::int64_t& applied) override;
  bool Shared() const override { return true; }
  std::string Type() const override { return "postgres"; }

  BackendCore& Core() { return *core_; }

 private:
  void PollLoop();
  bool Stopping();

  const std::shared_ptr<BackendCore> core_;
  const Clock::duration poll_;
  Mutex mu_;
  std::condition_variable_any stop_cv_;
  bool stop_ TOLVEK_GUARDED_BY(mu_) = false;
  bool closed_ TOLVEK_GUARDED_BY(mu_) = false;
  std::thread poller_;  // joined by the first Close: its end is the "done" signal
};

// Opens the backend: normalises a copy of `config` (its error unchanged),
// reads the connection string, connects and migrates within 30 seconds and
// starts the polling thread. Every failure closes what was opened.
Result<std::shared_ptr<PostgresBackend>> Open(Config config, OpenSettings settings = {});

// Adds the "postgres" opener to the backend registry. Called at process start
// (a registration object inside a static library would be dropped by the
// linker). Calling it again changes nothing.
void RegisterBackend();

}  // namespace tolvek::state::postgres
