#include "jsonl/line_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "base/scope_exit.h"
#include "jsonl/journal_lock.h"

namespace tolvek::jsonl {

namespace {

constexpr std::size_t kRewriteBuffer = 4096;
// The random part of a temporary file's name ("XXXXXX" of mkostemp).
constexpr std::size_t kTempSuffixLength = 6;

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Forces the names in `dir` to disk.
Status SyncDir(FileIo& io, const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(OsError("open", dir, errno));
  const int rc = io.FsyncDirectory(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return Fail(OsError("fsync", dir, err));
  return Ok();
}

// mkdir -p with mode 0700 for the directories it creates; existing ones are
// left as they are. Each new directory's parent is flushed, so that a crash
// cannot take away a directory that a durable journal lives in.
Status MakeDirs(const std::string& dir, FileIo& io) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir) {
    if (auto s = MakeDirs(parent, io); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Ok();
    return Fail(OsError("mkdir", dir, errno));
  }
  return SyncDir(io, parent);
}

struct LockedFile {
  int fd = -1;
  bool created = false;
};

// A rewrite elsewhere may rename a new file over the path between this
// process's open and its lock; the lock then guards a file that is no longer
// the journal, and the open starts again on what the path names now.
constexpr int kOpenAttempts = 16;

// Opens the journal file (creating it when missing) and takes its lock.
Result<LockedFile> OpenLocked(const std::string& path, const Dialect& d) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      created = fd >= 0;
    }
    if (fd < 0) return Fail(OsError("open", path, errno));
    ScopeExit close_fd([fd] { ::close(fd); });
    auto locked = TryLockFile(fd, path);
    if (!locked) return Fail(locked.error());
    if (!*locked) {
      const std::optional<pid_t> holder = HolderOf(fd);
      return Fail(Error::OfKind(kInUse, d.name + " " + path + " is already open " +
                                            (holder ? "in process " + std::to_string(*holder) : "elsewhere")));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return Fail(OsError("stat", path, errno));
    if (::stat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return Fail(OsError("stat", path, errno));
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    close_fd.Dismiss();
    return LockedFile{fd, created};
  }
  return Fail(OsError("open", path, EAGAIN));
}

// Removes `name` in `dir` when it is a regular file that no rewrite holds
// (a rewrite locks its temporary file from creation to rename).
void RemoveLeftover(const std::string& dir, const std::string& name, const Logger& log) {
  const std::string file = dir + "/" + name;
  const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log.Warn("leftover compaction file not removed", {{"path", file}, {"error", OsError("open", file, errno)}});
    return;
  }
  ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto free = TryLockFile(fd, file);
  if (!free || !*free) return;
  if (::unlink(file.c_str()) != 0) {
    log.Warn("leftover compaction file not removed", {{"path", file}, {"error", OsError("remove", file, errno)}});
    return;
  }
  log.Warn("leftover compaction file removed", {{"path", file}, {"bytes", static_cast<std::int64_t>(st.st_size)}});
}

// Removes the temporaries that rewrites of this kind of journal left behind
// when the process died between creating and renaming them.
void RemoveLeftovers(const std::string& path, const Dialect& d, const Logger& log) {
  const std::string dir = DirOf(path);
  if (d.temp_prefix.empty()) {
    if (!d.temp_suffix.empty()) RemoveLeftover(dir, BaseOf(path) + d.temp_suffix, log);
    return;
  }
  // Exactly the names mkostemp gives: the prefix and six letters or digits,
  // so that no journal someone named alike is taken for a temporary.
  const auto temporary = [&d](std::string_view name) {
    if (!name.starts_with(d.temp_prefix)) return false;
    name.remove_prefix(d.temp_prefix.size());
    return name.size() == kTempSuffixLength && std::all_of(name.begin(), name.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
  };
  std::vector<std::string> names;
  if (DIR* dp = ::opendir(dir.c_str()); dp != nullptr) {
    while (const dirent* e = ::readdir(dp)) {
      if (temporary(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dp);
  }
  for (const std::string& name : names) RemoveLeftover(dir, name, log);
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

// The file's bytes, read front to back in chunks: replay holds one chunk (or
// one line, when a line is longer) at a time, never the whole file.
class ChunkReader {
 public:
  ChunkReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // Bytes from the current position on; at least one line's worth once
  // FindLineEnd has found one.
  std::string_view Pending() const { return std::string_view(buf_).substr(pos_); }
  // File offset of the current position.
  std::size_t Offset() const { return base_ + pos_; }

  // Offset (within Pending) of the next "\n", reading more as needed; npos
  // when the file ends first. Stops early, also with npos, once the line
  // without its "\n" is `give_up` bytes long (0: never).
  Result<std::size_t> FindLineEnd(std::size_t give_up) {
    std::size_t scanned = 0;
    for (;;) {
      const std::string_view p = Pending();
      const std::size_t nl = p.find('\n', scanned);
      if (nl != std::string_view::npos) return nl;
      scanned = p.size();
      if (eof_ || (give_up != 0 && scanned >= give_up)) return std::string_view::npos;
      if (auto st = Fill(); !st) return Fail(st.error());
    }
  }

  // Moves the position on by `n` bytes of Pending.
  void Skip(std::size_t n) { pos_ += n; }

  // Whether any byte follows the current position.
  Result<bool> More() {
    if (pos_ < buf_.size()) return true;
    if (eof_) return false;
    if (auto st = Fill(); !st) return Fail(st.error());
    return pos_ < buf_.size();
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;

  // Drops what was consumed and appends the next chunk.
  Status Fill() {
    buf_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
    const std::size_t used = buf_.size();
    buf_.resize(used + kChunk);
    for (;;) {
      const ssize_t n = ::pread(fd_, buf_.data() + used, kChunk, static_cast<off_t>(base_ + used));
      if (n < 0) {
        if (errno == EINTR) continue;
        buf_.resize(used);
        return Fail(OsError("read", path_, errno));
      }
      buf_.resize(used + static_cast<std::size_t>(n));
      if (n == 0) eof_ = true;
      return Ok();
    }
  }

  int fd_;
  const std::string& path_;
  std::string buf_;
  std::size_t base_ = 0;  // file offset of buf_[0]
  std::size_t pos_ = 0;
  bool eof_ = false;
};

struct Replayed {
  std::int64_t applied = 0;
  std::size_t good = 0;
  // The last line when it is cut off: its number (0: nothing cut), where it
  // ends and what it held ("torn", "zeros" or "blank").
  std::int64_t cut_line = 0;
  std::size_t cut_end = 0;
  const char* cut_kind = "";
};

const char* TailKind(std::string_view tail) {
  if (Blank(tail)) return "blank";
  if (std::all_of(tail.begin(), tail.end(), [](char c) { return c == '\0'; })) return "zeros";
  return "torn";
}

// Walks the lines of the file, applying each good one. Failures come back
// unwrapped except the corrupt line, which the dialect words.
Status Replay(const std::string& path, int fd, const LineJournal::ApplyFn& apply, const Dialect& d, FileIo& io,
              Replayed& out) {
  ChunkReader in(fd, path);
  std::int64_t line_no = 0;
  for (;;) {
    auto more = in.More();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    ++line_no;
    auto nl = in.FindLineEnd(d.max_line);
    if (!nl) return Fail(nl.error());
    const bool has_lf = *nl != std::string_view::npos;
    const std::string_view pending = in.Pending();
    const std::size_t len = has_lf ? *nl : pending.size();
    if (d.max_line != 0 && len + 1 > d.max_line) {
      return Fail("line " + std::to_string(line_no) + " longer than " + std::to_string(d.max_line) + " bytes");
    }
    // Where the line starts and where the next one starts (past the end of
    // the file for a last line without "\n").
    const std::size_t start = in.Offset();
    const std::size_t next = start + len + 1;
    std::string_view line = pending.substr(0, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a line that has no line feed yet can be torn by a crash; the next
    // append would extend it, so it is cut off (the good length stays at its
    // start) unless it holds a good record.
    const auto cut_tail = [&] {
      out.cut_line = line_no;
      out.cut_end = start + len;
      out.cut_kind = TailKind(pending.substr(0, len));
    };
    if (Blank(line)) {
      if (!has_lf) {
        cut_tail();
        return Ok();
      }
      in.Skip(len + 1);
      out.good = next;
      continue;
    }
    if (auto st = apply(line); !st) {
      if (!has_lf) {
        cut_tail();
        return Ok();
      }
      // A whole line that does not decode was written so, or damaged since:
      // no crash explains it, and cutting it would drop what it acknowledged.
      return Fail(d.corrupt_line(path, line_no, st.error()));
    }
    ++out.applied;
    if (!has_lf) {
      const std::size_t end = start + len;
      if (WriteFullAt(io, fd, "\n", static_cast<off_t>(end)) != 0) return Fail(OsError("write", path, errno));
      out.good = end + 1;
      return Ok();
    }
    in.Skip(len + 1);
    out.good = next;
  }
}

}  // namespace

int WriteFullAt(FileIo& io, int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t w = io.Pwrite(fd, data.data(), data.size(), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
    offset += w;
  }
  return 0;
}

Result<std::unique_ptr<LineJournal>> LineJournal::Open(const std::string& path, const ApplyFn& apply,
                                                       const Dialect& dialect, std::int64_t& applied,
                                                       FileIo* io_in, const Logger* log) {
  applied = 0;
  FileIo& io = io_in != nullptr ? *io_in : SystemFileIo();
  const std::shared_ptr<const Logger> default_log = log == nullptr ? DefaultLogger() : nullptr;
  const Logger& logger = log != nullptr ? *log : *default_log;
  const std::string dir = DirOf(path);
  if (auto st = MakeDirs(dir, io); !st) return Fail(st.error());
  auto opened = OpenLocked(path, dialect);
  if (!opened) return Fail(opened.error());
  const int fd = opened->fd;
  ScopeExit close_fd([fd] { ::close(fd); });
  // The new name is durable once its directory is.
  if (opened->created) {
    if (auto st = SyncDir(io, dir); !st) return Fail(st.error());
  }
  if (::fchmod(fd, 0600) != 0) return Fail(OsError("chmod", path, errno));
  RemoveLeftovers(path, dialect, logger);
  PublishHolder(fd);

  auto replay_error = [&](Error e) {
    return dialect.replay_failed ? dialect.replay_failed(path, std::move(e)) : std::move(e);
  };
  Replayed r;
  {
    auto st = Replay(path, fd, apply, dialect, io, r);
    applied = r.applied;
    if (!st) return Fail(replay_error(st.error()));
  }
  if (io.Ftruncate(fd, static_cast<off_t>(r.good)) != 0) return Fail(OsError("truncate", path, errno));
  if (::lseek(fd, static_cast<off_t>(r.good), SEEK_SET) < 0) return Fail(OsError("seek", path, errno));
  if (r.cut_line != 0) {
    logger.Warn("journal tail cut", {{"path", path},
                                     {"line", static_cast<std::int64_t>(r.cut_line)},
                                     {"bytes", static_cast<std::int64_t>(r.cut_end - r.good)},
                                     {"tail", r.cut_kind}});
  }
  close_fd.Dismiss();
  return std::unique_ptr<LineJournal>(new LineJournal(path, fd, static_cast<off_t>(r.good), dialect, io));
}

LineJournal::~LineJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void LineJournal::CutBack(const Error& failure) {
  // A partial line left here would be extended by the next append into a
  // corrupt line that is no longer the last, and the file would never open
  // again.
  if (io_.Ftruncate(fd_, end_) != 0) broken_ = failure;
}

Status LineJournal::Append(std::string_view lines) {
  if (fd_ < 0) return Fail(dialect_.closed);
  if (broken_) return Fail(*broken_);
  if (WriteFullAt(io_, fd_, lines, end_) != 0) {
    Error e = Error::Wrap(dialect_.write_prefix, OsError("write", path_, errno));
    CutBack(e);
    return Fail(std::move(e));
  }
  if (io_.Fsync(fd_) != 0) {
    Error e = Error::Wrap(dialect_.fsync_prefix, OsError("fsync", path_, errno));
    CutBack(e);
    return Fail(std::move(e));
  }
  end_ += static_cast<off_t>(lines.size());
  return Ok();
}

Result<std::unique_ptr<LineJournal::Replacement>> LineJournal::StartReplacement() const {
  if (fd_ < 0) return Fail(dialect_.closed);
  const std::string dir = DirOf(path_);
  std::string tmp;
  int tfd = -1;
  if (!dialect_.temp_prefix.empty()) {
    std::string templ = dir + "/" + dialect_.temp_prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    tfd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (tfd < 0) return Fail(OsError("create", templ, errno));
    tmp = buf.data();
  } else {
    tmp = path_ + dialect_.temp_suffix;
    tfd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (tfd < 0) return Fail(OsError("open", tmp, errno));
  }
  // From here on the replacement removes the file when it goes.
  std::unique_ptr<Replacement> r(new Replacement(std::move(tmp), tfd, io_));
  // Locked from the start: it becomes the journal at the rename, and an open
  // elsewhere leaves a locked temporary alone.
  auto locked = TryLockFile(tfd, r->tmp_);
  if (!locked) return Fail(locked.error());
  if (!*locked) return Fail(Error::OfKind(kInUse, dialect_.name + " " + r->tmp_ + " is already open elsewhere"));
  PublishHolder(tfd);
  if (::fchmod(tfd, 0600) != 0) return Fail(OsError("chmod", r->tmp_, errno));
  r->buf_.reserve(kRewriteBuffer);
  return r;
}

LineJournal::Replacement::~Replacement() {
  if (fd_ < 0) return;
  // Removed while still locked, so that no open mistakes it for a leftover
  // of a crash before it is gone.
  ::unlink(tmp_.c_str());
  ::close(fd_);
}

void LineJournal::Replacement::Write(std::string_view data) {
  if (WriteFullAt(io_, fd_, data, off_) != 0) {
    write_err_ = OsError("write", tmp_, errno);
  } else {
    off_ += static_cast<off_t>(data.size());
  }
}

void LineJournal::Replacement::Flush() {
  if (write_err_ || buf_.empty()) return;
  Write(buf_);
  buf_.clear();
}

Status LineJournal::Replacement::Emit(std::string_view rec) {
  // Returned to the producer once a write failed, so that it stops; the
  // write error itself is reported by Install.
  static const Error stop("rewrite stopped");
  if (write_err_) return Fail(stop);
  if (buf_.size() + rec.size() + 1 > kRewriteBuffer) Flush();
  if (rec.size() + 1 > kRewriteBuffer) {
    // Larger than the buffer: straight through.
    if (!write_err_) Write(rec);
    if (!write_err_) Write("\n");
  } else {
    buf_ += rec;
    buf_ += '\n';
  }
  return write_err_ ? Fail(stop) : Ok();
}

Status LineJournal::Replacement::Copy(std::string_view lines) {
  static const Error stop("rewrite stopped");
  if (write_err_) return Fail(stop);
  Flush();
  if (!write_err_) Write(lines);
  return write_err_ ? Fail(stop) : Ok();
}

Status LineJournal::Replacement::Sync() {
  Flush();
  if (write_err_) return Fail(*write_err_);
  if (io_.Fsync(fd_) != 0) return Fail(OsError("fsync", tmp_, errno));
  return Ok();
}

Status LineJournal::Install(Replacement& r) {
  if (fd_ < 0) return Fail(dialect_.closed);
  r.Flush();
  std::optional<Error>& flush_err = r.write_err_;
  if (flush_err && !dialect_.join_flush_errors) return Fail(*flush_err);
  if (io_.Fsync(r.fd_) != 0) {
    Error sync_err = OsError("fsync", r.tmp_, errno);
    if (flush_err) return Fail(Error::WrapText(flush_err->Message() + "\n" + sync_err.Message(), *flush_err));
    return Fail(std::move(sync_err));
  }
  if (flush_err) return Fail(*flush_err);
  if (::rename(r.tmp_.c_str(), path_.c_str()) != 0) return Fail(OsError("rename " + r.tmp_, path_, errno));
  // The path names the new file now: the old one (and its lock) goes.
  ::close(fd_);
  fd_ = r.fd_;
  r.fd_ = -1;
  broken_.reset();
  const off_t written = r.off_;
  // The rename is durable once the directory is. Until then a crash may
  // bring the old file back without whatever is appended from here on, so a
  // failure here fails the rewrite and every later append.
  if (auto st = SyncDir(io_, DirOf(path_)); !st) {
    broken_ = st.error();
    end_ = written;
    return st;
  }
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    end_ = written;
    return Fail(OsError("seek", path_, errno));
  }
  end_ = end;
  return Ok();
}

Status LineJournal::Rewrite(const RecordsFn& records) {
  auto r = StartReplacement();
  if (!r) return Fail(r.error());
  Replacement& out = **r;
  const EmitFn emit = [&out](std::string_view rec) { return out.Emit(rec); };
  if (Status st = records(emit); !st && !out.write_err_) return st;
  return Install(out);
}

ssize_t LineJournal::ReadAt(char* buf, std::size_t n, off_t offset) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

Status LineJournal::Close() {
  if (fd_ < 0) return Ok();
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  if (rc != 0) return Fail(OsError("close", path_, err));
  return Ok();
}

}  // namespace tolvek::jsonl
