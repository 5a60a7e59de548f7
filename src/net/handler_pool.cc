#include "net/handler_pool.h"

#include <algorithm>
#include <system_error>

namespace tolvek::net {

HandlerPool::HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_keep)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_keep_(idle_keep) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> reap;
  bool accepted = false;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      accepted = true;
      queue_.push_back(std::move(task));
      // Threads already woken but not yet running count as idle until they
      // take a task; only spawn when the queue outgrows them.
      if (idle_ >= queue_.size()) {
        work_cv_.notify_one();
      } else if (threads_.size() < max_threads_) {
        try {
          std::thread t([this] { Worker(); });
          auto id = t.get_id();
          threads_.emplace(id, std::move(t));
        } catch (const std::system_error&) {
          // Out of threads for now: the task waits for a running one.
        }
      }
    }
    reap.swap(exited_);
  }
  for (auto& t : reap) t.join();
  // A dropped task is destroyed here, outside the lock.
  task = nullptr;
  return accepted;
}

void HandlerPool::Worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // release captures before taking the lock again
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lk, idle_keep_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long
  }
  auto node = threads_.extract(std::this_thread::get_id());
  if (!node.empty()) exited_.push_back(std::move(node.mapped()));
  exit_cv_.notify_all();
}

void HandlerPool::Stop() {
  std::vector<std::thread> reap;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    exit_cv_.wait(lk, [&] { return threads_.empty(); });
    reap.swap(exited_);
  }
  for (auto& t : reap) t.join();
}

std::size_t HandlerPool::ThreadCount() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace tolvek::net
