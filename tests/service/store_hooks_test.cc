// The store hooks in the three persistence modes: what is written where, how
// the exclusive section is used, and when lookups refresh from a shared
// journal.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::Req;

using testing_support::TestServer;
using namespace std::chrono_literals;

// The request's nonce is "nonce-" followed by the id, so a release applied from another replica
// can be recognised by it, as with "nonce-elsewhere".
StoreEvent ReleaseEvent(const std::string& id, Time expires) {
  return {.op = "release", .id = id, .release = Req("nonce-" + id), .expires = expires};
}

// Flattens events into "op:id" strings so that order and content compare in one EXPECT_EQ.
std::vector<std::string> Ops(const std::vector<StoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.op + ":" + e.id);
  return out;
}

TEST(PersistLocked, MemoryModeWritesNothing) {
  TestServer ts;
  // With no store attached, Persist writes nothing and returns an ok status.
  EXPECT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = "r1"}).has_value());
}

TEST(PersistLocked, LocalModeAppendsEveryDurableEventAndReturnsItsError) {
  TestServer ts;
  auto local = ts.AttachLocal();
  // The four durable ops all reach the local journal, in the order they were persisted.
  for (const char* o : {"release", "consume", "renew", "expire"}) {
    EXPECT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = o, .id = "x"}).has_value());
  }
  EXPECT_EQ(Ops(local->appended), (std::vector<std::string>{"release:x", "consume:x", "renew:x", "expire:x"}));
  // A failing append makes Persist return that error, with the message shown below.
  local->fail_append = true;
  auto st = LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = "y"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "release store write: disk full");
}

TEST(PersistLocked, SharedModeSkipsExpireAndReturnsTheAppendError) {
  TestServer ts;
  auto local = ts.AttachLocal();
  // After AttachShared, the local fake receives nothing, as checked at 248.
  auto shared = ts.AttachShared();  // replaces the local store: one store at a time
  // "expire" is persisted without reaching the shared journal, so only three events are committed.
  for (const char* o : {"release", "consume", "expire", "renew"}) {
    EXPECT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = o, .id = "x"}).has_value());
  }
  EXPECT_EQ(Ops(shared->committed), (std::vector<std::string>{"release:x", "consume:x", "renew:x"}));
  EXPECT_TRUE(local->appended.empty());
  shared->fail_append = true;
  // Because expire never touches the journal, it still succeeds while appends fail; the consume
  // after it does not.
  EXPECT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "expire", .id = "x"}).has_value());
  EXPECT_FALSE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = "x"}).has_value());
}

TEST(AppendShared, OnlyWithASharedJournal) {
  TestServer ts;
  auto local = ts.AttachLocal();
  // With only a local journal, AppendShared succeeds without writing anything.
  EXPECT_TRUE(LedgerTestPeer::AppendShared(ts.srv->Ledger(), {.op = "claim", .id = "r1", .at = ts.clock.Now()}).has_value());
  EXPECT_TRUE(local->appended.empty());  // coordination events never reach the file

  TestServer ts2;
  auto shared = ts2.AttachShared();
  EXPECT_TRUE(LedgerTestPeer::AppendShared(ts2.srv->Ledger(), {.op = "claim", .id = "r1", .at = ts2.clock.Now()}).has_value());
  EXPECT_EQ(Ops(shared->committed), (std::vector<std::string>{"claim:r1"}));
  shared->fail_append = true;
  // A failing shared append is returned to the caller.
  EXPECT_FALSE(LedgerTestPeer::AppendShared(ts2.srv->Ledger(), {.op = "unclaim", .id = "r1"}).has_value());
}

TEST(ExclusiveLocked, RunsTheCallbackDirectlyWithoutASharedJournal) {
  TestServer ts;
  int runs = 0;
  // Without a shared journal, the callback runs inline and its status comes back unchanged,
  // whether ok or failed; runs reaches 2.
  EXPECT_TRUE(LedgerTestPeer::Exclusive(ts.srv->Ledger(), [&]() -> Status {
                ++runs;
                return Ok();
              }).has_value());
  auto st = LedgerTestPeer::Exclusive(ts.srv->Ledger(), [&]() -> Status {
    ++runs;
    return Fail("callback failed");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "callback failed");
  EXPECT_EQ(runs, 2);
}

TEST(ExclusiveLocked, UsesTheSharedJournalsSection) {
  TestServer ts;
  auto shared = ts.AttachShared();
  // Another replica registered r9; the section applies it before the callback.
  shared->others.push_back(ReleaseEvent("r9", ts.clock.Now().Add(15min)));
  bool saw_r9 = false;
  auto st = LedgerTestPeer::Exclusive(ts.ledger(), [&]() -> Status {
    const ReleaseTable& releases = LedgerTestPeer::ReleasesHeld(ts.ledger());
    saw_r9 = releases.Find("r9") != nullptr;
    // Returning a failure on an empty table means success also shows that r9 was applied before
    // the callback ran.
    return releases.empty() ? Fail("empty") : Ok();
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(saw_r9);
  EXPECT_EQ(shared->exclusive_calls, 1);

  // When the section cannot be entered, its error is returned and the callback never runs.
  shared->fail_exclusive = true;
  bool ran = false;
  st = LedgerTestPeer::Exclusive(ts.srv->Ledger(), [&]() -> Status {
    ran = true;
    return Ok();
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(ran);
}

TEST(LookupReleaseLocked, RefreshesFromTheSharedJournalUnlessConsumed) {
  TestServer ts;
  auto shared = ts.AttachShared();
  const Time exp = ts.clock.Now().Add(15min);
  ts.srv->Ledger().Apply(ReleaseEvent("pending", exp));
  ts.srv->Ledger().Apply(ReleaseEvent("done", exp));
  ts.srv->Ledger().Apply({.op = "consume", .id = "done"});

  // A consumed release is final: no query.
  auto r = ts.srv->Ledger().FindRelease("done");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReleaseState::kConsumed);
  EXPECT_EQ(shared->sync_calls, 0);

  // A pending one may have changed elsewhere.
  shared->others.push_back({.op = "consume", .id = "pending", .reason = "tee"});
  r = ts.srv->Ledger().FindRelease("pending");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReleaseState::kConsumed);
  EXPECT_EQ(r->fail_reason, "tee");
  EXPECT_EQ(shared->sync_calls, 1);

  // A miss may be a registration made elsewhere.
  shared->others.push_back(ReleaseEvent("elsewhere", exp));
  // A miss also triggers a sync, which brings in the registration made by another replica.
  r = ts.srv->Ledger().FindRelease("elsewhere");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->req.nonce, "nonce-elsewhere");

  // An ID nobody registered stays unknown after the refresh.
  EXPECT_FALSE(ts.srv->Ledger().FindRelease("never").has_value());
}

TEST(LookupReleaseLocked, AFailedSyncLeavesTheLocalAnswer) {
  TestServer ts;
  auto shared = ts.AttachShared();
  ts.srv->Ledger().Apply(ReleaseEvent("r1", ts.clock.Now().Add(15min)));
  // With the sync failing, the pending entry is returned as it stood locally, and r2 stays
  // unknown.
  shared->fail_sync = true;
  shared->others.push_back({.op = "consume", .id = "r1"});
  auto r = ts.srv->Ledger().FindRelease("r1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReleaseState::kPending);
  EXPECT_FALSE(ts.srv->Ledger().FindRelease("r2").has_value());
}

TEST(LookupReleaseLocked, ASyncThatChangesTheTablesAndFailsStillAnswersTheLocalCopy) {
  TestServer ts;
  auto shared = ts.AttachShared();
  const Time first = ts.clock.Now().Add(15min);
  ts.srv->Ledger().Apply(ReleaseEvent("r1", first));
  // The fake applies the events and then reports failure. The lookup still answers the entry as it
  // was before the sync: pending, with the first expiry rather than the 30-minute one, even though
  // the sync replaced it and then expired it.
  shared->fail_sync_after_apply = true;
  // The entry is replaced and then dropped before the sync reports failure.
  shared->others.push_back(ReleaseEvent("r1", ts.clock.Now().Add(30min)));
  shared->others.push_back({.op = "expire", .id = "r1"});
  auto r = ts.srv->Ledger().FindRelease("r1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReleaseState::kPending);
  EXPECT_TRUE(r->expires.Equal(first));
}

TEST(LookupRenewalLocked, RefreshesOnlyOnAMiss) {
  TestServer ts;
  auto shared = ts.AttachShared();
  RenewalRecord rec;
  rec.id = "n1";
  rec.renew_until = ts.clock.Now().Add(1h);
  ts.srv->Ledger().Apply({.op = "renewal", .renewal = rec});

  // The challenge waiting for n1 is not picked up, because n1 is found locally; the challenge
  // stays empty and sync_calls stays 0.
  shared->others.push_back({.op = "challenge", .id = "n1", .expires = ts.clock.Now().Add(5min), .nonce = "c"});
  auto r = ts.srv->Ledger().FindRenewal("n1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->challenge, "");  // found locally: no refresh
  EXPECT_EQ(shared->sync_calls, 0);

  rec.id = "n2";
  shared->others.push_back({.op = "renewal", .renewal = rec});
  // n2 is missing locally, so exactly one sync runs and finds it.
  r = ts.srv->Ledger().FindRenewal("n2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(shared->sync_calls, 1);
  EXPECT_FALSE(ts.srv->Ledger().FindRenewal("n3").has_value());
}

TEST(LookupLocked, MemoryModeReadsTheTables) {
  TestServer ts;
  ts.srv->Ledger().Apply(ReleaseEvent("r1", ts.clock.Now()));
  EXPECT_TRUE(ts.srv->Ledger().FindRelease("r1").has_value());
  EXPECT_FALSE(ts.srv->Ledger().FindRelease("r2").has_value());
  // Releases and renewals live in separate tables, so a release id is not found as a renewal.
  EXPECT_FALSE(ts.srv->Ledger().FindRenewal("r1").has_value());
}

TEST(SnapshotLocked, OneRecordPerEntryReleasesFirst) {
  TestServer ts;
  const Time exp = ts.clock.Now().Add(15min);
  RenewalRecord rec;
  rec.id = "n1";
  rec.release_id = "r2";
  rec.renew_until = ts.clock.Now().Add(1h);
  ts.srv->Ledger().Apply(ReleaseEvent("r1", exp));
  ts.srv->Ledger().Apply(ReleaseEvent("r2", exp));
  // A consume that carries a renewal record also creates renewal n1, which is why the snapshot
  // holds four records.
  ts.srv->Ledger().Apply({.op = "consume", .id = "r2", .renewal = rec});
  ts.srv->Ledger().Apply(ReleaseEvent("r3", exp));
  ts.srv->Ledger().Apply({.op = "claim", .id = "r3", .at = ts.clock.Now()});
  ts.srv->Ledger().Apply({.op = "consume", .id = "r1", .reason = "svn"});
  // The challenge on n1 is not carried by the snapshot; the replay below shows it empty.
  ts.srv->Ledger().Apply({.op = "challenge", .id = "n1", .expires = exp, .nonce = "c"});

  auto snap = LedgerTestPeer::Snapshot(ts.srv->Ledger());
  ASSERT_EQ(snap.size(), 4u);
  std::map<std::string, std::string> releases;
  // The first three records are the releases; their order among themselves is not assumed, so they
  // are keyed by id.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(snap[i].op, "release");
    StoreEvent copy = snap[i];
    releases[copy.id] = EncodeStoreEvent(copy);
  }
  // exp is 15 minutes after the test clock's start, and every encoded release must carry that
  // instant.
  const std::string exp_text = "\"expires\":\"2026-01-01T00:15:00Z\"";
  EXPECT_NE(releases["r1"].find(exp_text + ",\"consumed\":true,\"reason\":\"svn\"}"), std::string::npos);
  EXPECT_NE(releases["r2"].find(exp_text + ",\"consumed\":true}"), std::string::npos);
  // A claim in progress is not carried: the release comes back pending.
  EXPECT_NE(releases["r3"].find(exp_text + "}"), std::string::npos);
  EXPECT_EQ(snap[3].op, "renewal");
  // A renewal record leaves the event id empty and keeps its id in renewal->id.
  EXPECT_TRUE(snap[3].id.empty());
  ASSERT_TRUE(snap[3].renewal.has_value());
  EXPECT_EQ(snap[3].renewal->id, "n1");

  // Replaying the snapshot rebuilds the same tables (minus in-memory fields).
  TestServer other;
  // Replaying the snapshot into a fresh server must rebuild the same tables, with r3 pending and
  // no challenge.
  for (const auto& e : snap) other.srv->Ledger().Apply(e);
  auto r3 = other.srv->Ledger().FindRelease("r3");
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->state, ReleaseState::kPending);
  auto n1 = other.srv->Ledger().FindRenewal("n1");
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->challenge, "");
}

// With a shared store other replicas start or rebuild from the snapshot while
// this one still attests or renews: the snapshot carries each claim and
// in-flight mark with its own time, so the 120 s rule holds across it.
TEST(SnapshotLocked, ASharedSnapshotCarriesClaimsAndInFlightMarks) {
  TestServer ts;
  ts.AttachShared();
  const Time t0 = ts.clock.Now();
  const Time exp = t0.Add(15min);
  RenewalRecord busy, idle;
  busy.id = "n-busy";
  idle.id = "n-idle";
  busy.renew_until = idle.renew_until = t0.Add(1h);
  ts.srv->Ledger().Apply(ReleaseEvent("r-pending", exp));
  ts.srv->Ledger().Apply(ReleaseEvent("r-claimed", exp));
  ts.srv->Ledger().Apply({.op = "claim", .id = "r-claimed", .at = t0});
  ts.srv->Ledger().Apply(ReleaseEvent("r-done", exp));
  ts.srv->Ledger().Apply({.op = "claim", .id = "r-done", .at = t0});
  ts.srv->Ledger().Apply({.op = "consume", .id = "r-done"});
  ts.srv->Ledger().Apply({.op = "renewal", .renewal = busy});
  ts.srv->Ledger().Apply({.op = "renewal", .renewal = idle});
  // A renew_claim marked consumed puts n-busy in flight at t0.
  ts.srv->Ledger().Apply({.op = "renew_claim", .id = "n-busy", .consumed = true, .at = t0});

  // Advancing the clock lets the test tell the claim's time apart from the snapshot's.
  ts.clock.Advance(2s);  // the compaction comes later than the claim
  auto snap = LedgerTestPeer::Snapshot(ts.srv->Ledger());
  std::map<std::string, std::string> text;
  // Renewal records are keyed by their renewal id and releases by the event id.
  for (const auto& e : snap) text[e.renewal ? e.renewal->id : e.id] = EncodeStoreEvent(e);
  EXPECT_NE(text["r-claimed"].find(R"("at":"2026-01-01T00:00:00Z")"), std::string::npos) << text["r-claimed"];
  EXPECT_NE(text["n-busy"].find(R"("at":"2026-01-01T00:00:00Z")"), std::string::npos) << text["n-busy"];
  // Entries with no live claim, including r-done, which was claimed and then consumed, carry no
  // "at" field.
  for (const char* id : {"r-pending", "r-done", "n-idle"}) {
    EXPECT_EQ(text[id].find("\"at\""), std::string::npos) << text[id];
  }

  // A replica that starts from the snapshot.
  TestServer other;
  // The second replica starts at t0 + 2 s, the time the snapshot was taken.
  other.clock.Set(ts.clock.Now());
  other.AttachShared();
  for (const auto& e : snap) other.srv->Ledger().Apply(e);
  auto claimed = other.srv->Ledger().FindRelease("r-claimed");
  ASSERT_TRUE(claimed.has_value());
  // Replay restores the claim as the attesting state, with claimed_at at t0.
  EXPECT_EQ(claimed->state, ReleaseState::kAttesting);
  EXPECT_TRUE(claimed->claimed_at.Equal(t0));
  EXPECT_EQ(other.srv->Ledger().FindRelease("r-pending")->state, ReleaseState::kPending);
  auto done = other.srv->Ledger().FindRelease("r-done");
  EXPECT_EQ(done->state, ReleaseState::kConsumed);
  EXPECT_EQ(done->fail_reason, "");
  auto n_busy = other.srv->Ledger().FindRenewal("n-busy");
  ASSERT_TRUE(n_busy.has_value());
  EXPECT_TRUE(n_busy->in_flight);
  EXPECT_TRUE(n_busy->in_flight_at.Equal(t0));
  EXPECT_FALSE(other.srv->Ledger().FindRenewal("n-idle")->in_flight);

  // The claim is refused there until 120 s after its own time, not the
  // snapshot's.
  auto attest = [&] {
    return other.Do(
        "POST", "/v1/releases/r-claimed/attest",
        R"({"evidence":{"teeType":"sample","report":"AQ==","runtimeData":{"ephemeralPubKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"n"}}})");
  };
  // At exactly t0 + 120 s the claim is still held and the attestation is refused as a replay. At
  // 121 s Stuck reports both the claim and the in-flight mark.
  other.clock.Set(t0.Add(120s));
  auto held = attest();
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(held.body, R"({"error":"release attestation already in progress","reason":"replay"})"
                       "\n");
  EXPECT_FALSE(other.srv->Ledger().Stuck(n_busy->in_flight_at));
  other.clock.Set(t0.Add(121s));
  EXPECT_TRUE(other.srv->Ledger().Stuck(claimed->claimed_at));
  EXPECT_TRUE(other.srv->Ledger().Stuck(n_busy->in_flight_at));
}

// Close succeeds with no store. With a store attached, only the store attached last is closed,
// exactly once.
TEST(ServerClose, ClosesWhicheverStoreIsAttached) {
  TestServer none;
  EXPECT_TRUE(none.srv->Close().has_value());

  TestServer local;
  auto st = local.AttachLocal();
  EXPECT_TRUE(local.srv->Close().has_value());
  EXPECT_EQ(st->closes, 1);

  TestServer both;  // the store attached last is the one
  auto lst = both.AttachLocal();
  auto shared = both.AttachShared();
  EXPECT_TRUE(both.srv->Close().has_value());
  EXPECT_EQ(shared->closes, 1);
  EXPECT_EQ(lst->closes, 0);
}

}  // namespace
}  // namespace tolvek::service
