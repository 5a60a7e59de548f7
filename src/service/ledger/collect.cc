// Collection of expired releases and renewals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/ledger/release_ledger.h"

namespace tolvek::service {

namespace {
// Entries removed per hold of the table lock by the collector: a few
// milliseconds of work.
constexpr std::size_t kGcSlice = 4096;
}  // namespace

void ReleaseLedger::GcLocked(const Time& t) { GcSomeLocked(t, SIZE_MAX); }

bool ReleaseLedger::GcSomeLocked(const Time& t, std::size_t limit) {
  // The expiry indexes hand out exactly the entries a scan of the tables
  // would remove, without visiting the live ones. Releases first, then
  // renewals.
  std::vector<std::string> removed = releases_.ExpiredBefore(t, limit);
  for (const std::string& id : removed) releases_.Erase(id);
  if (removed.size() < limit) {
    for (std::string& id : renewals_.ExpiredBefore(t, limit - removed.size())) {
      renewals_.Erase(id);
      removed.push_back(std::move(id));
    }
  }
  // The "expire" records go to the store a slice at a time, in the order the
  // entries were removed: for the local file one write and one flush each,
  // not one per entry. A failed write is ignored: the entries are gone from
  // memory anyway, and a later replay brings them back only to be collected
  // again.
  std::vector<StoreEvent> batch;
  for (std::size_t i = 0; i < removed.size(); i += kGcSlice) {
    batch.clear();
    for (std::size_t j = i; j < removed.size() && j < i + kGcSlice; ++j) {
      batch.push_back(StoreEvent{.op = std::string(op::kExpire), .id = std::move(removed[j]), .at = t});
    }
    (void)NoteStoreLocked(StoreOp::kPersist, store_->Persist(batch));
  }
  return removed.size() < limit;
}

void ReleaseLedger::CollectAt(const Time& t) {
  MutexLock l(mu_);
  GcLocked(t);
}

void ReleaseLedger::Collect() {
  // In slices, taking the lock anew for each, so that registrations and
  // attestations (some served on the I/O threads) never wait for a whole
  // sweep after a burst of releases expired at once. What runs in between
  // sees some expired entries still present, as it would before the sweep.
  // A slice that cannot get the lock in time (a stalled database holds it)
  // ends this round; the next one, a minute later, picks up what is left.
  const Time t = now_();
  for (;;) {
    bool done = false;
    if (!RunSection([&]() TOLVEK_REQUIRES(mu_) { done = GcSomeLocked(t, kGcSlice); }, *ClosingContext())) return;
    if (done) return;
  }
}

}  // namespace tolvek::service
