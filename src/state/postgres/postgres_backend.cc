#include "state/postgres/postgres_backend.h"

#include "base/call_deadline.h"
#include "base/file_read.h"
#include "base/text.h"
#include "state/postgres/event_journal.h"
#include "state/postgres/quiet_thread.h"
#include "state/registry.h"

namespace tolvek::state::postgres {

Result<std::shared_ptr<PostgresBackend>> Open(Config config, OpenSettings settings) {
  if (config.Type.empty()) config.Type = "postgres";
  if (!settings.dsn.empty() && config.DSNFile.empty()) config.DSNFile = "-";
  if (Status s = config.Normalize(); !s) return std::unexpected(s.error());

  std::string dsn;
  if (!settings.dsn.empty()) {
    dsn = settings.dsn;
  } else {
    auto file = ReadSecretFile(config.DSNFile);
    if (!file) return Fail(Error::Wrap("state postgres: dsnFile", file.error()));
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    dsn = std::string(TrimUnicodeSpace(text));
  }
  if (dsn.empty()) return Fail("state postgres: empty DSN");

  const int max_open = static_cast<int>(std::min<std::int64_t>(config.MaxConns, 1 << 20));
  PoolLimits limits{max_open, std::max(2, max_open / 2), std::chrono::minutes(5)};
  auto pool = Pool::New(std::move(dsn), limits, settings.session);
  if (!pool) return Fail(Error::Wrap("state postgres", pool.error()));

  ComponentLog log(settings.log ? settings.log : DefaultLogger());
  auto core = std::make_shared<BackendCore>(std::move(*pool), config.Schema, QuoteIdentifier(config.Schema), log);

  const Deadline deadline = DeadlineIn(kConnectBudget);
  {
    auto check = core->db->Acquire(deadline);
    if (!check) {
      (void)core->db->Close();  // cannot fail; the connect error is the one to return
      return Fail(Error::Wrap("state postgres: connect", check.error()));
    }
  }
  const auto& files = settings.migrations ? *settings.migrations : EmbeddedMigrationFiles();
  if (Status s = Migrate(*core->db, core->raw, core->schema, files, core->log, deadline); !s) {
    (void)core->db->Close();  // cannot fail; the migration error is the one to return
    return std::unexpected(s.error());
  }
  return std::make_shared<PostgresBackend>(std::move(core), std::chrono::milliseconds(config.PollMillis));
}

void RegisterBackend() {
  state::Register("postgres", [](Config config) -> Result<std::shared_ptr<Backend>> {
    auto b = postgres::Open(std::move(config));
    if (!b) return std::unexpected(b.error());
    return std::shared_ptr<Backend>(std::move(*b));
  });
}

PostgresBackend::PostgresBackend(std::shared_ptr<BackendCore> core, Clock::duration poll)
    : core_(std::move(core)), poll_(poll) {
  poller_ = QuietThread([this] { PollLoop(); });
}

PostgresBackend::~PostgresBackend() { (void)Close(); }

Status PostgresBackend::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Closing the pool first ends the database waits of a pass in progress at
  // once, instead of letting a stalled server hold the shutdown for a whole
  // refresh budget per journal; the pass then ends without logging.
  Status closed = core_->db->Close();
  if (poller_.joinable()) poller_.join();
  return closed;
}

bool PostgresBackend::Stopping() {
  MutexLock lock(mu_);
  return stop_;
}

Result<std::shared_ptr<Journal>> PostgresBackend::OpenJournal(const std::string& name, JournalOptions options,
                                                              std::int64_t& applied) {
  applied = 0;
  if (!options.Apply || !options.Lock) {
    return Fail("state postgres: journal " + name + " needs Apply and Lock");
  }
  auto j = std::make_shared<EventJournal>(core_, name, std::move(options));
  if (Status s = j->OpenReplay(applied); !s) {
    (void)j->Close();
    return std::unexpected(s.error());
  }
  return std::shared_ptr<Journal>(std::move(j));
}

void PostgresBackend::PollLoop() {
  std::string last_logged;  // the message of the last refresh failure logged
  Clock::time_point next = Clock::now() + poll_;
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!stop_ && Clock::now() < next) stop_cv_.wait_until(mu_, next);
      if (stop_) return;
    }
    // A pass ends within a few seconds even on a stalled database, so that
    // Close, which waits for it, stops the process promptly; requests catch
    // up on their own within their own deadlines.
    ScopedCallDeadline pass(Clock::now() + std::chrono::seconds(5));
    for (const std::shared_ptr<EventJournal>& j : core_->Snapshot()) {
      Status s = j->Refresh();
      if (!s && Stopping()) return;  // cut short by Close: nothing to report
      j->NotePolled(s);
      if (s) continue;
      if (s.error().Message() == last_logged) continue;
      core_->log.Warn("state refresh failed; replicas may diverge until the database is reachable",
                      {{"store", j->Name()}, {"err", s.error()}});
      last_logged = s.error().Message();
    }
    // Ticks that fell due during a slow pass collapse into one immediate
    // pass; the rest are dropped, not made up.
    next += poll_;
    const auto now = Clock::now();
    if (next < now) next = now;
  }
}

}  // namespace tolvek::state::postgres
