/*
 * Each method takes mu_ around a single update, so Read returns a copy of every counter that never
 * shows an update half done. CountAuthFailure also decides whether a refusal gets logged, so that
 * logging happens at most about once per window.
 */
#include "service/counters.h"

namespace tolvek::service {

void RequestCounters::CountCreated() {
  MutexLock l(mu_);
  ++values_.created;
}

void RequestCounters::CountSuccess() {
  MutexLock l(mu_);
  ++values_.success;
}

void RequestCounters::CountRenewSuccess() {
  MutexLock l(mu_);
  ++values_.renew_success;
}

void RequestCounters::RecordFailure(Reason reason) {
  MutexLock l(mu_);
  ++values_.failures[Index(reason)];
}

void RequestCounters::RecordRenewalFailure(Reason reason) {
  MutexLock l(mu_);
  ++values_.renewal_failures[Index(reason)];
}

std::optional<std::uint64_t> RequestCounters::CountAuthFailure(const Time& t, Duration log_every) {
  MutexLock l(mu_);
  ++values_.operator_auth_failures;
  // A clock that stepped back also logs at once.
  if (!auth_logged_at_ || t.Sub(*auth_logged_at_) >= log_every || t.Sub(*auth_logged_at_) < Duration::zero()) {
    // With log_every of 10s: a first refusal at 0s returns 0. Refusals at 3s and 7s return nullopt
    // and leave auth_unlogged_ at 2. One at 12s returns 2 and starts the next window at 12s.
    const std::uint64_t unlogged = auth_unlogged_;
    auth_logged_at_ = t;
    auth_unlogged_ = 0;
    return unlogged;
  }
  ++auth_unlogged_;
  return std::nullopt;
}

RequestCounters::Snapshot RequestCounters::Read() const {
  MutexLock l(mu_);
  return values_;
}

}  // namespace tolvek::service
