// The local form of the release store: durable events appended to one
// JSON-lines file (one StoreEvent a line, mode 0600, directory 0700 when
// created). Persist only queues the events: the journal's flusher writes and
// forces them to disk in groups, and the caller answers on them only once the
// mark that Persist left covers them (see jsonl::GroupJournal). Coordination
// events are not written; there is a single replica.
//
// One process at a time: the file is locked from Open to Close, and a second
// open fails with "release store <path> is already open in process N" (or
// "... elsewhere").
//
// Errors: "release store <path>: corrupt journal line N: <decode error or
// "missing op">" at open, for any line that ends with a line feed (a last
// line without one is a write torn by a crash: it is cut off with a warning);
// "release store closed", "release store write: ...", "release store fsync:
// ..." on flushes. A failed flush is cut back off the file, fails every
// change waiting on it, and every later append fails with its error until
// the store is opened again (its replay then holds what is on disk).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "jsonl/file_io.h"
#include "jsonl/group_journal.h"
#include "jsonl/line_journal.h"
#include "service/release_store.h"

namespace tolvek::service {

class LocalReleaseStore final : public ReleaseStore {
 public:
  // Opens or creates the journal at `path` and replays it: `apply` receives
  // each good record in file order, to keep or take apart, on a second
  // thread for a long journal while this one waits (see ApplyPipeline).
  // `applied` receives the count, also on failure. `io` (tests) must outlive
  // the store. The open's warnings (a cut tail, a removed leftover of a
  // compaction) go to `log`, or to the process's default logger when null.
  static Result<std::unique_ptr<LocalReleaseStore>> Open(const std::string& path,
                                                         const std::function<void(StoreEvent&&)>& apply,
                                                         std::int64_t& applied, jsonl::FileIo* io = nullptr,
                                                         const Logger* log = nullptr);

  bool Attached() const override { return true; }
  Status Persist(std::span<const StoreEvent> events) override;
  Status AppendCoordination(const StoreEvent&) override { return Ok(); }
  Status Exclusive(const std::function<Status()>& fn) override { return fn(); }
  bool ClaimsMayGoStale() const override { return false; }
  bool CatchUp() override { return false; }
  // Rewrites the file as the snapshot (a ".releases-" temporary file in the
  // same directory, renamed over it, then the directory flushed; a failed
  // flush fails the compaction). Waits for what is queued; at start only.
  // While serving, the journal compacts itself on a thread of its own
  // (GroupJournal::StartCompaction) from a snapshot of its own history.
  Status Compact(const SnapshotSource& snapshot) override;
  // Also logs what the flushes carried (DEBUG "release journal groups").
  Status Close() override;
  Status Writable() const override { return journal_->Writable(); }

  // The journal that Persist queues to: where a caller waits for its events
  // to be on disk. The same for the store's whole life.
  const std::shared_ptr<jsonl::GroupJournal>& Journal() const { return journal_; }

  // The dialect of the release journal in the line-journal core.
  static const jsonl::Dialect& ReleaseDialect();

  // About how many records the journal at `path` holds, from its size (0 when
  // it cannot be read): lets the tables make room once before a replay
  // instead of rehashing all the way up.
  static std::size_t EstimatedRecords(const std::string& path);

 private:
  LocalReleaseStore(std::unique_ptr<jsonl::LineJournal> file, std::int64_t records, const Logger* log)
      : journal_(std::make_shared<jsonl::GroupJournal>(std::move(file), static_cast<std::uint64_t>(records))),
        log_(log) {}

  std::shared_ptr<jsonl::GroupJournal> journal_;
  const Logger* log_;  // null: the process's default logger
};

}  // namespace tolvek::service
