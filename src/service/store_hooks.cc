// How the Server writes to the attached release store, serialises work across
// replicas, and looks entries up so that a shared store's other replicas are
// taken into account. What each store form does is the store's business.
#include "service/server.h"

namespace tolvek::service {

Status Server::PersistLocked(const StoreEvent& e) { return store_->Persist(std::span<const StoreEvent>(&e, 1)); }

Status Server::AppendSharedLocked(const StoreEvent& e) { return store_->AppendCoordination(e); }

Status Server::ExclusiveLocked(const std::function<Status()>& fn) { return store_->Exclusive(fn); }

void Server::RunSection(const std::function<void()>& fn) const {
  if (committer_) {
    committer_->Run(fn);
    return;
  }
  MutexLock l(mu_);
  fn();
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
    st = sink(e);
  });
  if (!st) return st;
  e = StoreEvent();
  renewals_.ForEach([&](const std::string&, const Renewal& r) {
    if (!st) return;
    e.op = op::kRenewal;
    e.renewal = r.rec;
    st = sink(e);
  });
  return st;
}

}  // namespace tolvek::service
