// GET /v1/releases/{id}: the operator reads the state of a release.
#include "base/call_deadline.h"
#include "service/server.h"

namespace tolvek::service {

namespace {
std::string StateWord(const Release& r) {
  switch (r.state) {
    case ReleaseState::kPending:
      return "pending";
    case ReleaseState::kAttesting:
      return "attesting";
    case ReleaseState::kConsumed:
      return r.fail_reason.empty() ? "released" : "failed";
  }
  return "pending";
}
}  // namespace

void Server::HandleReleaseStatus(net::Request& req, net::Response& resp) {
  if (!Authorized(req)) {
    WriteError(resp, 401, "missing or invalid bearer token", Reason::kUnauthorized);
    return;
  }
  const std::string id = req.PathValue("id");
  const ContextPtr ctx = Context::WithTimeout(req.context, kStatusReadBudget);
  std::optional<Release> found;
  auto read = [&]() TOLVEK_REQUIRES(mu_) {
    const Release* r = releases_.Find(id);
    found = r != nullptr ? std::optional<Release>(*r) : std::nullopt;
  };
  if (!RunSection(read, *ctx)) {
    log->Error("release store", {{"releaseId", id}, {"err", SectionUnavailable(*ctx)}});
    WriteError(resp, 503, "release store unavailable", Reason::kStore);
    return;
  }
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
      ScopedCallDeadline bound(ctx->Deadline());
      refreshed = NoteStore(StoreOp::kCatchUp, shared_journal_->Refresh());
    }
    if (refreshed) (void)RunSection(read, *ctx);
  }
  if (!found) {
    WriteError(resp, 404, "unknown or expired release", Reason::kUnknownRelease);
    return;
  }
  const Release& r = *found;
  attest::ReleaseStatus st;
  st.release_id = id;
  st.state = StateWord(r);
  if (r.state == ReleaseState::kConsumed) st.reason = r.fail_reason;
  st.ns = r.req.ns;
  st.session = r.req.session;
  st.expires_at = r.expires.UTC();
  WriteJSON(resp, 200, st);
}

}  // namespace tolvek::service
