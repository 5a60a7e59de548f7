/*
 * Reads a whole file through one shared loop, ReadAll, which each public function drives with its
 * own way of growing the buffer: a plain resize for Bytes, and for SecretBytes a fresh buffer that
 * receives a copy of the old contents before it replaces them.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvek {
namespace {

// Closes the descriptor when it goes out of scope, so every early return in ReadAll releases it; a
// negative value from a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads into `buf` (a Bytes or SecretBytes), growing it with `grow`.
template <class Buf, class Grow>
Status ReadAll(const std::string& path, Buf& buf, Grow grow) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  std::size_t cap = 512;
  // One byte past the reported size lets the final read, which returns 0 at end of file, fit
  // without growing: a 100-byte file gets 101 bytes, 100 are read, then the next read sees end of
  // file.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) cap = static_cast<std::size_t>(st.st_size) + 1;
  grow(buf, cap);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) grow(buf, buf.size() * 2);
    ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buf.resize(used);  // shrinking never reallocates
  return Ok();
}

}  // namespace

Result<Bytes> ReadWholeFile(const std::string& path) {
  Bytes out;
  auto s = ReadAll(path, out, [](Bytes& b, std::size_t n) { b.resize(n); });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<SecretBytes> ReadSecretFile(const std::string& path) {
  SecretBytes out;
  auto s = ReadAll(path, out, [](SecretBytes& b, std::size_t n) {
    SecretBytes bigger(n);
    if (!b.empty()) std::memcpy(bigger.data(), b.data(), b.size());
    b = std::move(bigger);  // wipes the old buffer before it is freed
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace tolvek
