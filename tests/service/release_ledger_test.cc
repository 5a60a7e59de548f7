// The ledger on its own, through its public sections only: a release's whole
// life on a real journal file and what a reopened ledger reads back, and where
// a registration's outcome is handed on later.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonl/file_test_util.h"
#include "server_test_support.h"
#include "service/ledger/release_ledger.h"

namespace tolvek::service {
namespace {

using jsonl::testing::TempDir;
using testing_support::LogCapture;
using testing_support::ManualClock;
using testing_support::Req;
using namespace std::chrono_literals;

// A ledger with its own clock and log, as a tool or a test builds one.
struct LedgerRig {
  ManualClock clock{Time::FromUnix(1767225600, 0)};
  LogCapture logs;
  std::shared_ptr<const Logger> log = logs.MakeLogger();
  // The ledger is declared after clock and log, so both already exist when it is built. It gets a
  // callable that reads `log` on each call, not a Logger, so the rig must outlive the ledger's use
  // of it.
  ReleaseLedger ledger{clock.AsClock(), [this]() -> const Logger& { return *log; }};

  // The given nonce replaces whatever nonce the request carried. The release is registered at the
  // clock's current time and expires 15 minutes later.
  NewRelease Reg(const std::string& id, const std::string& nonce, attest::ReleaseRequest req = Req("")) {
    req.nonce = nonce;
    return NewRelease{std::move(req), id, clock.Now(), clock.Now().Add(15min)};
  }
};

// One background context, shared by every call in this file and passed by reference each time.
const ContextPtr kCtx = Context::Background();

// Four releases each take a different path through claim, commit and finish on a real journal
// file. A second ledger with a fresh rig replays that file, so only the file carries state across
// the reopen.
TEST(ReleaseLedger, EverySectionsOutcomeSurvivesAReopen) {
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  // The four IDs are 32 characters each: one is committed with a renewal, one is claimed and
  // burned, one is claimed and handed back, and one is never claimed.
  const std::string delivered(32, 'a'), burned(32, 'b'), handed_back(32, 'c'), untouched(32, 'd');
  RenewalRecord renewal;
  renewal.id = std::string(64, 'e');
  renewal.release_id = delivered;
  renewal.pub_key = Bytes(32, 7);
  {
    LedgerRig rig;
    ASSERT_TRUE(rig.ledger.OpenLocal(path).has_value());
    // This is set inside the block because the clock belongs to this rig. The reopened rig starts
    // from the same instant, so the renewal is still an hour from ending there.
    renewal.renew_until = rig.clock.Now().Add(1h);
    for (const auto& [id, nonce] : std::vector<std::pair<std::string, std::string>>{
             {delivered, "nonce-delivered-0001"},
             {burned, "nonce-burned-000001"},
             {handed_back, "nonce-handed-back-01"},
             {untouched, "nonce-untouched-0001"}}) {
      ASSERT_TRUE(rig.ledger.Register(rig.Reg(id, nonce), *kCtx).has_value()) << id;
    }
    // A claim with no reason succeeded. Its `claimed_at` is passed back to Commit or Finish to
    // name this claim.
    ClaimResult d = rig.ledger.Claim(delivered, *kCtx);
    ASSERT_FALSE(d.reason.has_value()) << d.message;
    // No defer callback is given, so the outcome comes back at once. A set optional holding a
    // value means the consume and the renewal were recorded.
    std::optional<Status> committed = rig.ledger.Commit(delivered, d.claimed_at, renewal);
    ASSERT_TRUE(committed && committed->has_value());
    ClaimResult b = rig.ledger.Claim(burned, *kCtx);
    ASSERT_FALSE(b.reason.has_value()) << b.message;
    // The reopened ledger reports "tee" for this release. So the reason handed to Finish below
    // does not replace the failure already marked.
    rig.ledger.MarkFailed(burned, Reason::kTee);
    rig.ledger.Finish(burned, b.claimed_at, /*consume=*/true, Reason::kMeasurement);
    ClaimResult h = rig.ledger.Claim(handed_back, *kCtx);
    ASSERT_FALSE(h.reason.has_value()) << h.message;
    // With `consume=false` the claim is handed back, and after the reopen the release reads as
    // pending again.
    rig.ledger.Finish(handed_back, h.claimed_at, /*consume=*/false, std::nullopt);
    // One renewal is recorded one minute later; the reopened ledger must read `renewals == 1` from
    // the journal.
    ASSERT_TRUE(rig.ledger.RecordRenewal(renewal.id, rig.clock.Now().Add(1min)).has_value());
    // The file must be closed cleanly before the second rig opens the same path.
    ASSERT_TRUE(rig.ledger.Close().has_value());
  }

  LedgerRig again;
  ASSERT_TRUE(again.ledger.OpenLocal(path).has_value());
  struct Want {
    std::string id;
    ReleaseState state;
    std::string fail_reason;
  };
  // What replay must rebuild: both consumed releases, and only the burned one with a reason.
  for (const Want& w : std::vector<Want>{{delivered, ReleaseState::kConsumed, ""},
                                         {burned, ReleaseState::kConsumed, "tee"},
                                         {handed_back, ReleaseState::kPending, ""},
                                         {untouched, ReleaseState::kPending, ""}}) {
    SCOPED_TRACE(w.id);
    auto r = again.ledger.FindRelease(w.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, w.state);
    EXPECT_EQ(r->fail_reason, w.fail_reason);
  }
  auto n = again.ledger.FindRenewal(renewal.id);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->rec.renewals, 1);
  EXPECT_EQ(n->rec.release_id, delivered);
  // The nonces stay taken, and a consumed release is not claimed again.
  Status dup = again.ledger.Register(again.Reg(std::string(32, 'f'), "nonce-delivered-0001"), *kCtx);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is("duplicate-nonce"));
  // A consumed release is refused as a replay, not as unknown.
  ClaimResult replay = again.ledger.Claim(delivered, *kCtx);
  EXPECT_EQ(replay.reason, Reason::kReplay);
  const LedgerGauges g = again.ledger.Gauges();
  // Pending counts the handed-back and untouched releases. Active counts the one renewal, whose
  // `renew_until` is still an hour ahead on the reopened clock.
  EXPECT_EQ(g.pending, 2u);
  EXPECT_EQ(g.active, 1u);
  ASSERT_TRUE(again.ledger.Close().has_value());
}

// Register may answer through a callback instead of returning. Only a local journal with a caller
// that offers to defer should do that, and only for a registration that writes a record.
TEST(ReleaseLedger, HandsARegistrationOnLaterOnlyWhereItWaitsForTheDisk) {
  struct Case {
    std::string name;
    bool local_journal;
    bool caller_may_defer;
    bool want_deferred;
  };
  // The three rows: memory mode answers inline even when deferring is allowed; a local journal
  // defers; with no callback the caller waits for the write.
  const std::vector<Case> cases = {
      {"memory, caller may defer", false, true, false},
      {"local journal, caller may defer", true, true, true},
      {"local journal, caller waits", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LedgerRig rig;
    if (c.local_journal) {
      ASSERT_TRUE(rig.ledger.OpenLocal(dir.File("releases.jsonl")).has_value());
    }
    int defers = 0;
    // One promise per registration. The defer callback hands out the next unused one each time the
    // ledger chooses to answer later.
    std::vector<std::promise<Status>> outcomes(2);
    std::function<ReleaseLedger::RegisterDone()> defer;
    int next = 0;
    if (c.caller_may_defer) {
      // The ledger calls this when it decides to answer later. The returned completion fulfils the
      // chosen promise, and `defers` counts how many such decisions were made.
      defer = [&]() -> ReleaseLedger::RegisterDone {
        ++defers;
        std::promise<Status>* p = &outcomes[next++];
        return [p](Status st) { p->set_value(std::move(st)); };
      };
    }
    // A fresh nonce, then the same nonce again: both outcomes reach the
    // caller. The refusal writes nothing, so nothing has to reach the disk
    // before it is answered.
    std::vector<Status> got;
    for (const std::string& id : {std::string(32, '1'), std::string(32, '2')}) {
      auto reg = std::make_shared<const NewRelease>(rig.Reg(id, "nonce-registered-once"));
      // `defer` stays empty in the "caller waits" row, which tells the ledger it may not hand the
      // outcome on.
      std::optional<Status> now = rig.ledger.Register(reg, *kCtx, defer);
      // A deferral is expected only for the first, fresh registration in the deferring row. The
      // duplicate is refused inline because it writes nothing.
      EXPECT_EQ(!now.has_value(), c.want_deferred && got.empty());
      if (now) {
        got.push_back(*now);
        continue;
      }
      // `next - 1` is the promise given out by the most recent defer call.
      std::future<Status> later = outcomes[next - 1].get_future();
      // A bounded wait turns a completion that never arrives into a failure instead of a hang.
      ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
      got.push_back(later.get());
    }
    EXPECT_EQ(defers, c.want_deferred ? 1 : 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].has_value());
    ASSERT_FALSE(got[1].has_value());
    EXPECT_TRUE(got[1].error().Is("duplicate-nonce"));
    EXPECT_TRUE(rig.ledger.FindRelease(std::string(32, '1')).has_value());
    // The refused registration leaves no release under the second ID.
    EXPECT_FALSE(rig.ledger.FindRelease(std::string(32, '2')).has_value());
    ASSERT_TRUE(rig.ledger.Close().has_value());
  }
}

// Commit must not hand its outcome on before the consume record is durable. When the fsync or the
// shared commit fails, no success may reach the caller, and the claim must be left to hand back.
TEST(ReleaseLedger, HandsACommitOnOnlyOnceItsRecordIsOnDisk) {
  struct Case {
    std::string name;
    bool local_journal;
    bool caller_may_defer;
    bool fsync_fails;
    bool want_deferred;
    // A shared store in place of the journal file; its section's commit
    // fails. Its outcome is known on the caller's thread: never handed on.
    bool shared = false;
    bool commit_fails = false;
  };
  // The first four fields are given positionally. The two shared-store rows also set `shared` and
  // `commit_fails`; the others keep the false defaults.
  const std::vector<Case> cases = {
      {"memory, caller may defer", false, true, false, false},
      {"local journal, caller may defer", true, true, false, true},
      {"local journal, caller waits", true, false, false, false},
      {"local journal, caller may defer, fsync fails", true, true, true, true},
      {"local journal, caller waits, fsync fails", true, false, true, false},
      {"shared store, caller may defer", false, true, false, false, true, false},
      {"shared store, caller may defer, commit fails", false, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("releases.jsonl");
    // The faulty I/O is given to OpenLocal. Its fsync fault is armed only after registration and
    // claim, so only the commit's write meets it.
    jsonl::testing::FaultyIo io;
    LedgerRig rig;
    if (c.local_journal) {
      ASSERT_TRUE(rig.ledger.OpenLocal(path, &io).has_value());
    }
    std::shared_ptr<testing_support::FakeSharedJournal> shared;
    if (c.shared) {
      shared = std::make_shared<testing_support::FakeSharedJournal>();
      // The fake store applies events to the ledger through a test peer. It takes the ledger's own
      // mutex as its lock, so applied events see the same tables the ledger guards.
      ReleaseLedger* l = &rig.ledger;
      shared->apply = [l](const StoreEvent& e) { LedgerTestPeer::ApplyHeld(*l, e); };
      shared->lock = state::Lockable(LedgerTestPeer::Mu(*l));
      LedgerTestPeer::AttachShared(*l, shared);
    }
    const std::string id(32, '1');
    ASSERT_TRUE(rig.ledger.Register(rig.Reg(id, "nonce-committed-once"), *kCtx).has_value());
    ClaimResult claim = rig.ledger.Claim(id, *kCtx);
    ASSERT_FALSE(claim.reason.has_value()) << claim.message;
    RenewalRecord renewal;
    renewal.id = std::string(64, 'e');
    renewal.release_id = id;
    renewal.pub_key = Bytes(32, 7);
    renewal.renew_until = rig.clock.Now().Add(1h);
    // Armed only now, so registration and claim above were written normally.
    io.fail_fsync = c.fsync_fails;
    // One failing commit: only the consume's section fails.
    if (shared) shared->fail_commits = c.commit_fails ? 1 : 0;

    int defers = 0;
    std::promise<Status> outcome;
    // What the file held when the outcome was handed on: an answer must not
    // leave before its record is on disk.
    std::string file_at_outcome;
    std::function<ReleaseLedger::CommitDone()> defer;
    if (c.caller_may_defer) {
      defer = [&]() -> ReleaseLedger::CommitDone {
        ++defers;
        // Runs on whatever thread the ledger completes from. It reads the file first and only then
        // releases the waiting test thread.
        return [&](Status st) {
          file_at_outcome = jsonl::testing::ReadFile(path);
          outcome.set_value(std::move(st));
        };
      };
    }
    std::optional<Status> now = rig.ledger.Commit(id, claim.claimed_at, renewal, defer);
    EXPECT_EQ(!now.has_value(), c.want_deferred);
    Status got;
    if (now) {
      got = *now;
      // An inline answer is checked against the file read right after it. Without a local journal
      // there is no file to read, so the string stays empty.
      file_at_outcome = c.local_journal ? jsonl::testing::ReadFile(path) : "";
    } else {
      std::future<Status> later = outcome.get_future();
      ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
      got = later.get();
    }
    EXPECT_EQ(defers, c.want_deferred ? 1 : 0);
    auto r = rig.ledger.FindRelease(id);
    ASSERT_TRUE(r.has_value());
    if (c.fsync_fails || c.commit_fails) {
      // No token may leave: the tables show the claim again, for the
      // caller's hand-back, and hold no renewal.
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.fsync_fails ? "fsync" : "commit"), std::string::npos)
          << got.error().Message();
      EXPECT_EQ(r->state, ReleaseState::kAttesting);
      EXPECT_FALSE(rig.ledger.FindRenewal(renewal.id).has_value());
      // When the outcome arrived, no consume record was in the file, so a restart could not read a
      // delivery that failed.
      EXPECT_EQ(file_at_outcome.find("\"consume\""), std::string::npos) << file_at_outcome;
      // The failed commit left the claim open, so the caller's hand-back must still work and
      // return the release to pending.
      rig.ledger.Finish(id, claim.claimed_at, /*consume=*/false, std::nullopt);
      EXPECT_EQ(rig.ledger.FindRelease(id)->state, ReleaseState::kPending);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(r->state, ReleaseState::kConsumed);
      EXPECT_TRUE(rig.ledger.FindRenewal(renewal.id).has_value());
      if (c.local_journal) {
        EXPECT_NE(file_at_outcome.find("\"consume\""), std::string::npos) << file_at_outcome;
      }
      if (shared) {
        ASSERT_FALSE(shared->committed.empty());
        EXPECT_EQ(shared->committed.back().op, "consume");
      }
    }
    // After an fsync fault Close may also fail; every other row must close cleanly.
    ASSERT_TRUE(rig.ledger.Close().has_value() || c.fsync_fails);
  }
}

}  // namespace
}  // namespace tolvek::service
