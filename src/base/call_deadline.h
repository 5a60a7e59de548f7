// A deadline for the outside calls made on this thread while it is set.
//
// A request that holds a lock across database round trips sets its own
// deadline around them, so that a stalled database holds the lock no longer
// than the request may wait; a library that gives each call a budget of its
// own cuts that budget short to this deadline. Scopes nest: the earlier
// deadline holds.
#pragma once

#include <chrono>
#include <optional>

namespace tolvek {

namespace call_deadline_detail {
inline thread_local std::optional<std::chrono::steady_clock::time_point> current;
}  // namespace call_deadline_detail

// The deadline set on this thread, if any.
inline std::optional<std::chrono::steady_clock::time_point> ThreadCallDeadline() {
  return call_deadline_detail::current;
}

// Sets the thread's call deadline for its scope (none: leaves it as it is).
class ScopedCallDeadline {
 public:
  explicit ScopedCallDeadline(std::optional<std::chrono::steady_clock::time_point> until)
      : saved_(call_deadline_detail::current) {
    if (until && (!saved_ || *until < *saved_)) call_deadline_detail::current = until;
  }
  ~ScopedCallDeadline() { call_deadline_detail::current = saved_; }
  ScopedCallDeadline(const ScopedCallDeadline&) = delete;
  ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> saved_;
};

}  // namespace tolvek
