// The request counters of the service: successes, failures by reason and
// refused operator requests. They are not table state, so they have a lock of
// their own, which is never held while anything else is taken.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/time.h"
#include "service/reason.h"

namespace tolvek::service {

class RequestCounters {
 public:
  // A consistent copy of every counter.
  struct Snapshot {
    std::uint64_t success = 0;
    std::uint64_t created = 0;
    std::array<std::uint64_t, kReasonCount> failures = {};
    std::uint64_t renew_success = 0;
    std::array<std::uint64_t, kReasonCount> renewal_failures = {};
    std::uint64_t operator_auth_failures = 0;
  };

  void CountCreated() TOLVEK_EXCLUDES(mu_);
  void CountSuccess() TOLVEK_EXCLUDES(mu_);
  void CountRenewSuccess() TOLVEK_EXCLUDES(mu_);
  void RecordFailure(Reason reason) TOLVEK_EXCLUDES(mu_);
  void RecordRenewalFailure(Reason reason) TOLVEK_EXCLUDES(mu_);
  // Counts a refused operator request at `t`. Returns how many refusals went
  // unlogged since the last logged one when this one is to be logged (at most
  // one every `log_every`); nullopt when it is not.
  [[nodiscard]] std::optional<std::uint64_t> CountAuthFailure(const Time& t, Duration log_every) TOLVEK_EXCLUDES(mu_);

  [[nodiscard]] Snapshot Read() const TOLVEK_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  Snapshot values_ TOLVEK_GUARDED_BY(mu_);
  // The last logged refusal of an operator request and how many since.
  std::optional<Time> auth_logged_at_ TOLVEK_GUARDED_BY(mu_);
  std::uint64_t auth_unlogged_ TOLVEK_GUARDED_BY(mu_) = 0;
};

}  // namespace tolvek::service
