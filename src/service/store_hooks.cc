// How the Server writes to the attached release store, serialises work across
// replicas, and looks entries up so that a shared store's other replicas are
// taken into account. What each store form does is the store's business.
#include <chrono>

#include "base/call_deadline.h"
#include "service/histogram.h"
#include "service/server.h"

namespace tolvek::service {

Status Server::PersistLocked(const StoreEvent& e) {
  return NoteStoreLocked(StoreOp::kPersist, store_->Persist(std::span<const StoreEvent>(&e, 1)));
}

Status Server::AppendSharedLocked(const StoreEvent& e) {
  return NoteStoreLocked(StoreOp::kAppend, store_->AppendCoordination(e));
}

Status Server::ExclusiveLocked(const std::function<Status()>& fn) {
  // The callback's own refusal (a duplicate nonce, a lost claim, a write it
  // made and that was noted already) says nothing about the section itself.
  bool refused_inside = false;
  Status st = store_->Exclusive([&]() -> Status {
    Status inner = fn();
    refused_inside = !inner;
    return inner;
  });
  // Only a shared store's section does work of its own (begin, lock,
  // catch-up, commit); the others just call the callback.
  if (refused_inside || !shared_journal_) return st;
  return NoteStore(StoreOp::kSection, std::move(st));
}

Status Server::NoteStore(StoreOp op, Status st) const {
  // A call that ran out of time says the store is stalled; any other answer
  // says it is not.
  store_stalled_.store(!st && st.error().Is("deadline"), std::memory_order_relaxed);
  store_health_.Note(op, st, now(), *log);
  return st;
}

Status Server::NoteStoreLocked(StoreOp op, Status st) {
  if (!st) store_health_.SetWritable(store_->Writable());
  return NoteStore(op, std::move(st));
}

void Server::RunSection(const std::function<void()>& fn) const {
  const SectionTimer timed;
  MutexLock l(mu_);
  fn();
}

bool Server::RunSection(const std::function<void()>& fn, const Context& ctx) const {
  std::uint64_t mark = 0;
  if (!LockedSection(fn, ctx, mark)) return false;
  (void)AwaitDurable(mark);
  return true;
}

Status Server::DurableSection(const std::function<void()>& fn, const Context& ctx) const {
  std::uint64_t mark = 0;
  if (!LockedSection(fn, ctx, mark)) return Fail(SectionUnavailable(ctx));
  return AwaitDurable(mark);
}

bool Server::LockedSection(const std::function<void()>& fn, const Context& ctx, std::uint64_t& mark) const {
  mark = 0;
  const SectionTimer timed;
  if (!TakeTableLock(ctx)) return false;
  MutexLock l(mu_, AdoptLock{});
  // The store's database round trips inside end by the request's deadline
  // too, so that no one holds the lock past it.
  ScopedCallDeadline bound(ctx.Deadline());
  // With the local journal the section's records are only queued here; the
  // mark covers them (and all queued before them) once the section ends.
  const std::uint64_t before = group_journal_ ? group_journal_->Queued() : 0;
  fn();
  if (group_journal_) {
    const std::uint64_t after = group_journal_->Queued();
    if (after != before) mark = after;
  }
  return true;
}

Status Server::AwaitDurable(std::uint64_t mark) const {
  // What the section decided may rest on records of earlier sections that
  // are not on disk yet either: that is sound because the journal file is a
  // prefix of what was queued, so the records of this section cannot survive
  // a crash without those. Its answer only has to wait for its own mark.
  if (mark == 0) return Ok();
  return NoteDurable(group_journal_->Wait(mark));
}

Status Server::NoteDurable(Status st) const {
  // A failed flush leaves the journal refusing every later change.
  if (!st) store_health_.SetWritable(group_journal_->Writable());
  return NoteStore(StoreOp::kPersist, std::move(st));
}

bool Server::TakeTableLock(const Context& ctx) const TOLVEK_NO_THREAD_SAFETY_ANALYSIS {
  // In short slices, so that a request whose client went away, or that
  // shutdown cancelled, stops waiting at once rather than at its deadline.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    auto until = std::chrono::steady_clock::now() + kSlice;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
#if defined(__SANITIZE_THREAD__)
    // A steady-clock wait becomes pthread_mutex_clocklock, which g++'s
    // ThreadSanitizer does not intercept: it would miss the acquisition and
    // report the unlock. It does intercept the wall-clock wait; a clock step
    // can only stretch one slice, and only in that build.
    const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        until - std::chrono::steady_clock::now());
    if (mu_.TryLockUntil(std::chrono::system_clock::now() + left)) return true;
#else
    if (mu_.TryLockUntil(until)) return true;
#endif
    if (ctx.Done()) return false;
  }
}

Error Server::SectionUnavailable(const Context& ctx) {
  return Error::OfKind("deadline", std::string("release store: waiting for the release tables: ") + ctx.Reason());
}

bool Server::StuckLocked(const Time& t) const {
  if (!store_->ClaimsMayGoStale() || t.IsZero()) return false;
  return now().Sub(t) > kStaleClaim;
}

std::optional<Release> Server::LookupReleaseLocked(const std::string& id) {
  std::optional<Release> local;
  if (const Release* r = releases_.Find(id)) local = *r;
  // A consumed release is final: no need to ask other replicas.
  if (local && local->state == ReleaseState::kConsumed) return local;
  // A catch-up may rebuild the tables before it fails, so the local answer is
  // a copy taken before it, not a pointer into them.
  if (!store_->CatchUp()) return local;
  const Release* r = releases_.Find(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::optional<Renewal> Server::LookupRenewalLocked(const std::string& id) {
  const Renewal* r = renewals_.Find(id);
  if (r == nullptr && store_->CatchUp()) r = renewals_.Find(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

Status Server::SnapshotLocked(const SnapshotSink& sink) const {
  // Claims and in-flight marks are carried only where another process may
  // hold them: a replica that starts or rebuilds from the snapshot must see a
  // release that is being attested as claimed, and let the claim go stale
  // from its own time, not from the compaction. A single process's claims die
  // with it, so its snapshot has none to carry. Older readers ignore the
  // extra "at" and read the entry as before.
  const bool carry_claims = store_->ClaimsMayGoStale();
  // One event, refilled for each entry, so its strings keep their storage.
  StoreEvent e;
  Status st = Ok();
  releases_.ForEach([&](const std::string& id, const Release& r) {
    if (!st) return;
    e.op = op::kRelease;
    e.id = id;
    e.release = r.req;
    e.expires = r.expires;
    e.consumed = r.state == ReleaseState::kConsumed;
    e.reason = r.fail_reason;
    e.at = carry_claims && r.state == ReleaseState::kAttesting ? r.claimed_at : Time();
    st = sink(e);
  });
  if (!st) return st;
  e = StoreEvent();
  renewals_.ForEach([&](const std::string&, const Renewal& r) {
    if (!st) return;
    e.op = op::kRenewal;
    e.renewal = r.rec;
    e.at = carry_claims && r.in_flight ? r.in_flight_at : Time();
    st = sink(e);
  });
  return st;
}

}  // namespace tolvek::service
