// A T kept on the heap behind one pointer, with the semantics of a plain T
// member: copies copy the T, and an empty box reads as a default T. For a
// field that is nearly always default in a record held millions of times, it
// costs one pointer instead of the whole T.
#pragma once

#include <memory>
#include <utility>

namespace tolvek {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: converts like the T it stands for
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& operator*() const { return p_ ? *p_ : Default(); }
  const T* operator->() const { return &**this; }
  // The T to change, allocated on first use.
  T& Mutable() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  // Back to an empty box (which reads as a default T).
  void Reset() { p_.reset(); }
  bool Allocated() const { return p_ != nullptr; }

 private:
  static const T& Default() {
    static const T d{};
    return d;
  }

  std::unique_ptr<T> p_;
};

}  // namespace tolvek
