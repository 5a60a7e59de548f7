// A thin mutex wrapper carrying clang's thread-safety annotations, so that a
// clang build with -Wthread-safety checks which functions expect which lock.
// Under g++ the annotations compile to nothing.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <type_traits>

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
  friend class CondVar;
  std::timed_mutex m_;
};

// Tag of the MutexLock that takes over a lock its caller already holds.
struct AdoptLock {};

// A condition variable waiting on a Mutex that the caller holds. Callers loop
// on their own condition (`while (!ready) cv.Wait(mu);`), so the analysis sees
// every read of guarded data under the lock.
//
// It waits on the mutex's own pthread mutex. A std::condition_variable_any
// would put a mutex of its own in front of every wait and notification: two
// more futex calls, and a second lock to contend for, on each hand-over.
class CondVar {
 public:
  CondVar() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Timed waits measure on the steady clock: a wall-clock step neither
    // cuts them short nor stretches them.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cv_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~CondVar() { pthread_cond_destroy(&cv_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) TOLVEK_REQUIRES(mu) { pthread_cond_wait(&cv_, mu.m_.native_handle()); }
  // False when `until` passed first.
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> until) TOLVEK_REQUIRES(mu) {
    using std::chrono::steady_clock;
    steady_clock::time_point at;
    if constexpr (std::is_same_v<Clock, steady_clock>) {
      at = std::chrono::time_point_cast<steady_clock::duration>(until);
    } else {
      // A far "until" (a time_point's max) must not overflow the sum.
      const auto left = std::min<std::chrono::nanoseconds>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()), std::chrono::hours(24 * 365));
      at = steady_clock::now() + left;
    }
    // steady_clock is CLOCK_MONOTONIC.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    timespec ts{};
    if (ns > 0) {
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    return pthread_cond_timedwait(&cv_, mu.m_.native_handle(), &ts) != ETIMEDOUT;
  }
  void NotifyOne() { pthread_cond_signal(&cv_); }
  void NotifyAll() { pthread_cond_broadcast(&cv_); }

 private:
  pthread_cond_t cv_;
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
