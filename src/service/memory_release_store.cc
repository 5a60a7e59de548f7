// The memory form of the release store: nothing is written anywhere.
#include "service/release_store.h"

namespace tolvek::service {

namespace {

class MemoryReleaseStore final : public ReleaseStore {
 public:
  bool Attached() const override { return false; }
  Status Persist(std::span<const StoreEvent>) override { return Ok(); }
  Status AppendCoordination(const StoreEvent&) override { return Ok(); }
  Status Exclusive(const std::function<Status()>& fn) override { return fn(); }
  // Only this process can hold a claim, and it always releases it on its way
  // out.
  bool ClaimsMayGoStale() const override { return false; }
  bool CatchUp() override { return false; }
  Status Compact(const SnapshotSource&) override { return Ok(); }
  Status Close() override { return Ok(); }
};

}  // namespace

std::unique_ptr<ReleaseStore> NewMemoryReleaseStore() { return std::make_unique<MemoryReleaseStore>(); }

}  // namespace tolvek::service
