// The rules that apply one StoreEvent to the tables. The same rules serve the
// replay of a journal at start, a rebuild from scratch and the entries that
// other replicas add to a shared journal, so they never take `mu_` and never
// write anything.
#include "service/ledger/release_ledger.h"

namespace tolvek::service {

namespace {
Renewal FreshRenewal(const RenewalRecord& rec) {
  Renewal r;
  r.rec = rec;
  return r;
}

// A snapshot's renewal record carries the time of an attempt in flight when
// it was taken, in "at".
Renewal SnapshotRenewal(const RenewalRecord& rec, const Time& in_flight_at) {
  Renewal r = FreshRenewal(rec);
  if (!in_flight_at.IsZero()) {
    r.in_flight = true;
    r.in_flight_at = in_flight_at;
  }
  return r;
}

Release ReleaseOf(attest::ReleaseRequest req, const StoreEvent& e, std::string reason) {
  Release r;
  r.req = std::move(req);
  r.expires = e.expires;
  r.state = e.consumed ? ReleaseState::kConsumed : ReleaseState::kPending;
  r.fail_reason = std::move(reason);
  // A snapshot's release carries the time of a claim in progress in "at".
  if (!e.consumed && !e.at.IsZero()) {
    r.state = ReleaseState::kAttesting;
    r.claimed_at = e.at;
  }
  return r;
}
}  // namespace

void ReleaseLedger::ApplyLocked(StoreEvent&& e) {
  // A journal's bulk is "release" records: move them into the table.
  if (e.op == op::kRelease) {
    if (!e.release || e.id.empty()) return;
    releases_.Put(std::move(e.id), ReleaseOf(std::move(*e.release), e, std::move(e.reason)));
    return;
  }
  ApplyLocked(static_cast<const StoreEvent&>(e));
}

void ReleaseLedger::ApplyLocked(const StoreEvent& e) {
  if (e.op == op::kRelease) {
    if (!e.release || e.id.empty()) return;
    releases_.Put(e.id, ReleaseOf(*e.release, e, e.reason));
  } else if (e.op == op::kRenewal) {
    // A snapshot keys the renewal by the record's own ID.
    if (e.renewal) renewals_.Put(e.renewal->id, SnapshotRenewal(*e.renewal, e.at));
  } else if (e.op == op::kConsume) {
    if (Release* r = releases_.Find(e.id)) {
      releases_.SetState(*r, ReleaseState::kConsumed);
      r->fail_reason = e.reason;
    }
    // The renewal is added even when its release is gone (collected, or
    // never seen by this replica).
    if (e.renewal) renewals_.Put(e.renewal->id, FreshRenewal(*e.renewal));
  } else if (e.op == op::kRenew) {
    if (Renewal* r = renewals_.Find(e.id)) {
      r->rec.last_renewal = e.at;
      ++r->rec.renewals;
      r->last_attempt = e.at;
    }
  } else if (e.op == op::kExpire) {
    // Release and renewal IDs differ in length: at most one of these hits.
    releases_.Erase(e.id);
    renewals_.Erase(e.id);
  } else {
    ApplySharedLocked(e);
  }
}

void ReleaseLedger::ApplySharedLocked(const StoreEvent& e) {
  if (e.op == op::kClaim) {
    if (Release* r = releases_.Find(e.id); r != nullptr && r->state != ReleaseState::kConsumed) {
      releases_.SetState(*r, ReleaseState::kAttesting);
      r->claimed_at = e.at;
    }
  } else if (e.op == op::kUnclaim) {
    if (Release* r = releases_.Find(e.id); r != nullptr && r->state == ReleaseState::kAttesting) {
      releases_.SetState(*r, ReleaseState::kPending);
      r->claimed_at = Time();
    }
  } else if (e.op == op::kChallenge) {
    if (Renewal* r = renewals_.Find(e.id)) {
      r->challenge = e.nonce;
      r->challenge_exp = e.expires;
    }
  } else if (e.op == op::kRenewClaim) {
    if (Renewal* r = renewals_.Find(e.id)) {
      r->last_attempt = e.at;
      r->challenge.clear();
      r->challenge_exp = Time();
      if (e.consumed) {
        r->in_flight = true;
        r->in_flight_at = e.at;
      }
    }
  } else if (e.op == op::kRenewFinish) {
    if (Renewal* r = renewals_.Find(e.id)) {
      r->in_flight = false;
      r->in_flight_at = Time();
    }
  }
  // Any other op changes nothing.
}

}  // namespace tolvek::service
