// The local form of the release store: durable events appended to one
// JSON-lines file (one StoreEvent a line, mode 0600, directory 0700 when
// created), each forced to disk before the caller goes on. Coordination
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
// ..." on appends. A failed append is cut back off the file; if even that
// fails, every later append fails with the first error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "jsonl/file_io.h"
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
  // flush fails the compaction).
  Status Compact(const SnapshotSource& snapshot) override;
  Status Close() override;
  Status Writable() const override { return file_->Writable(); }

  // The dialect of the release journal in the line-journal core.
  static const jsonl::Dialect& ReleaseDialect();

  // About how many records the journal at `path` holds, from its size (0 when
  // it cannot be read): lets the tables make room once before a replay
  // instead of rehashing all the way up.
  static std::size_t EstimatedRecords(const std::string& path);

 private:
  explicit LocalReleaseStore(std::unique_ptr<jsonl::LineJournal> file) : file_(std::move(file)) {}

  std::unique_ptr<jsonl::LineJournal> file_;
};

}  // namespace tolvek::service
