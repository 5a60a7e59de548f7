#include "jsonl/journal_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "base/os_error.h"

namespace tolvek::jsonl {

namespace {

// The exclusive lock covers [0, kHolderByte); the holder's pid sits on the
// byte at kHolderByte, so the two never overlap (a process's own record lock
// and its open-file-description lock would conflict).
constexpr off_t kHolderByte = off_t{1} << 62;

struct flock Range(short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  return fl;
}

}  // namespace

Result<bool> TryLockFile(int fd, const std::string& path) {
  struct flock fl = Range(F_WRLCK, 0, kHolderByte);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Fail(OsError("lock", path, errno));
  }
}

void PublishHolder(int fd) {
  struct flock fl = Range(F_RDLCK, kHolderByte, 1);
  (void)::fcntl(fd, F_SETLK, &fl);
}

std::optional<pid_t> HolderOf(int fd) {
  struct flock fl = Range(F_WRLCK, kHolderByte, 1);
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0) return std::nullopt;
  return fl.l_pid;
}

}  // namespace tolvek::jsonl
