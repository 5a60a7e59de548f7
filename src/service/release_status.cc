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
  std::optional<attest::ReleaseStatus> status;
  RunSection([&]() TOLVEK_REQUIRES(mu_) {
    if (auto r = LookupReleaseLocked(id)) {
      attest::ReleaseStatus st;
      st.release_id = id;
      st.state = StateWord(*r);
      if (r->state == ReleaseState::kConsumed) st.reason = r->fail_reason;
      st.ns = r->req.ns;
      st.session = r->req.session;
      st.expires_at = r->expires.UTC();
      status = std::move(st);
    }
  });
  if (!status) {
    WriteError(resp, 404, "unknown or expired release", Reason::kUnknownRelease);
    return;
  }
  WriteJSON(resp, 200, *status);
}

}  // namespace tolvek::service
