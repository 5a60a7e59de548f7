// Real files for the journal tests: a temporary directory, whole-file reads
// and writes, file modes, a log capture, and a FileIo that plays a full disk
// or a failing flush on the real file.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "jsonl/file_io.h"

namespace tolvek::jsonl::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvek-journal-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      // A test may have left a directory without access.
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
      for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
        if (e.is_directory(ec)) std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, ec);
      }
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Log records of one logger, one JSON text each.
class Logs {
 public:
  const Logger* get() const { return &logger_; }
  const std::vector<std::string>& records() const { return records_; }

 private:
  std::vector<std::string> records_;
  Logger logger_{[this](std::string_view rec) { records_.emplace_back(rec); }};
};

// The real calls, with faults on demand.
class FaultyIo : public FileIo {
 public:
  // Writes this many more bytes, then fails with ENOSPC (negative: no limit).
  long write_budget = -1;
  bool fail_fsync = false;
  bool fail_truncate = false;
  int writes = 0;
  int fsyncs = 0;

  ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t offset) override {
    ++writes;
    if (write_budget == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (write_budget > 0 && n > static_cast<std::size_t>(write_budget)) n = static_cast<std::size_t>(write_budget);
    ssize_t w = FileIo::Pwrite(fd, buf, n, offset);
    if (w > 0 && write_budget > 0) write_budget -= w;
    return w;
  }
  int Fsync(int fd) override {
    ++fsyncs;
    if (fail_fsync) {
      errno = EIO;
      return -1;
    }
    return FileIo::Fsync(fd);
  }
  // Directories forced to disk, by path, in order; and whether that fails.
  std::vector<std::string> dir_syncs;
  bool fail_dir_fsync = false;
  int FsyncDirectory(int fd) override {
    dir_syncs.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
    if (fail_dir_fsync) {
      errno = EIO;
      return -1;
    }
    return FileIo::FsyncDirectory(fd);
  }
  int Ftruncate(int fd, off_t length) override {
    if (fail_truncate) {
      errno = EIO;
      return -1;
    }
    return FileIo::Ftruncate(fd, length);
  }
};

}  // namespace tolvek::jsonl::testing
