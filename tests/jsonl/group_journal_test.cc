// Group commit on real files: lines queued while a flush is on its way go
// out together in the next one, in order and byte for byte; nobody is told
// "durable" before the fsync that carries its line; a failed write or fsync
// fails every line not yet on disk and refuses every later one, and the file
// keeps exactly the groups that were reported durable. A compaction while
// appends go on keeps every line of them after its snapshot, and one that
// fails or is stopped leaves the old file in use.
#include "jsonl/group_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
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


// ---- compaction while serving ----

// A tiny store in the lines "k=v": the last value of each key counts, "k=" removes it.
std::map<std::string, std::string> StateOf(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (eq + 1 == line.size()) {
      kv.erase(line.substr(0, eq));
    } else {
      kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return kv;
}

// The snapshot of such a store: one line per live key. `between` runs after
// the history was read and before the snapshot is written.
GroupJournal::SnapshotFn KvSnapshot(std::function<void()> between = nullptr) {
  return [between](const GroupJournal::HistoryFn& history, const LineJournal::EmitFn& emit) -> Status {
    std::string text;
    if (auto st = history([&text](std::string_view line) {
          text.append(line);
          text += '\n';
          return Ok();
        });
        !st) {
      return st;
    }
    if (between) between();
    for (const auto& [k, v] : StateOf(text)) {
      if (auto st = emit(k + "=" + v); !st) return st;
    }
    return Ok();
  };
}

// Waits for the compaction that is running to end and returns how it ended.
GroupJournal::CompactionOutcome AwaitCompaction(GroupJournal& j) {
  for (;;) {
    if (auto out = j.TakeCompactionOutcome()) return *out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GroupJournalCompaction, AppendsGoOnAtEveryStepAndLandAfterTheSnapshotInOrder) {
  Rig rig;
  rig.Open();
  std::string all;  // every line appended, in order
  const auto append = [&](const std::string& line) {
    all += line + "\n";
    return rig.Append(line);
  };
  for (int i = 0; i < 300; ++i) append("k" + std::to_string(i % 40) + "=" + std::to_string(i));
  append("k7=");
  ASSERT_TRUE(rig.journal->Wait(rig.journal->Queued()).has_value());
  const std::uint64_t before = rig.journal->Records();
  EXPECT_EQ(before, 301u);

  // Appended while the history is being turned into a snapshot: durable at
  // once, in the old file; and at each later step.
  std::vector<GroupJournal::Mark> during;
  GroupJournal::Mark at_swap = 0;
  rig.journal->SetCompactStepHook([&](std::string_view step) {
    if (step == "snapshot" || step == "carried") during.push_back(append("k1=" + std::string(step)));
    // The flusher is held back here: queued, written to the new file after the swap.
    if (step == "swapping") at_swap = append("k2=swapping");
  });
  ASSERT_TRUE(rig.journal->StartCompaction(KvSnapshot([&] {
    during.push_back(append("k3=while-snapshotting"));
    EXPECT_TRUE(rig.journal->Wait(during.back()).has_value());
    during.push_back(append("k4="));
  }), std::chrono::seconds(0)));
  // One at a time.
  EXPECT_FALSE(rig.journal->StartCompaction(KvSnapshot(), std::chrono::seconds(0)));
  const auto out = AwaitCompaction(*rig.journal);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().Message();
  EXPECT_EQ(out.records_before, 301u);
  EXPECT_EQ(out.snapshot, 39u);
  for (auto m : during) EXPECT_TRUE(rig.journal->Wait(m).has_value());
  ASSERT_TRUE(rig.journal->Wait(at_swap).has_value());
  const auto after = append("k5=after");
  ASSERT_TRUE(rig.journal->Wait(after).has_value());

  const std::string file = ReadFile(rig.path);
  // The snapshot (39 keys), then what came meanwhile, in order.
  const std::string tail = "k3=while-snapshotting\nk4=\nk1=snapshot\nk1=carried\nk2=swapping\nk5=after\n";
  ASSERT_TRUE(file.ends_with(tail)) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 39 + 6);
  EXPECT_EQ(StateOf(file), StateOf(all));
  EXPECT_EQ(rig.journal->Records(), 39u + 6u);
  EXPECT_EQ(DirNames(rig.dir.path()), std::vector<std::string>{"j"});
  ASSERT_TRUE(rig.journal->Close().has_value());
  EXPECT_EQ(StateOf(ReadFile(rig.path)), StateOf(all));
}

// Fails the writes and flushes of a compaction's temporary file only.
class TempFaultIo : public GatedIo {
 public:
  bool fail_temp_write = false;
  bool fail_temp_fsync = false;
  ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t offset) override {
    if (fail_temp_write && IsTemp(fd)) {
      errno = ENOSPC;
      return -1;
    }
    return GatedIo::Pwrite(fd, buf, n, offset);
  }
  int Fsync(int fd) override {
    if (fail_temp_fsync && IsTemp(fd)) {
      errno = EIO;
      return -1;
    }
    return GatedIo::Fsync(fd);
  }

 private:
  static bool IsTemp(int fd) {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return p.filename().string().starts_with(".test-");
  }
};

TEST(GroupJournalCompaction, AFailureLeavesTheOldFileInUseAndTheJournalTakingAppends) {
  struct Case {
    const char* name;
    bool write;  // else the temporary's fsync fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"disk full", true, "no space left on device"},
      {"failing flush", false, "input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("j");
    TempFaultIo io;
    std::int64_t applied = 0;
    auto lj = LineJournal::Open(path, [](std::string_view) { return Ok(); }, TestDialect(), applied, &io);
    ASSERT_TRUE(lj.has_value());
    GroupJournal j(std::move(*lj));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(j.Append("k" + std::to_string(i % 5) + "=" + std::to_string(i) + "\n", 1));
    ASSERT_TRUE(j.Wait(j.Queued()).has_value());
    const std::string before = ReadFile(path);
    io.fail_temp_write = c.write;
    io.fail_temp_fsync = !c.write;
    ASSERT_TRUE(j.StartCompaction(KvSnapshot(), std::chrono::hours(1)));
    const auto out = AwaitCompaction(j);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_TRUE(out.result.error().Message().ends_with(c.error)) << out.result.error().Message();
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"j"});
    // Still serving on the old file.
    EXPECT_TRUE(j.Writable().has_value());
    auto m = j.Append("k9=later\n", 1);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(j.Wait(*m).has_value());
    EXPECT_EQ(ReadFile(path), before + "k9=later\n");
    // Not again before the pause after a failure; then it succeeds.
    io.fail_temp_write = io.fail_temp_fsync = false;
    EXPECT_FALSE(j.StartCompaction(KvSnapshot(), std::chrono::hours(1)));
    ASSERT_TRUE(j.StartCompaction(KvSnapshot(), std::chrono::seconds(0)));
    ASSERT_TRUE(AwaitCompaction(j).result.has_value());
    EXPECT_EQ(ReadFile(path), "k0=45\nk1=46\nk2=47\nk3=48\nk4=49\nk9=later\n");
  }
}

TEST(GroupJournalCompaction, AFlushThatFailsMeanwhileStopsTheSwapAndTheJournalStillRefuses) {
  Rig rig;
  rig.Open();
  const auto kept = rig.Append("k1=kept");
  ASSERT_TRUE(rig.journal->Wait(kept).has_value());
  GroupJournal::Mark lost = 0;
  ASSERT_TRUE(rig.journal->StartCompaction(KvSnapshot([&] {
    rig.io.Hold();
    lost = rig.Append("k1=lost");
    rig.io.AwaitEntered();
    rig.io.Open(/*fail=*/true);
    EXPECT_FALSE(rig.journal->Wait(lost).has_value());
  }), std::chrono::seconds(0)));
  const auto out = AwaitCompaction(*rig.journal);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().Message().rfind("fsync: fsync " + rig.path, 0), 0u) << out.result.error().Message();
  EXPECT_FALSE(rig.journal->Writable().has_value());
  EXPECT_FALSE(rig.journal->Append("k2=x\n", 1).has_value());
  EXPECT_FALSE(rig.journal->StartCompaction(KvSnapshot(), std::chrono::seconds(0)));
  EXPECT_EQ(ReadFile(rig.path), "k1=kept\n");
  EXPECT_EQ(DirNames(rig.dir.path()), std::vector<std::string>{"j"});
}

TEST(GroupJournalCompaction, ADirectoryThatCannotBeForcedAfterTheRenameLeavesTheJournalRefusing) {
  Rig rig;
  rig.Open();
  ASSERT_TRUE(rig.journal->Wait(rig.Append("k1=a")).has_value());
  ASSERT_TRUE(rig.journal->Wait(rig.Append("k1=b")).has_value());
  rig.io.fail_dir_fsync = true;
  ASSERT_TRUE(rig.journal->StartCompaction(KvSnapshot(), std::chrono::seconds(0)));
  const auto out = AwaitCompaction(*rig.journal);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().Message(), "fsync " + rig.dir.path() + ": input/output error");
  // Memory and the file agree, but the name may not survive a crash.
  EXPECT_FALSE(rig.journal->Writable().has_value());
  EXPECT_FALSE(rig.journal->Append("k2=x\n", 1).has_value());
  EXPECT_EQ(ReadFile(rig.path), "k1=b\n");
}

TEST(GroupJournalCompaction, CloseStopsACompactionAndRemovesItsTemporary) {
  Rig rig;
  rig.Open();
  ASSERT_TRUE(rig.journal->Wait(rig.Append("k1=a")).has_value());
  std::promise<void> writing;
  std::atomic<bool> told{false};
  // A snapshot that would never end: it stops only when emit refuses.
  ASSERT_TRUE(rig.journal->StartCompaction(
      [&](const GroupJournal::HistoryFn&, const LineJournal::EmitFn& emit) -> Status {
        for (long i = 0;; ++i) {
          if (auto st = emit("k" + std::to_string(i) + "=v"); !st) return st;
          if (i == 1000 && !told.exchange(true)) writing.set_value();
        }
      },
      std::chrono::seconds(0)));
  writing.get_future().wait();
  EXPECT_EQ(DirNames(rig.dir.path()).size(), 2u);
  ASSERT_TRUE(rig.journal->Close().has_value());
  EXPECT_EQ(DirNames(rig.dir.path()), std::vector<std::string>{"j"});
  EXPECT_EQ(ReadFile(rig.path), "k1=a\n");
  auto out = rig.journal->TakeCompactionOutcome();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->result.has_value());
  EXPECT_EQ(out->result.error().Message(), "compaction stopped: the journal is closing");
}

}  // namespace
}  // namespace tolvek::jsonl
