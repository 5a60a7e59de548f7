// Collection of expired releases and renewals.
#include "service/server.h"

namespace tolvek::service {

void Server::GcLocked(const Time& t) {
  // The expiry indexes hand out exactly the entries a scan of the tables
  // would remove, without visiting the live ones.
  for (const std::string& id : releases_.ExpiredBefore(t)) {
    releases_.Erase(id);
    // A failed write is ignored: the entry is gone from memory anyway, and a
    // later replay brings it back only to be collected again.
    (void)PersistLocked(StoreEvent{.op = std::string(op::kExpire), .id = id, .at = t});
  }
  for (const std::string& id : renewals_.ExpiredBefore(t)) {
    renewals_.Erase(id);
    (void)PersistLocked(StoreEvent{.op = std::string(op::kExpire), .id = id, .at = t});
  }
}

void Server::GC() {
  MutexLock l(mu_);
  GcLocked(now());
}

}  // namespace tolvek::service
