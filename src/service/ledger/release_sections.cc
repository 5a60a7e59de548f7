// The sections of a release's life: registration, the claim of an
// attestation, its commit and its close.
#include <string>
#include <utility>

#include "service/ledger/release_ledger.h"

namespace tolvek::service {

namespace {
constexpr std::string_view kDuplicateNonce = "duplicate-nonce";
// Expired entries a registration collects on its way. Registration may run on
// an I/O thread, so it takes a bounded bite; the collector does the rest.
constexpr std::size_t kRegistrationGcSlice = 64;
}  // namespace

Status ReleaseLedger::Register(const NewRelease& reg, const Context& ctx) {
  Status stored = Fail(SectionUnavailable(ctx));
  Status durable = DurableSection([&]() TOLVEK_REQUIRES(mu_) { stored = RegisterLocked(reg); }, ctx);
  if (stored && !durable) return durable;
  return stored;
}

std::optional<Status> ReleaseLedger::Register(const std::shared_ptr<const NewRelease>& reg, const Context& ctx,
                                              const std::function<RegisterDone()>& defer) {
  Status stored = Fail(SectionUnavailable(ctx));
  jsonl::GroupJournal::Mark mark = 0;
  if (LockedSection([&]() TOLVEK_REQUIRES(mu_) { stored = RegisterLocked(*reg); }, ctx, mark) && mark != 0 &&
      group_journal_ && defer) {
    // A caller that must not wait for a flush (an I/O thread): the journal's
    // flusher hands the outcome on once the record is on disk, while the
    // caller goes on with other work.
    group_journal_->OnDurable(mark, [this, done = defer(), stored](const Status& durable) {
      done(stored && !durable ? NoteDurable(durable) : stored);
    });
    return std::nullopt;
  }
  if (stored && mark != 0) stored = AwaitDurable(mark);
  return stored;
}

Status ReleaseLedger::RegisterLocked(const NewRelease& reg) {
  return ExclusiveLocked([&]() TOLVEK_REQUIRES(mu_) -> Status {
    // Collect first, so that the nonce of an expired release can be
    // registered again: a bounded slice, and more only while the nonce is
    // still held and expired entries remain (it may be one of them).
    bool swept = GcSomeLocked(reg.t, kRegistrationGcSlice);
    while (!swept && releases_.NonceTaken(reg.req.nonce)) swept = GcSomeLocked(reg.t, kRegistrationGcSlice);
    if (releases_.NonceTaken(reg.req.nonce)) {
      return Fail(Error::OfKind(std::string(kDuplicateNonce), "nonce already registered"));
    }
    StoreEvent e{.op = std::string(op::kRelease), .id = reg.id, .release = reg.req, .expires = reg.expires};
    if (auto s = PersistLocked(e); !s) return s;
    // The record is written: its copy of the request becomes the entry's.
    releases_.Put(std::move(e.id), Release{.req = std::move(*e.release), .expires = reg.expires});
    return Ok();
  });
}

ClaimResult ReleaseLedger::Claim(const std::string& id, const Context& ctx) {
  ClaimResult result;
  Status st = ExclusiveSection(
      [&]() TOLVEK_REQUIRES(mu_) -> Status {
        result = ClaimLocked(id);
        return Ok();
      },
      ctx);
  if (!st) {
    log_().Error("release store", {{"releaseId", id}, {"err", st.error()}});
    // The section failed after the claim was taken here (its commit): whether
    // the "claim" record reached the store is unknown. Hand it back, so that
    // the release is left as it was rather than held until the claim goes
    // stale.
    if (!result.reason && !result.claimed_at.IsZero()) Finish(id, result.claimed_at, /*consume=*/false, std::nullopt);
    return ClaimResult{std::nullopt, Reason::kStore, "release store unavailable", Time()};
  }
  return result;
}

ClaimResult ReleaseLedger::ClaimLocked(const std::string& id) {
  const Time t = now_();
  Release* r = releases_.Find(id);
  if (r == nullptr) return {std::nullopt, Reason::kUnknownRelease, "unknown or expired release"};
  if (t.After(r->expires)) {
    releases_.Erase(id);
    return {std::nullopt, Reason::kExpired, "release expired"};
  }
  if (r->state == ReleaseState::kConsumed) return {r->req, Reason::kReplay, "release already consumed"};
  if (r->state == ReleaseState::kAttesting && !StuckLocked(r->claimed_at)) {
    return {r->req, Reason::kReplay, "release attestation already in progress"};
  }
  StoreEvent claim;
  claim.op = std::string(op::kClaim);
  claim.id = id;
  claim.at = t;
  if (auto st = AppendSharedLocked(claim); !st) {
    log_().Error("release store", {{"releaseId", id}, {"err", st.error()}});
    return {std::nullopt, Reason::kStore, "release store unavailable"};
  }
  r = releases_.Find(id);  // the append may have applied other replicas' events
  if (r == nullptr) return {std::nullopt, Reason::kUnknownRelease, "unknown or expired release"};
  releases_.SetState(*r, ReleaseState::kAttesting);
  r->claimed_at = t;
  return {r->req, std::nullopt, "", t};
}

void ReleaseLedger::MarkFailed(const std::string& id, Reason reason) {
  // Best effort: a section that cannot run in time marks nothing, and the
  // reason still reaches Finish, which writes it.
  (void)RunSection(
      [&]() TOLVEK_REQUIRES(mu_) {
        Release* r = releases_.Find(id);
        if (r != nullptr && r->state == ReleaseState::kAttesting && r->fail_reason.empty())
          r->fail_reason = Word(reason);
      },
      *ClosingContext());
}

bool ReleaseLedger::HoldsClaim(const Release* r, const Time& claimed_at) {
  return r != nullptr && r->state == ReleaseState::kAttesting && r->claimed_at.Equal(claimed_at);
}

Status ReleaseLedger::FinishLocked(const std::string& id, const Time& claimed_at, bool consume,
                                   std::optional<Reason> fail_reason) {
  const Release* r = releases_.Find(id);
  if (!HoldsClaim(r, claimed_at)) return Ok();
  StoreEvent e;
  e.id = id;
  if (!consume) {
    e.op = std::string(op::kUnclaim);
    Status w = AppendSharedLocked(e);
    if (Release* cur = releases_.Find(id); HoldsClaim(cur, claimed_at)) releases_.SetState(*cur, ReleaseState::kPending);
    return w;
  }
  e.op = std::string(op::kConsume);
  e.reason = !r->fail_reason.empty() ? r->fail_reason
                                     : std::string(Word(fail_reason.value_or(Reason::kAttestationFailed)));
  Status w = PersistLocked(e);
  // The burn holds in memory even when the write failed.
  if (Release* cur = releases_.Find(id)) {
    releases_.SetState(*cur, ReleaseState::kConsumed);
    cur->fail_reason = e.reason;
  }
  return w;
}

void ReleaseLedger::Finish(const std::string& id, const Time& claimed_at, bool consume,
                           std::optional<Reason> fail_reason) {
  // Inside the exclusive section the tables are caught up with every replica
  // and stay so until the record is written: a claim that another replica took
  // over after it went stale is not ours to close.
  bool ran = false;
  Status st = ExclusiveSection(
      [&]() TOLVEK_REQUIRES(mu_) -> Status {
        ran = true;
        return FinishLocked(id, claimed_at, consume, fail_reason);
      },
      *ClosingContext());
  if (!st) log_().Error("release store", {{"releaseId", id}, {"err", st.error()}});
  if (!ran && !consume) {
    // The store could not be reached to write the hand-back. In memory the
    // release goes back all the same: a new claim here runs in the exclusive
    // section, which first catches up with what the store holds, and the
    // other replicas take the stored claim over once it is stale. A section
    // that cannot run in time leaves the claim to go stale.
    (void)RunSection(
        [&]() TOLVEK_REQUIRES(mu_) {
          if (Release* cur = releases_.Find(id); HoldsClaim(cur, claimed_at)) {
            releases_.SetState(*cur, ReleaseState::kPending);
          }
        },
        *ClosingContext());
  }
}

Status ReleaseLedger::CommitLocked(const std::string& id, const Time& claimed_at, const RenewalRecord* renewal) {
  // The record is appended inside the exclusive section, so no catch-up can
  // rebuild the tables between the check of the claim and the write.
  Status st = ExclusiveLocked([&]() TOLVEK_REQUIRES(mu_) -> Status {
    const Release* r = releases_.Find(id);
    if (r == nullptr) return Fail("release vanished");
    // A stale claim may have been taken over (and consumed) by another replica.
    if (!HoldsClaim(r, claimed_at)) return Fail("release claim lost");
    StoreEvent e;
    e.op = std::string(op::kConsume);
    e.id = id;
    if (renewal != nullptr) e.renewal = *renewal;
    return PersistLocked(e);
  });
  if (!st) return st;  // the tables still show the claim; the caller hands it back
  // Written (and, with a shared store, committed): only now do the tables
  // change, still under the same hold of the lock.
  if (Release* cur = releases_.Find(id)) {
    releases_.SetState(*cur, ReleaseState::kConsumed);
    cur->fail_reason.clear();
  }
  if (renewal != nullptr) {
    Renewal n;
    n.rec = *renewal;
    renewals_.Put(renewal->id, std::move(n));
  }
  return st;
}

std::optional<Status> ReleaseLedger::Commit(const std::string& id, const Time& claimed_at,
                                            const std::optional<RenewalRecord>& renewal,
                                            const std::function<CommitDone()>& defer) {
  // At most once, when the store fails: the token leaves only after this
  // returns success, and the caller then hands the release back. If the
  // record did not reach the store, the release is pending again and may be
  // delivered once. If it did (a commit whose answer was lost), every later
  // claim finds it consumed: a claim runs in the exclusive section, which
  // first catches the tables up with the store (and after a failed commit
  // rebuilds them from it), so the hand-back finds the claim gone and writes
  // nothing, and a stray "unclaim" would not undo a "consume" in any case.
  // Nothing is delivered twice; at worst a release that never left reads
  // "released".
  // The outcome, returned or handed on, is Ok only once the "consume" record
  // is on disk (or, with a shared store, committed).
  const ContextPtr ctx = ClosingContext();
  Status st = Fail(SectionUnavailable(*ctx));
  const RenewalRecord* rec = renewal ? &*renewal : nullptr;
  jsonl::GroupJournal::Mark mark = 0;
  if (!LockedSection([&]() TOLVEK_REQUIRES(mu_) { st = CommitLocked(id, claimed_at, rec); }, *ctx, mark) ||
      !st || mark == 0) {
    return st;
  }
  // Only the local journal hands outcomes on: a shared store's group has
  // decided by now, and its outcome waits on this thread (AwaitDurable).
  if (!defer || !group_journal_) {
    Status durable = AwaitDurable(mark);
    if (!durable) return UndoCommit(id, claimed_at, rec != nullptr ? &rec->id : nullptr, durable);
    return st;
  }
  std::optional<std::string> renewal_id;
  if (renewal) renewal_id = renewal->id;
  // A caller that must not wait for a flush: the journal's flusher hands the
  // outcome on once the record is on disk, while the caller's thread goes on
  // with other work. Only a failed flush takes the table lock here, which no
  // section holds while it waits on the journal.
  group_journal_->OnDurable(mark, [this, done = defer(), id, claimed_at,
                                   renewal_id = std::move(renewal_id)](const Status& durable) {
    if (durable) {
      done(Ok());
      return;
    }
    done(UndoCommit(id, claimed_at, renewal_id ? &*renewal_id : nullptr, NoteDurable(durable)));
  });
  return std::nullopt;
}

Status ReleaseLedger::UndoCommit(const std::string& id, const Time& claimed_at, const std::string* renewal_id,
                                 Status durable) {
  // The record never reached the disk and no token leaves: give the tables
  // their claim back, so that the caller's hand-back finds it and the release
  // reads as it will after the restart that the refusing store needs.
  RunSectionUntimed([&]() TOLVEK_REQUIRES(mu_) {
    Release* cur = releases_.Find(id);
    if (cur != nullptr && cur->state == ReleaseState::kConsumed && cur->claimed_at.Equal(claimed_at)) {
      releases_.SetState(*cur, ReleaseState::kAttesting);
    }
    if (renewal_id != nullptr) renewals_.Erase(*renewal_id);
  });
  return durable;
}

}  // namespace tolvek::service
