/*
 * Each FileIo method forwards to the matching POSIX call unchanged. FsyncDirectory is plain fsync
 * on the directory's descriptor, and SystemFileIo returns one static instance.
 */
#include "jsonl/file_io.h"

#include <unistd.h>

namespace tolvek::jsonl {

ssize_t FileIo::Pwrite(int fd, const void* buf, std::size_t n, off_t offset) { return ::pwrite(fd, buf, n, offset); }
int FileIo::Fsync(int fd) { return ::fsync(fd); }
int FileIo::FsyncDirectory(int fd) { return ::fsync(fd); }
int FileIo::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

FileIo& SystemFileIo() {
  static FileIo io;
  return io;
}

}  // namespace tolvek::jsonl
