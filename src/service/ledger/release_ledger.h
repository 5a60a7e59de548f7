// The release state's one owner: the release and renewal tables, the lock
// that guards them, the attached release store (memory, local journal or
// shared journal) with its opening, compaction and closing, collection, and
// the rules that apply stored records. Callers see one method per section of
// the release and renewal lifecycles, taking plain values and returning a
// result; the lock and the form of the store stay in here. Nothing in this
// library knows of HTTP.
//
// Lock: `mu_` guards the tables, the attached store and every journal write
// and replay. A shared journal takes it itself (through the Lockable it was
// opened with) before it applies records that its polling fetched. Order:
// `mu_` first, then the journal's exclusive section and its database
// transaction, then the backend's own mutex. Functions named ...Locked expect
// `mu_` held and never take it. No method calls out of the process beyond the
// store while holding it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "attest/records.h"
#include "base/call_deadline.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "jsonl/file_io.h"
#include "jsonl/group_journal.h"
#include "service/ledger/section_group.h"
#include "service/reason.h"
#include "service/release_store.h"
#include "service/store_event.h"
#include "service/store_health.h"
#include "service/tables.h"
#include "state/backend.h"

namespace tolvek::service {

// A claim or in-flight mark older than this is taken over (shared store only).
inline constexpr Duration kStaleClaim = std::chrono::seconds(120);
// What one section of a request may take: its wait for the table lock and
// the store's database round trips inside it, together. A stalled database
// then holds every request up for at most this long, not one such wait per
// request queued before it.
inline constexpr auto kSectionBudget = std::chrono::seconds(15);
// A status read waits longer for the table lock than a section may hold it
// across a stalled database, so that it still answers from memory.
inline constexpr auto kStatusReadBudget = kSectionBudget + std::chrono::seconds(3);
// Sections of one group at most (shared store): bounds the records of one
// store transaction and the wait of the last section for the first.
inline constexpr std::size_t kMaxSectionGroup = 32;

// A checked registration on its way into the tables.
struct NewRelease {
  attest::ReleaseRequest req;
  std::string id;
  Time t;  // when it was registered
  Time expires;
  std::string remote;  // the operator's address, for the record
};

// The outcome of claiming a release for one attestation.
struct [[nodiscard]] ClaimResult {
  std::optional<attest::ReleaseRequest> req;  // a copy; absent for most refusals
  std::optional<Reason> reason;               // absent when the claim succeeded
  std::string message;
  Time claimed_at;  // the claim's time, which identifies it; zero when refused
};

// The outcome of admitting one renewal attempt.
struct [[nodiscard]] RenewalClaim {
  std::string challenge;  // the challenge nonce this attempt consumed; empty on refusal
  int status = 0;         // 0: the attempt goes ahead; else the HTTP status to answer
  Reason reason = Reason::kError;
  std::string message;
  Duration retry_after{0};              // 0: no hint
  std::optional<RenewalRecord> record;  // as read at claim time; absent when never read
};

// The outcome of issuing a renewal challenge.
struct [[nodiscard]] ChallengeResult {
  // kUnknownRenewal or kRenewalEnded when the renewal refused it.
  std::optional<Reason> refused;
  // The store's answer when it was asked; the section's failure when it did
  // not run.
  Status stored;
};

// The gauges that the tables keep.
struct [[nodiscard]] LedgerGauges {
  std::size_t pending = 0;  // releases not yet consumed
  std::size_t active = 0;   // renewals that have not reached their end
};

class ReleaseLedger {
 public:
  // `now` is read for every expiry decision; `log` gives the logger for the
  // store's own records and the section failures logged here. Both are
  // called on any thread and must stay valid as long as the ledger.
  ReleaseLedger(Clock now, std::function<const Logger&()> log);
  // Closes nothing: call Close first to see its error.
  ~ReleaseLedger();
  ReleaseLedger(const ReleaseLedger&) = delete;
  ReleaseLedger& operator=(const ReleaseLedger&) = delete;

  // ---- store ----
  // Attaches the local journal file at `path`: replay, collect, compact.
  // `io` (tests: a full disk, a failing flush) must outlive the store; null
  // means the real system calls.
  [[nodiscard]] Status OpenLocal(const std::string& path, jsonl::FileIo* io = nullptr) TOLVEK_EXCLUDES(mu_);
  // Attaches the shared journal "attest-releases" of `backend`.
  [[nodiscard]] Status OpenShared(std::shared_ptr<state::Backend> backend) TOLVEK_EXCLUDES(mu_);
  // Closes whichever store is attached; succeeds when none is.
  [[nodiscard]] Status Close() TOLVEK_EXCLUDES(mu_);

  // What the sections of the attached store may wait on, for callers that
  // must never block (an I/O thread). Read once the store is attached.
  enum class SectionWaits {
    kNothing,      // memory: sections touch only the tables
    kDurability,   // local journal: sections only queue their records, and
                   // Register can hand the wait for the disk on
    kRoundTrips,   // shared journal: sections make database round trips
  };
  [[nodiscard]] SectionWaits Waits() const {
    if (shared_journal_) return SectionWaits::kRoundTrips;
    return group_journal_ ? SectionWaits::kDurability : SectionWaits::kNothing;
  }

  // ---- registration and status ----
  // Registration's section: collect, refuse a duplicate nonce (an error of
  // kind "duplicate-nonce"), write the "release" record, insert. A section
  // that could not start within `ctx` fails with an error of kind "deadline".
  [[nodiscard]] Status Register(const NewRelease& reg, const Context& ctx) TOLVEK_EXCLUDES(mu_);
  // Hands the registration's outcome on later, from another thread.
  using RegisterDone = std::function<void(Status)>;
  // The same for a caller that must not wait for a disk (an I/O thread).
  // The section runs here. When its record still has to reach the disk and
  // `defer` is given, the ledger calls `defer` here, returns nullopt and
  // later calls what `defer` returned with the outcome, on the journal's
  // flusher thread (so it must be quick). Otherwise the outcome is returned.
  [[nodiscard]] std::optional<Status> Register(const std::shared_ptr<const NewRelease>& reg, const Context& ctx,
                                               const std::function<RegisterDone()>& defer) TOLVEK_EXCLUDES(mu_);
  // A copy of the release, for the operator's status read: with a shared
  // store a release not yet consumed is first caught up with the other
  // replicas, without the lock across the database round trips (unless the
  // store just ran out of time). An error when the tables could not be read
  // within `ctx`; nullopt when the release is unknown.
  [[nodiscard]] Result<std::optional<Release>> ReadRelease(const std::string& id, const Context& ctx)
      TOLVEK_EXCLUDES(mu_);

  // ---- attestation ----
  // Takes the release for one attestation (pending -> attesting) inside the
  // exclusive section.
  [[nodiscard]] ClaimResult Claim(const std::string& id, const Context& ctx) TOLVEK_EXCLUDES(mu_);
  // Remembers the first failure reason of a claimed release (best effort:
  // the reason also travels to Finish, which writes it).
  void MarkFailed(const std::string& id, Reason reason) TOLVEK_EXCLUDES(mu_);
  // Hands the commit's outcome on later, from another thread.
  using CommitDone = std::function<void(Status)>;
  // Writes "consume" (with `renewal`, the record of a renewable release, when
  // given) and then marks the release consumed, inside the exclusive section
  // and only while the claim taken at `claimed_at` is still held. On error
  // the tables are unchanged: the release still shows the claim. The section
  // runs here. When its record still has to reach the local journal's disk
  // and `defer` is given, the ledger calls `defer` here, returns nullopt and
  // later calls what `defer` returned with the outcome, on the journal's
  // flusher thread (so it must be quick); on a failed flush the tables show
  // the claim again before that call. Otherwise the outcome is returned, once
  // it is durable.
  [[nodiscard]] std::optional<Status> Commit(const std::string& id, const Time& claimed_at,
                                             const std::optional<RenewalRecord>& renewal,
                                             const std::function<CommitDone()>& defer = {}) TOLVEK_EXCLUDES(mu_);
  // Closes the claim taken at `claimed_at`, if the release still carries it:
  // burns it (consume, with the first recorded reason, else `fail_reason`,
  // else "attestation_failed") or hands it back. Runs in the exclusive
  // section; a failure is logged.
  void Finish(const std::string& id, const Time& claimed_at, bool consume, std::optional<Reason> fail_reason)
      TOLVEK_EXCLUDES(mu_);

  // ---- renewals ----
  // Stores `nonce` as the outstanding challenge of renewal `id` until `exp`,
  // unless the renewal is unknown or ended at `t`.
  [[nodiscard]] ChallengeResult NewChallenge(const std::string& id, const std::string& nonce, const Time& t,
                                             const Time& exp, const Context& ctx) TOLVEK_EXCLUDES(mu_);
  // Admits one attempt on renewal `id` for the ephemeral key `pub` at `t`, at
  // most one per `min_interval` (zero or less: 30 s), inside the exclusive
  // section. A failure of the store is logged.
  [[nodiscard]] RenewalClaim ClaimRenewal(const std::string& id, const Bytes& pub, const Time& t,
                                          Duration min_interval, const Context& ctx) TOLVEK_EXCLUDES(mu_);
  // Writes the "renew" record of a renewal minted at `minted_at` and counts
  // it in the renewal's record.
  [[nodiscard]] Status RecordRenewal(const std::string& id, const Time& minted_at) TOLVEK_EXCLUDES(mu_);
  // Ends an admitted attempt: clears the in-flight mark and, with a shared
  // store, writes "renew_finish". A failure is logged.
  void EndRenewal(const std::string& id) TOLVEK_EXCLUDES(mu_);

  // ---- collection, gauges, reads ----
  // Collects expired releases and renewals at the clock's time, in slices
  // (the collector thread, every 60 s).
  void Collect() TOLVEK_EXCLUDES(mu_);
  // All entries expired before `t`, in one hold of the lock.
  void CollectAt(const Time& t) TOLVEK_EXCLUDES(mu_);
  [[nodiscard]] LedgerGauges Gauges() const TOLVEK_EXCLUDES(mu_);
  // Applies one stored record to the tables, as a replay does.
  void Apply(const StoreEvent& e) TOLVEK_EXCLUDES(mu_);
  // Copies of the entries (caught up with a shared journal when the local
  // answer may be out of date); nullopt when not found.
  [[nodiscard]] std::optional<Release> FindRelease(const std::string& id) TOLVEK_EXCLUDES(mu_);
  [[nodiscard]] std::optional<Renewal> FindRenewal(const std::string& id) TOLVEK_EXCLUDES(mu_);
  // Whether a claim or in-flight mark taken at `t` is stale.
  [[nodiscard]] bool Stuck(const Time& t) const TOLVEK_EXCLUDES(mu_);
  // Calls f(releases, renewals) with the tables locked, for reads that look
  // at many entries (tests, tools). `f` must not call the ledger.
  template <class F>
  void Inspect(F&& f) const TOLVEK_EXCLUDES(mu_) {
    MutexLock l(mu_);
    f(static_cast<const ReleaseTable&>(releases_), static_cast<const RenewalTable&>(renewals_));
  }

  // Compacts the shared journal, when it holds more than `min_records`
  // records and more than `ratio` times the live entries, while sections go
  // on (the collector thread); a failure is logged once per distinct message
  // and left for the next call. Nothing to do for the other stores.
  void CompactSharedIfGrown(std::int64_t min_records, std::int64_t ratio) TOLVEK_EXCLUDES(mu_);
  // The same for the local journal: starts its compaction in the background
  // (see jsonl::GroupJournal) and, at the next call, logs how it ended.
  void CompactLocalIfGrown(std::int64_t min_records, std::int64_t ratio) TOLVEK_EXCLUDES(mu_);

  // ---- health ----
  // Failures, up/down and the last poll of the store, for /metrics and /readyz.
  [[nodiscard]] StoreHealth::View Health() const { return store_health_.Read(); }
  void RenderHealth(std::string& out) const { store_health_.Render(out); }
  // Receives how long each section waited for and held the tables; set
  // before serving starts.
  void ObserveSections(std::function<void(Duration)> observe);

  // Why a section did not run within `ctx`: an error of kind "deadline".
  static Error SectionUnavailable(const Context& ctx);

 private:
  friend struct LedgerTestPeer;  // tests attach stand-in stores through it

  // ---- sections ----
  // Runs `body` (a callable that requires `mu_`) with `mu_` held, on this
  // thread, without a deadline (the gauges, which write nothing).
  // Tells the section observer, if any, how long a section took from its
  // start to its end.
  class SectionClock {
   public:
    explicit SectionClock(const std::function<void(Duration)>* observe)
        : observe_(observe), start_(std::chrono::steady_clock::now()) {}
    ~SectionClock();
    SectionClock(const SectionClock&) = delete;
    SectionClock& operator=(const SectionClock&) = delete;

   private:
    const std::function<void(Duration)>* observe_;
    std::chrono::steady_clock::time_point start_;
  };
  template <class F>
  void RunSectionUntimed(F&& body) const TOLVEK_EXCLUDES(mu_) {
    const SectionClock timed(&observe_section_);
    MutexLock l(mu_);
    body();
  }
  // Runs `body` under `mu_` within `ctx`: the wait for the lock ends when
  // `ctx` is done (its deadline, its request gone, shutdown), and the
  // database round trips inside `body` end by its deadline. `mark` receives
  // what AwaitDurable must wait for (0: nothing). False when `body` did not
  // run.
  //
  // With a shared store, sections that meet here run in groups (RunGrouped):
  // one of them takes `mu_` and runs every section queued by then, in
  // arrival order, inside one store transaction that commits once. `body`
  // may then run on another thread, so it must touch only what it captured
  // and the tables. Its records are committed with the group, after it
  // returned: `mark` then tells AwaitDurable to answer with the group's
  // commit.
  template <class F>
  bool LockedSection(F&& body, const Context& ctx, jsonl::GroupJournal::Mark& mark) TOLVEK_EXCLUDES(mu_) {
    if (shared_journal_) {
      mark = 0;
      const SectionClock timed(&observe_section_);
      return RunGrouped([&]() { mu_.AssertHeld(); body(); }, ctx, mark);
    }
    return LockedAlone(std::forward<F>(body), ctx, mark);
  }
  // LockedSection for one section on its own: never grouped.
  template <class F>
  bool LockedAlone(F&& body, const Context& ctx, jsonl::GroupJournal::Mark& mark) const TOLVEK_EXCLUDES(mu_) {
    mark = 0;
    const SectionClock timed(&observe_section_);
    if (!TakeTableLock(ctx)) return false;
    MutexLock l(mu_, AdoptLock{});
    // The store's database round trips inside end by the request's deadline
    // too, so that no one holds the lock past it.
    ScopedCallDeadline bound(ctx.Deadline());
    // With the local journal the section's records are only queued here; the
    // mark covers them (and all queued before them) once the section ends.
    const jsonl::GroupJournal::Mark before = group_journal_ ? group_journal_->Queued() : 0;
    body();
    if (group_journal_) {
      const jsonl::GroupJournal::Mark after = group_journal_->Queued();
      if (after != before) mark = after;
    }
    return true;
  }
  // Queues `body` with the shared store's group runner and returns once its
  // group was answered. False when it did not run (`ctx` ended first).
  bool RunGrouped(std::function<void()> body, const Context& ctx, jsonl::GroupJournal::Mark& mark)
      TOLVEK_EXCLUDES(mu_);
  // The leader's part: runs `group` with `mu_` held, within the earliest
  // deadline among its sections; a group of several shares one exclusive
  // section of the store.
  void RunGroupLocked(const std::vector<SectionGroup::Entry*>& group) TOLVEK_REQUIRES(mu_);
  // Waits, without `mu_`, until the local journal's records up to `mark` are
  // on disk (with a shared store: the outcome of the section's group commit,
  // on the thread that ran LockedSection). Never on an I/O thread: those
  // leave a callback instead.
  Status AwaitDurable(jsonl::GroupJournal::Mark mark) const TOLVEK_EXCLUDES(mu_);
  // LockedSection, then the wait for what `body` wrote, once the lock is let
  // go. False when `body` did not run. For sections whose outcome does not
  // rest on their records: a failed flush has already put the store into
  // refusing every later change, which is all such a caller could do.
  // Never grouped: such a section does not wait for its records, so a group
  // whose commit failed could not tell it.
  template <class F>
  bool RunSection(F&& body, const Context& ctx) const TOLVEK_EXCLUDES(mu_) {
    jsonl::GroupJournal::Mark mark = 0;
    if (!LockedAlone(std::forward<F>(body), ctx, mark)) return false;
    (void)AwaitDurable(mark);
    return true;
  }
  // RunSection for a section whose answer rests on the records it writes:
  // SectionUnavailable when `body` did not run, the store's error when its
  // records did not reach the disk, else Ok.
  template <class F>
  Status DurableSection(F&& body, const Context& ctx) TOLVEK_EXCLUDES(mu_) {
    jsonl::GroupJournal::Mark mark = 0;
    if (!LockedSection(std::forward<F>(body), ctx, mark)) return Fail(SectionUnavailable(ctx));
    return AwaitDurable(mark);
  }
  // Runs `fn` alone across all replicas (with a shared journal: inside its
  // exclusive section; otherwise directly). `fn` requires `mu_`, which the
  // store's callback still holds.
  template <class F>
  Status ExclusiveLocked(F&& fn) TOLVEK_REQUIRES(mu_) {
    // The callback's own refusal (a duplicate nonce, a lost claim, a write it
    // made and that was noted already) says nothing about the section itself.
    bool refused_inside = false;
    Status st = store_->Exclusive([&]() -> Status {
      mu_.AssertHeld();
      Status inner = fn();
      refused_inside = !inner;
      return inner;
    });
    // Only a shared store's section does work of its own (begin, lock,
    // catch-up, commit); the others just call the callback.
    if (refused_inside || !shared_journal_) return st;
    return NoteStore(StoreOp::kSection, std::move(st));
  }
  // A section that runs `fn` alone across all replicas; the section's
  // failure when it could not start within `ctx`.
  template <class F>
  Status ExclusiveSection(F&& fn, const Context& ctx) TOLVEK_EXCLUDES(mu_) {
    Status st = Fail(SectionUnavailable(ctx));
    Status durable = DurableSection([&]() TOLVEK_REQUIRES(mu_) { st = ExclusiveLocked(fn); }, ctx);
    if (st && !durable) return durable;
    return st;
  }
  // For the steps that close what a request opened (a claim, an attempt):
  // they run even when the request's client went away.
  static ContextPtr ClosingContext() { return Context::WithTimeout(Context::Background(), kSectionBudget); }
  // Takes `mu_` unless `ctx` is done first.
  bool TakeTableLock(const Context& ctx) const TOLVEK_TRY_ACQUIRE(true, mu_);

  Status RegisterLocked(const NewRelease& reg) TOLVEK_REQUIRES(mu_);
  ClaimResult ClaimLocked(const std::string& id) TOLVEK_REQUIRES(mu_);
  // The body of Finish inside the exclusive section.
  Status FinishLocked(const std::string& id, const Time& claimed_at, bool consume, std::optional<Reason> fail_reason)
      TOLVEK_REQUIRES(mu_);
  // The body of Commit: the record inside the exclusive section, then the
  // tables.
  Status CommitLocked(const std::string& id, const Time& claimed_at, const RenewalRecord* renewal)
      TOLVEK_REQUIRES(mu_);
  // After a commit whose record did not reach the disk: the tables show the
  // claim again and forget the renewal, and `durable` is returned.
  Status UndoCommit(const std::string& id, const Time& claimed_at, const std::string* renewal_id, Status durable)
      TOLVEK_EXCLUDES(mu_);
  ChallengeResult NewChallengeLocked(const std::string& id, const std::string& nonce, const Time& t, const Time& exp)
      TOLVEK_REQUIRES(mu_);
  RenewalClaim ClaimRenewalLocked(const std::string& id, const Bytes& pub, const Time& t, Duration min_interval)
      TOLVEK_REQUIRES(mu_);
  Status RecordRenewalLocked(const std::string& id, const Time& minted_at) TOLVEK_REQUIRES(mu_);
  Status EndRenewalLocked(const std::string& id) TOLVEK_REQUIRES(mu_);
  // Whether `r` is attesting under the claim taken at `claimed_at`.
  static bool HoldsClaim(const Release* r, const Time& claimed_at);
  // A copy of the release as the tables hold it; nullopt when absent.
  std::optional<Release> CopyReleaseLocked(const std::string& id) const TOLVEK_REQUIRES(mu_);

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
  // Remembers whether `st`, the store's answer to `op`, says it is stalled (a
  // call ran out of time), notes it in the store's health, and returns it.
  Status NoteStore(StoreOp op, Status st) const;
  // The same, and after a failure asks the store whether it still takes
  // writes at all.
  Status NoteStoreLocked(StoreOp op, Status st) TOLVEK_REQUIRES(mu_);
  // Counts a flush's result in the store's health and returns it.
  Status NoteDurable(Status st) const;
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

  const Clock now_;
  const std::function<const Logger&()> log_;

  mutable Mutex mu_;
  ReleaseTable releases_ TOLVEK_GUARDED_BY(mu_);
  RenewalTable renewals_ TOLVEK_GUARDED_BY(mu_);
  // The attached release store; the memory form until a store is opened.
  std::unique_ptr<ReleaseStore> store_ TOLVEK_GUARDED_BY(mu_) = NewMemoryReleaseStore();
  // The local journal's group commit, where sections wait for their records
  // to reach the disk; set by OpenLocal before serving starts and only read
  // afterwards. Null for the other stores, whose writes are done on return.
  std::shared_ptr<jsonl::GroupJournal> group_journal_;
  // The shared journal, for the refresh of a status read, which runs
  // without `mu_` (the journal takes it to apply what it fetched). Set by
  // OpenShared before serving starts and only read afterwards.
  std::shared_ptr<state::Journal> shared_journal_;
  // The store's latest call ran out of time: status reads then answer from
  // the tables without waiting for a refresh.
  mutable std::atomic<bool> store_stalled_{false};
  // Failures, up/down and the last poll of the store (its own lock).
  mutable StoreHealth store_health_;
  // Set by ObserveSections before serving starts and only read afterwards.
  std::function<void(Duration)> observe_section_;
  // The queue of sections waiting to run in a group (shared store only).
  SectionGroup groups_{kMaxSectionGroup};
  // The last compaction failure logged, so that one that recurs every few
  // seconds is logged once; only the caller of CompactSharedIfGrown (the
  // collector thread) touches it.
  std::string compact_failure_;
};

}  // namespace tolvek::service
