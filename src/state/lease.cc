/*
 * Signal keeps its flag under a mutex and wakes waiters through a condition variable; Lease::Close
 * runs once.
 */
#include "state/lease.h"

namespace tolvek::state {

void Signal::Fire() {
  {
    MutexLock lock(mu_);
    fired_ = true;
  }
  // The flag is set before notifying, so no waiter misses the firing.
  cv_.NotifyAll();
}

bool Signal::Fired() const {
  MutexLock lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  MutexLock lock(mu_);
  while (!fired_) cv_.Wait(mu_);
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
