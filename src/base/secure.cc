/*
 * Wraps OpenSSL's random source, constant-time comparison and memory cleansing for the secret
 * helpers. Every Wipe overload goes through the pointer form, and AppendWiping uses it on a
 * string's old buffer before that buffer is released.
 */
#include "base/secure.h"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tolvek {

Status RandomFill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; fill large buffers in pieces.
  std::size_t done = 0;
  while (done < out.size()) {
    // Each pass takes at most INT_MAX bytes, so the cast to int cannot wrap.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return Fail("secure random source failed");
    }
    done += chunk;
  }
  return Ok();
}

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes b(n);
  if (auto s = RandomFill(b); !s) return std::unexpected(s.error());
  return b;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the lengths may leak; equal lengths compare in time independent of content.
  if (a.size() != b.size()) return false;
  // Empty spans of equal length return here without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) { return ConstantTimeEqual(AsBytes(a), AsBytes(b)); }

void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void Wipe(std::string& s) {
  Wipe(s.data(), s.size());
  s.clear();
}

void Wipe(Bytes& b) {
  Wipe(b.data(), b.size());
  b.clear();
}

void AppendWiping(std::string& s, std::string_view data) {
  if (s.size() + data.size() > s.capacity()) {
    std::string grown;
    // At least doubling keeps repeated appends from reallocating on every call; size 10 and
    // capacity 15 plus 10 bytes reserves 30.
    grown.reserve(std::max(s.size() + data.size(), s.capacity() * 2));
    grown.append(s);
    // The whole old capacity is wiped; after the swap that buffer belongs to grown and is freed at
    // the end of this block.
    Wipe(s.data(), s.capacity());
    s.swap(grown);
  }
  s.append(data);
}

}  // namespace tolvek
