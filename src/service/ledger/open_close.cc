// Attaching a release store to the ledger at start, and closing it on the way
// out. Opening replays the store's records into the tables, collects what
// expired meanwhile and compacts a store that replayed many records.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "service/ledger/release_ledger.h"
#include "service/local_release_store.h"
#include "service/shared_release_store.h"

namespace tolvek::service {

namespace {
// A store that replayed more records than this is compacted at open.
constexpr std::int64_t kCompactAfter = 1000;
// After a failed compaction of the local journal (a full disk, say), the
// next one waits this long: each try rewrites the whole snapshot.
constexpr auto kLocalCompactRetry = std::chrono::seconds(30);
}  // namespace

Status ReleaseLedger::AttachStoreLocked(std::unique_ptr<ReleaseStore> store, std::int64_t replayed) {
  store_ = std::move(store);
  // The "expire" records go to the store just attached (the shared form
  // leaves them out).
  GcLocked(now_());
  if (replayed <= kCompactAfter) return Ok();
  return NoteStoreLocked(StoreOp::kCompact, store_->Compact([this](const SnapshotSink& sink) {
    // The store calls the snapshot on this thread, with mu_ still held.
    mu_.AssertHeld();
    return SnapshotLocked(sink);
  }));
}

Status ReleaseLedger::OpenLocal(const std::string& path, jsonl::FileIo* io) {
  MutexLock l(mu_);
  if (store_->Attached()) return Fail("store already open");
  std::int64_t replayed = 0;
  releases_.BeginLoad();
  releases_.Reserve(LocalReleaseStore::EstimatedRecords(path));
  auto store = LocalReleaseStore::Open(
      path,
      [this](StoreEvent&& e) {
        // The replay applies on this thread or on its pipeline's worker
        // while this thread waits for it, holding mu_ for it throughout.
        mu_.AssertHeld();
        ApplyLocked(std::move(e));
      },
      replayed, io, &log_());
  releases_.EndLoad();
  if (!store) return Fail(store.error());
  std::shared_ptr<jsonl::GroupJournal> journal = (*store)->Journal();
  if (auto st = AttachStoreLocked(std::move(*store), replayed); !st) {
    // The old file is intact; this process will not start on it. Its close
    // cannot fail in a way that matters more than the compaction's error.
    (void)store_->Close();
    store_ = NewMemoryReleaseStore();
    return Fail(Error::Wrap("compact release store", st.error()));
  }
  group_journal_ = std::move(journal);
  store_health_.Attached(StoreKind::kLocal, now_());
  return Ok();
}

Status ReleaseLedger::OpenShared(std::shared_ptr<state::Backend> backend) {
  if (!backend || !backend->Shared()) return Fail("OpenSharedStore needs a shared state backend");
  // The replay runs with mu_ held, like every later call into the journal:
  // the journal's polling thread, which takes mu_ through Lock, only starts
  // on this journal once it is open, and nothing else serves yet.
  MutexLock l(mu_);
  if (store_->Attached()) return Fail("store already open");
  releases_.BeginLoad();
  state::JournalOptions opts;
  // The journal calls Apply and Reset with mu_ held: this thread holds it
  // while opening, and later the caller of Sync/Exclusive/Append/Compact or
  // the journal itself through Lock.
  opts.Apply = [this](std::string_view record) -> Status {
    mu_.AssertHeld();
    auto e = DecodeStoreEvent(record);
    if (!e) return Fail(e.error());
    if (e->op.empty()) return Fail("missing op");
    ApplyLocked(std::move(*e));
    return Ok();
  };
  opts.Lock = state::Lockable(mu_);
  // Seen by the health record only: whether requests wait for the store is
  // theirs to learn from their own calls.
  opts.Polled = [this](const Status& st) { store_health_.Note(StoreOp::kPoll, st, now_(), log_()); };
  opts.Reset = [this]() {
    mu_.AssertHeld();
    releases_.Clear();
    renewals_.Clear();
  };
  std::int64_t replayed = 0;
  auto journal = backend->OpenJournal(kSharedStoreName, std::move(opts), replayed);
  releases_.EndLoad();
  if (!journal) return Fail(Error::Wrap("release store", journal.error()));
  shared_journal_ = *journal;
  store_health_.Attached(StoreKind::kShared, now_());
  auto store = std::make_unique<SharedReleaseStore>(
      std::move(*journal), [this](const Status& st) { store_health_.Note(StoreOp::kCatchUp, st, now_(), log_()); });
  if (auto st = AttachStoreLocked(std::move(store), replayed); !st) {
    return Fail(Error::Wrap("compact release store", st.error()));
  }
  return Ok();
}

Status ReleaseLedger::Close() {
  MutexLock l(mu_);
  return store_->Close();
}

void ReleaseLedger::CompactSharedIfGrown(std::int64_t min_records, std::int64_t ratio) {
  if (!shared_journal_) return;
  // The journal takes mu_ (its Lock) around both callbacks.
  auto done = shared_journal_->CompactWhileServing(
      min_records,
      [&](std::int64_t records) {
        mu_.AssertHeld();
        const auto live = static_cast<std::int64_t>(releases_.size() + renewals_.size());
        return SharedCompactionDue(records, live, min_records, ratio);
      },
      [this]() {
        mu_.AssertHeld();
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
    log_().Warn("release store compaction failed", {{"err", done.error()}});
  }
}

void ReleaseLedger::CompactLocalIfGrown(std::int64_t min_records, std::int64_t ratio) {
  if (!group_journal_) return;
  if (std::optional<jsonl::GroupJournal::CompactionOutcome> done = group_journal_->TakeCompactionOutcome()) {
    (void)NoteStore(StoreOp::kCompact, done->result);
    if (done->result) {
      compact_failure_.clear();
      log_().Info("release journal compacted",
                  {{"path", group_journal_->Path()},
                   {"records", static_cast<std::int64_t>(done->records_before)},
                   {"snapshot", static_cast<std::int64_t>(done->snapshot)},
                   {"carried", static_cast<std::int64_t>(done->carried)},
                   {"took", Duration(std::chrono::round<std::chrono::milliseconds>(done->took))}});
    } else if (done->result.error().Message() != compact_failure_) {
      // The old file stays in use; a later call tries again. A failure that
      // recurs is logged once, until another one or a success comes between.
      compact_failure_ = done->result.error().Message();
      log_().Warn("release store compaction failed", {{"err", done->result.error()}});
    }
  }
  if (group_journal_->Compacting()) return;
  const auto records = static_cast<std::int64_t>(group_journal_->Records());
  if (records <= min_records) return;
  std::int64_t live = 0;
  {
    MutexLock l(mu_);
    live = static_cast<std::int64_t>(releases_.size() + renewals_.size());
  }
  if (!SharedCompactionDue(records, live, min_records, ratio)) return;
  // The snapshot is built from the journal's own durable history, replayed
  // into tables of its own on the compacting thread: it holds exactly what
  // that part of the file replays to, and the live tables are never locked
  // for it. The records appended meanwhile follow it in the new file.
  (void)group_journal_->StartCompaction(
      [now = now_, log = log_](const jsonl::GroupJournal::HistoryFn& history,
                               const jsonl::LineJournal::EmitFn& emit) -> Status {
        ReleaseLedger scratch(now, log);
        MutexLock l(scratch.mu_);
        scratch.releases_.BeginLoad();
        Status st = history([&scratch](std::string_view line) -> Status {
          scratch.mu_.AssertHeld();
          auto e = DecodeStoreEvent(line);
          if (!e) return Fail(e.error());
          if (e->op.empty()) return Fail("missing op");
          scratch.ApplyLocked(std::move(*e));
          return Ok();
        });
        scratch.releases_.EndLoad();
        if (!st) return st;
        return scratch.SnapshotLocked([&emit](const StoreEvent& e) { return emit(EncodeStoreEvent(e)); });
      },
      kLocalCompactRetry);
}

}  // namespace tolvek::service
