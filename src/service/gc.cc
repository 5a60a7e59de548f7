// Collection of expired releases and renewals.
#include "service/server.h"

#include <cstddef>
#include <cstdint>

namespace tolvek::service {

namespace {
// Entries removed per hold of the table lock by the collector: a few
// milliseconds of work.
constexpr std::size_t kGcSlice = 4096;
}  // namespace

void Server::GcLocked(const Time& t) { GcSomeLocked(t, SIZE_MAX); }

bool Server::GcSomeLocked(const Time& t, std::size_t limit) {
  // The expiry indexes hand out exactly the entries a scan of the tables
  // would remove, without visiting the live ones.
  std::size_t removed = 0;
  for (const std::string& id : releases_.ExpiredBefore(t, limit)) {
    releases_.Erase(id);
    ++removed;
    // A failed write is ignored: the entry is gone from memory anyway, and a
    // later replay brings it back only to be collected again.
    (void)PersistLocked(StoreEvent{.op = std::string(op::kExpire), .id = id, .at = t});
  }
  if (removed == limit) return false;
  for (const std::string& id : renewals_.ExpiredBefore(t, limit - removed)) {
    renewals_.Erase(id);
    ++removed;
    (void)PersistLocked(StoreEvent{.op = std::string(op::kExpire), .id = id, .at = t});
  }
  return removed < limit;
}

void Server::GC() {
  // In slices, taking the lock anew for each, so that registrations and
  // attestations (some served on the I/O threads) never wait for a whole
  // sweep after a burst of releases expired at once. What runs in between
  // sees some expired entries still present, as it would before the sweep.
  const Time t = now();
  for (;;) {
    MutexLock l(mu_);
    if (GcSomeLocked(t, kGcSlice)) return;
  }
}

}  // namespace tolvek::service
