// Group commit on real files: lines queued while a flush is on its way go
// out together in the next one, in order and byte for byte; nobody is told
// "durable" before the fsync that carries its line; a failed write or fsync
// fails every line not yet on disk and refuses every later one, and the file
// keeps exactly the groups that were reported durable.
#include "jsonl/group_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"

namespace tolvek::jsonl {
namespace {

using testing::FaultyIo;
using testing::ReadFile;
using testing::TempDir;

Dialect TestDialect() {
  Dialect d;
  d.closed = "closed";
  d.write_prefix = "write";
  d.fsync_prefix = "fsync";
  d.corrupt_line = [](const std::string&, std::int64_t line, Error cause) {
    return Error::Wrap("corrupt line " + std::to_string(line), std::move(cause));
  };
  d.temp_prefix = ".test-";
  return d;
}

// A disk whose next fsync, once `Hold` was called, waits in the flusher
// until `Open` lets it go: the test can queue lines while a flush is
// provably on its way.
class GatedIo : public FaultyIo {
 public:
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
    entered_ = false;
  }
  // Returns once the flusher waits in the held fsync.
  void AwaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return entered_; });
  }
  // Lets the held fsync go on; `fail` makes it fail with EIO.
  void Open(bool fail) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = false;
    fail_held_ = fail;
    cv_.notify_all();
  }
  int Fsync(int fd) override {
    bool fail = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (hold_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return !hold_; });
        fail = fail_held_;
        fail_held_ = false;
      }
    }
    if (fail) {
      errno = EIO;
      return -1;
    }
    return FaultyIo::Fsync(fd);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_ = false;
  bool fail_held_ = false;
};

struct Rig {
  TempDir dir;
  std::string path = dir.File("j");
  GatedIo io;
  std::unique_ptr<GroupJournal> journal;

  void Open() {
    std::int64_t applied = 0;
    auto j = LineJournal::Open(path, [](std::string_view) { return Ok(); }, TestDialect(), applied, &io);
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    journal = std::make_unique<GroupJournal>(std::move(*j));
  }
  GroupJournal::Mark Append(const std::string& line) {
    auto m = journal->Append(line + "\n", 1);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m.value_or(0);
  }
};

TEST(GroupJournal, LinesQueuedDuringAFlushGoOutTogetherInTheNextOne) {
  Rig rig;
  rig.Open();
  rig.io.Hold();
  const auto first = rig.Append("r1");
  rig.io.AwaitEntered();
  // The flush of r1 is on its way; these gather behind it.
  std::atomic<int> called{0};
  const auto second = rig.Append("r2");
  const auto third = rig.Append("r3-{\"x\":\"\\u00e9\"}");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(rig.journal->Queued(), third);
  std::promise<Status> second_done;
  rig.journal->OnDurable(second, [&](const Status& st) {
    ++called;
    second_done.set_value(st);
  });
  // Not on disk yet: neither the callback nor the durable count moved.
  EXPECT_EQ(called.load(), 0);
  EXPECT_EQ(rig.journal->GetStats().flushes, 0u);
  rig.io.Open(/*fail=*/false);
  ASSERT_TRUE(rig.journal->Wait(third).has_value());
  EXPECT_TRUE(second_done.get_future().get().has_value());
  EXPECT_EQ(called.load(), 1);
  const auto stats = rig.journal->GetStats();
  EXPECT_EQ(stats.flushes, 2u);
  EXPECT_EQ(stats.records, 3u);
  EXPECT_EQ(stats.max_records, 2u);
  EXPECT_EQ(ReadFile(rig.path), "r1\nr2\nr3-{\"x\":\"\\u00e9\"}\n");
  // A mark already on disk is answered at once, on this thread.
  bool at_once = false;
  rig.journal->OnDurable(first, [&](const Status& st) { at_once = st.has_value(); });
  EXPECT_TRUE(at_once);
}

TEST(GroupJournal, AFailedFlushFailsEveryLineNotOnDiskAndRefusesLaterOnes) {
  struct Case {
    const char* name;
    // The held group's fsync fails; else the group behind it fails to be
    // written.
    bool fail_fsync;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"failing fsync", true, "fsync: fsync "},
      {"disk full part-way", false, "write: write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open();
    const auto kept = rig.Append("r-kept");
    ASSERT_TRUE(rig.journal->Wait(kept).has_value());
    rig.io.Hold();
    const auto lost = rig.Append("r-lost");
    rig.io.AwaitEntered();
    // Queued behind the failing group: never written.
    const auto behind = rig.Append("r-behind");
    std::promise<Status> behind_called;
    rig.journal->OnDurable(behind, [&](const Status& st) { behind_called.set_value(st); });
    if (c.fail_fsync) {
      rig.io.Open(/*fail=*/true);
    } else {
      // The held group gets to disk; the one behind it runs out of room
      // part-way through its write.
      rig.io.write_budget = 3;
      rig.io.Open(/*fail=*/false);
    }
    Status lost_st = rig.journal->Wait(lost);
    Status behind_st = rig.journal->Wait(behind);
    ASSERT_FALSE(behind_st.has_value());
    EXPECT_EQ(behind_st.error().Message().rfind(c.error_prefix + rig.path + ": ", 0), 0u)
        << behind_st.error().Message();
    const Status behind_result = behind_called.get_future().get();
    ASSERT_FALSE(behind_result.has_value());
    EXPECT_EQ(behind_result.error().Message(), behind_st.error().Message());
    if (c.fail_fsync) {
      ASSERT_FALSE(lost_st.has_value());
      EXPECT_EQ(lost_st.error().Message(), behind_st.error().Message());
    }
    // Refused from now on, with the same error; the kept line still counts.
    auto later = rig.journal->Append("r-later\n", 1);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().Message(), behind_st.error().Message());
    EXPECT_TRUE(rig.journal->Wait(kept).has_value());
    ASSERT_TRUE(rig.journal->Close().has_value());
    // The failed group was cut back: the file holds what was reported
    // durable and nothing of the rest.
    const std::string want = c.fail_fsync ? "r-kept\n" : "r-kept\nr-lost\n";
    EXPECT_EQ(ReadFile(rig.path), want);
  }
}

TEST(GroupJournal, ManyWritersAllLandInQueueOrder) {
  constexpr int kWriters = 8;
  constexpr int kEach = 200;
  Rig rig;
  rig.Open();
  std::mutex order_mu;  // plays the table lock: it orders the appends
  std::vector<std::string> order;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        GroupJournal::Mark m = 0;
        const std::string line = "r" + std::to_string(w) + "-" + std::to_string(i);
        {
          std::lock_guard<std::mutex> l(order_mu);
          auto got = rig.journal->Append(line + "\n", 1);
          ASSERT_TRUE(got.has_value());
          m = *got;
          order.push_back(line);
        }
        ASSERT_TRUE(rig.journal->Wait(m).has_value());
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(rig.journal->Close().has_value());
  std::string want;
  for (const auto& l : order) want += l + "\n";
  EXPECT_EQ(ReadFile(rig.path), want);
  const auto stats = rig.journal->GetStats();
  EXPECT_EQ(stats.records, static_cast<std::uint64_t>(kWriters * kEach));
  EXPECT_LE(stats.flushes, stats.records);
}

TEST(GroupJournal, CloseFlushesWhatIsQueuedThenRefuses) {
  Rig rig;
  rig.Open();
  rig.io.Hold();
  const auto a = rig.Append("r-a");
  rig.io.AwaitEntered();
  const auto b = rig.Append("r-b");
  std::promise<Status> b_called;
  rig.journal->OnDurable(b, [&](const Status& st) { b_called.set_value(st); });
  std::thread closer([&] { EXPECT_TRUE(rig.journal->Close().has_value()); });
  rig.io.Open(/*fail=*/false);
  closer.join();
  EXPECT_TRUE(b_called.get_future().get().has_value());
  EXPECT_TRUE(rig.journal->Wait(a).has_value());
  EXPECT_EQ(ReadFile(rig.path), "r-a\nr-b\n");
  auto late = rig.journal->Append("r-c\n", 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "closed");
}

}  // namespace
}  // namespace tolvek::jsonl
