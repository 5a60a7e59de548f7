// The release service object: configuration, the release and renewal tables,
// the attached release store, the counters, and the HTTP routes.
//
// Locks: `mu_` guards the tables, the attached store and every journal write
// and replay; `mmu_` guards the counters. `mmu_` is never taken while `mu_` is
// held, except by the metrics handler, which takes `mmu_` first, then `mu_`.
// Functions named ...Locked expect `mu_` held and never take it. Slow outside
// calls (verifier, identity broker) are never made under either lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "attest/key_files.h"
#include "attest/records.h"
#include "attest/verifier.h"
#include "attest/reference_values.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/secure.h"
#include "base/time.h"
#include "net/http.h"
#include "base/mutex.h"
#include "jsonl/file_io.h"
#include "jsonl/group_journal.h"
#include "service/reason.h"
#include "service/release_store.h"
#include "service/reloadable.h"
#include "service/store_event.h"
#include "service/store_health.h"
#include "service/tables.h"
#include "state/backend.h"

namespace tolvek::service {

// Lifetime of a registered release, used or not.
inline constexpr Duration kReleaseLifetime = std::chrono::minutes(15);
// A claim or in-flight mark older than this is taken over (shared store only).
inline constexpr Duration kStaleClaim = std::chrono::seconds(120);
// Request bodies are read through this limit.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
// What one section of a request may take: its wait for the table lock and
// the store's database round trips inside it, together. A stalled database
// then holds every request up for at most this long, not one such wait per
// request queued before it.
inline constexpr auto kSectionBudget = std::chrono::seconds(15);
// A status read waits longer for the table lock than a section may hold it
// across a stalled database, so that it still answers from memory.
inline constexpr auto kStatusReadBudget = kSectionBudget + std::chrono::seconds(3);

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
  // A shared journal compacts while serving once it holds more than this
  // many records and more than `journal_compact_ratio`
  // times the live entries.
  std::int64_t journal_compact_records = 100000;
  std::int64_t journal_compact_ratio = 4;

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request router of the service. The Server must outlive it.
  net::Handler Handler();

  // The JSON document served at GET /version (without trailing line feed).
  void SetVersionJSON(std::string json) { version_json_ = std::move(json); }

  // Collects expired releases and renewals (the collector thread, every 60 s).
  void GC() TOLVEK_EXCLUDES(mu_);
  // Compacts the shared journal, when it has grown past the settings below,
  // while requests go on (the collector thread, every few seconds); a
  // failure is logged and left for the next call. Nothing else to do for the
  // other stores.
  void CompactSharedStoreIfGrown() TOLVEK_EXCLUDES(mu_);

  // Attaches the local journal file at `path`: replay, collect, compact.
  // `io` (tests: a full disk, a failing flush) must outlive the store; null
  // means the real system calls.
  Status OpenStore(const std::string& path, jsonl::FileIo* io = nullptr) TOLVEK_EXCLUDES(mu_);
  // Attaches the shared journal "attest-releases" of `backend`.
  Status OpenSharedStore(std::shared_ptr<state::Backend> backend) TOLVEK_EXCLUDES(mu_);
  // Closes whichever store is attached (the shared one first); succeeds when
  // none is.
  Status Close() TOLVEK_EXCLUDES(mu_);

  // ---- counters ----
  void RecordFailure(Reason reason) TOLVEK_EXCLUDES(mu_, mmu_);
  void RecordRenewalFailure(Reason reason) TOLVEK_EXCLUDES(mu_, mmu_);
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
  CounterValues Counters() const TOLVEK_EXCLUDES(mu_, mmu_);

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const attest::Verifier>,
                                                   std::shared_ptr<const attest::ReferenceValues>, std::string,
                                                   std::string, std::shared_ptr<const Logger>);
  friend struct ServerTestPeer;  // tests reach the tables and hooks through it

  Server() = default;

  // ---- HTTP frame ----
  // False counts the refusal and logs it (at most once a second).
  bool Authorized(const net::Request& req) TOLVEK_EXCLUDES(mmu_);
  void HandleHealthz(net::Request& req, net::Response& resp);
  void HandleReadyz(net::Request& req, net::Response& resp);  // readiness.cc
  void HandleVersion(net::Request& req, net::Response& resp);

  // ---- handlers ----
  void HandleCreate(net::Request& req, net::Response& resp) TOLVEK_EXCLUDES(mu_, mmu_);
  // A checked registration on its way into the tables.
  struct NewRelease {
    attest::ReleaseRequest req;
    std::string id;
    Time t;  // when it was registered
    Time expires;
    std::string remote;  // the operator's address, for the record
  };
  // Registration's section: collect, refuse a duplicate nonce, write the
  // "release" record, insert.
  Status RegisterLocked(const NewRelease& reg) TOLVEK_REQUIRES(mu_);
  // Counts, logs and answers the registration whose section ended in `stored`.
  void AnswerCreate(net::Response& resp, const NewRelease& reg, const Status& stored) TOLVEK_EXCLUDES(mu_, mmu_);
  void HandleReleaseStatus(net::Request& req, net::Response& resp) TOLVEK_EXCLUDES(mu_);
  void HandleAttest(net::Request& req, net::Response& resp);
  void HandleChallenge(net::Request& req, net::Response& resp);
  void HandleRenew(net::Request& req, net::Response& resp);
  void HandleMetrics(net::Request& req, net::Response& resp);

  // ---- tables and store hooks ----
  // Applies one event to the tables (replay, rebuild, other replicas).
  void ApplyLocked(const StoreEvent& e) TOLVEK_REQUIRES(mu_);
  // The same, taking what it keeps from `e` instead of copying (replay).
  void ApplyLocked(StoreEvent&& e) TOLVEK_REQUIRES(mu_);
  // The coordination half of ApplyLocked.
  void ApplySharedLocked(const StoreEvent& e) TOLVEK_REQUIRES(mu_);
  // Writes a durable event in the current persistence mode.
  Status PersistLocked(const StoreEvent& e) TOLVEK_REQUIRES(mu_);
  // Writes a coordination event to the shared journal, if there is one.
  Status AppendSharedLocked(const StoreEvent& e) TOLVEK_REQUIRES(mu_);
  // Runs `fn` alone across all replicas (with a shared journal: inside its
  // exclusive section; otherwise directly). `fn` runs with `mu_` held.
  Status ExclusiveLocked(const std::function<Status()>& fn) TOLVEK_REQUIRES(mu_);
  // Runs a section on the tables with `mu_` held, on this thread (the
  // metrics handler, which takes `mmu_` first). `fn` must not take `mu_`.
  void RunSection(const std::function<void()>& fn) const TOLVEK_EXCLUDES(mu_);
  // The same within `ctx`: the wait for the lock ends when `ctx` is done
  // (its deadline, its request gone, shutdown), and the database round trips
  // inside `fn` end by its deadline. With the local journal, once the lock
  // is let go, it waits until the records `fn` wrote are on disk (how that
  // ended is DurableSection's result). False when `fn` did not run.
  bool RunSection(const std::function<void()>& fn, const Context& ctx) const TOLVEK_EXCLUDES(mu_);
  // RunSection for a section whose answer rests on the records it writes:
  // SectionUnavailable when `fn` did not run, the store's error when its
  // records did not reach the disk, else Ok.
  Status DurableSection(const std::function<void()>& fn, const Context& ctx) const TOLVEK_EXCLUDES(mu_);
  // Runs `fn` under `mu_` within `ctx`; `mark` receives what AwaitDurable
  // must wait for (0: `fn` queued no record). False when `fn` did not run.
  bool LockedSection(const std::function<void()>& fn, const Context& ctx, std::uint64_t& mark) const
      TOLVEK_EXCLUDES(mu_);
  // Waits, without `mu_`, until the local journal's records up to `mark` are
  // on disk. Never on an I/O thread: those leave a callback instead.
  Status AwaitDurable(std::uint64_t mark) const TOLVEK_EXCLUDES(mu_);
  // Counts a flush's result in the store's health and returns it.
  Status NoteDurable(Status st) const TOLVEK_EXCLUDES(mu_);
  // A section that runs `fn` alone across all replicas (ExclusiveLocked);
  // SectionUnavailable when it could not start within `ctx`.
  Status ExclusiveSection(const std::function<Status()>& fn, const Context& ctx) TOLVEK_EXCLUDES(mu_) {
    Status st = Fail(SectionUnavailable(ctx));
    Status durable = DurableSection([&]() TOLVEK_REQUIRES(mu_) { st = ExclusiveLocked(fn); }, ctx);
    if (st && !durable) return durable;
    return st;
  }
  // A section with a result, within `ctx`; nullopt when it did not run.
  template <class F>
  auto InSection(F&& fn, const Context& ctx) const TOLVEK_EXCLUDES(mu_) {
    std::optional<std::invoke_result_t<F&>> out;
    RunSection([&]() TOLVEK_REQUIRES(mu_) { out.emplace(fn()); }, ctx);
    return out;
  }
  // A context for one section of a request: `parent`'s, cut to
  // kSectionBudget from now.
  static ContextPtr SectionContext(const ContextPtr& parent) { return Context::WithTimeout(parent, kSectionBudget); }
  // For the steps that close what a request opened (a claim, an attempt):
  // they run even when the request's client went away.
  static ContextPtr ClosingContext() { return SectionContext(Context::Background()); }
  // Why a section did not run within `ctx`.
  static Error SectionUnavailable(const Context& ctx);
  // Takes `mu_` unless `ctx` is done first.
  bool TakeTableLock(const Context& ctx) const TOLVEK_TRY_ACQUIRE(true, mu_);
  // Remembers whether `st`, the store's answer to `op`, says it is stalled (a
  // call ran out of time), notes it in store_health_, and returns it.
  Status NoteStore(StoreOp op, Status st) const;
  // The same, and after a failure asks the store whether it still takes
  // writes at all.
  Status NoteStoreLocked(StoreOp op, Status st) TOLVEK_REQUIRES(mu_);
  // Whether a claim or in-flight mark taken at `t` is stale.
  bool StuckLocked(const Time& t) const TOLVEK_REQUIRES(mu_);
  // Copies of the entries (refreshed from a shared journal when the local
  // answer may be out of date); nullopt when not found.
  std::optional<Release> LookupReleaseLocked(const std::string& id) TOLVEK_REQUIRES(mu_);
  std::optional<Renewal> LookupRenewalLocked(const std::string& id) TOLVEK_REQUIRES(mu_);
  // Removes expired releases and renewals, writing "expire" events.
  void GcLocked(const Time& t) TOLVEK_REQUIRES(mu_);
  // The same for at most `limit` entries (releases first); true when nothing
  // expired is left.
  bool GcSomeLocked(const Time& t, std::size_t limit) TOLVEK_REQUIRES(mu_);
  // The records that replace a store's history on compaction, one at a time
  // into `sink`: one "release" per release, then one "renewal" per renewal.
  // Returns the sink's first error.
  Status SnapshotLocked(const SnapshotSink& sink) const TOLVEK_REQUIRES(mu_);
  // Attaches a freshly opened store: collects expired entries into it and,
  // when more than kCompactAfter records were replayed, compacts it.
  // Returns the compaction's error (the store stays attached).
  Status AttachStoreLocked(std::unique_ptr<ReleaseStore> store, std::int64_t replayed) TOLVEK_REQUIRES(mu_);

  // ---- attestation ----
  struct ClaimResult {
    std::optional<attest::ReleaseRequest> req;  // a copy; absent for most refusals
    std::optional<Reason> reason;               // absent when the claim succeeded
    std::string message;
    Time claimed_at;  // the claim's time, which identifies it; zero when refused
  };
  // Takes the release for one attestation (pending -> attesting) inside the
  // exclusive section.
  ClaimResult Claim(const std::string& id, const Context& ctx) TOLVEK_EXCLUDES(mu_);
  ClaimResult ClaimLocked(const std::string& id) TOLVEK_REQUIRES(mu_);
  // Remembers the first failure reason of a claimed release.
  void MarkFailed(const std::string& id, Reason reason) TOLVEK_EXCLUDES(mu_);
  // Closes the claim taken at `claimed_at`, if the release still carries it:
  // burns it (consume, with the first recorded reason, else `fail_reason`,
  // else "attestation_failed") or hands it back. Runs in the exclusive section.
  void Finish(const std::string& id, const Time& claimed_at, bool consume, std::optional<Reason> fail_reason)
      TOLVEK_EXCLUDES(mu_);
  // Writes "consume" (with `renewal`, the record of a renewable release, when
  // given) and then marks the release consumed, inside the exclusive section
  // and only while the claim taken at `claimed_at` is still held. On error
  // the tables are unchanged: the release still shows the claim.
  Status CommitRelease(const std::string& id, const Time& claimed_at, const RenewalRecord* renewal)
      TOLVEK_EXCLUDES(mu_);
  // Whether `r` is attesting under the claim taken at `claimed_at`.
  static bool HoldsClaim(const Release* r, const Time& claimed_at);
  // Counts, logs and answers a refusal (403).
  void Deny(const net::Request& in, net::Response& resp, const std::string& id, const attest::ReleaseRequest* req,
            const attest::Claims* claims, Reason reason, const std::string& message)
      TOLVEK_EXCLUDES(mu_, mmu_);

  // ---- renewals ----
  // The outcome of admitting one renewal attempt.
  struct RenewalClaim {
    std::string challenge;  // the challenge nonce this attempt consumed; empty on refusal
    int status = 0;         // 0: the attempt goes ahead; else the HTTP status to answer
    Reason reason = Reason::kError;
    std::string message;
    Duration retry_after{0};              // 0: no hint
    std::optional<RenewalRecord> record;  // as read at claim time; absent when never read
  };
  // Admits one attempt on renewal `id` for the ephemeral key `pub` at `now`:
  // takes mu_ and runs ClaimRenewalLocked inside the exclusive section.
  RenewalClaim ClaimRenewal(const std::string& id, const Bytes& pub, const Time& now, const Context& ctx)
      TOLVEK_EXCLUDES(mu_);
  RenewalClaim ClaimRenewalLocked(const std::string& id, const Bytes& pub, const Time& now) TOLVEK_REQUIRES(mu_);
  // Ends an admitted attempt: clears the in-flight mark and, with a shared
  // store, writes "renew_finish".
  void FinishRenewal(const std::string& id) TOLVEK_EXCLUDES(mu_);
  // Counts, logs and answers a refused renewal.
  void DenyRenewal(const net::Request& in, net::Response& resp, int status, const RenewalRecord* rec, const attest::Claims* claims,
                   Reason reason, const std::string& message) TOLVEK_EXCLUDES(mu_, mmu_);

  // ---- metrics ----
  // The whole /metrics text, rendered under mmu_ and then mu_; nothing is
  // held once it returns, so a slow scraper never holds up the counters.
  std::string RenderMetrics() const TOLVEK_EXCLUDES(mu_, mmu_);

  // The metrics handler takes `mmu_` and then `mu_`; nothing takes `mmu_`
  // while holding `mu_`.
  mutable Mutex mu_ TOLVEK_ACQUIRED_AFTER(mmu_);
  ReleaseTable releases_ TOLVEK_GUARDED_BY(mu_);
  RenewalTable renewals_ TOLVEK_GUARDED_BY(mu_);
  // The attached release store; the memory form until a store is opened.
  std::unique_ptr<ReleaseStore> store_ TOLVEK_GUARDED_BY(mu_) = NewMemoryReleaseStore();
  // The local journal's group commit, where sections wait for their records
  // to reach the disk; set by OpenStore before serving starts and only read
  // afterwards. Null for the other stores, whose writes are done on return.
  std::shared_ptr<jsonl::GroupJournal> group_journal_;
  // The shared journal, for the refresh of a status read, which runs
  // without `mu_` (the journal takes it to apply what it fetched). Set by
  // OpenSharedStore before serving starts and only read afterwards.
  std::shared_ptr<state::Journal> shared_journal_;
  // The last compaction failure logged, so that one that recurs every few
  // seconds is logged once; only the caller of CompactSharedStoreIfGrown
  // (the collector thread) touches it.
  std::string compact_failure_;
  // The store's latest call ran out of time: status reads then answer from
  // the tables without waiting for a refresh.
  mutable std::atomic<bool> store_stalled_{false};
  // Failures, up/down and the last poll of the store, for /metrics and /readyz.
  mutable StoreHealth store_health_;

  mutable Mutex mmu_;
  std::uint64_t success_ TOLVEK_GUARDED_BY(mmu_) = 0;
  std::uint64_t created_ TOLVEK_GUARDED_BY(mmu_) = 0;
  std::array<std::uint64_t, kReasonCount> failures_ TOLVEK_GUARDED_BY(mmu_) = {};
  std::uint64_t renew_success_ TOLVEK_GUARDED_BY(mmu_) = 0;
  std::array<std::uint64_t, kReasonCount> renewal_failures_ TOLVEK_GUARDED_BY(mmu_) = {};
  // Refused operator requests; the last logged one and how many since.
  std::uint64_t auth_failures_ TOLVEK_GUARDED_BY(mmu_) = 0;
  std::optional<Time> auth_logged_at_ TOLVEK_GUARDED_BY(mmu_);
  std::uint64_t auth_unlogged_ TOLVEK_GUARDED_BY(mmu_) = 0;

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
