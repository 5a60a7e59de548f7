#include "state/postgres/event_journal.h"

#include <mutex>

#include "base/scope_exit.h"
#include "state/postgres/lock_keys.h"
#include "state/postgres/migrations.h"
#include "state/postgres/postgres_backend.h"

namespace tolvek::state::postgres {
namespace {

constexpr std::string_view kFetch =
    "SELECT seq, through, data FROM {{schema}}.state_events\n\t\tWHERE store = $1 AND seq > $2 ORDER BY seq";
constexpr std::string_view kNewest = "SELECT max(seq) FROM {{schema}}.state_events WHERE store = $1";
constexpr std::string_view kStoreLock = "SELECT pg_advisory_xact_lock($1)";
constexpr std::string_view kInsert =
    "INSERT INTO {{schema}}.state_events (store, through, data) VALUES ($1, $2, $3) RETURNING seq";
constexpr std::string_view kCut = "DELETE FROM {{schema}}.state_events WHERE store = $1 AND seq <= $2";
constexpr std::string_view kInsertBatch =
    "WITH ins AS (\n\t\tINSERT INTO {{schema}}.state_events (store, through, data)\n\t\tSELECT $1, $2, d FROM "
    "unnest($3::text[]) WITH ORDINALITY AS t(d, n) ORDER BY n\n\t\tRETURNING seq) SELECT max(seq) FROM ins";

Error Closed() { return Error("state postgres: journal closed"); }

// A text[] parameter in the array's text form: every element double-quoted,
// with backslashes and double quotes escaped.
std::string TextArray(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  std::string out = "{";
  for (auto it = begin; it != end; ++it) {
    if (it != begin) out.push_back(',');
    out.push_back('"');
    for (char c : *it) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace

EventJournal::EventJournal(std::shared_ptr<BackendCore> core, std::string name, JournalOptions options)
    : core_(std::move(core)),
      name_(std::move(name)),
      key_(LockKey(core_->raw, kJournalKind, name_)),
      o_(std::move(options)) {}

EventJournal::~EventJournal() { (void)Close(); }

std::string EventJournal::Sql(std::string_view text) const { return WithSchema(text, core_->schema); }

namespace {

// A fetched row whose data still lies in the result.
struct RowView {
  std::int64_t seq = 0;
  std::int64_t through = 0;
  std::string_view data;
};

Result<RowView> ReadRow(const PgResult& r, int i) {
  auto seq = r.Int64(i, 0);
  if (!seq) return std::unexpected(seq.error());
  auto through = r.Int64(i, 1);
  if (!through) return std::unexpected(through.error());
  return RowView{*seq, *through, r.Text(i, 2)};
}

Result<std::vector<EventRow>> ReadRows(const PgResult& r) {
  std::vector<EventRow> rows;
  rows.reserve(static_cast<std::size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) {
    auto row = ReadRow(r, i);
    if (!row) return std::unexpected(row.error());
    rows.push_back(EventRow{row->seq, row->through, std::string(row->data)});
  }
  return rows;
}

}  // namespace

Result<std::vector<EventRow>> EventJournal::Fetch(Querier& q, std::int64_t after, Deadline deadline) {
  auto r = q.Exec(Sql(kFetch), {name_, std::to_string(after)}, deadline);
  if (!r) return std::unexpected(r.error());
  return ReadRows(*r);
}

Status EventJournal::OpenReplay(std::int64_t& applied) {
  applied = 0;
  // Rows are applied as they arrive: a large store is never held twice.
  std::optional<Error> corrupt;
  Status fetched = core_->db->Stream(
      Sql(kFetch), {name_, std::string("0")}, DeadlineIn(kReplayBudget), [&](const PgResult& r) -> Status {
        auto row = ReadRow(r, 0);
        if (!row) return std::unexpected(row.error());
        if (Status s = o_.Apply(row->data); !s) {
          corrupt =
              Error::Wrap("state postgres: " + name_ + ": corrupt event seq " + std::to_string(row->seq), s.error());
          return Fail(*corrupt);
        }
        last_seen_.store(row->seq);
        ++applied;
        return Ok();
      });
  if (corrupt) return Fail(std::move(*corrupt));
  if (!fetched) return Fail(Error::Wrap("state postgres: open " + name_, fetched.error()));
  core_->Register(shared_from_this());
  return Ok();
}

Status EventJournal::SyncLocked(Querier& q, Deadline deadline) {
  if (reload_.load()) return ReplayAllLocked(q, deadline);
  auto rows = Fetch(q, last_seen_.load(), deadline);
  if (!rows) return std::unexpected(rows.error());
  return ApplyLocked(q, *rows, deadline);
}

Status EventJournal::ApplyLocked(Querier& q, const std::vector<EventRow>& rows, Deadline deadline) {
  for (const EventRow& row : rows) {
    if (row.seq <= last_seen_.load()) continue;
    if (row.through == 0) {
      if (Status s = o_.Apply(row.data); !s) {
        core_->log.Error("state event rejected by store; skipped",
                         {{"store", name_}, {"seq", row.seq}, {"err", s.error()}});
      }
    } else if (row.through > last_seen_.load()) {
      // Records this replica never saw were compacted away.
      return ReplayAllLocked(q, deadline);
    }
    last_seen_.store(row.seq);
  }
  return Ok();
}

Status EventJournal::ReplayAllLocked(Querier& q, Deadline deadline) {
  // A rebuild runs while the replica serves: the rows are held until the
  // fetch has completed, so that a fetch that fails changes nothing and no
  // reader ever sees a half-rebuilt store. Only the replay at open streams.
  auto rows = Fetch(q, 0, deadline);
  if (!rows) return std::unexpected(rows.error());
  if (o_.Reset) o_.Reset();
  last_seen_.store(0);
  for (const EventRow& row : *rows) {
    if (Status s = o_.Apply(row.data); !s) {
      core_->log.Error("state event rejected by store; skipped",
                       {{"store", name_}, {"seq", row.seq}, {"err", s.error()}});
    }
    last_seen_.store(row.seq);
  }
  reload_.store(false);
  core_->log.Info("state store replayed from scratch",
                  {{"store", name_}, {"events", static_cast<std::int64_t>(rows->size())}});
  return Ok();
}

Status EventJournal::Sync() {
  if (closed_.load()) return Fail(Closed());
  if (tx_ != nullptr) return Ok();  // the section caught up when it began
  return SyncLocked(*core_->db, DeadlineIn(kCallBudget));
}

Status EventJournal::Refresh() {
  if (closed_.load()) return Ok();
  MutexLock lock(ref_mu_);
  const std::uint64_t target = ref_started_ + 1;
  while (ref_done_ < target) {
    if (ref_running_) {
      ref_cond_.wait(ref_mu_);
      continue;
    }
    ref_running_ = true;
    const std::uint64_t run = ++ref_started_;
    ref_mu_.unlock();
    Status result = RefreshRun();
    ref_mu_.lock();
    ref_running_ = false;
    ref_done_ = run;
    ref_err_ = std::move(result);
    ref_cond_.notify_all();
  }
  return ref_err_;
}

Status EventJournal::RefreshRun() {
  const Deadline deadline = DeadlineIn(kCallBudget);
  auto newest = core_->db->Exec(Sql(kNewest), {name_}, deadline);
  if (!newest) return std::unexpected(newest.error());
  auto top = newest->Int64(0, 0);
  if (!top) return std::unexpected(top.error());
  if (*top == last_seen_.load() && !reload_.load()) return Ok();
  std::lock_guard lock(o_.Lock);
  if (closed_.load()) return Ok();
  return SyncLocked(*core_->db, deadline);
}

Status EventJournal::Unit(const ExclusiveFn& fn, bool rebuild) {
  if (closed_.load()) return Fail(Closed());
  if (tx_ != nullptr) return fn();  // nested: joins the open section

  const std::string prefix = "state postgres: " + name_;
  const Deadline deadline = DeadlineIn(kCallBudget);
  auto lease = core_->db->Acquire(deadline);
  if (!lease) return Fail(Error::Wrap(prefix + ": begin", lease.error()));
  // BEGIN, the store lock and the catch-up's fetch go out in one round trip;
  // the server runs the fetch once the lock is held. A pending rebuild from
  // scratch fetches after the lock instead.
  const bool rebuild_first = reload_.load();
  std::vector<Statement> then{{std::string(kStoreLock), {std::to_string(key_)}}};
  if (!rebuild_first) then.push_back({Sql(kFetch), {name_, std::to_string(last_seen_.load())}});
  PipelineResult sent;
  std::unique_ptr<Transaction> tx = Transaction::BeginWith(std::move(*lease), then, deadline, sent);
  if (!tx) return Fail(Error::Wrap(prefix + ": begin", sent.error.value_or(Error("begin failed"))));
  if (sent.results.size() < 2) {
    (void)tx->Rollback(deadline);
    return Fail(Error::Wrap(prefix + ": lock", sent.error.value_or(Error("lock failed"))));
  }
  Status synced;
  if (rebuild_first) {
    synced = SyncLocked(*tx, deadline);
  } else if (sent.error) {
    synced = Fail(std::move(*sent.error));
  } else if (auto rows = ReadRows(sent.results[2]); !rows) {
    synced = Fail(rows.error());
  } else {
    synced = ApplyLocked(*tx, *rows, deadline);
  }
  if (!synced) {
    (void)tx->Rollback(deadline);
    return Fail(Error::Wrap(prefix + ": sync", synced.error()));
  }

  tx_ = tx.get();
  tx_max_ = 0;
  appended_ = false;
  Status result;
  {
    ScopeExit clear([this] { tx_ = nullptr; });
    result = fn();
  }
  const std::int64_t tx_max = tx_max_;
  const bool appended = appended_;
  tx_max_ = 0;
  appended_ = false;

  if (!result) {
    (void)tx->Rollback(deadline);
    if (appended && rebuild) reload_.store(true);
    return result;
  }
  if (!appended) return tx->Rollback(deadline);
  if (Status s = tx->Commit(deadline); !s) {
    if (rebuild) reload_.store(true);
    return Fail(Error::Wrap(prefix + ": commit", s.error()));
  }
  // This replica's own rows are never applied back to it.
  std::int64_t seen = last_seen_.load();
  while (tx_max > seen && !last_seen_.compare_exchange_weak(seen, tx_max)) {
  }
  return Ok();
}

Status EventJournal::Exclusive(const ExclusiveFn& fn) { return Unit(fn, /*rebuild=*/true); }

Status EventJournal::Insert(std::string_view record) {
  auto r = tx_->Exec(Sql(kInsert), {name_, std::string("0"), std::string(record)}, DeadlineIn(kCallBudget));
  if (r) {
    auto seq = r->Int64(0, 0);
    if (seq) {
      tx_max_ = *seq;
      appended_ = true;
      return Ok();
    }
    r = std::unexpected(seq.error());
  }
  return Fail(Error::Wrap("state postgres: " + name_ + ": append", r.error()));
}

Status EventJournal::Append(std::string_view record) {
  if (closed_.load()) return Fail(Closed());
  if (tx_ != nullptr) return Insert(record);
  return Unit([&] { return Insert(record); }, /*rebuild=*/false);
}

Status EventJournal::InsertMany(const std::vector<std::string>& records, std::int64_t through) {
  for (std::size_t at = 0; at < records.size(); at += kCompactBatch) {
    const std::size_t end = std::min(records.size(), at + kCompactBatch);
    auto r = tx_->Exec(Sql(kInsertBatch),
                       {name_, std::to_string(through), TextArray(records.begin() + at, records.begin() + end)},
                       DeadlineIn(kCallBudget));
    if (r && r->Rows() > 0 && !r->IsNull(0, 0)) {
      auto top = r->Int64(0, 0);
      if (!top)
        r = std::unexpected(top.error());
      else {
        tx_max_ = *top;
        appended_ = true;
      }
    }
    if (!r) return Fail(Error::Wrap("state postgres: " + name_ + ": append", r.error()));
  }
  return Ok();
}

Status EventJournal::Compact(const SnapshotFn& snapshot) {
  return Unit(
      [&]() -> Status {
        const std::int64_t t = last_seen_.load();
        if (t == 0) return Ok();
        std::vector<std::string> records = snapshot();
        if (records.empty()) return Ok();
        if (auto r = tx_->Exec(Sql(kCut), {name_, std::to_string(t)}, DeadlineIn(kCallBudget)); !r) {
          return Fail(Error::Wrap("state postgres: " + name_ + ": compact", r.error()));
        }
        return InsertMany(records, t);
      },
      /*rebuild=*/false);
}

Status EventJournal::Close() {
  if (!closed_.exchange(true)) core_->Unregister(this);
  return Ok();
}

}  // namespace tolvek::state::postgres
