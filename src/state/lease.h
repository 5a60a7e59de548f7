// The handle of a leader lease: who holds it, in which term, and a signal
// that fires when the lease ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace tolvek::state {

// A one-shot signal: fired once, observed by any number of waiters.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // Blocks until the signal fires.
  void Wait() const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ TOLVEK_GUARDED_BY(mu_) = false;
};

class Lease {
 public:
  // Gives the lease back; called once by Close.
  using ReleaseFn = std::function<Status(Lease&)>;

  explicit Lease(std::string name, ReleaseFn release = {})
      : name_(std::move(name)), release_(std::move(release)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const std::string& Name() const { return name_; }
  // Fires when the lease is closed.
  const Signal& Done() const { return done_; }

  bool Held() const { return held_.load(); }
  void SetHeld(bool held) { held_.store(held); }
  std::uint64_t Term() const { return term_.load(); }
  void SetTerm(std::uint64_t term) { term_.store(term); }

  // The first call fires Done, calls the release callback (when set) and
  // keeps its error as the result, then clears Held. Later calls succeed
  // without doing anything.
  Status Close();

 private:
  std::string name_;
  std::atomic<bool> held_{false};
  std::atomic<std::uint64_t> term_{0};
  Signal done_;
  std::once_flag once_;
  ReleaseFn release_;
};

}  // namespace tolvek::state
