// The JSON-lines journal: one JSON record a line in one local file, replayed
// at opening, appended durably, replaced atomically for compaction. The file
// backend of state/ wraps it. Records are compact JSON documents handed in
// as text; a record never holds a raw line break.
//
// Errors: "jsonl: journal <path> is already open in process N" (or
// "... elsewhere"; kind kInUse), "jsonl: replay <path>: ..." (around
// "corrupt line N: <apply's error>", the line-too-long error, a read or
// newline-repair failure),
// "jsonl: journal closed", "jsonl: write: ...", "jsonl: fsync: ...". Other
// operating-system errors come back as the system words them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "jsonl/file_io.h"
#include "jsonl/line_journal.h"

namespace tolvek::jsonl {

// A line with its "\n" longer than this stops the replay.
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

class Journal {
 public:
  using ApplyFn = LineJournal::ApplyFn;

  // Creates the directory (0700) and file (0600) when missing, narrows an
  // existing file to 0600, locks it against every other open until Close,
  // replays it through `apply` and cuts off a torn last line (a line without
  // its line feed), warning through `log` (null: the process's default
  // logger). `applied` receives the count of records applied, also on
  // failure.
  static Result<std::unique_ptr<Journal>> Open(const std::string& path, const ApplyFn& apply,
                                               std::int64_t& applied, FileIo* io = nullptr,
                                               const Logger* log = nullptr);

  // Makes one record durable at the end of the file. A record with a raw line
  // break, a blank one or one beyond the line limit is refused, since it would
  // not come back as written.
  Status Append(std::string_view record) TOLVEK_EXCLUDES(mu_);
  // Replaces the file's records with `records`, in order ("<path>.compact"
  // is written, forced to disk and renamed over the file).
  Status Rewrite(const std::vector<std::string>& records) TOLVEK_EXCLUDES(mu_);
  Status Close() TOLVEK_EXCLUDES(mu_);

  // The dialect of this journal in the line-journal core.
  static const Dialect& JsonlDialect();

 private:
  explicit Journal(std::unique_ptr<LineJournal> core) : core_(std::move(core)) {}

  Mutex mu_;
  std::unique_ptr<LineJournal> core_ TOLVEK_GUARDED_BY(mu_);
};

// Why a record cannot be stored as one line; empty when it can.
std::string RecordProblem(std::string_view record);

}  // namespace tolvek::jsonl
