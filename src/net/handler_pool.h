// Threads for request handlers: a task runs at once on an idle thread or on a
// new one, so a handler stuck on a slow outside call never delays another
// request. The pool grows up to a cap (beyond it tasks wait in order) and
// threads idle for a while exit again.
//
// A task goes straight to the thread that became idle last: its stack and
// caches are the warmest, and threads idle longest are the ones that retire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvek::net {

class HandlerPool {
 public:
  HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_keep);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Returns false (and drops the task) once Stop has begun.
  bool Submit(std::function<void()> task);
  // Runs what is queued, then joins every thread. Idempotent.
  void Stop();

  std::size_t ThreadCount() const;
  std::size_t IdleCount() const;

 private:
  // An idle thread, waiting for a task handed to it.
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> task;
  };

  void Worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_keep_;
  mutable std::mutex mu_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;  // only when every thread is busy at the cap
  // Shared so that Submit can wake a waiter after unlocking: the woken thread
  // then finds the lock free instead of blocking on it at once.
  std::vector<std::shared_ptr<Waiter>> idle_;  // most recently idle last
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;  // finished, waiting to be joined
  bool stopping_ = false;
};

}  // namespace tolvek::net
