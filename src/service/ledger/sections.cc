// How the ledger runs its sections, writes to the attached release store,
// serialises work across replicas, and looks entries up so that a shared
// store's other replicas are taken into account. What each store form does is
// the store's business.
#include <chrono>
#include <optional>
#include <vector>

#include "base/call_deadline.h"
#include "service/ledger/release_ledger.h"

namespace tolvek::service {

ReleaseLedger::ReleaseLedger(Clock now, std::function<const Logger&()> log)
    : now_(std::move(now)), log_(std::move(log)) {}

ReleaseLedger::~ReleaseLedger() = default;

Status ReleaseLedger::PersistLocked(const StoreEvent& e) {
  return NoteStoreLocked(StoreOp::kPersist, store_->Persist(std::span<const StoreEvent>(&e, 1)));
}

Status ReleaseLedger::AppendSharedLocked(const StoreEvent& e) {
  return NoteStoreLocked(StoreOp::kAppend, store_->AppendCoordination(e));
}

namespace {

// The mark of a grouped section whose group did not commit; the group's
// error waits in this thread's slot for the AwaitDurable that follows.
constexpr jsonl::GroupJournal::Mark kGroupFailed = ~jsonl::GroupJournal::Mark{0};
thread_local std::optional<Error> group_failure;

// The earliest deadline among the sections of a group.
std::optional<std::chrono::steady_clock::time_point> EarliestDeadline(
    const std::vector<SectionGroup::Entry*>& group) {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const SectionGroup::Entry* e : group) {
    if (e->ctx == nullptr) continue;
    if (auto d = e->ctx->Deadline(); d && (!earliest || *d < *earliest)) earliest = d;
  }
  return earliest;
}

}  // namespace

Status ReleaseLedger::AwaitDurable(jsonl::GroupJournal::Mark mark) const {
  if (mark == 0) return Ok();
  if (!group_journal_) {
    // A grouped section: its group's commit failed.
    Error e = group_failure.value_or(Error("release store: the section's group did not commit"));
    group_failure.reset();
    return Fail(std::move(e));
  }
  // What the section decided may rest on records of earlier sections that
  // are not on disk yet either: that is sound because the journal file is a
  // prefix of what was queued, so the records of this section cannot survive
  // a crash without those. Its answer only has to wait for its own mark.
  return NoteDurable(group_journal_->Wait(mark));
}

bool ReleaseLedger::RunGrouped(std::function<void()> body, const Context& ctx, jsonl::GroupJournal::Mark& mark) {
  SectionGroup::Entry mine;
  mine.body = std::move(body);
  mine.ctx = &ctx;
  if (groups_.Join(mine) || groups_.Await(mine)) {
    // This section leads a group. The wait for the tables gathers the
    // sections that arrive meanwhile.
    if (!TakeTableLock(ctx)) {
      groups_.Abandon(mine);
      return false;
    }
    std::vector<SectionGroup::Entry*> group;
    {
      MutexLock l(mu_, AdoptLock{});
      group = groups_.Take();
      RunGroupLocked(group);
    }
    groups_.Finish(group);
  }
  if (!mine.ran) return false;
  if (!mine.outcome) {
    group_failure = mine.outcome.error();
    mark = kGroupFailed;
  }
  return true;
}

void ReleaseLedger::RunGroupLocked(const std::vector<SectionGroup::Entry*>& group) {
  // No section holds the store past its own deadline.
  ScopedCallDeadline bound(EarliestDeadline(group));
  auto run_each = [&] {
    for (SectionGroup::Entry* e : group) {
      e->body();
      e->ran = true;
      e->outcome = Ok();
    }
  };
  if (group.size() == 1) {
    // Alone: the section opens the store's exclusive section itself, if it
    // needs one, exactly as an ungrouped one would.
    run_each();
    return;
  }
  // One exclusive section for the whole group: the sections' own exclusive
  // sections join it, so each sees the effects of those before it, and a
  // section that refuses leaves its neighbours' records alone.
  bool started = false;
  Status st = store_->Exclusive([&]() -> Status {
    mu_.AssertHeld();
    started = true;
    run_each();
    return Ok();
  });
  if (!started) {
    // The store's section could not begin: each section tries on its own,
    // so that each meets the store's failure as it would alone.
    run_each();
    return;
  }
  st = NoteStore(StoreOp::kSection, std::move(st));
  for (SectionGroup::Entry* e : group) e->outcome = st;
}

Status ReleaseLedger::NoteDurable(Status st) const {
  // A failed flush leaves the journal refusing every later change.
  if (!st) store_health_.SetWritable(group_journal_->Writable());
  return NoteStore(StoreOp::kPersist, std::move(st));
}

Status ReleaseLedger::NoteStore(StoreOp op, Status st) const {
  // A call that ran out of time says the store is stalled; any other answer
  // says it is not.
  store_stalled_.store(!st && st.error().Is("deadline"), std::memory_order_relaxed);
  store_health_.Note(op, st, now_(), log_());
  return st;
}

Status ReleaseLedger::NoteStoreLocked(StoreOp op, Status st) {
  if (!st) store_health_.SetWritable(store_->Writable());
  return NoteStore(op, std::move(st));
}

void ReleaseLedger::ObserveSections(std::function<void(Duration)> observe) { observe_section_ = std::move(observe); }

ReleaseLedger::SectionClock::~SectionClock() {
  if (observe_ && *observe_) (*observe_)(std::chrono::steady_clock::now() - start_);
}

bool ReleaseLedger::TakeTableLock(const Context& ctx) const {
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

Error ReleaseLedger::SectionUnavailable(const Context& ctx) {
  return Error::OfKind("deadline", std::string("release store: waiting for the release tables: ") + ctx.Reason());
}

bool ReleaseLedger::StuckLocked(const Time& t) const {
  if (!store_->ClaimsMayGoStale() || t.IsZero()) return false;
  return now_().Sub(t) > kStaleClaim;
}

bool ReleaseLedger::Stuck(const Time& t) const {
  MutexLock l(mu_);
  return StuckLocked(t);
}

std::optional<Release> ReleaseLedger::CopyReleaseLocked(const std::string& id) const {
  const Release* r = releases_.Find(id);
  return r != nullptr ? std::optional<Release>(*r) : std::nullopt;
}

std::optional<Release> ReleaseLedger::LookupReleaseLocked(const std::string& id) {
  std::optional<Release> local = CopyReleaseLocked(id);
  // A consumed release is final: no need to ask other replicas.
  if (local && local->state == ReleaseState::kConsumed) return local;
  // A catch-up may rebuild the tables before it fails, so the local answer is
  // a copy taken before it, not a pointer into them.
  if (!store_->CatchUp()) return local;
  return CopyReleaseLocked(id);
}

std::optional<Renewal> ReleaseLedger::LookupRenewalLocked(const std::string& id) {
  const Renewal* r = renewals_.Find(id);
  if (r == nullptr && store_->CatchUp()) r = renewals_.Find(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::optional<Release> ReleaseLedger::FindRelease(const std::string& id) {
  MutexLock l(mu_);
  return LookupReleaseLocked(id);
}

std::optional<Renewal> ReleaseLedger::FindRenewal(const std::string& id) {
  MutexLock l(mu_);
  return LookupRenewalLocked(id);
}

Result<std::optional<Release>> ReleaseLedger::ReadRelease(const std::string& id, const Context& ctx) {
  std::optional<Release> found;
  auto read = [&]() TOLVEK_REQUIRES(mu_) { found = CopyReleaseLocked(id); };
  if (!RunSection(read, ctx)) return Fail(SectionUnavailable(ctx));
  // A consumed release is final. Anything else may have changed on another
  // replica: catch up first, without holding the tables across the database
  // round trips (the journal takes the lock only to apply what it fetched),
  // and within this request's deadline. When that fails, the tables answer
  // as they stand.
  // A store that just ran out of time is not waited for again.
  if (shared_journal_ && (!found || found->state != ReleaseState::kConsumed) &&
      !store_stalled_.load(std::memory_order_relaxed)) {
    Status refreshed;
    {
      ScopedCallDeadline bound(ctx.Deadline());
      refreshed = NoteStore(StoreOp::kCatchUp, shared_journal_->Refresh());
    }
    // When the second read cannot get the tables in time, the first answer
    // stands.
    if (refreshed) (void)RunSection(read, ctx);
  }
  return found;
}

LedgerGauges ReleaseLedger::Gauges() const {
  LedgerGauges g;
  // Counts kept by the tables: a scrape costs the same however many
  // releases are live.
  RunSectionUntimed([&]() TOLVEK_REQUIRES(mu_) {
    g.pending = releases_.NotConsumed();
    g.active = renewals_.size() - renewals_.CountEndedBefore(now_());
  });
  return g;
}

void ReleaseLedger::Apply(const StoreEvent& e) {
  MutexLock l(mu_);
  ApplyLocked(e);
}

Status ReleaseLedger::SnapshotLocked(const SnapshotSink& sink) const {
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
