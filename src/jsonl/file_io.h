// The system calls through which a line journal changes its file once it is
// open: writing, forcing to disk and cutting back. Tests put a failing
// implementation here to play a full disk or a failing fsync. Calls return
// what the system calls return (-1 with errno set on failure).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolvek::jsonl {

class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t offset);
  virtual int Fsync(int fd);
  virtual int Ftruncate(int fd, off_t length);
};

// The real system calls.
FileIo& SystemFileIo();

}  // namespace tolvek::jsonl
