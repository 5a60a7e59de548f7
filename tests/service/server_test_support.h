// Shared pieces of the Server's and the ledger's unit tests: stand-in stores
// for the ledger, a settable clock, a log capture, stand-in release stores and a way
// to send requests through the real router.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attest/records.h"
#include "attest/reference_values.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "net/http.h"
#include "service/release_store.h"
#include "service/server.h"
#include "service/shared_release_store.h"
#include "service/store_event.h"
#include "state/backend.h"

namespace tolvek::service {

// What tests need of the ledger beyond its public sections: the lock (to
// hold it as a stalled section would), writing a record without changing the
// tables, and stand-in stores attached without opening anything.
struct LedgerTestPeer {
  static Mutex& Mu(ReleaseLedger& l) { return l.mu_; }
  static Status Persist(ReleaseLedger& l, const StoreEvent& e) {
    MutexLock g(l.mu_);
    return l.PersistLocked(e);
  }
  static Status AppendShared(ReleaseLedger& l, const StoreEvent& e) {
    MutexLock g(l.mu_);
    return l.AppendSharedLocked(e);
  }
  static Status Exclusive(ReleaseLedger& l, const std::function<Status()>& fn) {
    MutexLock g(l.mu_);
    return l.ExclusiveLocked(fn);
  }
  // The records a compaction would write.
  static std::vector<StoreEvent> Snapshot(ReleaseLedger& l) {
    MutexLock g(l.mu_);
    std::vector<StoreEvent> out;
    EXPECT_TRUE(l.SnapshotLocked([&out](const StoreEvent& e) -> Status {
                   out.push_back(e);
                   return Ok();
                 }).has_value());
    return out;
  }
  // The release table, for a callback that runs with mu held (inside
  // Exclusive).
  static const ReleaseTable& ReleasesHeld(ReleaseLedger& l) {
    l.mu_.AssertHeld();
    return l.releases_;
  }
  // For a shared journal's Apply callback, which runs with mu held.
  static void ApplyHeld(ReleaseLedger& l, const StoreEvent& e) {
    l.mu_.AssertHeld();
    l.ApplyLocked(e);
  }
  // The local journal's group commit (null for the other stores).
  static std::shared_ptr<jsonl::GroupJournal> LocalJournal(ReleaseLedger& l) { return l.group_journal_; }
  static void AttachStore(ReleaseLedger& l, std::unique_ptr<ReleaseStore> store) {
    MutexLock g(l.mu_);
    l.store_ = std::move(store);
  }
  // Sections queued for a group and not yet taken by its leader.
  static std::size_t GroupQueued(ReleaseLedger& l) { return l.groups_.Queued(); }
  // The same for a shared journal, which status reads also refresh.
  static void AttachShared(ReleaseLedger& l, std::shared_ptr<state::Journal> journal) {
    l.shared_journal_ = journal;
    AttachStore(l, std::make_unique<SharedReleaseStore>(std::move(journal)));
  }
};

namespace testing_support {

inline constexpr const char* kToken = "operator-token-0123456789";

// A "release" record as a replay reads it: consumed, or attesting under a
// claim taken at `claimed_at` (non-zero), or else pending.
inline StoreEvent ReleaseRecord(const std::string& id, attest::ReleaseRequest req, Time expires,
                                ReleaseState state = ReleaseState::kPending, Time claimed_at = Time()) {
  StoreEvent e{.op = "release", .id = id, .release = std::move(req), .expires = expires};
  e.consumed = state == ReleaseState::kConsumed;
  if (state == ReleaseState::kAttesting) e.at = claimed_at;
  return e;
}

// A small valid release request with the given nonce.
inline attest::ReleaseRequest Req(std::string nonce) {
  attest::ReleaseRequest r;
  r.ns = "ns";
  r.agent = "a";
  r.session = "s";
  r.ttl_seconds = 60;
  r.nonce = std::move(nonce);
  return r;
}

// A verifier that must never be reached by the code under test.
class UnusedVerifier : public attest::Verifier {
 public:
  Result<attest::Claims> Verify(const Context&, const attest::Evidence&, const std::string&) const override {
    ADD_FAILURE() << "the verifier was called";
    return Fail("unexpected verification");
  }
};

// A clock the test sets.
class ManualClock {
 public:
  explicit ManualClock(Time t) : t_(std::make_shared<Time>(t)) {}
  Clock AsClock() const {
    auto t = t_;
    return [t] { return *t; };
  }
  Time Now() const { return *t_; }
  void Set(Time t) { *t_ = t; }
  void Advance(Duration d) { *t_ = t_->Add(d); }

 private:
  std::shared_ptr<Time> t_;
};

// Log records, one JSON text each (without trailing newline).
class LogCapture {
 public:
  std::shared_ptr<const tolvek::Logger> MakeLogger() {
    return std::make_shared<const tolvek::Logger>([this](std::string_view rec) {
      tolvek::MutexLock l(mu_);
      std::string s(rec);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      records_.push_back(std::move(s));
    });
  }
  std::vector<std::string> Records() const {
    tolvek::MutexLock l(mu_);
    return records_;
  }
  // Records whose msg is `msg`.
  std::vector<std::string> WithMsg(std::string_view msg) const {
    std::vector<std::string> out;
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& r : Records()) {
      if (r.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  mutable tolvek::Mutex mu_;
  std::vector<std::string> records_;
};

// A single-replica store stand-in (like the local journal file) that
// remembers what was written and in how many writes.
class RecordingStore : public ReleaseStore {
 public:
  struct State {
    std::vector<StoreEvent> appended;
    int writes = 0;  // Persist calls that wrote
    bool fail_append = false;
    int closes = 0;
  };
  explicit RecordingStore(std::shared_ptr<State> st) : st_(std::move(st)) {}
  bool Attached() const override { return true; }
  Status Persist(std::span<const StoreEvent> events) override {
    if (st_->fail_append) return Fail("release store write: disk full");
    st_->appended.insert(st_->appended.end(), events.begin(), events.end());
    ++st_->writes;
    return Ok();
  }
  Status AppendCoordination(const StoreEvent&) override { return Ok(); }
  Status Exclusive(const std::function<Status()>& fn) override { return fn(); }
  bool ClaimsMayGoStale() const override { return false; }
  bool CatchUp() override { return false; }
  Status Compact(const SnapshotSource& snapshot) override {
    std::vector<StoreEvent> events;
    auto st = snapshot([&events](const StoreEvent& e) -> Status {
      events.push_back(e);
      return Ok();
    });
    if (!st) return st;
    st_->appended = std::move(events);
    return Ok();
  }
  Status Close() override {
    ++st_->closes;
    return Ok();
  }

 private:
  std::shared_ptr<State> st_;
};

// A shared journal stand-in with the contract's catch-up behaviour: records
// "committed by other replicas" wait in `others` until the next Sync,
// Exclusive or (outside an exclusive section) Append applies them through
// `apply`, which the caller invokes with the ledger's mutex held.
class FakeSharedJournal : public state::Journal {
 public:
  std::function<void(const StoreEvent&)> apply;
  std::vector<StoreEvent> others;     // not yet seen by this replica
  std::vector<StoreEvent> committed;  // what this replica wrote and committed
  bool fail_sync = false;
  bool fail_sync_after_apply = false;  // applies what others wrote, then fails
  bool fail_append = false;
  std::string fail_append_op;   // set: appends of records with this op fail
  bool fail_exclusive = false;  // the section cannot be entered
  bool fail_commit = false;     // the section's commit fails
  int fail_exclusives = 0;      // the next this many sections cannot be entered
  int fail_commits = 0;         // the next this many commits of a section fail
  // The next this many commits of a section take effect but answer with an
  // error (the connection dropped after COMMIT was sent): the next catch-up
  // finds the records, as the rebuild from the database does.
  int lost_commit_answers = 0;
  int sync_calls = 0;
  int refresh_calls = 0;
  int exclusive_calls = 0;
  state::Lockable lock;  // the ledger's table lock, which Refresh takes itself
  int closes = 0;

  Status Append(std::string_view record) override {
    if (fail_append) return Fail("state postgres: append: connection refused");
    auto e = DecodeStoreEvent(record);
    if (!e) return std::unexpected(e.error());
    if (!fail_append_op.empty() && e->op == fail_append_op) return Fail("state postgres: append: connection refused");
    if (in_exclusive_) {
      staged_.push_back(*e);
      return Ok();
    }
    CatchUp();
    committed.push_back(*e);
    return Ok();
  }
  Status Close() override {
    ++closes;
    return Ok();
  }
  Status Compact(const state::SnapshotFn&) override { return Ok(); }
  Status Exclusive(const state::ExclusiveFn& fn) override {
    ++exclusive_calls;
    if (in_exclusive_) return fn();
    if (fail_exclusive) return Fail("state postgres: begin: connection refused");
    if (fail_exclusives > 0) {
      --fail_exclusives;
      return Fail("state postgres: begin: connection refused");
    }
    CatchUp();
    in_exclusive_ = true;
    Status s = fn();
    in_exclusive_ = false;
    std::vector<StoreEvent> staged = std::move(staged_);
    staged_.clear();
    if (!s) return s;
    if (fail_commit) return Fail("state postgres: commit: connection reset");
    if (!staged.empty() && fail_commits > 0) {
      --fail_commits;
      return Fail("state postgres: commit: connection reset");
    }
    if (!staged.empty() && lost_commit_answers > 0) {
      --lost_commit_answers;
      committed.insert(committed.end(), staged.begin(), staged.end());
      others.insert(others.end(), staged.begin(), staged.end());
      return Fail("state postgres: commit: connection reset");
    }
    committed.insert(committed.end(), staged.begin(), staged.end());
    return Ok();
  }
  Status Refresh() override {
    ++refresh_calls;
    if (fail_sync) return Fail("state postgres: sync: connection refused");
    std::lock_guard<state::Lockable> held(lock);
    CatchUp();
    return Ok();
  }
  bool Shared() const override { return true; }
  Status Sync() override {
    ++sync_calls;
    if (in_exclusive_) return Ok();
    if (fail_sync) return Fail("state postgres: sync: connection refused");
    CatchUp();
    if (fail_sync_after_apply) return Fail("state postgres: sync: connection reset");
    return Ok();
  }

 private:
  void CatchUp() {
    std::vector<StoreEvent> pending = std::move(others);
    others.clear();
    for (const auto& e : pending) apply(e);
  }
  bool in_exclusive_ = false;
  std::vector<StoreEvent> staged_;
};

// A Server on a settable clock with its log captured.
struct TestServer {
  ManualClock clock{Time::FromUnix(1767225600, 0)};  // 2026-01-01T00:00:00Z
  LogCapture logs;
  std::unique_ptr<Server> srv;
  net::Handler handler;

  TestServer() {
    auto s = NewServer(std::make_shared<UnusedVerifier>(), std::make_shared<attest::ReferenceValues>(),
                       "http://127.0.0.1:1", kToken, logs.MakeLogger());
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    srv = std::move(*s);
    srv->now = clock.AsClock();
    handler = srv->Handler();
  }

  ReleaseLedger& ledger() { return srv->Ledger(); }

  std::shared_ptr<RecordingStore::State> AttachLocal() {
    auto st = std::make_shared<RecordingStore::State>();
    LedgerTestPeer::AttachStore(ledger(), std::make_unique<RecordingStore>(st));
    return st;
  }
  std::shared_ptr<FakeSharedJournal> AttachShared() {
    auto j = std::make_shared<FakeSharedJournal>();
    ReleaseLedger* l = &ledger();
    j->apply = [l](const StoreEvent& e) { LedgerTestPeer::ApplyHeld(*l, e); };
    j->lock = state::Lockable(LedgerTestPeer::Mu(*l));
    LedgerTestPeer::AttachShared(*l, j);
    return j;
  }
  // The local stand-in or the shared one, as a table of cases asks; the
  // other stays null.
  struct StandIn {
    std::shared_ptr<RecordingStore::State> local;
    std::shared_ptr<FakeSharedJournal> shared;
  };
  StandIn AttachStandIn(bool shared) {
    StandIn s;
    if (shared) {
      s.shared = AttachShared();
    } else {
      s.local = AttachLocal();
    }
    return s;
  }

  net::Response Do(std::string method, std::string path, std::string body = "",
                   net::Headers headers = {}, bool truncated = false) {
    net::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = std::move(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.body_truncated = truncated;
    req.remote = "127.0.0.1:40000";
    net::Response resp;
    handler(req, resp);
    return resp;
  }
  // With the operator token.
  net::Response DoAuth(std::string method, std::string path, std::string body = "") {
    return Do(std::move(method), std::move(path), std::move(body), {{"Authorization", std::string("Bearer ") + kToken}});
  }
};

// A registration body with the given nonce and extra members (a JSON text
// fragment starting with a comma, or empty).
inline std::string ReleaseBody(const std::string& nonce, const std::string& extra = "") {
  return R"({"namespace":"ns1","agent":"agent1","session":"sess1","user":"u","scopes":["a"],"tier":"gold",)"
         R"("ttlSeconds":600,"nonce":")" +
         nonce + "\"" + extra + "}";
}

}  // namespace testing_support
}  // namespace tolvek::service
