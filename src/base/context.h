// A cancellation context: a deadline and a cancellation flag shared between
// the thread that serves a request and the code doing slow outside calls for
// it. Cancel() is idempotent; children see their parent's cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace tolvek {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that is never cancelled and has no deadline.
  static std::shared_ptr<Context> Background() { return std::make_shared<Context>(nullptr, std::nullopt); }
  // A child with an earlier deadline (the parent's stays in force too).
  static std::shared_ptr<Context> WithTimeout(std::shared_ptr<const Context> parent,
                                              std::chrono::steady_clock::duration d) {
    return std::make_shared<Context>(std::move(parent), std::chrono::steady_clock::now() + d);
  }

  Context(std::shared_ptr<const Context> parent, std::optional<SteadyTime> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  void Cancel() { cancelled_.store(true, std::memory_order_release); }

  // Cancelled explicitly, through the parent, or past the deadline.
  bool Done() const {
    if (cancelled_.load(std::memory_order_acquire)) return true;
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return true;
    return parent_ && parent_->Done();
  }
  bool DeadlineExceeded() const {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return true;
    return parent_ && parent_->DeadlineExceeded();
  }
  // The earliest deadline along the chain, if any.
  std::optional<SteadyTime> Deadline() const {
    std::optional<SteadyTime> d = deadline_;
    if (parent_) {
      auto p = parent_->Deadline();
      if (p && (!d || *p < *d)) d = p;
    }
    return d;
  }
  // "context canceled" or "context deadline exceeded", as peers' logs word it.
  const char* Reason() const { return DeadlineExceeded() ? "context deadline exceeded" : "context canceled"; }

 private:
  std::shared_ptr<const Context> parent_;
  std::optional<SteadyTime> deadline_;
  std::atomic<bool> cancelled_{false};
};

using ContextPtr = std::shared_ptr<const Context>;

}  // namespace tolvek
