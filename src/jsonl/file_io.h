// The system calls through which a line journal changes its file and the
// names in its directory: writing, forcing a file or a directory to disk and
// cutting back. Tests put a failing implementation here to play a full disk
// or a failing fsync. Calls return what the system calls return (-1 with
// errno set on failure).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolvek::jsonl {

class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t offset);
  virtual int Fsync(int fd);
  // Forces a directory (open read-only) to disk: the names created or renamed
  // in it.
  virtual int FsyncDirectory(int fd);
  virtual int Ftruncate(int fd, off_t length);
};

// The real system calls.
FileIo& SystemFileIo();

}  // namespace tolvek::jsonl
