// Replay's two halves side by side: records must reach the apply function in
// the order they were read, whatever the batching, and an apply that throws
// must stop the replay there and surface in the reader's thread.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/apply_pipeline.h"

namespace tolvek::service {
namespace {

StoreEvent Numbered(int i) { return StoreEvent{.op = "release", .id = std::to_string(i)}; }

TEST(ApplyPipeline, AppliesInOrderOnOneThread) {
  struct Case {
    int records;
    bool on_caller;  // too short to start the second thread
  };
  for (const Case c : {Case{0, true}, Case{5, true}, Case{1023, true}, Case{1024, false}, Case{5000, false}}) {
    SCOPED_TRACE(c.records);
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    ApplyPipeline::ApplyFn apply = [&](StoreEvent&& e) {
      seen.push_back(std::move(e.id));
      if (threads.empty() || threads.back() != std::this_thread::get_id()) {
        threads.push_back(std::this_thread::get_id());
      }
    };
    ApplyPipeline p(apply);
    for (int i = 0; i < c.records; ++i) p.Add(Numbered(i));
    p.Finish();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.records));
    for (int i = 0; i < c.records; ++i) ASSERT_EQ(seen[i], std::to_string(i));
    if (c.records == 0) continue;
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0] == std::this_thread::get_id(), c.on_caller);
  }
}

TEST(ApplyPipeline, AnApplyThatThrowsStopsTheReplayThere) {
  for (int fail_at : {3, 1500, 4999}) {
    SCOPED_TRACE(fail_at);
    std::vector<int> seen;
    ApplyPipeline::ApplyFn apply = [&](StoreEvent&& e) {
      const int i = std::stoi(e.id);
      if (i == fail_at) throw std::runtime_error("no room");
      seen.push_back(i);
    };
    ApplyPipeline p(apply);
    // The reader may go on adding for a while after the failure; those are
    // dropped.
    for (int i = 0; i < 8000; ++i) p.Add(Numbered(i));
    EXPECT_THROW(p.Finish(), std::runtime_error);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(fail_at));
    for (int i = 0; i < fail_at; ++i) ASSERT_EQ(seen[i], i);
  }
}

}  // namespace
}  // namespace tolvek::service
