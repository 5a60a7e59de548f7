#include "service/server.h"

#include <utility>

#include "base/secure.h"

namespace tolvek::service {

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const attest::Verifier> verifier,
                                          std::shared_ptr<const attest::ReferenceValues> refs,
                                          std::string broker_url, std::string broker_token,
                                          std::shared_ptr<const Logger> logger) {
  if (!verifier || !refs) return Fail("verifier and reference values required");
  if (broker_token.empty()) return Fail("TOLVEK_BROKER_TOKEN must be set (fail closed)");
  if (broker_url.empty()) return Fail("-broker-url required");
  if (!logger) logger = DefaultLogger();

  // Only one slash goes: "http://b//" keeps one.
  if (broker_url.back() == '/') broker_url.pop_back();

  std::unique_ptr<Server> s(new Server());
  s->verifier = std::move(verifier);
  s->refs = std::move(refs);
  s->broker_url = std::move(broker_url);
  s->broker_token = std::move(broker_token);
  s->http_client = std::make_unique<net::HttpClient>(std::chrono::seconds(10));
  s->log = std::move(logger);
  s->now = SystemNow;
  s->min_renew_interval = std::chrono::seconds(30);
  return s;
}

Server::~Server() = default;

net::Handler Server::Handler() {
  auto router = std::make_shared<net::Router>();
  auto bind = [this](void (Server::*fn)(net::Request&, net::Response&)) {
    return [this, fn](net::Request& req, net::Response& resp) { (this->*fn)(req, resp); };
  };
  router->Handle("POST /v1/releases", bind(&Server::HandleCreate));
  router->Handle("POST /v1/releases/{id}/attest", bind(&Server::HandleAttest));
  router->Handle("GET /v1/releases/{id}", bind(&Server::HandleReleaseStatus));
  router->Handle("GET /v1/renewals/{id}/challenge", bind(&Server::HandleChallenge));
  router->Handle("POST /v1/renewals/{id}", bind(&Server::HandleRenew));
  router->Handle("GET /healthz", bind(&Server::HandleHealthz));
  router->Handle("GET /metrics", bind(&Server::HandleMetrics));
  router->Handle("GET /version", bind(&Server::HandleVersion));
  return [router](net::Request& req, net::Response& resp) { router->Serve(req, resp); };
}

void WriteJSONBody(net::Response& resp, int status, std::string json) {
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader("Cache-Control", "no-store");
  resp.status = status;
  json.push_back('\n');
  resp.body = std::move(json);
}

void WriteError(net::Response& resp, int status, std::string error, std::string reason) {
  WriteJSON(resp, status, attest::ErrorResponse{std::move(error), std::move(reason)});
}

bool Server::Authorized(const net::Request& req) const {
  static constexpr std::string_view kScheme = "Bearer ";
  const std::string value = req.Header("Authorization");
  if (!value.starts_with(kScheme)) return false;
  const std::string_view presented = std::string_view(value).substr(kScheme.size());
  // The lengths are not secret; only the comparison of equal-length values
  // must not reveal where they differ.
  if (presented.size() != broker_token.size()) return false;
  return ConstantTimeEqual(presented, broker_token);
}

void Server::HandleHealthz(net::Request&, net::Response& resp) {
  resp.status = 200;
  resp.body = "ok\n";
}

void Server::HandleVersion(net::Request&, net::Response& resp) { WriteJSONBody(resp, 200, version_json_); }

// ------------------------------------------------------------------ counters --

void Server::RecordFailure(const std::string& reason) {
  MutexLock l(mmu_);
  ++failures_[reason];
}

void Server::RecordRenewalFailure(const std::string& reason) {
  MutexLock l(mmu_);
  ++renewal_failures_[reason];
}

Server::CounterValues Server::Counters() const {
  MutexLock l(mmu_);
  return CounterValues{success_, created_, failures_, renew_success_, renewal_failures_};
}

}  // namespace tolvek::service
