#include "state/postgres/event_journal.h"

#include <algorithm>
#include <mutex>
#include <optional>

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

// Compaction while serving. The staging table belongs to the compacting
// session (pg_temp): no other session sees it and it ends with the session.
constexpr std::string_view kCount = "SELECT count(*) FROM {{schema}}.state_events WHERE store = $1";
constexpr std::string_view kCompactTry = "SELECT pg_try_advisory_lock($1)";
constexpr std::string_view kCompactTryInUnit = "SELECT pg_try_advisory_xact_lock($1)";
constexpr std::string_view kCompactUnlock = "SELECT pg_advisory_unlock($1)";
constexpr std::string_view kStageOpen =
    "CREATE TEMPORARY TABLE IF NOT EXISTS tolvek_compaction (n bigint PRIMARY KEY, data text NOT NULL);\n"
    "TRUNCATE pg_temp.tolvek_compaction";
constexpr std::string_view kStageBatch =
    "INSERT INTO pg_temp.tolvek_compaction (n, data)\n\t\tSELECT $1::bigint + t.n, t.d FROM unnest($2::text[]) WITH "
    "ORDINALITY AS t(d, n)";
constexpr std::string_view kStageDrop = "DROP TABLE IF EXISTS pg_temp.tolvek_compaction";
// Snapshot record n (1-based) of N takes seq T - N + n.
constexpr std::string_view kPlace =
    "INSERT INTO {{schema}}.state_events (store, seq, through, data) OVERRIDING SYSTEM VALUE\n\t\tSELECT $1, "
    "$2::bigint - $3::bigint + n, $2::bigint, data FROM pg_temp.tolvek_compaction ORDER BY n";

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
      compact_key_(LockKey(core_->raw, kCompactKind, name_)),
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
  rows_.store(applied);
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
    rows_.fetch_add(1);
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
  rows_.store(static_cast<std::int64_t>(rows->size()));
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
  if (tx_ != nullptr) {
    // Nested: joins the open section. Its records are only staged, so a
    // nested section that fails takes back what it staged and leaves the
    // rest of the unit as it was; the caller's memory may hold its changes,
    // which the next catch-up rebuilds.
    const std::size_t before = staged_.size();
    Status st = fn();
    if (!st && staged_.size() > before) {
      staged_.resize(before);
      if (rebuild) reload_.store(true);
    }
    return st;
  }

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
  tx_rows_ = 0;
  appended_ = false;
  staged_.clear();
  ScopeExit clear([this] {
    tx_ = nullptr;
    tx_max_ = 0;
    tx_rows_ = 0;
    appended_ = false;
    staged_.clear();
  });
  Status result = fn();
  const bool appended = appended_ || !staged_.empty();

  if (!result) {
    (void)tx->Rollback(deadline);
    if (appended && rebuild) reload_.store(true);
    return result;
  }
  if (!appended) return tx->Rollback(deadline);
  if (Status s = CommitStaged(deadline); !s) {
    if (rebuild) reload_.store(true);
    return s;
  }
  const std::int64_t tx_max = tx_max_;
  const std::int64_t tx_rows = tx_rows_;
  rows_.fetch_add(tx_rows);
  // This replica's own rows are never applied back to it.
  std::int64_t seen = last_seen_.load();
  while (tx_max > seen && !last_seen_.compare_exchange_weak(seen, tx_max)) {
  }
  return Ok();
}

Status EventJournal::Exclusive(const ExclusiveFn& fn) { return Unit(fn, /*rebuild=*/true); }

Status EventJournal::Insert(std::string_view record) {
  staged_.emplace_back(record);
  return Ok();
}

Statement EventJournal::InsertStatement(std::vector<std::string>::const_iterator begin,
                                        std::vector<std::string>::const_iterator end) const {
  // One record takes the plain insert; more take one insert of them all,
  // whose rows get their seqs in the records' order.
  if (end - begin == 1) return Statement{Sql(kInsert), {name_, std::string("0"), *begin}};
  return Statement{Sql(kInsertBatch), {name_, std::string("0"), TextArray(begin, end)}};
}

Status EventJournal::NoteWritten(const PgResult& r, std::size_t rows) {
  if (r.Rows() == 0 || r.IsNull(0, 0)) return Ok();
  auto top = r.Int64(0, 0);
  if (!top) return Fail(top.error());
  tx_max_ = *top;
  tx_rows_ += static_cast<std::int64_t>(rows);
  appended_ = true;
  return Ok();
}

Status EventJournal::WriteStagedUpTo(std::size_t end, const std::function<Deadline()>& deadline) {
  for (std::size_t at = 0; at < end; at += kCompactBatch) {
    const std::size_t stop = std::min(end, at + kCompactBatch);
    Statement st = InsertStatement(staged_.begin() + at, staged_.begin() + stop);
    auto r = tx_->Exec(st.sql, st.params, deadline());
    Status noted = r ? NoteWritten(*r, stop - at) : Fail(r.error());
    if (!noted) return Fail(Error::Wrap("state postgres: " + name_ + ": append", noted.error()));
  }
  return Ok();
}

Status EventJournal::WriteStaged() {
  if (Status s = WriteStagedUpTo(staged_.size(), [] { return DeadlineIn(kCallBudget); }); !s) return s;
  staged_.clear();
  return Ok();
}

Status EventJournal::CommitStaged(Deadline deadline) {
  // All but the last batch ahead; the last goes out with COMMIT.
  const std::size_t at = staged_.empty() ? 0 : (staged_.size() - 1) / kCompactBatch * kCompactBatch;
  if (Status s = WriteStagedUpTo(at, [deadline] { return deadline; }); !s) {
    (void)tx_->Rollback(deadline);
    return s;
  }
  std::vector<Statement> first;
  if (at < staged_.size()) first.push_back(InsertStatement(staged_.begin() + at, staged_.end()));
  // The records go out with COMMIT: whichever of the two fails, the unit's
  // commit did.
  auto done = tx_->CommitAfter(first, deadline);
  if (!done) return Fail(Error::Wrap("state postgres: " + name_ + ": commit", done.error()));
  if (!first.empty()) {
    // Committed: a seq that cannot be read is not worth failing the unit;
    // the next catch-up meets the rows as already seen or skips them.
    (void)NoteWritten(done->front(), staged_.size() - at);
  }
  staged_.clear();
  return Ok();
}

Status EventJournal::Append(std::string_view record) {
  if (closed_.load()) return Fail(Closed());
  if (tx_ != nullptr) return Insert(record);
  return Unit([&] { return Insert(record); }, /*rebuild=*/false);
}

Status EventJournal::InsertMany(const std::vector<std::string>& records, std::int64_t through) {
  // Records staged earlier in the unit keep their place before these.
  if (Status s = WriteStaged(); !s) return s;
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
        tx_rows_ += static_cast<std::int64_t>(end - at);
        appended_ = true;
      }
    }
    if (!r) return Fail(Error::Wrap("state postgres: " + name_ + ": append", r.error()));
  }
  return Ok();
}

Status EventJournal::Compact(const SnapshotFn& snapshot) {
  std::optional<std::int64_t> written;
  Status st = Unit(
      [&]() -> Status {
        const std::int64_t t = last_seen_.load();
        if (t == 0) return Ok();
        // A replica compacting while serving holds the compaction lock until
        // its swap has committed; its swap would delete these rows.
        auto free = tx_->Exec(std::string(kCompactTryInUnit), {std::to_string(compact_key_)}, DeadlineIn(kCallBudget));
        if (!free) return Fail(Error::Wrap("state postgres: " + name_ + ": compact", free.error()));
        if (free->Text(0, 0) != "t") {
          core_->log.Info("state store compaction left to another replica", {{"store", name_}});
          return Ok();
        }
        std::vector<std::string> records = snapshot();
        if (records.empty()) return Ok();
        if (auto r = tx_->Exec(Sql(kCut), {name_, std::to_string(t)}, DeadlineIn(kCallBudget)); !r) {
          return Fail(Error::Wrap("state postgres: " + name_ + ": compact", r.error()));
        }
        written = static_cast<std::int64_t>(records.size());
        return InsertMany(records, t);
      },
      /*rebuild=*/false);
  if (st && written) rows_.store(*written);
  return st;
}

namespace {

// The row count of an INSERT's or DELETE's command tag ("INSERT 0 5",
// "DELETE 5").
std::int64_t TagCount(const PgResult& r) {
  const std::string_view tag = r.CommandStatus();
  const std::size_t space = tag.rfind(' ');
  if (space == std::string_view::npos) return -1;
  std::int64_t n = 0;
  for (char c : tag.substr(space + 1)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Result<bool> EventJournal::CompactWhileServing(std::int64_t min_records, const CompactWantedFn& wanted,
                                               const SnapshotFn& snapshot) {
  if (closed_.load()) return Fail(Closed());
  if (rows_.load() <= min_records) return false;
  const std::string prefix = "state postgres: " + name_ + ": compact";
  auto lease = core_->db->Acquire(DeadlineIn(kCallBudget));
  if (!lease) return Fail(Error::Wrap(prefix, lease.error()));
  Connection& conn = **lease;
  auto got = conn.Exec(kCompactTry, {std::to_string(compact_key_)}, DeadlineIn(kCallBudget));
  if (!got) return Fail(Error::Wrap(prefix, got.error()));
  if (got->Text(0, 0) != "t") return false;  // another replica is at it
  ScopeExit release([&] {
    // The lock and the staged snapshot end with the session, so a session
    // that cannot give them back is closed rather than pooled.
    if (conn.Broken()) return;
    bool clean = true;
    if (conn.InTransaction()) clean = conn.Exec("ROLLBACK", {}, DeadlineIn(kCallBudget)).has_value();
    clean = clean && conn.Exec(kStageDrop, {}, DeadlineIn(kCallBudget)).has_value();
    if (clean) {
      auto unlocked = conn.Exec(kCompactUnlock, {std::to_string(compact_key_)}, DeadlineIn(kCallBudget));
      clean = unlocked && unlocked->Text(0, 0) == "t";
    }
    if (!clean) lease->Discard();
  });
  Step("locked", conn);
  auto counted = conn.Exec(Sql(kCount), {name_}, DeadlineIn(kCallBudget));
  if (!counted) return Fail(Error::Wrap(prefix, counted.error()));
  auto records = counted->Int64(0, 0);
  if (!records) return Fail(Error::Wrap(prefix, records.error()));
  rows_.store(*records);
  if (*records <= min_records) return false;
  auto done = CompactHeld(conn, *records, wanted, snapshot);
  if (!done) return Fail(Error::Wrap(prefix, done.error()));
  return done;
}

Result<bool> EventJournal::CompactHeld(Connection& conn, std::int64_t records, const CompactWantedFn& wanted,
                                       const SnapshotFn& snapshot) {
  // 1. The snapshot, under Lock, of the store caught up to T.
  std::int64_t t = 0;
  std::vector<std::string> snap;
  {
    std::lock_guard lock(o_.Lock);
    if (closed_.load()) return Fail(Closed());
    if (Status s = SyncLocked(*core_->db, DeadlineIn(kCallBudget)); !s) return Fail(Error::Wrap("sync", s.error()));
    t = last_seen_.load();
    if (t == 0 || !wanted(records)) return false;
    snap = snapshot();
  }
  const auto n = static_cast<std::int64_t>(snap.size());
  if (n == 0) return false;
  // The snapshot takes the seqs just up to T, which the rows it replaces
  // free; a store always held at least as many rows as live entries, so
  // only a snapshot that outgrew the history lacks the room.
  if (n > t) {
    core_->log.Warn("state store compaction skipped: snapshot larger than the history",
                    {{"store", name_}, {"records", records}, {"snapshot", n}});
    return false;
  }
  Step("snapshot", conn);

  // 2. Staged in batches, in the session's own table, without any lock that
  // a writer needs.
  if (auto r = conn.Exec(kStageOpen, {}, DeadlineIn(kCallBudget), /*multi=*/true); !r) {
    return Fail(Error::Wrap("stage", r.error()));
  }
  for (std::size_t at = 0; at < snap.size(); at += kCompactBatch) {
    if (closed_.load()) return Fail(Closed());
    const std::size_t end = std::min(snap.size(), at + kCompactBatch);
    auto r = conn.Exec(kStageBatch, {std::to_string(at), TextArray(snap.begin() + at, snap.begin() + end)},
                       DeadlineIn(kCallBudget));
    if (!r) return Fail(Error::Wrap("stage", r.error()));
  }
  snap = {};
  Step("staged", conn);

  // 3. The swap: one unit under the store lock.
  const Deadline deadline = DeadlineIn(kCallBudget);
  auto step = [&](std::string_view what, std::string_view sql, const std::vector<Param>& params) -> Result<PgResult> {
    auto r = conn.Exec(sql, params, deadline);
    if (!r) return std::unexpected(Error::Wrap(std::string(what), r.error()));
    return r;
  };
  if (auto r = step("begin", "BEGIN", {}); !r) return Fail(r.error());
  if (auto r = step("lock", kStoreLock, {std::to_string(key_)}); !r) return Fail(r.error());
  auto cut = step("cut", Sql(kCut), {name_, std::to_string(t)});
  if (!cut) return Fail(cut.error());
  auto placed = step("place", Sql(kPlace), {name_, std::to_string(t), std::to_string(n)});
  if (!placed) return Fail(placed.error());
  if (TagCount(*placed) != n) {
    return Fail("place: " + std::to_string(TagCount(*placed)) + " of " + std::to_string(n) + " staged records");
  }
  Step("swapped", conn);
  auto committed = step("commit", "COMMIT", {});
  if (!committed) return Fail(committed.error());
  if (committed->CommandStatus() != "COMMIT") return Fail("commit: unexpectedly resulted in rollback");
  const std::int64_t removed = TagCount(*cut);
  rows_.fetch_add(n - removed);
  core_->log.Info("state store compacted",
                  {{"store", name_}, {"records", records}, {"removed", removed}, {"snapshot", n}, {"through", t}});
  Step("committed", conn);
  return true;
}

Status EventJournal::Close() {
  if (!closed_.exchange(true)) core_->Unregister(this);
  return Ok();
}

}  // namespace tolvek::state::postgres
