#include "jsonl/line_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "base/scope_exit.h"

namespace tolvek::jsonl {

namespace {

constexpr std::size_t kRewriteBuffer = 4096;

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0700 for the directories it creates; existing ones are
// left as they are.
Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(OsError("mkdir", dir, errno));
  return Ok();
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

Result<std::string> ReadAllFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsError("read", path, errno));
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() + 4096);
    const ssize_t n = ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

struct Replayed {
  std::int64_t applied = 0;
  std::size_t good = 0;
};

// Walks the lines of `data`, applying each good one. Failures come back
// unwrapped except the corrupt line, which the dialect words.
Status Replay(const std::string& path, int fd, std::string_view data, const LineJournal::ApplyFn& apply,
              const Dialect& d, FileIo& io, Replayed& out) {
  const std::size_t n = data.size();
  std::size_t pos = 0;
  std::int64_t line_no = 0;
  while (pos < n) {
    ++line_no;
    const std::size_t nl = data.find('\n', pos);
    const bool has_lf = nl != std::string_view::npos;
    const std::size_t line_end = has_lf ? nl : n;
    // Where the next line starts; past the end for a last line without "\n".
    const std::size_t e = line_end + 1;
    if (d.max_line != 0 && line_end - pos + 1 > d.max_line) {
      return Fail("line " + std::to_string(line_no) + " longer than " + std::to_string(d.max_line) + " bytes");
    }
    std::string_view line = data.substr(pos, line_end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Blank(line)) {
      out.good = std::min(n, e);
      pos = e;
      continue;
    }
    if (auto st = apply(line); !st) {
      // A refused last line is a write torn by a crash: cut off at open.
      if (e >= n) return Ok();
      return Fail(d.corrupt_line(path, line_no, st.error()));
    }
    ++out.applied;
    if (!has_lf) {
      if (WriteFullAt(io, fd, "\n", static_cast<off_t>(n)) != 0) return Fail(OsError("write", path, errno));
      out.good = n + 1;
    } else {
      out.good = e;
    }
    pos = e;
  }
  return Ok();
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
                                                       FileIo* io_in) {
  applied = 0;
  FileIo& io = io_in != nullptr ? *io_in : SystemFileIo();
  if (auto st = MakeDirs(DirOf(path)); !st) return Fail(st.error());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsError("open", path, errno));
  ScopeExit close_fd([fd] { ::close(fd); });
  if (::fchmod(fd, 0600) != 0) return Fail(OsError("chmod", path, errno));

  auto replay_error = [&](Error e) {
    return dialect.replay_failed ? dialect.replay_failed(path, std::move(e)) : std::move(e);
  };
  Replayed r;
  {
    auto data = ReadAllFd(fd, path);
    if (!data) return Fail(replay_error(data.error()));
    auto st = Replay(path, fd, *data, apply, dialect, io, r);
    applied = r.applied;
    if (!st) return Fail(replay_error(st.error()));
  }  // the file's bytes are freed before the tables go on growing
  if (io.Ftruncate(fd, static_cast<off_t>(r.good)) != 0) return Fail(OsError("truncate", path, errno));
  if (::lseek(fd, static_cast<off_t>(r.good), SEEK_SET) < 0) return Fail(OsError("seek", path, errno));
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

Status LineJournal::Rewrite(std::size_t count, const RecordFn& record) {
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
  ScopeExit cleanup([&] {
    ::close(tfd);
    ::unlink(tmp.c_str());
  });
  if (::fchmod(tfd, 0600) != 0) return Fail(OsError("chmod", tmp, errno));

  std::string buf;
  buf.reserve(kRewriteBuffer);
  off_t off = 0;
  std::optional<Error> flush_err;
  auto flush = [&] {
    if (flush_err || buf.empty()) return;
    if (WriteFullAt(io_, tfd, buf, off) != 0) {
      flush_err = OsError("write", tmp, errno);
    } else {
      off += static_cast<off_t>(buf.size());
    }
    buf.clear();
  };
  for (std::size_t i = 0; i < count && !flush_err; ++i) {
    auto rec = record(i);
    if (!rec) return Fail(rec.error());
    if (buf.size() + rec->size() + 1 > kRewriteBuffer) flush();
    if (rec->size() + 1 > kRewriteBuffer) {
      // Larger than the buffer: straight through.
      if (!flush_err) {
        rec->push_back('\n');
        if (WriteFullAt(io_, tfd, *rec, off) != 0) {
          flush_err = OsError("write", tmp, errno);
        } else {
          off += static_cast<off_t>(rec->size());
        }
      }
      continue;
    }
    buf += *rec;
    buf += '\n';
  }
  flush();
  if (flush_err && !dialect_.join_flush_errors) return Fail(*flush_err);
  if (io_.Fsync(tfd) != 0) {
    Error sync_err = OsError("fsync", tmp, errno);
    if (flush_err) return Fail(Error::WrapText(flush_err->Message() + "\n" + sync_err.Message(), *flush_err));
    return Fail(std::move(sync_err));
  }
  if (flush_err) return Fail(*flush_err);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return Fail(OsError("rename " + tmp, path_, errno));
  cleanup.Dismiss();

  // The rename is durable once the directory is; a failure here leaves the
  // new file in place either way.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)io_.Fsync(dfd);
    ::close(dfd);
  }
  ::close(fd_);
  fd_ = tfd;
  broken_.reset();
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    end_ = off;
    return Fail(OsError("seek", path_, errno));
  }
  end_ = end;
  return Ok();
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
