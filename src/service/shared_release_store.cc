#include "service/shared_release_store.h"

#include <cstdint>
#include <string>
#include <vector>


namespace tolvek::service {

Status SharedReleaseStore::Persist(std::span<const StoreEvent> events) {
  for (const StoreEvent& e : events) {
    // Each replica collects its own tables; expired entries leave the shared
    // journal when it is compacted.
    if (e.op == op::kExpire) continue;
    if (auto st = journal_->Append(EncodeStoreEvent(e)); !st) return st;
  }
  return Ok();
}

Status SharedReleaseStore::AppendCoordination(const StoreEvent& e) { return journal_->Append(EncodeStoreEvent(e)); }

Status SharedReleaseStore::Exclusive(const std::function<Status()>& fn) { return journal_->Exclusive(fn); }

bool SharedReleaseStore::CatchUp() {
  Status st = journal_->Sync();
  if (note_) note_(st);
  return st.has_value();
}

Status SharedReleaseStore::Compact(const SnapshotSource& snapshot) {
  // A shared journal takes the snapshot as one list of encoded records.
  return journal_->Compact([&snapshot] {
    std::vector<std::string> records;
    // This sink never fails, so neither does the snapshot.
    (void)snapshot([&records](const StoreEvent& e) -> Status {
      records.push_back(EncodeStoreEvent(e));
      return Ok();
    });
    return records;
  });
}

Status SharedReleaseStore::Close() { return journal_->Close(); }

bool SharedCompactionDue(std::int64_t records, std::int64_t live, std::int64_t min_records, std::int64_t ratio) {
  // records > ratio * live, without the product.
  return records > min_records && ratio >= 1 && live <= (records - 1) / ratio;
}


}  // namespace tolvek::service
