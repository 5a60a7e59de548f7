// The release service object: configuration, the HTTP routes and their thin
// handlers (decode, call the ledger, verify, appraise, mint, seal and sign
// with no lock held, answer), and the request counters. The release state
// lives in the ReleaseLedger it owns, which alone holds the table lock and
// knows the form of the store. Slow outside calls (verifier, identity broker)
// are never made while the ledger's lock or the counters' lock is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "attest/key_files.h"
#include "attest/records.h"
#include "attest/verifier.h"
#include "attest/reference_values.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "jsonl/file_io.h"
#include "net/http.h"
#include "service/counters.h"
#include "service/ledger/release_ledger.h"
#include "service/reason.h"
#include "service/reloadable.h"
#include "service/store_health.h"
#include "state/backend.h"

namespace tolvek::service {

// Lifetime of a registered release, used or not.
inline constexpr Duration kReleaseLifetime = std::chrono::minutes(15);
// Request bodies are read through this limit.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

class Server;

// Builds a Server. Checks, in order: verifier and reference values present
// ("verifier and reference values required"), a broker token
// ("TOLVEK_BROKER_TOKEN must be set (fail closed)"), a broker URL
// ("-broker-url required"). A null logger means the process's default logger.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const attest::Verifier> verifier,
                                          std::shared_ptr<const attest::ReferenceValues> refs,
                                          std::string broker_url, std::string broker_token,
                                          std::shared_ptr<const Logger> logger);

class Server {
 public:
  // ---- what a reload replaces (reloadable.h) ----
  // The snapshot a request reads once, at its start.
  std::shared_ptr<const Reloadable> Current() const { return reloadable_.Load(); }
  // Swaps the whole snapshot: requests that start later see `next`.
  void Install(std::shared_ptr<const Reloadable> next) { reloadable_.Store(std::move(next)); }
  // Replace one part, keeping the others (start-up and tests, before serving:
  // two of these at once could lose one).
  void SetVerifier(std::shared_ptr<const attest::Verifier> v);
  void SetRefs(std::shared_ptr<const attest::ReferenceValues> r);
  void SetResponseKey(attest::Ed25519PrivateKey k);

  // ---- configuration: set before serving starts, only read afterwards ----
  std::string broker_url;    // without a trailing slash
  std::string broker_token;  // required of operators, sent to the broker
  std::unique_ptr<net::HttpClient> http_client;  // identity broker, 10 s per exchange
  std::shared_ptr<const Logger> log;
  Clock now;                                          // every expiry decision reads it
  Duration min_renew_interval = std::chrono::seconds(30);
  // A journal (shared or local) compacts while serving once it holds more
  // than this many records and more than `journal_compact_ratio` times the
  // live entries.
  std::int64_t journal_compact_records = 100000;
  std::int64_t journal_compact_ratio = 4;

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The service's routes, each saying whether it may answer on the I/O
  // thread that read the request (which depends on what the attached store's
  // sections may wait on: call once the store is attached), each timed into
  // the request-duration histogram. The Server must outlive them.
  std::shared_ptr<const net::Router> Routes();
  // The routes as one handler, everything run where it is called.
  net::Handler Handler();

  // The JSON document served at GET /version (without trailing line feed).
  void SetVersionJSON(std::string json) { version_json_ = std::move(json); }

  // The release state.
  ReleaseLedger& Ledger() { return ledger_; }

  // Collects expired releases and renewals (the collector thread, every 60 s).
  void GC() { ledger_.Collect(); }
  // Compacts the shared journal or the local one, when it has grown past the
  // settings below, while requests go on (the collector thread, every few
  // seconds); a failure is logged and left for a later call.
  void CompactSharedStoreIfGrown() {
    ledger_.CompactSharedIfGrown(journal_compact_records, journal_compact_ratio);
    ledger_.CompactLocalIfGrown(journal_compact_records, journal_compact_ratio);
  }

  // Attaches the local journal file at `path`: replay, collect, compact.
  // `io` (tests: a full disk, a failing flush) must outlive the store; null
  // means the real system calls.
  [[nodiscard]] Status OpenStore(const std::string& path, jsonl::FileIo* io = nullptr) {
    return ledger_.OpenLocal(path, io);
  }
  // Attaches the shared journal "attest-releases" of `backend`.
  [[nodiscard]] Status OpenSharedStore(std::shared_ptr<state::Backend> backend) {
    return ledger_.OpenShared(std::move(backend));
  }
  // Closes whichever store is attached; succeeds when none is.
  [[nodiscard]] Status Close() { return ledger_.Close(); }

  // ---- counters ----
  void RecordFailure(Reason reason) { counters_.RecordFailure(reason); }
  void RecordRenewalFailure(Reason reason) { counters_.RecordRenewalFailure(reason); }
  // The counters, with the per-reason ones by word (only reasons counted at
  // least once).
  struct CounterValues {
    std::uint64_t success = 0;
    std::uint64_t created = 0;
    std::map<std::string, std::uint64_t> failures;
    std::uint64_t renew_success = 0;
    std::map<std::string, std::uint64_t> renewal_failures;
    std::uint64_t operator_auth_failures = 0;
  };
  CounterValues Counters() const;

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const attest::Verifier>,
                                                   std::shared_ptr<const attest::ReferenceValues>, std::string,
                                                   std::string, std::shared_ptr<const Logger>);

  Server();

  // ---- HTTP frame ----
  // False counts the refusal and logs it (at most once a second).
  bool Authorized(const net::Request& req);
  void HandleHealthz(net::Request& req, net::Response& resp);
  void HandleReadyz(net::Request& req, net::Response& resp);  // readiness.cc
  void HandleVersion(net::Request& req, net::Response& resp);

  // ---- handlers ----
  void HandleCreate(net::Request& req, net::Response& resp);
  // Counts, logs and answers the registration whose section ended in `stored`.
  void AnswerCreate(net::Response& resp, const NewRelease& reg, const Status& stored);
  void HandleReleaseStatus(net::Request& req, net::Response& resp);
  void HandleAttest(net::Request& req, net::Response& resp);
  void HandleChallenge(net::Request& req, net::Response& resp);
  void HandleRenew(net::Request& req, net::Response& resp);
  void HandleMetrics(net::Request& req, net::Response& resp);

  // A context for one section of a request: `parent`'s, cut to
  // kSectionBudget from now.
  static ContextPtr SectionContext(const ContextPtr& parent) { return Context::WithTimeout(parent, kSectionBudget); }

  // Counts, logs and answers a refused attestation (403).
  void Deny(const net::Request& in, net::Response& resp, const std::string& id, const attest::ReleaseRequest* req,
            const attest::Claims* claims, Reason reason, const std::string& message);
  // Counts, logs and answers a refused renewal.
  void DenyRenewal(const net::Request& in, net::Response& resp, int status, const RenewalRecord* rec, const attest::Claims* claims,
                   Reason reason, const std::string& message);

  // The whole /metrics text; nothing is held once it returns, so a slow
  // scraper never holds up the counters or the tables.
  std::string RenderMetrics() const;

  ReleaseLedger ledger_;
  RequestCounters counters_;
  std::string version_json_;
  ReloadableCell reloadable_;
};

// Writes one JSON answer: Content-Type application/json, Cache-Control
// no-store, the compact HTML-safe encoding of `value` and a line feed.
void WriteJSONBody(net::Response& resp, int status, std::string json);
template <class T>
void WriteJSON(net::Response& resp, int status, const T& value) {
  json::Writer w;
  WriteJson(w, value);
  WriteJSONBody(resp, status, w.Take());
}
// A renewal challenge: 32 random bytes as unpadded base64url (43 characters).
Result<std::string> NewChallengeNonce();

// An ErrorResponse through WriteJSON.
void WriteError(net::Response& resp, int status, std::string error, Reason reason);
// Retry-After in whole seconds, rounded up.
std::string RetryAfterSeconds(Duration d);
// Passes on the attestation service's Retry-After when its refusal to answer
// carried one, so that a workload backs off as long as that service asked.
void SetVerifierRetryAfter(net::Response& resp, const Error& err);

}  // namespace tolvek::service
