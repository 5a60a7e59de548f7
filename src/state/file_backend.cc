/*
 * Adapts local JSON-lines files to the state Journal and Backend interfaces. OpenFileBackend
 * returns a FileBackend with no state of its own; its OpenJournal checks the options and calls
 * OpenFileJournal, which opens and replays the file through jsonl::Journal::Open and wraps the
 * result in a FileJournal. Each FileJournal call then forwards to that one jsonl journal or
 * returns at once.
 */
#include "state/file_backend.h"

#include <utility>

#include "jsonl/journal.h"

namespace tolvek::state {

namespace {

// A journal of one file. Exclusive only runs its callback (what it appended
// stays durable when it fails), Sync and Refresh do nothing, and an empty
// snapshot empties the file.
class FileJournal final : public Journal {
 public:
  explicit FileJournal(std::unique_ptr<jsonl::Journal> j) : j_(std::move(j)) {}

  Status Append(std::string_view record) override { return j_->Append(record); }
  Status Close() override { return j_->Close(); }
  // The snapshot callback runs once, on the caller's thread, and its whole result is built before
  // Rewrite gets it.
  Status Compact(const SnapshotFn& snapshot) override { return j_->Rewrite(snapshot()); }
  Status Exclusive(const ExclusiveFn& fn) override { return fn(); }
  Status Refresh() override { return Ok(); }
  bool Shared() const override { return false; }
  Status Sync() override { return Ok(); }

 private:
  std::unique_ptr<jsonl::Journal> j_;
};

class FileBackend final : public Backend {
 public:
  Status Close() override { return Ok(); }

  Result<std::shared_ptr<Journal>> OpenJournal(const std::string& name, JournalOptions options,
                                               std::int64_t& applied) override {
    // Zeroed first, so a caller whose options are refused still reads 0 rather than a stale count.
    applied = 0;
    if (options.Path.empty()) return Fail("state: file journal " + name + " needs a path");
    if (!options.Apply) return Fail("state: file journal " + name + " needs an apply function");
    // Options are moved here, so the apply function now belongs to the opened journal.
    return OpenFileJournal(options.Path, std::move(options.Apply), applied);
  }

  bool Shared() const override { return false; }
  std::string Type() const override { return "file"; }
};

}  // namespace

// The configuration is not read, and every call makes a fresh backend object.
Result<std::shared_ptr<Backend>> OpenFileBackend(const Config& /*config*/) {
  return std::shared_ptr<Backend>(std::make_shared<FileBackend>());
}

Result<std::shared_ptr<Journal>> OpenFileJournal(const std::string& path, ApplyFn apply, std::int64_t& applied,
                                                 jsonl::FileIo* io, const Logger* log) {
  auto j = jsonl::Journal::Open(path, apply, applied, io, log);
  // The jsonl error is passed on as it is, with no prefix added.
  if (!j) return Fail(j.error());
  return std::shared_ptr<Journal>(std::make_shared<FileJournal>(std::move(*j)));
}

}  // namespace tolvek::state
