// The shared form of the release store: the events of every replica in one
// state::Journal ("attest-releases" of a shared backend). Records are the
// compact JSON text of a StoreEvent, the same text as one line of the local
// journal file without its line feed.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>

#include "service/release_store.h"
#include "state/backend.h"

namespace tolvek::service {

// Whether a shared journal of `records` stored records, behind `live` entries
// in the tables, is due for compaction: more than `min_records` records and
// more than `ratio` times the live entries.
bool SharedCompactionDue(std::int64_t records, std::int64_t live, std::int64_t min_records, std::int64_t ratio);

// The journal name of the release store in a shared backend.
inline constexpr const char* kSharedStoreName = "attest-releases";

class SharedReleaseStore final : public ReleaseStore {
 public:
  // Told the outcome of each catch-up, which CatchUp's answer folds into
  // "nothing new".
  using CatchUpNote = std::function<void(const Status&)>;

  explicit SharedReleaseStore(std::shared_ptr<state::Journal> journal, CatchUpNote note = nullptr)
      : journal_(std::move(journal)), note_(std::move(note)) {}

  bool Attached() const override { return true; }
  Status Persist(std::span<const StoreEvent> events) override;
  Status AppendCoordination(const StoreEvent& e) override;
  Status Exclusive(const std::function<Status()>& fn) override;
  bool ClaimsMayGoStale() const override { return true; }
  bool CatchUp() override;
  Status Compact(const SnapshotSource& snapshot) override;
  Status Close() override;

 private:
  std::shared_ptr<state::Journal> journal_;
  CatchUpNote note_;
};

}  // namespace tolvek::service
