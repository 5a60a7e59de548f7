// How the Server writes to the attached release store, serialises work across
// replicas, and looks entries up so that a shared store's other replicas are
// taken into account.
#include "service/server.h"

namespace tolvek::service {

Status Server::PersistLocked(const StoreEvent& e) {
  if (shared_) {
    // Each replica collects its own tables; expired entries leave the shared
    // journal when it is compacted.
    if (e.op == op::kExpire) return Ok();
    return shared_->Append(EncodeStoreEvent(e));
  }
  if (journal_) return journal_->Append(e);
  return Ok();
}

Status Server::AppendSharedLocked(const StoreEvent& e) {
  if (!shared_) return Ok();
  return shared_->Append(EncodeStoreEvent(e));
}

Status Server::ExclusiveLocked(const std::function<Status()>& fn) {
  if (shared_) return shared_->Exclusive(fn);
  return fn();
}

bool Server::StuckLocked(const Time& t) const {
  // Without a shared store only this process can hold a claim, and it always
  // releases it on its way out.
  if (!shared_ || t.IsZero()) return false;
  return now().Sub(t) > kStaleClaim;
}

std::optional<Release> Server::LookupReleaseLocked(const std::string& id) {
  std::optional<Release> local;
  if (const Release* r = releases_.Find(id)) local = *r;
  // A consumed release is final: no need to ask the shared journal.
  if (!shared_ || (local && local->state == ReleaseState::kConsumed)) return local;
  // A sync may rebuild the tables before it fails, so the local answer is a
  // copy taken before it, not a pointer into them.
  if (!shared_->Sync()) return local;
  const Release* r = releases_.Find(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::optional<Renewal> Server::LookupRenewalLocked(const std::string& id) {
  const Renewal* r = renewals_.Find(id);
  if (r == nullptr && shared_ && shared_->Sync()) r = renewals_.Find(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::vector<StoreEvent> Server::SnapshotLocked() const {
  std::vector<StoreEvent> out;
  out.reserve(releases_.size() + renewals_.size());
  releases_.ForEach([&](const std::string& id, const Release& r) {
    StoreEvent e;
    e.op = std::string(op::kRelease);
    e.id = id;
    e.release = r.req;
    e.expires = r.expires;
    e.consumed = r.state == ReleaseState::kConsumed;
    e.reason = r.fail_reason;
    out.push_back(std::move(e));
  });
  renewals_.ForEach([&](const std::string&, const Renewal& r) {
    StoreEvent e;
    e.op = std::string(op::kRenewal);
    e.renewal = r.rec;
    out.push_back(std::move(e));
  });
  return out;
}

}  // namespace tolvek::service
