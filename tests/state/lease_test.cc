/*
 * Tests Lease closing: the first Close fires Done, calls the release function once with the lease
 * still marked held, then clears Held and returns the release error. Later and concurrent Close
 * calls succeed without calling release again, and Term keeps its value across Close.
 */
#include "state/lease.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvek::state {
namespace {

TEST(Lease, FirstCloseReleasesAndReportsTheReleaseError) {
  int calls = 0;
  bool done_during_release = false;
  bool held_during_release = false;
  Lease* seen = nullptr;
  // The release function records what it sees, so the test can check that Done had already fired
  // and Held was still true at release time.
  Lease lease("leader-a", [&](Lease& l) -> Status {
    ++calls;
    seen = &l;
    done_during_release = l.Done().Fired();
    held_during_release = l.Held();
    return Fail("release failed");
  });
  lease.SetHeld(true);
  lease.SetTerm(7);
  EXPECT_EQ(lease.Name(), "leader-a");
  EXPECT_FALSE(lease.Done().Fired());

  Status first = lease.Close();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "release failed");
  EXPECT_EQ(seen, &lease);
  EXPECT_TRUE(done_during_release);
  EXPECT_TRUE(held_during_release);
  EXPECT_FALSE(lease.Held());
  EXPECT_TRUE(lease.Done().Fired());
  EXPECT_EQ(lease.Term(), 7u);

  // A second Close succeeds and does not call release again, even though the first Close returned
  // an error.
  EXPECT_TRUE(lease.Close().has_value());
  EXPECT_EQ(calls, 1);
}

TEST(Lease, CloseWithoutReleaseSucceeds) {
  // Without a release function, Close only fires Done and clears Held, and succeeds.
  Lease lease("leader-b");
  lease.SetHeld(true);
  EXPECT_TRUE(lease.Close().has_value());
  EXPECT_FALSE(lease.Held());
  EXPECT_TRUE(lease.Done().Fired());
}

TEST(Lease, ConcurrentClosesReleaseOnce) {
  std::atomic<int> calls{0};
  Lease lease("leader-c", [&](Lease&) -> Status {
    ++calls;
    return Fail("boom");
  });
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Exactly one of the eight Close calls runs the release and gets its error; the other seven
      // return success.
      if (!lease.Close()) ++errors;
    });
  }
  // A waiter on Done wakes once some Close fired it.
  std::thread waiter([&] { lease.Done().Wait(); });
  for (std::thread& t : threads) t.join();
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(errors.load(), 1);
}

}  // namespace
}  // namespace tolvek::state
