// Attaching a release store to the Server at start, and closing it on the way
// out. Opening replays the store's records into the tables, collects what
// expired meanwhile and compacts a store that replayed many records.
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/local_release_store.h"
#include "service/server.h"
#include "service/shared_release_store.h"

namespace tolvek::service {

namespace {
// A store that replayed more records than this is compacted at open.
constexpr std::int64_t kCompactAfter = 1000;
}  // namespace

Status Server::AttachStoreLocked(std::unique_ptr<ReleaseStore> store, std::int64_t replayed) {
  store_ = std::move(store);
  // The "expire" records go to the store just attached (the shared form
  // leaves them out).
  GcLocked(now());
  if (replayed <= kCompactAfter) return Ok();
  // The store calls the snapshot with mu_ still held by this thread.
  return NoteStoreLocked(StoreOp::kCompact, store_->Compact([this](const SnapshotSink& sink)
                                                                TOLVEK_NO_THREAD_SAFETY_ANALYSIS {
                                                                  return SnapshotLocked(sink);
                                                                }));
}

Status Server::OpenStore(const std::string& path, jsonl::FileIo* io) {
  MutexLock l(mu_);
  if (store_->Attached()) return Fail("store already open");
  std::int64_t replayed = 0;
  releases_.BeginLoad();
  releases_.Reserve(LocalReleaseStore::EstimatedRecords(path));
  auto store = LocalReleaseStore::Open(
      path, [this](StoreEvent&& e) TOLVEK_NO_THREAD_SAFETY_ANALYSIS { ApplyLocked(std::move(e)); }, replayed,
      io, log.get());
  releases_.EndLoad();
  if (!store) return Fail(store.error());
  std::shared_ptr<jsonl::GroupJournal> journal = (*store)->Journal();
  if (auto st = AttachStoreLocked(std::move(*store), replayed); !st) {
    // The old file is intact; this process will not start on it.
    (void)store_->Close();
    store_ = NewMemoryReleaseStore();
    return Fail(Error::Wrap("compact release store", st.error()));
  }
  group_journal_ = std::move(journal);
  store_health_.Attached(StoreKind::kLocal, now());
  return Ok();
}

Status Server::OpenSharedStore(std::shared_ptr<state::Backend> backend) {
  if (!backend || !backend->Shared()) return Fail("OpenSharedStore needs a shared state backend");
  {
    // Opening replays every stored record into the tables without mu_ held,
    // which is only sound while no store is attached (nothing else serves
    // yet). A second call must not replay into live tables.
    MutexLock l(mu_);
    if (store_->Attached()) return Fail("store already open");
    releases_.BeginLoad();
  }
  state::JournalOptions opts;
  // The journal calls Apply and Reset with mu_ held, by the caller of
  // Sync/Exclusive/Append/Compact or through Lock; while opening, nothing
  // else runs yet.
  opts.Apply = [this](std::string_view record) TOLVEK_NO_THREAD_SAFETY_ANALYSIS -> Status {
    auto e = DecodeStoreEvent(record);
    if (!e) return Fail(e.error());
    if (e->op.empty()) return Fail("missing op");
    ApplyLocked(std::move(*e));
    return Ok();
  };
  opts.Lock = state::Lockable(mu_);
  // Seen by the health record only: whether requests wait for the store is
  // theirs to learn from their own calls.
  opts.Polled = [this](const Status& st) { store_health_.Note(StoreOp::kPoll, st, now(), *log); };
  opts.Reset = [this]() TOLVEK_NO_THREAD_SAFETY_ANALYSIS {
    releases_.Clear();
    renewals_.Clear();
  };
  std::int64_t replayed = 0;
  auto journal = backend->OpenJournal(kSharedStoreName, std::move(opts), replayed);
  MutexLock l(mu_);
  releases_.EndLoad();
  if (!journal) return Fail(Error::Wrap("release store", journal.error()));
  if (store_->Attached()) {
    (void)(*journal)->Close();
    return Fail("store already open");
  }
  shared_journal_ = *journal;
  store_health_.Attached(StoreKind::kShared, now());
  auto store = std::make_unique<SharedReleaseStore>(
      std::move(*journal), [this](const Status& st) { store_health_.Note(StoreOp::kCatchUp, st, now(), *log); });
  if (auto st = AttachStoreLocked(std::move(store), replayed); !st) {
    return Fail(Error::Wrap("compact release store", st.error()));
  }
  return Ok();
}

Status Server::Close() {
  MutexLock l(mu_);
  return store_->Close();
}

}  // namespace tolvek::service
