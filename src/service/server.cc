#include "service/server.h"

#include <utility>

#include "attest/trustee/trustee_verifier.h"
#include "base/scope_exit.h"
#include "base/secure.h"
#include "service/histogram.h"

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
  s->Install(std::make_shared<const Reloadable>(Reloadable{std::move(verifier), std::move(refs), {}}));
  s->broker_url = std::move(broker_url);
  s->broker_token = std::move(broker_token);
  s->http_client = std::make_unique<net::HttpClient>(std::chrono::seconds(10));
  s->log = std::move(logger);
  s->now = SystemNow;
  s->min_renew_interval = std::chrono::seconds(30);
  return s;
}

Server::Server()
    : ledger_([this] { return now(); }, [this]() -> const Logger& { return *log; }) {
  ledger_.ObserveSections([](Duration d) { StoreSectionDurations().Observe({}, d); });
}

Server::~Server() = default;

void Server::SetVerifier(std::shared_ptr<const attest::Verifier> v) {
  auto next = std::make_shared<Reloadable>(*Current());
  next->verifier = std::move(v);
  Install(std::move(next));
}

void Server::SetRefs(std::shared_ptr<const attest::ReferenceValues> r) {
  auto next = std::make_shared<Reloadable>(*Current());
  next->refs = std::move(r);
  Install(std::move(next));
}

void Server::SetResponseKey(attest::Ed25519PrivateKey k) {
  auto next = std::make_shared<Reloadable>(*Current());
  next->response_key = std::move(k);
  Install(std::move(next));
}

std::shared_ptr<const net::Router> Server::Routes() {
  using net::RunOn;
  const ReleaseLedger::SectionWaits waits = ledger_.Waits();
  // Registration never waits with the tables in memory, and with the local
  // journal it only queues its record and leaves its answer to the journal's
  // flusher; status reads never wait only with the tables in memory. What
  // verifies, mints, or reaches a database goes to a handler thread.
  const RunOn create = waits == ReleaseLedger::SectionWaits::kRoundTrips ? RunOn::kHandlerThread : RunOn::kIoThread;
  const RunOn status = waits == ReleaseLedger::SectionWaits::kNothing ? RunOn::kIoThread : RunOn::kHandlerThread;

  auto router = std::make_shared<net::Router>();
  auto bind = [this](void (Server::*fn)(net::Request&, net::Response&)) {
    return [this, fn](net::Request& req, net::Response& resp) { (this->*fn)(req, resp); };
  };
  router->Handle("POST /v1/releases", bind(&Server::HandleCreate), create);
  router->Handle("POST /v1/releases/{id}/attest", bind(&Server::HandleAttest));
  router->Handle("GET /v1/releases/{id}", bind(&Server::HandleReleaseStatus), status);
  router->Handle("GET /v1/renewals/{id}/challenge", bind(&Server::HandleChallenge));
  router->Handle("POST /v1/renewals/{id}", bind(&Server::HandleRenew));
  // Probes stay cheap however busy the handler threads are. Readiness reads
  // what the store and the verifier last said and never waits on them.
  router->Handle("GET /healthz", bind(&Server::HandleHealthz), RunOn::kIoThread);
  router->Handle("GET /readyz", bind(&Server::HandleReadyz), RunOn::kIoThread);
  router->Handle("GET /metrics", bind(&Server::HandleMetrics));
  router->Handle("GET /version", bind(&Server::HandleVersion), RunOn::kIoThread);
  router->WrapAll([](const std::string& label, net::Handler inner) {
    return InstrumentRoute(label, std::move(inner), HttpRequestDurations());
  });
  return router;
}

net::Handler Server::Handler() {
  return [router = Routes()](net::Request& req, net::Response& resp) { router->Serve(req, resp); };
}

void WriteJSONBody(net::Response& resp, int status, std::string json) {
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader("Cache-Control", "no-store");
  resp.status = status;
  json.push_back('\n');
  resp.body = std::move(json);
}

void WriteError(net::Response& resp, int status, std::string error, Reason reason) {
  WriteJSON(resp, status, attest::ErrorResponse{std::move(error), std::string(Word(reason))});
}

std::string RetryAfterSeconds(Duration d) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return std::to_string(ns / kPerSecond + (ns % kPerSecond > 0 ? 1 : 0));
}

void SetVerifierRetryAfter(net::Response& resp, const Error& err) {
  if (auto wait = attest::RetryAfterOf(err); wait && *wait > Duration::zero()) {
    resp.SetHeader("Retry-After", RetryAfterSeconds(*wait));
  }
}

namespace {

bool BearerMatches(const net::Request& req, const std::string& token) {
  static constexpr std::string_view kScheme = "Bearer ";
  std::string value = req.Header("Authorization");
  ScopeExit wipe([&] { Wipe(value); });  // it may hold a near miss of the token
  if (!value.starts_with(kScheme)) return false;
  const std::string_view presented = std::string_view(value).substr(kScheme.size());
  // The lengths are not secret; only the comparison of equal-length values
  // must not reveal where they differ.
  if (presented.size() != token.size()) return false;
  return ConstantTimeEqual(presented, token);
}

// A refused operator request is logged at most this often; the record says
// how many were refused silently since the one before.
constexpr Duration kAuthLogEvery = std::chrono::seconds(1);

}  // namespace

bool Server::Authorized(const net::Request& req) {
  if (BearerMatches(req, broker_token)) return true;
  const std::optional<std::uint64_t> log_with_unlogged = counters_.CountAuthFailure(now(), kAuthLogEvery);
  // Never the presented value: it may be the token with one typo.
  if (log_with_unlogged) {
    log->Warn("operator request refused: missing or invalid bearer token",
              {{"remote", req.remote},
               {"method", req.method},
               {"path", req.path},
               {"suppressed", *log_with_unlogged}});
  }
  return false;
}

void Server::HandleHealthz(net::Request&, net::Response& resp) {
  resp.status = 200;
  resp.body = "ok\n";
}

void Server::HandleVersion(net::Request&, net::Response& resp) { WriteJSONBody(resp, 200, version_json_); }

// ------------------------------------------------------------------ counters --

namespace {
std::map<std::string, std::uint64_t> ByWord(const std::array<std::uint64_t, kReasonCount>& counts) {
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    if (counts[i] != 0) out.emplace(kReasonWords[i], counts[i]);
  }
  return out;
}
}  // namespace

Server::CounterValues Server::Counters() const {
  const RequestCounters::Snapshot c = counters_.Read();
  return CounterValues{c.success,       c.created,       ByWord(c.failures), c.renew_success,
                       ByWord(c.renewal_failures), c.operator_auth_failures};
}

}  // namespace tolvek::service
