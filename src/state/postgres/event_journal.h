// The shared journal of one store, kept as rows of state_events. It replays
// the store at opening, catches the caller's in-memory store up with records
// other replicas commit, serialises every writer of the store across replicas
// with a transaction-scoped advisory lock, and compacts the history into
// snapshot rows (through = the highest seq the snapshot covers).
//
// Compaction while serving (CompactWhileServing) keeps the history readable
// throughout. Under the session lock of kind "compact", held by one replica at
// a time: the store caught up and the snapshot taken under Lock, as of T =
// the highest seq seen; the snapshot written in batches, without Lock or the
// store lock, into a table of the compacting session (invisible to others and
// gone with the session); then one short unit under the store lock deletes
// the rows up to T and moves the snapshot in as the seqs just up to T
// (T - n + 1 .. T, through = T). Records appended meanwhile keep their seqs
// above T. A replica that had seen T never fetches the snapshot rows; one
// that had not meets a snapshot row whose through is above what it saw and
// rebuilds, exactly as after Compact. Until that unit commits the history is
// untouched, so a crash or a cut connection at any step changes nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "state/backend.h"
#include "state/postgres/backend_core.h"
#include "state/postgres/transaction.h"

namespace tolvek::state::postgres {

// Records per insert-batch statement of a compaction.
inline constexpr std::size_t kCompactBatch = 2000;

struct EventRow {
  std::int64_t seq = 0;
  std::int64_t through = 0;  // 0: a record row; > 0: a snapshot row
  std::string data;
};

class EventJournal : public Journal, public std::enable_shared_from_this<EventJournal> {
 public:
  EventJournal(std::shared_ptr<BackendCore> core, std::string name, JournalOptions options);
  ~EventJournal() override;

  // Replays every row of the store through Apply (60-second budget) and joins
  // the polled set. `applied` counts the rows applied, also on failure.
  Status OpenReplay(std::int64_t& applied);

  Status Append(std::string_view record) override;
  Status Close() override;
  Status Compact(const SnapshotFn& snapshot) override;
  Status Exclusive(const ExclusiveFn& fn) override;
  // Single flight: callers that arrive while a run is in progress share the
  // next run. Waits on ref_mu_ with a condition variable, which the lock
  // analysis cannot follow.
  TOLVEK_NO_THREAD_SAFETY_ANALYSIS Status Refresh() override;
  bool Shared() const override { return true; }
  Status Sync() override;
  Result<bool> CompactWhileServing(std::int64_t min_records, const CompactWantedFn& wanted,
                                   const SnapshotFn& snapshot) override;

  // Tests: called between the steps of CompactWhileServing ("locked",
  // "snapshot", "staged", "swapped" before the swap commits, "committed"),
  // with the compacting session's connection. Set before compacting.
  using CompactStepHook = std::function<void(std::string_view step, Connection& conn)>;
  void SetCompactStepHook(CompactStepHook hook) { step_hook_ = std::move(hook); }

  const std::string& Name() const { return name_; }
  // Hands the polling thread's refresh result to the caller's Polled.
  void NotePolled(const Status& st) const {
    if (o_.Polled) o_.Polled(st);
  }
  std::int64_t Key() const { return key_; }
  std::int64_t LastSeen() const { return last_seen_.load(); }
  // The stored records this replica knows of: what it replayed, fetched and
  // wrote since, less what its compactions removed. Another replica's
  // compaction shows only once this one rebuilds.
  std::int64_t KnownRecords() const { return rows_.load(); }

 private:
  Result<std::vector<EventRow>> Fetch(Querier& q, std::int64_t after, Deadline deadline);
  // The three catch-up steps; the caller holds the store's Lock.
  Status SyncLocked(Querier& q, Deadline deadline);
  Status ApplyLocked(Querier& q, const std::vector<EventRow>& rows, Deadline deadline);
  Status ReplayAllLocked(Querier& q, Deadline deadline);
  // One refresh run: the newest seq, and a catch-up under Lock when it moved.
  Status RefreshRun();
  // The exclusive section behind Exclusive (rebuild set), Append and Compact.
  Status Unit(const ExclusiveFn& fn, bool rebuild);
  // Stages one record in the open unit; the unit writes what it staged when
  // it commits (WriteStaged), in one statement with the commit.
  Status Insert(std::string_view record);
  Status InsertMany(const std::vector<std::string>& records, std::int64_t through);
  // The statement that writes `records` (at most kCompactBatch) as record rows.
  Statement InsertStatement(std::vector<std::string>::const_iterator begin,
                            std::vector<std::string>::const_iterator end) const;
  // Writes the staged records before `end` in batches, each statement by
  // `deadline()`; they stay staged.
  Status WriteStagedUpTo(std::size_t end, const std::function<Deadline()>& deadline);
  // Writes what the unit staged ahead of a statement that must follow it.
  Status WriteStaged();
  // Notes the highest seq of rows this unit wrote.
  Status NoteWritten(const PgResult& r, std::size_t rows);
  // Commits the unit with what it staged, in one round trip where it fits.
  Status CommitStaged(Deadline deadline);
  std::string Sql(std::string_view text) const;
  // The steps of CompactWhileServing once the compaction lock is held.
  Result<bool> CompactHeld(Connection& conn, std::int64_t records, const CompactWantedFn& wanted,
                           const SnapshotFn& snapshot);
  void Step(std::string_view step, Connection& conn) {
    if (step_hook_) step_hook_(step, conn);
  }

  const std::shared_ptr<BackendCore> core_;
  const std::string name_;
  const std::int64_t key_;
  const std::int64_t compact_key_;
  const JournalOptions o_;

  std::atomic<std::int64_t> last_seen_{0};
  std::atomic<bool> reload_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> rows_{0};
  CompactStepHook step_hook_;

  // Single flight of Refresh.
  Mutex ref_mu_;
  std::condition_variable_any ref_cond_;
  bool ref_running_ TOLVEK_GUARDED_BY(ref_mu_) = false;
  std::uint64_t ref_started_ TOLVEK_GUARDED_BY(ref_mu_) = 0;
  std::uint64_t ref_done_ TOLVEK_GUARDED_BY(ref_mu_) = 0;
  Status ref_err_ TOLVEK_GUARDED_BY(ref_mu_);

  // The open exclusive section; touched only by the thread holding the
  // caller's Lock (a type-erased mutex the analysis cannot name).
  Transaction* tx_ = nullptr;
  // Records staged in the open unit, in the order appended.
  std::vector<std::string> staged_;
  std::int64_t tx_max_ = 0;
  std::int64_t tx_rows_ = 0;
  bool appended_ = false;
};

}  // namespace tolvek::state::postgres
