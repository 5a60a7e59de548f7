#include "state/lease.h"

namespace tolvek::state {

void Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

Status Lease::Close() {
  Status result = Ok();
  std::call_once(once_, [&] {
    done_.Fire();
    if (release_) result = release_(*this);
    held_.store(false);
  });
  return result;
}

}  // namespace tolvek::state
