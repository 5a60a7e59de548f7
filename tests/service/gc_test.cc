// Collection of expired entries in the three persistence modes, and the rule
// that decides when a claim is stale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::Req;

using testing_support::TestServer;
using testing_support::ReleaseRecord;
using namespace std::chrono_literals;

// An attesting release's claim: older than any expiry in these tests.
const Time kClaimedAt = Time::FromUnix(1767225000, 0);

// Applies the record straight to the ledger, skipping HTTP, with the fixed claim time kClaimedAt.
void PutRelease(Server& s, const std::string& id, Time expires, ReleaseState st = ReleaseState::kPending) {
  s.Ledger().Apply(ReleaseRecord(id, Req("nonce-" + id), expires, st, kClaimedAt));
}

// The release id is a fixed "r"; these tests vary only id and renew_until.
void PutRenewal(Server& s, const std::string& id, Time until) {
  RenewalRecord rec;
  rec.id = id;
  rec.release_id = "r";
  rec.renew_until = until;
  s.Ledger().Apply(StoreEvent{.op = "renewal", .renewal = rec});
}

bool HasRelease(Server& s, const std::string& id) {
  bool found = false;
  // Inspect gives read access to both tables inside the callback, so the result is copied out
  // through found.
  s.Ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable&) { found = releases.Find(id) != nullptr; });
  return found;
}
bool HasRenewal(Server& s, const std::string& id) {
  bool found = false;
  s.Ledger().Inspect([&](const ReleaseTable&, const RenewalTable& renewals) { found = renewals.Find(id) != nullptr; });
  return found;
}

TEST(Collection, RemovesExactlyWhatLiesBeforeNow) {
  struct Case {
    std::string name;
    bool release;     // else renewal
    Duration offset;  // expires (release) or renewUntil (renewal) relative to now
    ReleaseState state;
    bool removed;
  };
  // The rules traced: a release goes once its expiry is strictly before now (-1ns removed, 0
  // kept), whatever its state. A renewal goes only once renew_until is more than an hour past (-1h
  // kept, -1h-1ns removed).
  const std::vector<Case> cases = {
      {"release expired 1ns ago", true, -1ns, ReleaseState::kPending, true},
      {"release expiring right now", true, 0ns, ReleaseState::kPending, false},
      {"release expiring in 1ns", true, 1ns, ReleaseState::kPending, false},
      {"expired attesting release", true, -1s, ReleaseState::kAttesting, true},
      {"expired consumed release", true, -1s, ReleaseState::kConsumed, true},
      {"release with zero expiry", true, Duration::min(), ReleaseState::kPending, true},
      {"renewal ended 59 minutes ago", false, -59min, ReleaseState::kPending, false},
      {"renewal ended exactly an hour ago", false, -1h, ReleaseState::kPending, false},
      {"renewal ended an hour and 1ns ago", false, -1h - 1ns, ReleaseState::kPending, true},
      {"renewal ended 61 minutes ago", false, -61min, ReleaseState::kPending, true},
      {"renewal still running", false, 1h, ReleaseState::kPending, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    const Time now = ts.clock.Now();
    // Duration::min() marks the zero Time() directly. Adding it to now would overflow.
    const Time t = c.offset == Duration::min() ? Time() : now.Add(c.offset);
    if (c.release) {
      PutRelease(*ts.srv, "x", t, c.state);
    } else {
      PutRenewal(*ts.srv, "x", t);
    }
    ts.srv->GC();  // reads the injected clock
    EXPECT_EQ(c.release ? HasRelease(*ts.srv, "x") : HasRenewal(*ts.srv, "x"), !c.removed);
  }
}

TEST(Collection, WritesOneExpirePerRemovedEntryOnlyToALocalJournal) {
  enum class Mode { kMemory, kLocal, kShared };
  for (Mode mode : {Mode::kMemory, Mode::kLocal, Mode::kShared}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TestServer ts;
    std::shared_ptr<testing_support::RecordingStore::State> local;
    std::shared_ptr<testing_support::FakeSharedJournal> shared;
    // Local mode returns the recording state of appended events, and shared mode returns the fake
    // journal. Memory mode attaches neither.
    if (mode == Mode::kLocal) local = ts.AttachLocal();
    if (mode == Mode::kShared) shared = ts.AttachShared();
    const Time now = ts.clock.Now();
    PutRelease(*ts.srv, "old1", now.Add(-20min));
    PutRelease(*ts.srv, "old2", now.Add(-1s), ReleaseState::kConsumed);
    PutRelease(*ts.srv, "live", now.Add(10min));
    PutRenewal(*ts.srv, "gone-renewal", now.Add(-2h));
    PutRenewal(*ts.srv, "kept-renewal", now.Add(-30min));

    ts.srv->GC();

    EXPECT_FALSE(HasRelease(*ts.srv, "old1"));
    EXPECT_FALSE(HasRelease(*ts.srv, "old2"));
    EXPECT_TRUE(HasRelease(*ts.srv, "live"));
    EXPECT_FALSE(HasRenewal(*ts.srv, "gone-renewal"));
    EXPECT_TRUE(HasRenewal(*ts.srv, "kept-renewal"));
    // Three expires are expected. kept-renewal, 30 minutes past, is still inside the hour and is
    // not written.
    if (mode == Mode::kLocal) {
      std::vector<std::string> lines;
      for (const auto& e : local->appended) lines.push_back(EncodeStoreEvent(e));
      // Releases earliest first, then renewals.
      EXPECT_EQ(lines, (std::vector<std::string>{
                           R"({"op":"expire","id":"old1","at":"2026-01-01T00:00:00Z"})",
                           R"({"op":"expire","id":"old2","at":"2026-01-01T00:00:00Z"})",
                           R"({"op":"expire","id":"gone-renewal","at":"2026-01-01T00:00:00Z"})",
                       }));
    }
    // Shared mode commits nothing and never takes exclusive access, even though the entries still
    // leave memory.
    if (mode == Mode::kShared) {
      EXPECT_TRUE(shared->committed.empty());
      EXPECT_EQ(shared->exclusive_calls, 0);
    }
  }
}

TEST(Collection, IgnoresWriteErrors) {
  TestServer ts;
  auto local = ts.AttachLocal();
  // Every append fails, yet both entries are still removed from memory.
  local->fail_append = true;
  PutRelease(*ts.srv, "old", ts.clock.Now().Add(-1s));
  PutRenewal(*ts.srv, "old-renewal", ts.clock.Now().Add(-2h));
  ts.srv->GC();
  EXPECT_FALSE(HasRelease(*ts.srv, "old"));
  EXPECT_FALSE(HasRenewal(*ts.srv, "old-renewal"));
}

// The collector works in slices of the table lock; across the slice
// boundaries it still removes every expired entry, renewals after releases,
// and nothing live, with one "expire" each.
TEST(Collection, LargeSweepsRemoveEverythingExpired) {
  TestServer ts;
  auto local = ts.AttachLocal();
  const Time now = ts.clock.Now();
  constexpr int kReleases = 10000;
  constexpr int kRenewals = 5000;
  // Staggering expiries by 1 ms gives each release a distinct time, so the earliest-first order
  // spans all slices.
  for (int i = 0; i < kReleases; ++i) PutRelease(*ts.srv, "old-" + std::to_string(i), now.Add(-1s - i * 1ms));
  for (int i = 0; i < kRenewals; ++i) PutRenewal(*ts.srv, "old-renewal-" + std::to_string(i), now.Add(-2h));
  PutRelease(*ts.srv, "live", now.Add(1min));
  // A renewal ending exactly now is well inside the hour and stays.
  PutRenewal(*ts.srv, "live-renewal", now);
  ts.srv->GC();
  ts.ledger().Inspect([](const ReleaseTable& releases, const RenewalTable& renewals) {
    EXPECT_EQ(releases.size(), 1u);
    EXPECT_NE(releases.Find("live"), nullptr);
    EXPECT_EQ(renewals.size(), 1u);
    EXPECT_NE(renewals.Find("live-renewal"), nullptr);
    // The indexes must still agree with the table after removals across slice boundaries.
    EXPECT_TRUE(releases.IndexesConsistent());
  });
  // There are 15000 removals, one expire each. In slices of 4096 that is 4096, 4096, 4096 and
  // 2712, giving four writes.
  EXPECT_EQ(local->appended.size(), static_cast<std::size_t>(kReleases + kRenewals));
  // One write per slice of 4096 removals, not one per entry.
  EXPECT_EQ(local->writes, 4);
}

TEST(Collection, FollowsTheInjectedClock) {
  TestServer ts;
  PutRelease(*ts.srv, "r", ts.clock.Now().Add(15min));
  ts.clock.Advance(15min);
  ts.srv->GC();
  EXPECT_TRUE(HasRelease(*ts.srv, "r"));
  ts.clock.Advance(1ns);
  ts.srv->GC();
  EXPECT_FALSE(HasRelease(*ts.srv, "r"));
}

TEST(Stuck, OnlyOldClaimsInTheSharedMode) {
  struct Case {
    std::string name;
    bool shared;
    Duration age;  // Duration::min(): the zero time
    bool stuck;
  };
  // A claim is stuck only in shared mode and only when it is more than 120 s old. The zero time
  // and claims in the future are never stuck.
  const std::vector<Case> cases = {
      {"memory mode, very old claim", false, 24h, false},
      {"shared mode, zero time", true, Duration::min(), false},
      {"shared mode, 119 s", true, 119s, false},
      {"shared mode, exactly 120 s", true, 120s, false},
      {"shared mode, 120 s and 1 ns", true, 120s + 1ns, true},
      {"shared mode, 121 s", true, 121s, true},
      {"shared mode, claim in the future", true, -10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    if (c.shared) ts.AttachShared();
    // The age is negated, so -10s yields a claim ten seconds in the future.
    const Time t = c.age == Duration::min() ? Time() : ts.clock.Now().Add(-c.age);
    EXPECT_EQ(ts.ledger().Stuck(t), c.stuck);
  }
}

TEST(Stuck, LocalModeNeverGoesStale) {
  TestServer ts;
  ts.AttachLocal();
  // An hour-old claim is still not stuck with a local journal.
  EXPECT_FALSE(ts.ledger().Stuck(ts.clock.Now().Add(-1h)));
}

}  // namespace
}  // namespace tolvek::service
