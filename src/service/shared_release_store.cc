#include "service/shared_release_store.h"

#include <cstdint>
#include <string>
#include <vector>

#include "service/server.h"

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

void Server::CompactSharedStoreIfGrown() {
  if (!shared_journal_) return;
  const std::int64_t min_records = journal_compact_records;
  const std::int64_t ratio = journal_compact_ratio;
  // The journal takes mu_ (its Lock) around both callbacks.
  auto done = shared_journal_->CompactWhileServing(
      min_records,
      [&](std::int64_t records) TOLVEK_NO_THREAD_SAFETY_ANALYSIS {
        const auto live = static_cast<std::int64_t>(releases_.size() + renewals_.size());
        return SharedCompactionDue(records, live, min_records, ratio);
      },
      [this]() TOLVEK_NO_THREAD_SAFETY_ANALYSIS {
        std::vector<std::string> records;
        (void)SnapshotLocked([&records](const StoreEvent& e) -> Status {
          records.push_back(EncodeStoreEvent(e));
          return Ok();
        });
        return records;
      });
  // The history stays as it was; the next call tries again. A failure that
  // recurs is logged once, until another one or a success comes between.
  if (done) {
    compact_failure_.clear();
  } else if (done.error().Message() != compact_failure_) {
    compact_failure_ = done.error().Message();
    log->Warn("release store compaction failed", {{"err", done.error()}});
  }
}

}  // namespace tolvek::service
