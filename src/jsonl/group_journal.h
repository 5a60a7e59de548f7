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
// Thread-safe.
#pragma once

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

  // Takes over an open journal and starts the flusher.
  explicit GroupJournal(std::unique_ptr<LineJournal> file);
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

  // Flushes what is queued, stops the flusher and closes the file; the
  // first close's error, later calls succeed.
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
  Status WritableLocked() const TOLVEK_REQUIRES(mu_);
  // The result of `mark` if it is decided.
  std::optional<Status> DecidedLocked(Mark mark) const TOLVEK_REQUIRES(mu_);

  const std::string path_;
  const std::string closed_;

  // Order: mu_ may be taken with file_mu_ held, never the other way round.
  mutable Mutex file_mu_;
  std::unique_ptr<LineJournal> file_ TOLVEK_GUARDED_BY(file_mu_);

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
  std::thread thread_;
};

}  // namespace tolvek::jsonl
