// Secure random, constant-time comparison and secrets that wipe themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace tolvek {

// Fills from the operating system's CSPRNG (OpenSSL RAND_bytes).
Status RandomFill(std::span<std::uint8_t> out);
Result<Bytes> RandomBytes(std::size_t n);

// True when both are equal; the time depends only on the lengths.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites memory in a way the compiler cannot drop (OPENSSL_cleanse).
// The string and byte-vector forms overwrite the contents and leave the
// container empty.
void Wipe(void* p, std::size_t n);
void Wipe(std::string& s);
void Wipe(Bytes& b);

// Appends to a buffer that may hold a secret; a buffer outgrown on the way is
// wiped before it is freed, so growing leaves no copy behind.
void AppendWiping(std::string& s, std::string_view data);

// An allocator whose blocks are wiped before they are freed: containers that
// take secrets in passing (parser scratch buffers) then leave nothing behind
// when they grow or go away.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer that wipes itself on destruction, on move-out and on demand.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  explicit SecretBytes(Bytes b) : data_(std::move(b)) {}
  SecretBytes(std::span<const std::uint8_t> b) : data_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { Clear(); data_ = o.data_; }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { Clear(); data_ = std::move(o.data_); o.data_.clear(); }
    return *this;
  }
  ~SecretBytes() { Clear(); }

  void Clear() { Wipe(data_); data_.clear(); }
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Moves to a fresh buffer and wipes the old one, so a reallocation (or a
  // shrink) leaves no copy of the secret behind.
  void resize(std::size_t n) {
    Bytes fresh(n);
    const std::size_t keep = n < data_.size() ? n : data_.size();
    for (std::size_t i = 0; i < keep; ++i) fresh[i] = data_[i];
    Clear();
    data_ = std::move(fresh);
  }
  std::span<const std::uint8_t> span() const { return data_; }
  std::span<std::uint8_t> span() { return data_; }

 private:
  Bytes data_;
};

}  // namespace tolvek
