// Threads for request handlers: a task runs at once on an idle thread or on a
// new one, so a handler stuck on a slow outside call never delays another
// request. The pool grows up to a cap (beyond it tasks wait in order) and
// threads idle for a while exit again.
//
// A task goes straight to the thread that became idle last: its stack and
// caches are the warmest, and threads idle longest are the ones that retire.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tolvek::net {

class HandlerPool {
 public:
  HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_keep);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Returns false (and drops the task) once Stop has begun.
  bool Submit(std::function<void()> task) TOLVEK_EXCLUDES(mu_);
  // Runs what is queued, then joins every thread. Idempotent.
  void Stop() TOLVEK_EXCLUDES(mu_);

  std::size_t ThreadCount() const TOLVEK_EXCLUDES(mu_);
  std::size_t IdleCount() const TOLVEK_EXCLUDES(mu_);

 private:
  // An idle thread, waiting for a task handed to it. `task` is read and
  // written only with the pool's `mu_` held.
  struct Waiter {
    CondVar cv;
    std::function<void()> task;
  };

  void Worker() TOLVEK_EXCLUDES(mu_);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_keep_;
  mutable Mutex mu_;
  CondVar exit_cv_;
  // Only when every thread is busy at the cap.
  std::deque<std::function<void()>> queue_ TOLVEK_GUARDED_BY(mu_);
  // Shared so that Submit can wake a waiter after unlocking: the woken thread
  // then finds the lock free instead of blocking on it at once.
  std::vector<std::shared_ptr<Waiter>> idle_ TOLVEK_GUARDED_BY(mu_);  // most recently idle last
  std::map<std::thread::id, std::thread> threads_ TOLVEK_GUARDED_BY(mu_);
  std::vector<std::thread> exited_ TOLVEK_GUARDED_BY(mu_);  // finished, waiting to be joined
  bool stopping_ TOLVEK_GUARDED_BY(mu_) = false;
};

}  // namespace tolvek::net
