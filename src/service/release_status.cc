// GET /v1/releases/{id}: the operator reads the state of a release.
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
  Result<std::optional<Release>> found = ledger_.ReadRelease(id, *ctx);
  if (!found) {
    log->Error("release store", {{"releaseId", id}, {"err", found.error()}});
    WriteError(resp, 503, "release store unavailable", Reason::kStore);
    return;
  }
  if (!*found) {
    WriteError(resp, 404, "unknown or expired release", Reason::kUnknownRelease);
    return;
  }
  const Release& r = **found;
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
