#include "net/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace tolvek::net {
namespace {

using namespace std::chrono_literals;

// A task stuck on a slow call never holds up the next one: the pool grows.
TEST(HandlerPool, BlockedTaskDoesNotDelayOthers) {
  HandlerPool pool(8, 10s);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(pool.Submit([gate] { gate.wait(); }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.ThreadCount(), 2u);
  release.set_value();
  pool.Stop();
}

// At the cap, tasks wait and then run in the order they came; Stop runs what
// is queued before it returns.
TEST(HandlerPool, CapQueuesInOrderAndStopDrains) {
  HandlerPool pool(1, 10s);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  ASSERT_TRUE(pool.Submit([gate] { gate.wait(); }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.ThreadCount(), 1u);
  release.set_value();
  pool.Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_EQ(pool.ThreadCount(), 0u);
}

// An idle thread takes the next task instead of a new one starting, and idle
// threads leave after their keep time.
TEST(HandlerPool, ReusesIdleThreadsAndRetiresThem) {
  HandlerPool pool(8, 200ms);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Submit([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // Let the worker get back to waiting before the next task arrives.
    for (int spin = 0; spin < 1000 && pool.IdleCount() == 0; ++spin) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.ThreadCount(), 1u);
  for (int spin = 0; spin < 5000 && pool.ThreadCount() > 0; ++spin) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.ThreadCount(), 0u);
  // A pool whose threads all retired still takes work.
  std::promise<void> again;
  ASSERT_TRUE(pool.Submit([&again] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  pool.Stop();
}

// Many submitters at once: every task runs exactly once.
TEST(HandlerPool, ConcurrentSubmitRunsEachTaskOnce) {
  HandlerPool pool(4, 50ms);
  std::atomic<int> runs{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) EXPECT_TRUE(pool.Submit([&runs] { runs.fetch_add(1); }));
    });
  }
  for (auto& t : submitters) t.join();
  pool.Stop();
  EXPECT_EQ(runs.load(), 2000);
}

}  // namespace
}  // namespace tolvek::net
