/*
 * Wraps LineJournal as the JSON-lines journal: each record is checked by RecordProblem and given
 * its line feed before it reaches the core, and mu_ lets only one append, rewrite or close use the
 * core at a time. The dialect supplies the core's error wording, line limit and temporary name.
 */
#include "jsonl/journal.h"

#include <algorithm>

namespace tolvek::jsonl {

const Dialect& Journal::JsonlDialect() {
  static const Dialect d = [] {
    Dialect d;
    d.name = "jsonl: journal";
    d.closed = "jsonl: journal closed";
    d.write_prefix = "jsonl: write";
    d.fsync_prefix = "jsonl: fsync";
    d.max_line = kMaxLine;
    d.corrupt_line = [](const std::string&, std::int64_t line, Error cause) {
      return Error::Wrap("corrupt line " + std::to_string(line), std::move(cause));
    };
    d.replay_failed = [](const std::string& path, Error cause) {
      return Error::Wrap("jsonl: replay " + path, std::move(cause));
    };
    // With no temp_prefix, a rewrite writes "<path>.compact", and opening removes only that name
    // as a leftover.
    d.temp_suffix = ".compact";
    // When both a buffered write and the fsync fail in Install, their messages are joined into one
    // error.
    d.join_flush_errors = true;
    return d;
  }();
  return d;
}

std::string RecordProblem(std::string_view record) {
  if (record.find('\n') != std::string_view::npos) return "jsonl: record holds a raw line break";
  // An empty record also counts as blank; '\n' is not tested here because it was refused above.
  if (std::all_of(record.begin(), record.end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; })) {
    return "jsonl: record is blank";
  }
  // The "+ 1" is the line feed, so a record of exactly kMaxLine bytes is one byte over.
  if (record.size() + 1 > kMaxLine) return "jsonl: record of " + std::to_string(record.size()) + " bytes exceeds the line limit";
  return {};
}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path, const ApplyFn& apply, std::int64_t& applied,
                                               FileIo* io, const Logger* log) {
  auto core = LineJournal::Open(path, apply, JsonlDialect(), applied, io, log);
  if (!core) return Fail(core.error());
  return std::unique_ptr<Journal>(new Journal(std::move(*core)));
}

Status Journal::Append(std::string_view record) {
  // The line is built before the lock is taken.
  if (std::string p = RecordProblem(record); !p.empty()) return Fail(std::move(p));
  std::string line;
  line.reserve(record.size() + 1);
  line += record;
  line += '\n';
  MutexLock l(mu_);
  return core_->Append(line);
}

Status Journal::Rewrite(const std::vector<std::string>& records) {
  MutexLock l(mu_);
  return core_->Rewrite([&](const LineJournal::EmitFn& emit) -> Status {
    for (const std::string& r : records) {
      // A bad record stops the rewrite before Install, so the temporary is removed and the file
      // stays as it was.
      if (std::string p = RecordProblem(r); !p.empty()) return Fail(std::move(p));
      if (auto st = emit(r); !st) return st;
    }
    return Ok();
  });
}

Status Journal::Close() {
  MutexLock l(mu_);
  return core_->Close();
}

}  // namespace tolvek::jsonl
