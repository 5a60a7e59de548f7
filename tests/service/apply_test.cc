// The apply rules: what each operation word does to the tables, starting
// from one fixed set of entries in every state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::Req;

using testing_support::TestServer;
using testing_support::ReleaseRecord;

// Fixed base time. Every time below is an offset from it, and Rel prints those offsets back as
// +seconds so the expected lines stay short.
const Time kT0 = Time::FromUnix(1767225600, 0);
Time At(int sec) { return kT0.Add(std::chrono::seconds(sec)); }

// A zero time prints "-"; any other time prints its whole-second offset from kT0, so At(900)
// prints "+900".
std::string Rel(const Time& t) {
  if (t.IsZero()) return "-";
  auto d = t.Sub(kT0);
  return "+" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// "?" is reached only for a value outside the three enumerators.
std::string StateName(ReleaseState s) {
  switch (s) {
    case ReleaseState::kPending:
      return "pending";
    case ReleaseState::kAttesting:
      return "attesting";
    case ReleaseState::kConsumed:
      return "consumed";
  }
  return "?";
}

// One line holding every release field the apply rules touch, so any change shows up in a
// whole-table comparison.
std::string Line(const Release& r) {
  return StateName(r.state) + " nonce=" + r.req.nonce + " expires=" + Rel(r.expires) + " fail=" + r.fail_reason +
         " claimed=" + Rel(r.claimed_at);
}

// challenge prints as nonce@expiry, for example "c0@+300", or "-" when empty. inflight prints its
// time only while in_flight is set, so a time left behind with the flag off prints "-".
std::string Line(const Renewal& r) {
  return "rec=" + r.rec.id + " until=" + Rel(r.rec.renew_until) + " renewals=" + std::to_string(r.rec.renewals) +
         " last=" + Rel(r.rec.last_renewal) + " attempt=" + Rel(r.last_attempt) + " challenge=" +
         (r.challenge.empty() ? "-" : r.challenge + "@" + Rel(r.challenge_exp)) +
         " inflight=" + (r.in_flight ? Rel(r.in_flight_at) : "-");
}

// Every entry of both tables, keyed "release <id>" / "renewal <id>".
std::map<std::string, std::string> Dump(Server& s) {
  // Inspect passes both tables together. Each key carries its table name, so the same id in both
  // tables cannot collide.
  std::map<std::string, std::string> out;
  s.Ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable& renewals) {
    releases.ForEach([&](const std::string& id, const Release& r) { out["release " + id] = Line(r); });
    renewals.ForEach([&](const std::string& id, const Renewal& r) { out["renewal " + id] = Line(r); });
  });
  return out;
}

// Every renewal points at release r4 and shares the same request, key bytes, TEE and measurement;
// only the id and renew_until vary.
RenewalRecord Rec(const std::string& id, int until) {
  RenewalRecord r;
  r.id = id;
  r.release_id = "r4";
  r.req = Req("");
  r.pub_key = Bytes(32, 7);
  r.tee = "snp";
  r.measurement = "ab";
  r.renew_until = At(until);
  return r;
}

// r1 pending, r2 attesting since +5, r3 burned with "tee", r4 released;
// n1 with an outstanding challenge, n2 in flight since +7.
void Seed(Server& s) {
  ReleaseLedger& l = s.Ledger();
  l.Apply(ReleaseRecord("r1", Req("nonce-r1"), At(900)));
  // r2 gets its attesting state and its claim time of +5 from the release record's own fields.
  l.Apply(ReleaseRecord("r2", Req("nonce-r2"), At(900), ReleaseState::kAttesting, At(5)));
  StoreEvent r3 = ReleaseRecord("r3", Req("nonce-r3"), At(900), ReleaseState::kConsumed);
  r3.reason = "tee";
  l.Apply(r3);
  l.Apply(ReleaseRecord("r4", Req("nonce-r4"), At(900), ReleaseState::kConsumed));
  l.Apply({.op = "renewal", .renewal = Rec("n1", 3600)});
  // The challenge event comes after n1's renewal record, because a challenge for an unknown
  // renewal changes nothing.
  l.Apply({.op = "challenge", .id = "n1", .expires = At(300), .nonce = "c0"});
  l.Apply({.op = "renewal", .renewal = Rec("n2", 3600)});
  l.Apply({.op = "renew_claim", .id = "n2", .consumed = true, .at = At(7)});
}

// One event applied to a freshly seeded ledger, together with only the entries it should change.
struct ApplyCase {
  std::string name;
  StoreEvent event;
  // Entries expected to differ from the seed: key -> line, "" for removed.
  std::map<std::string, std::string> changes;
};

TEST(ApplyLocked, EveryOperationWord) {
  // n1b carries id n1 with new counts. Applied with .id = "n2", it shows that a renewal snapshot
  // is keyed by the record's own id: it replaces n1 and leaves n2 untouched.
  RenewalRecord n7 = Rec("n7", 7200);
  RenewalRecord n1b = Rec("n1", 5000);
  n1b.renewals = 3;
  n1b.last_renewal = At(40);

  // Rows that need care: consume of r2 keeps claimed=+5, while consume of r3 without a reason
  // clears the earlier "tee". claim of r2 at +200 moves the claim time. renew keeps the
  // outstanding challenge c0, but renew_claim clears it in both forms. renew_claim without
  // consumed keeps n2's in-flight +7 while moving attempt to +60.
  const std::vector<ApplyCase> cases = {
      // release
      {"release adds a pending release",
       {.op = "release", .id = "r5", .release = Req("nonce-r5"), .expires = At(1000)},
       {{"release r5", "pending nonce=nonce-r5 expires=+1000 fail= claimed=-"}}},
      {"release replaces an entry and drops its claim",
       {.op = "release", .id = "r2", .release = Req("nonce-new"), .expires = At(1000)},
       {{"release r2", "pending nonce=nonce-new expires=+1000 fail= claimed=-"}}},
      {"release snapshot of a consumed release",
       {.op = "release", .id = "r6", .release = Req("nonce-r6"), .expires = At(10), .consumed = true,
        .reason = "debug"},
       {{"release r6", "consumed nonce=nonce-r6 expires=+10 fail=debug claimed=-"}}},
      {"release snapshot of a delivered release",
       {.op = "release", .id = "r1", .release = Req("nonce-r1"), .expires = At(900), .consumed = true},
       {{"release r1", "consumed nonce=nonce-r1 expires=+900 fail= claimed=-"}}},
      {"release without a request is ignored", {.op = "release", .id = "r1", .expires = At(1)}, {}},
      {"release without an id is ignored", {.op = "release", .release = Req("nonce-x"), .expires = At(1)}, {}},
      // renewal
      {"renewal snapshot keyed by the record's own id", {.op = "renewal", .renewal = n7},
       {{"renewal n7", "rec=n7 until=+7200 renewals=0 last=- attempt=- challenge=- inflight=-"}}},
      {"renewal snapshot replaces the entry and its in-memory fields", {.op = "renewal", .id = "n2", .renewal = n1b},
       {{"renewal n1", "rec=n1 until=+5000 renewals=3 last=+40 attempt=- challenge=- inflight=-"}}},
      {"renewal without a record is ignored", {.op = "renewal", .id = "n1"}, {}},
      // consume
      {"consume delivers a pending release", {.op = "consume", .id = "r1"},
       {{"release r1", "consumed nonce=nonce-r1 expires=+900 fail= claimed=-"}}},
      {"consume burns an attesting release", {.op = "consume", .id = "r2", .reason = "measurement"},
       {{"release r2", "consumed nonce=nonce-r2 expires=+900 fail=measurement claimed=+5"}}},
      {"consume overrides an earlier outcome", {.op = "consume", .id = "r3"},
       {{"release r3", "consumed nonce=nonce-r3 expires=+900 fail= claimed=-"}}},
      {"consume with a renewal adds it", {.op = "consume", .id = "r2", .renewal = n7},
       {{"release r2", "consumed nonce=nonce-r2 expires=+900 fail= claimed=+5"},
        {"renewal n7", "rec=n7 until=+7200 renewals=0 last=- attempt=- challenge=- inflight=-"}}},
      {"consume of an unknown release still adds its renewal", {.op = "consume", .id = "gone", .renewal = n7},
       {{"renewal n7", "rec=n7 until=+7200 renewals=0 last=- attempt=- challenge=- inflight=-"}}},
      {"consume of an unknown release without renewal changes nothing", {.op = "consume", .id = "gone"}, {}},
      // renew
      {"renew counts and moves both times", {.op = "renew", .id = "n1", .at = At(100)},
       {{"renewal n1", "rec=n1 until=+3600 renewals=1 last=+100 attempt=+100 challenge=c0@+300 inflight=-"}}},
      {"renew of an unknown renewal changes nothing", {.op = "renew", .id = "nx", .at = At(100)}, {}},
      // expire
      {"expire removes a release", {.op = "expire", .id = "r3", .at = At(1)}, {{"release r3", ""}}},
      {"expire removes a renewal", {.op = "expire", .id = "n2", .at = At(1)}, {{"renewal n2", ""}}},
      {"expire of an unknown id changes nothing", {.op = "expire", .id = "zz", .at = At(1)}, {}},
      // claim / unclaim
      {"claim of a pending release", {.op = "claim", .id = "r1", .at = At(10)},
       {{"release r1", "attesting nonce=nonce-r1 expires=+900 fail= claimed=+10"}}},
      {"claim takes over an attesting release", {.op = "claim", .id = "r2", .at = At(200)},
       {{"release r2", "attesting nonce=nonce-r2 expires=+900 fail= claimed=+200"}}},
      {"claim leaves a burned release consumed", {.op = "claim", .id = "r3", .at = At(10)}, {}},
      {"claim leaves a delivered release consumed", {.op = "claim", .id = "r4", .at = At(10)}, {}},
      {"claim of an unknown release changes nothing", {.op = "claim", .id = "gone", .at = At(10)}, {}},
      {"unclaim hands an attesting release back", {.op = "unclaim", .id = "r2"},
       {{"release r2", "pending nonce=nonce-r2 expires=+900 fail= claimed=-"}}},
      {"unclaim of a pending release changes nothing", {.op = "unclaim", .id = "r1"}, {}},
      {"unclaim of a consumed release changes nothing", {.op = "unclaim", .id = "r3"}, {}},
      // challenge
      {"challenge replaces the outstanding one",
       {.op = "challenge", .id = "n1", .expires = At(500), .nonce = "c1"},
       {{"renewal n1", "rec=n1 until=+3600 renewals=0 last=- attempt=- challenge=c1@+500 inflight=-"}}},
      {"challenge of an unknown renewal changes nothing",
       {.op = "challenge", .id = "nx", .expires = At(500), .nonce = "c1"}, {}},
      // renew_claim / renew_finish
      {"renew_claim that consumed a challenge marks the attempt in flight",
       {.op = "renew_claim", .id = "n1", .consumed = true, .at = At(50)},
       {{"renewal n1", "rec=n1 until=+3600 renewals=0 last=- attempt=+50 challenge=- inflight=+50"}}},
      {"renew_claim without a challenge only records the attempt",
       {.op = "renew_claim", .id = "n1", .at = At(50)},
       {{"renewal n1", "rec=n1 until=+3600 renewals=0 last=- attempt=+50 challenge=- inflight=-"}}},
      {"renew_claim without a challenge leaves an existing in-flight mark",
       {.op = "renew_claim", .id = "n2", .at = At(60)},
       {{"renewal n2", "rec=n2 until=+3600 renewals=0 last=- attempt=+60 challenge=- inflight=+7"}}},
      {"renew_claim of an unknown renewal changes nothing",
       {.op = "renew_claim", .id = "nx", .consumed = true, .at = At(50)}, {}},
      {"renew_finish clears the in-flight mark", {.op = "renew_finish", .id = "n2"},
       {{"renewal n2", "rec=n2 until=+3600 renewals=0 last=- attempt=+7 challenge=- inflight=-"}}},
      {"renew_finish of an unknown renewal changes nothing", {.op = "renew_finish", .id = "nx"}, {}},
      // anything else
      {"an unknown op changes nothing",
       {.op = "bogus", .id = "r1", .release = Req("nonce-z"), .expires = At(1), .consumed = true, .renewal = n7},
       {}},
      {"an empty op changes nothing", {.id = "r1", .release = Req("nonce-z"), .expires = At(1), .renewal = n7}, {}},
      {"op words are case-sensitive", {.op = "EXPIRE", .id = "r1"}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so every event starts from the same seed rather than from the
    // previous case's result.
    TestServer ts;
    Seed(*ts.srv);
    // The expected state starts as the seed, and each listed change edits it. A removal asserts
    // that the seed had the key, so a mistyped key fails instead of passing silently.
    auto want = Dump(*ts.srv);
    for (const auto& [key, line] : c.changes) {
      if (line.empty()) {
        ASSERT_TRUE(want.erase(key)) << "the seed has no " << key;
      } else {
        want[key] = line;
      }
    }
    // Apply is the only step between the two dumps, so any difference beyond the listed changes
    // fails the comparison.
    ts.srv->Ledger().Apply(c.event);
    EXPECT_EQ(Dump(*ts.srv), want);
    // The tables' own consistency check must also pass after every op, including ops that are
    // ignored.
    ts.ledger().Inspect([](const ReleaseTable& releases, const RenewalTable& renewals) {
      std::string why;
      EXPECT_TRUE(releases.IndexesConsistent(&why)) << why;
      EXPECT_TRUE(renewals.IndexesConsistent(&why)) << why;
    });
  }
}

TEST(ApplyLocked, TwoRenewEventsCountTwiceAndKeepTheSecondTime) {
  TestServer ts;
  Seed(*ts.srv);
  // Each renew adds one to renewals and sets both last and attempt to its own time: +100 then +130
  // gives a count of 2, with both times at +130.
  ts.srv->Ledger().Apply({.op = "renew", .id = "n1", .at = At(100)});
  ts.srv->Ledger().Apply({.op = "renew", .id = "n1", .at = At(130)});
  EXPECT_EQ(Dump(*ts.srv)["renewal n1"],
            "rec=n1 until=+3600 renewals=2 last=+130 attempt=+130 challenge=c0@+300 inflight=-");
}

TEST(ApplyLocked, ReplayOfAReleaseLifeEndsInItsFinalState) {
  // The records the local journal would hold for one renewable release.
  TestServer ts;
  RenewalRecord rec = Rec("n9", 3600);
  // One release's journal in order: release, consume with its renewal, two renews, then expire.
  // expire names only r9, so only renewal n9 remains, counted twice and last renewed at +800.
  const std::vector<StoreEvent> journal = {
      {.op = "release", .id = "r9", .release = Req("nonce-r9"), .expires = At(900)},
      {.op = "consume", .id = "r9", .renewal = rec},
      {.op = "renew", .id = "n9", .at = At(400)},
      {.op = "renew", .id = "n9", .at = At(800)},
      {.op = "expire", .id = "r9", .at = At(901)},
  };
  for (const auto& e : journal) ts.srv->Ledger().Apply(e);
  EXPECT_EQ(Dump(*ts.srv), (std::map<std::string, std::string>{
                               {"renewal n9", "rec=n9 until=+3600 renewals=2 last=+800 attempt=+800 challenge=- "
                                              "inflight=-"}}));
}

}  // namespace
}  // namespace tolvek::service
