// An append-only file of one record a line: the core that both the release
// store's local journal and the JSON-lines backend journal run, each with its
// own names, limits and messages (a Dialect).
//
// One writer at a time: opening takes an exclusive lock on the file (see
// journal_lock.h), held until Close; a second open, in this process or
// another, fails at once, naming the holder's pid when it can. Compaction temporaries that a crash left behind
// are removed at open, once the lock is held.
//
// Opening replays the file line by line through an apply function:
//   - blank lines (white space only) carry nothing and stay in the file;
//   - a "\r" right before the "\n" is not part of the line;
//   - a last line without its line feed is the only thing a crash can tear:
//     when apply refuses it, or it is blank, it is cut off (with a warning
//     naming its line and size), so that the next append starts a clean
//     line; a good one gets its line feed;
//   - a line that ends with a line feed and that apply refuses fails the
//     open, naming the line (line numbers count blank lines), wherever it is.
// Appends write whole lines at the end of the good data and force them to
// disk before reporting success. A write or flush that fails is cut back off
// the file, so the next append never extends a partial line; when even the
// cut fails the journal refuses every later append with the first error.
// Rewrite replaces the whole file atomically (temporary file, flush, rename,
// flush of the directory); the directory is also flushed after open created
// the file or its directories.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "jsonl/file_io.h"

namespace tolvek::jsonl {

// What differs between the journals that use the core.
struct Dialect {
  // Names the journal in the error of an open that finds it in use:
  // "<name> <path> is already open in process N".
  std::string name;
  // The error of an append or rewrite after Close.
  std::string closed;
  // Prefixes of a failed append's write and flush: "<prefix>: <os error>".
  std::string write_prefix;
  std::string fsync_prefix;
  // Bytes of a line with its "\n" beyond which replay stops with an error; 0
  // for no limit.
  std::size_t max_line = 0;
  // The open's error for a refused line that is not the last one.
  std::function<Error(const std::string& path, std::int64_t line, Error cause)> corrupt_line;
  // Wraps every replay failure (read, corrupt line, line too long, newline
  // repair). Empty: they are returned as they are.
  std::function<Error(const std::string& path, Error cause)> replay_failed;
  // Rewrite's temporary file: non-empty, a unique file in the journal's
  // directory whose name starts with this prefix; empty, the journal's path
  // plus `temp_suffix`, created or emptied. Open removes such files that no
  // live rewrite holds (each rewrite locks its temporary file); with a
  // prefix, only names of the prefix and six letters or digits.
  std::string temp_prefix;
  std::string temp_suffix;
  // Whether a failed buffer flush during rewrite still forces the file and
  // reports both failures, one per line; otherwise the flush error alone.
  bool join_flush_errors = false;
};

class LineJournal {
 public:
  // Applies one line (without "\n" and a "\r" before it). An error marks the
  // line corrupt.
  using ApplyFn = std::function<Status(std::string_view line)>;
  // Takes one record of a rewrite (one line, without "\n"). An error means
  // the rewrite already failed: stop producing and return it.
  using EmitFn = std::function<Status(std::string_view record)>;
  // Produces a rewrite's records, in order, one at a time through `emit`;
  // returns the first error (its own or emit's).
  using RecordsFn = std::function<Status(const EmitFn& emit)>;

  // Creates the directory (0700, with parents) and the file (0600; an
  // existing file is narrowed to 0600), locks it, replays it and cuts it to
  // its good length. `applied` receives the number of lines applied, also on
  // failure. `io` must outlive the journal; null means the real system calls.
  // Warnings (a cut tail, a removed temporary) go to `log`; null means the
  // process's default logger. A journal in use by another open fails with an
  // error of kind kInUse.
  static Result<std::unique_ptr<LineJournal>> Open(const std::string& path, const ApplyFn& apply,
                                                   const Dialect& dialect, std::int64_t& applied,
                                                   FileIo* io = nullptr, const Logger* log = nullptr);

  ~LineJournal();
  LineJournal(const LineJournal&) = delete;
  LineJournal& operator=(const LineJournal&) = delete;

  // Writes `lines` (one or more whole lines, each ending in "\n") with one
  // write at the end of the file, then forces the file to disk.
  Status Append(std::string_view lines);

  // Replaces the file's contents with the records `records` produces, in
  // order, and appends after them from then on. The records go out through a
  // small buffer as they come, so a rewrite of any size holds only a few
  // records at a time. On failure before the rename the journal file is
  // untouched and the temporary file removed. When the directory cannot be
  // flushed after the rename, the new file is the journal but its name may
  // not survive a crash: the rewrite fails and so does every later append.
  Status Rewrite(const RecordsFn& records);

  // A file that is to replace the journal: a locked temporary in the
  // journal's directory (named as for Rewrite), written through a small
  // buffer. Only Install makes it the journal; destroyed before that, it is
  // removed. Its writes touch neither the journal file nor its state, so it
  // may be filled on another thread while the owner goes on appending.
  class Replacement {
   public:
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    // Adds one record (one line, without "\n"). An error means an earlier
    // write already failed: stop producing (Install reports that failure).
    Status Emit(std::string_view record);
    // Adds bytes as they are; all that is copied must add up to whole
    // lines by the time the replacement is installed.
    Status Copy(std::string_view lines);
    // Writes what is buffered and forces the file to disk, so that the
    // forcing at Install has only what came after to carry.
    Status Sync();
    const std::string& Path() const { return tmp_; }
    // The first write that failed, if one did.
    const std::optional<Error>& WriteError() const { return write_err_; }

   private:
    friend class LineJournal;
    Replacement(std::string tmp, int fd, FileIo& io) : tmp_(std::move(tmp)), fd_(fd), io_(io) {}
    void Write(std::string_view data);
    void Flush();

    std::string tmp_;
    int fd_;
    FileIo& io_;
    std::string buf_;
    off_t off_ = 0;
    std::optional<Error> write_err_;
  };

  // Creates the temporary file of a replacement.
  Result<std::unique_ptr<Replacement>> StartReplacement() const;

  // Makes `r` the journal: flushes it, forces it to disk, renames it over the
  // journal path, forces the directory, and appends after it from then on.
  // Fails as Rewrite does; before the rename the journal is untouched (and
  // `r` is left for its owner to drop).
  Status Install(Replacement& r);

  // Reads up to `n` bytes of the journal file at `offset`, as pread does.
  // Only bytes below Size() are settled.
  ssize_t ReadAt(char* buf, std::size_t n, off_t offset) const;

  // Closes the file, which releases the lock; a second call succeeds.
  Status Close();

  bool IsOpen() const { return fd_ >= 0; }
  // Whether an append can succeed at all: the closed error after Close, the
  // first error once the journal refuses every append; Ok otherwise.
  Status Writable() const {
    if (fd_ < 0) return Fail(dialect_.closed);
    if (broken_) return Fail(*broken_);
    return Ok();
  }
  const std::string& Path() const { return path_; }
  const Dialect& GetDialect() const { return dialect_; }
  // Length of the good data: where the next append goes.
  std::int64_t Size() const { return static_cast<std::int64_t>(end_); }

 private:
  LineJournal(std::string path, int fd, off_t end, const Dialect& dialect, FileIo& io)
      : path_(std::move(path)), fd_(fd), end_(end), dialect_(dialect), io_(io) {}

  // Removes whatever a failed append left after the good data.
  void CutBack(const Error& failure);

  std::string path_;
  int fd_;
  off_t end_;
  Dialect dialect_;
  FileIo& io_;
  // Set when a failed append could not be cut back off, or the directory
  // could not be flushed after a rewrite's rename: every later append fails
  // with it.
  std::optional<Error> broken_;
};

// The kind of the error of an open that finds the journal locked.
inline constexpr char kInUse[] = "journal-in-use";

// Writes all of `data` at `offset`, continuing after short writes. -1 with
// errno set on failure.
int WriteFullAt(FileIo& io, int fd, std::string_view data, off_t offset);

}  // namespace tolvek::jsonl
