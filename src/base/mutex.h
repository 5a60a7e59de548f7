// A thin mutex wrapper carrying clang's thread-safety annotations, so that a
// clang build with -Wthread-safety checks which functions expect which lock.
// Under g++ the annotations compile to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__clang__)
#define TOLVEK_TSA(x) __attribute__((x))
#else
#define TOLVEK_TSA(x)
#endif

#define TOLVEK_CAPABILITY(x) TOLVEK_TSA(capability(x))
#define TOLVEK_SCOPED_CAPABILITY TOLVEK_TSA(scoped_lockable)
#define TOLVEK_GUARDED_BY(x) TOLVEK_TSA(guarded_by(x))
#define TOLVEK_REQUIRES(...) TOLVEK_TSA(requires_capability(__VA_ARGS__))
#define TOLVEK_ACQUIRE(...) TOLVEK_TSA(acquire_capability(__VA_ARGS__))
#define TOLVEK_TRY_ACQUIRE(...) TOLVEK_TSA(try_acquire_capability(__VA_ARGS__))
#define TOLVEK_RELEASE(...) TOLVEK_TSA(release_capability(__VA_ARGS__))
#define TOLVEK_EXCLUDES(...) TOLVEK_TSA(locks_excluded(__VA_ARGS__))
#define TOLVEK_ACQUIRED_AFTER(...) TOLVEK_TSA(acquired_after(__VA_ARGS__))
#define TOLVEK_ASSERT_CAPABILITY(x) TOLVEK_TSA(assert_capability(x))
#define TOLVEK_NO_THREAD_SAFETY_ANALYSIS TOLVEK_TSA(no_thread_safety_analysis)

namespace tolvek {

class TOLVEK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
#if defined(__SANITIZE_THREAD__)
  // The standard mutex ends without a word to ThreadSanitizer, so a mutex
  // later placed at the same address (a test's next stack frame) would
  // inherit this one's lock order and be reported as a deadlock.
  ~Mutex() { __tsan_mutex_destroy(&m_, 0); }
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TOLVEK_ACQUIRE() { m_.lock(); }
  void unlock() TOLVEK_RELEASE() { m_.unlock(); }
  // Takes the lock unless `until` passes first; true when it was taken.
  template <class Clock, class Dur>
  bool TryLockUntil(const std::chrono::time_point<Clock, Dur>& until) TOLVEK_TRY_ACQUIRE(true) {
    return m_.try_lock_until(until);
  }
  // Tells the analysis that the calling thread holds the lock, where it
  // cannot see the acquisition: a callback that another component runs with
  // the lock held (a journal's apply, a committer's section). It checks
  // nothing at run time; the callback's contract must guarantee it.
  void AssertHeld() const TOLVEK_ASSERT_CAPABILITY(this) {}

 private:
  std::timed_mutex m_;
};

// Tag of the MutexLock that takes over a lock its caller already holds.
struct AdoptLock {};

// A condition variable waiting on a Mutex that the caller holds. Callers loop
// on their own condition (`while (!ready) cv.Wait(mu);`), so the analysis sees
// every read of guarded data under the lock.
class CondVar {
 public:
  void Wait(Mutex& mu) TOLVEK_REQUIRES(mu) { cv_.wait(mu); }
  // False when `until` passed first.
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> until) TOLVEK_REQUIRES(mu) {
    return cv_.wait_until(mu, until) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

// Holds a Mutex for its scope.
class TOLVEK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TOLVEK_ACQUIRE(m) : m_(m) { m_.lock(); }
  // Releases at the end of the scope a lock the caller took (TryLockUntil).
  MutexLock(Mutex& m, AdoptLock) TOLVEK_REQUIRES(m) : m_(m) {}
  ~MutexLock() TOLVEK_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace tolvek
