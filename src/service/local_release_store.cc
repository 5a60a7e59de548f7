/*
 * Keeps release records in a local line journal. Open replays the file line by line through a
 * decoder into an ApplyPipeline that passes each event to the caller's apply function. Persist
 * encodes a batch of events as newline-terminated lines and appends them in one call, and Compact
 * rewrites the file from a snapshot. Close shuts the journal and logs its grouping statistics. The
 * shared dialect supplies the wording of every journal error and the prefix of its temporary
 * files.
 */
#include "service/local_release_store.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "service/apply_pipeline.h"

namespace tolvek::service {

const jsonl::Dialect& LocalReleaseStore::ReleaseDialect() {
  // Built once on first use by a function-local static, then shared by every journal that asks for
  // it.
  static const jsonl::Dialect d = [] {
    jsonl::Dialect d;
    d.name = "release store";
    d.closed = "release store closed";
    d.write_prefix = "release store write";
    d.fsync_prefix = "release store fsync";
    // Puts the path and line number in front of the decode error and keeps the error as its cause.
    d.corrupt_line = [](const std::string& path, std::int64_t line, Error cause) {
      return Error::WrapText(
          "release store " + path + ": corrupt journal line " + std::to_string(line) + ": " + cause.Message(), cause);
    };
    d.temp_prefix = ".releases-";
    return d;
  }();
  return d;
}

std::size_t LocalReleaseStore::EstimatedRecords(const std::string& path) {
  // A release record of a typical registration is 250-300 bytes; the other
  // records are shorter, so this errs towards too much room, never by more
  // than a few percent of the file size.
  constexpr std::size_t kTypicalRecordBytes = 256;
  struct stat st {};
  // A missing, unreadable or empty file gives 0; a 2,560,000-byte file gives 10,000.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<std::size_t>(st.st_size) / kTypicalRecordBytes;
}

Result<std::unique_ptr<LocalReleaseStore>> LocalReleaseStore::Open(
    const std::string& path, const std::function<void(StoreEvent&&)>& apply, std::int64_t& applied,
    jsonl::FileIo* io, const Logger* log) {
  ApplyPipeline pipeline(apply);
  auto decode = [&pipeline](std::string_view line) -> Status {
    auto e = DecodeStoreEvent(line);
    if (!e) return Fail(e.error());
    // A line that decodes but names no op fails like a corrupt line.
    if (e->op.empty()) return Fail("missing op");
    pipeline.Add(std::move(*e));
    return Ok();
  };
  auto file = jsonl::LineJournal::Open(path, decode, ReleaseDialect(), applied, io, log);
  // What replayed before a failure is applied, as it would be one by one.
  pipeline.Finish();
  if (!file) return Fail(file.error());
  return std::unique_ptr<LocalReleaseStore>(new LocalReleaseStore(std::move(*file), applied, log));
}

Status LocalReleaseStore::Persist(std::span<const StoreEvent> events) {
  if (events.empty()) return Ok();
  std::string lines;
  for (const StoreEvent& e : events) {
    lines += EncodeStoreEvent(e);
    lines += '\n';
  }
  // Append is given the record count; the mark it returns is used here only to detect failure.
  auto mark = journal_->Append(lines, events.size());
  if (!mark) return Fail(mark.error());
  return Ok();
}

Status LocalReleaseStore::Compact(const SnapshotSource& snapshot) {
  return journal_->Rewrite([&snapshot](const jsonl::LineJournal::EmitFn& emit) {
    return snapshot([&emit](const StoreEvent& e) { return emit(EncodeStoreEvent(e)); });
  });
}

Status LocalReleaseStore::Close() {
  Status st = journal_->Close();
  const jsonl::GroupJournal::Stats s = journal_->GetStats();
  // The default logger is fetched and held only when the store was opened without one.
  const std::shared_ptr<const Logger> fallback = log_ == nullptr ? DefaultLogger() : nullptr;
  const Logger& log = log_ != nullptr ? *log_ : *fallback;
  log.Debug("release journal groups", {{"path", journal_->Path()},
                                       {"flushes", s.flushes},
                                       {"records", s.records},
                                       {"bytes", s.bytes},
                                       {"maxRecords", s.max_records}});
  return st;
}

}  // namespace tolvek::service
