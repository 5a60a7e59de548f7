#include "base/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvek {

Status WriteNewFile(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string msg = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return Fail(msg);
    }
    off += static_cast<std::size_t>(n);
  }
  // The umask must not widen or narrow what the caller asked for. The file is
  // closed whatever fchmod says; the first failure is the one reported.
  int err = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail("close " + path + ": " + std::strerror(err));
  return Ok();
}

}  // namespace tolvek
