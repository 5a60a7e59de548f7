// Group commit on a line journal: appends are gathered in memory and a
// flusher thread writes and forces to disk whatever has gathered, with one
// write and one fsync per group, while the callers go on.
//
// A caller queues its lines (Append, cheap, under whatever lock orders its
// records) and gets a mark; once it has let that lock go it waits for the mark
// (Wait) or leaves a callback (OnDurable). A mark is decided once every line
// queued up to and including its own is on disk, or once a group at or before
// it failed.
//
// The file stays a prefix of what was queued: lines reach it in queue order,
// and a group is forced to disk before the next one is written. So nothing
// queued later is durable unless everything queued earlier is; a caller may
// therefore decide on lines that are queued but not yet durable (the later
// line can only survive a crash together with the earlier one).
//
// A failed write or fsync fails every mark not yet durable (the failed group
// and everything queued after it, which is never written) with that error,
// and the journal refuses every later append with it until it is opened
// again: memory that went ahead on those lines no longer matches the disk, and
// only a replay of what the file holds puts the two together again. The
// failed group is still cut back off the file (LineJournal::Append), so that
// a restart replays exactly the groups that were reported durable.
//
// Compaction while serving (StartCompaction) replaces the file by a snapshot
// on a thread of its own, while appends and flushes go on. The snapshot
// stands for the file as it is durable when the compaction starts (the
// history): the caller turns the history's records into snapshot records,
// which are written to a temporary file without any lock that an appender
// or the flusher needs. What the flusher makes durable in the old file
// meanwhile is then copied after the snapshot, in rounds, and the last round
// runs with the flusher held back: the temporary is forced to disk, renamed
// over the journal and the directory forced, and the flusher writes its next
// group into the new file. Every mark is decided by a flush of the file in
// use when that flush ran, and the swap holds everything that file had made
// durable, so no mark ever rests on a file that is thrown away. A crash at
// any point leaves either the old file (and a temporary that the next open
// removes) or the new one, and both replay to the same tables. A failure
// before the rename leaves the old file in use and the journal taking
// appends; one after it (the directory cannot be forced) leaves the journal
// refusing appends, as a failed flush does. One compaction at a time; Close
// stops one in progress and removes its temporary.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "jsonl/line_journal.h"

namespace tolvek::jsonl {

class GroupJournal {
 public:
  // Counts bytes queued since the journal was opened: a mark covers every
  // line queued up to that many bytes. 0 covers nothing.
  using Mark = std::uint64_t;
  // Runs once the mark is decided: its result (Ok: on disk).
  using DoneFn = std::function<void(const Status&)>;

  // What the flushes carried so far.
  struct Stats {
    std::uint64_t flushes = 0;      // groups written and forced to disk
    std::uint64_t records = 0;      // lines in those groups
    std::uint64_t bytes = 0;        // bytes in those groups
    std::uint64_t max_records = 0;  // lines of the largest group
  };

  // The history of a compaction: calls `line` with each record of the
  // journal file as it was durable when the compaction started, in order
  // (blank lines left out, "\r" before "\n" dropped); the first error
  // stops it and is returned.
  using HistoryFn = std::function<Status(const LineJournal::ApplyFn& line)>;
  // Produces a compaction's records, through `emit`, from its history.
  using SnapshotFn = std::function<Status(const HistoryFn& history, const LineJournal::EmitFn& emit)>;
  // How a compaction ended.
  struct CompactionOutcome {
    Status result = Ok();
    std::uint64_t records_before = 0;  // records in the file when it started
    std::uint64_t snapshot = 0;        // records of the snapshot
    std::uint64_t carried = 0;         // lines appended meanwhile, carried over
    std::chrono::steady_clock::duration took{};
  };
  // Tests: called on the compacting thread between its steps: "snapshot"
  // (the snapshot is in the temporary), "carried" (most of what was appended
  // meanwhile is behind it), "swapping" (the flusher is held back, the last
  // lines are in: the hook must not wait for a flush) and "swapped" (renamed,
  // the directory forced, the flusher going on).
  using StepHook = std::function<void(std::string_view step)>;

  // Takes over an open journal that holds `records` records and starts the
  // flusher.
  explicit GroupJournal(std::unique_ptr<LineJournal> file, std::uint64_t records = 0);
  // Closes (flushing what is queued) if Close was not called.
  ~GroupJournal();
  GroupJournal(const GroupJournal&) = delete;
  GroupJournal& operator=(const GroupJournal&) = delete;

  // Queues `lines` (whole lines, each ending in "\n"; `records` of them) and
  // returns the mark that covers them. Writes nothing itself. Fails at once,
  // queueing nothing, after Close ("closed" of the dialect) and after a
  // failed flush (its error).
  Result<Mark> Append(std::string_view lines, std::size_t records) TOLVEK_EXCLUDES(mu_);

  // The mark that covers everything queued so far.
  Mark Queued() const TOLVEK_EXCLUDES(mu_);

  // Blocks until `mark` is decided and returns its result. Never call it from
  // a thread that must not block on a disk flush.
  Status Wait(Mark mark) TOLVEK_EXCLUDES(mu_);

  // Runs `done` once `mark` is decided: at once on this thread when it already
  // is, otherwise on the flusher thread right after the flush that decides it
  // (so `done` must be quick and must not wait on the journal).
  void OnDurable(Mark mark, DoneFn done) TOLVEK_EXCLUDES(mu_);

  // Replaces the file's contents (LineJournal::Rewrite) once everything
  // queued is on disk. Appends wait meanwhile; the caller makes sure nothing
  // that the records leave out is queued during the rewrite.
  Status Rewrite(const LineJournal::RecordsFn& records) TOLVEK_EXCLUDES(mu_, file_mu_);

  // Starts a compaction while serving (see above) on a thread of its own,
  // unless one is in progress, the journal is closed or refuses appends, or
  // the last one failed less than `after_failure` ago: false then.
  bool StartCompaction(SnapshotFn snapshot, std::chrono::steady_clock::duration after_failure)
      TOLVEK_EXCLUDES(mu_);
  bool Compacting() const TOLVEK_EXCLUDES(mu_);
  // The outcome of the last compaction that ended, once: nullopt when none
  // ended since the last call.
  std::optional<CompactionOutcome> TakeCompactionOutcome() TOLVEK_EXCLUDES(mu_);
  // Records in the file and queued for it (as counted: the lines written,
  // and the records of the last rewrite or compaction).
  std::uint64_t Records() const TOLVEK_EXCLUDES(mu_);
  // Set before compacting.
  void SetCompactStepHook(StepHook hook) { step_hook_ = std::move(hook); }

  // Flushes what is queued, stops a compaction in progress (its temporary
  // removed), stops the flusher and closes the file; the first close's
  // error, later calls succeed.
  Status Close() TOLVEK_EXCLUDES(mu_, file_mu_);

  // Whether appends are taken: the "closed" error after Close, the failed
  // flush's error after one, Ok otherwise.
  Status Writable() const TOLVEK_EXCLUDES(mu_);

  Stats GetStats() const TOLVEK_EXCLUDES(mu_);
  const std::string& Path() const { return path_; }

 private:
  struct Waiter {
    Mark mark;
    DoneFn done;
  };
  // A thread blocked in Wait, woken alone once its mark is decided (not with
  // every other waiter on each flush).
  struct Sleeper {
    Mark mark = 0;
    CondVar cv;
    std::optional<Status> result;
  };

  void Loop() TOLVEK_EXCLUDES(mu_, file_mu_);
  // The compacting thread's work; fills `out` but its result.
  Status Compact(const SnapshotFn& snapshot, CompactionOutcome& out) TOLVEK_EXCLUDES(mu_, file_mu_);
  // Calls `line` with each line of the file in [from, to).
  Status ReadLines(std::int64_t from, std::int64_t to, const LineJournal::ApplyFn& line) TOLVEK_EXCLUDES(file_mu_);
  // Copies the file's bytes in [from, to) into `r`, reading a chunk at a time
  // under file_mu_ (CopyLocked: with it held throughout); adds the lines
  // copied to `lines`.
  Status Copy(std::int64_t from, std::int64_t to, LineJournal::Replacement& r, std::uint64_t& lines)
      TOLVEK_EXCLUDES(file_mu_);
  Status CopyLocked(std::int64_t from, std::int64_t to, LineJournal::Replacement& r, std::uint64_t& lines)
      TOLVEK_REQUIRES(file_mu_);
  static Status CopyChunk(const std::string& chunk, LineJournal::Replacement& r, std::uint64_t& lines);
  bool MayCompactLocked(std::chrono::steady_clock::duration after_failure) const TOLVEK_REQUIRES(mu_);
  Status ReadChunkLocked(std::int64_t from, std::int64_t to, std::string& chunk) TOLVEK_REQUIRES(file_mu_);
  void Step(std::string_view step) {
    if (step_hook_) step_hook_(step);
  }
  Status WritableLocked() const TOLVEK_REQUIRES(mu_);
  // The result of `mark` if it is decided.
  std::optional<Status> DecidedLocked(Mark mark) const TOLVEK_REQUIRES(mu_);

  const std::string path_;
  const std::string closed_;

  // Order: mu_ may be taken with file_mu_ held, never the other way round.
  mutable Mutex file_mu_;
  std::unique_ptr<LineJournal> file_ TOLVEK_GUARDED_BY(file_mu_);
  // Records in the file; changed only under file_mu_, read without it.
  std::atomic<std::uint64_t> file_records_{0};
  // Tells a compaction in progress to stop (Close).
  std::atomic<bool> compact_stop_{false};
  StepHook step_hook_;

  mutable Mutex mu_ TOLVEK_ACQUIRED_AFTER(file_mu_);
  CondVar work_cv_;  // the flusher: something queued, or stopping
  CondVar done_cv_;  // a rewrite's waits: a flush or a rewrite ended
  std::string buf_ TOLVEK_GUARDED_BY(mu_);
  std::size_t buf_records_ TOLVEK_GUARDED_BY(mu_) = 0;
  Mark queued_ TOLVEK_GUARDED_BY(mu_) = 0;
  Mark durable_ TOLVEK_GUARDED_BY(mu_) = 0;
  bool flushing_ TOLVEK_GUARDED_BY(mu_) = false;
  // A rewrite holds appends back.
  bool rewriting_ TOLVEK_GUARDED_BY(mu_) = false;
  std::optional<Error> failed_ TOLVEK_GUARDED_BY(mu_);
  bool stopping_ TOLVEK_GUARDED_BY(mu_) = false;
  bool closed_flag_ TOLVEK_GUARDED_BY(mu_) = false;
  std::vector<Waiter> waiters_ TOLVEK_GUARDED_BY(mu_);
  std::vector<Sleeper*> sleepers_ TOLVEK_GUARDED_BY(mu_);
  Stats stats_ TOLVEK_GUARDED_BY(mu_);
  // At most one compaction: its thread, whether it runs, how the last one
  // ended (until taken) and when the last failed one ended.
  bool compacting_ TOLVEK_GUARDED_BY(mu_) = false;
  std::thread compactor_ TOLVEK_GUARDED_BY(mu_);
  std::optional<CompactionOutcome> outcome_ TOLVEK_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> failed_compaction_at_ TOLVEK_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tolvek::jsonl
