/*
 * Runs submitted tasks on pool threads. Submit hands a task straight to the most recently idle
 * Worker through its Waiter; otherwise it queues the task and starts a thread while under the cap.
 * Workers drain the queue before idling and retire after idle_keep without a task. On exit, a
 * worker moves its own std::thread into exited_, and the next Submit or Stop joins it, since a
 * thread cannot join itself.
 */
#include "net/handler_pool.h"

#include <algorithm>
#include <system_error>

namespace tolvek::net {

HandlerPool::HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_keep)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_keep_(idle_keep) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> reap;
  std::shared_ptr<Waiter> woken;
  bool accepted = false;
  {
    MutexLock lk(mu_);
    if (!stopping_) {
      accepted = true;
      if (!idle_.empty()) {
        woken = std::move(idle_.back());
        idle_.pop_back();
        woken->task = std::move(task);
      } else {
        // A new thread takes it from the queue; should the thread not start,
        // the task waits there for a running one.
        queue_.push_back(std::move(task));
        if (threads_.size() < max_threads_) {
          try {
            std::thread t([this] { Worker(); });
            auto id = t.get_id();
            // The new Worker first locks mu_, which Submit still holds, so this entry exists
            // before the worker can extract it at exit.
            threads_.emplace(id, std::move(t));
          } catch (const std::system_error&) {
          }
        }
      }
    }
    reap.swap(exited_);
  }
  if (woken) woken->cv.NotifyOne();
  // Joined outside the lock: an exiting worker still needs mu_ to unlock and finish, so joining
  // under it could deadlock.
  for (auto& t : reap) t.join();
  // A dropped task is destroyed here, outside the lock.
  task = nullptr;
  return accepted;
}

void HandlerPool::Worker() {
  auto self_ptr = std::make_shared<Waiter>();
  Waiter& self = *self_ptr;
  mu_.lock();
  for (;;) {
    std::function<void()> task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      break;
    } else {
      idle_.push_back(self_ptr);
      const auto until = std::chrono::steady_clock::now() + idle_keep_;
      while (self.task == nullptr && !stopping_ && self.cv.WaitUntil(mu_, until)) {
      }
      // Stopping counts as handed so that a stopping worker goes back to drain the queue instead
      // of retiring at once.
      const bool handed = self.task != nullptr || stopping_;
      if (self.task) {
        task = std::move(self.task);
        self.task = nullptr;
      } else {
        // Timed out or stopping: no longer offered to Submit.
        idle_.erase(std::find(idle_.begin(), idle_.end(), self_ptr));
        if (!handed) break;  // idle too long
        continue;            // stopping: drain the queue first
      }
    }
    mu_.unlock();
    task();
    task = nullptr;
    mu_.lock();
  }
  auto node = threads_.extract(std::this_thread::get_id());
  if (!node.empty()) exited_.push_back(std::move(node.mapped()));
  exit_cv_.NotifyAll();
  mu_.unlock();
}

void HandlerPool::Stop() {
  std::vector<std::thread> reap;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    for (auto& w : idle_) w->cv.NotifyOne();
    while (!threads_.empty()) exit_cv_.Wait(mu_);
    reap.swap(exited_);
  }
  for (auto& t : reap) t.join();
}

std::size_t HandlerPool::ThreadCount() const {
  MutexLock lk(mu_);
  return threads_.size();
}

std::size_t HandlerPool::IdleCount() const {
  MutexLock lk(mu_);
  return idle_.size();
}

}  // namespace tolvek::net
