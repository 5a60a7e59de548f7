// The "file" backend on real files.
#include "state/file_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jsonl/file_test_util.h"
#include "jsonl/line_journal.h"
#include "state/registry.h"

namespace tolvek::state {
namespace {

using jsonl::testing::ReadFile;
using jsonl::testing::TempDir;
using jsonl::testing::WriteFile;

// Opens the built-in file backend through the registry from an all-zero Config; if opening fails
// it records a test failure and returns null, so callers assert non-null.
std::shared_ptr<Backend> FileBackend() {
  auto b = Open(Config{});
  EXPECT_TRUE(b.has_value());
  return b ? *b : nullptr;
}

TEST(FileBackend, OpenJournalNeedsAPathAndAnApplyFunction) {
  TempDir dir;
  auto b = FileBackend();
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->Shared());
  EXPECT_EQ(b->Type(), "file");
  std::int64_t applied = -1;
  // Options with Apply but no Path fail at once with an error naming the journal, and applied is
  // set from -1 to 0 even though the open fails.
  auto j = b->OpenJournal("releases", JournalOptions{.Apply = [](std::string_view) { return Ok(); }}, applied);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().Message(), "state: file journal releases needs a path");
  EXPECT_EQ(applied, 0);
  // A Path without Apply also fails, and the directory staying empty shows that no journal file
  // was created.
  j = b->OpenJournal("releases", JournalOptions{.Path = dir.File("j.jsonl")}, applied);
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Closing twice is allowed; the second Close also succeeds.
  EXPECT_TRUE(b->Close().has_value());
  EXPECT_TRUE(b->Close().has_value());
}

TEST(FileBackend, JournalAppendsCompactsAndCloses) {
  TempDir dir;
  const std::string path = dir.File("sub/j.jsonl");
  std::filesystem::create_directories(dir.File("sub"));
  // The third line has no closing brace and no line feed, a torn final write.
  WriteFile(path, "{\"n\":1}\n{\"n\":2}\n{\"n\":");
  auto b = FileBackend();
  ASSERT_NE(b, nullptr);
  std::vector<std::string> seen;
  std::int64_t applied = -1;
  JournalOptions opts;
  opts.Path = path;
  // Apply rejects any record not ending in '}', so the open would fail if the torn tail reached
  // it.
  opts.Apply = [&seen](std::string_view r) -> Status {
    if (r.back() != '}') return Fail("truncated");
    seen.emplace_back(r);
    return Ok();
  };
  auto j = b->OpenJournal("s", opts, applied);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  // The open succeeds with two records applied, and the file is cut back to the two complete
  // lines, so the torn tail is dropped instead of replayed.
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(ReadFile(path), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_FALSE((*j)->Shared());
  // Sync and Refresh both succeed on an open file journal.
  EXPECT_TRUE((*j)->Sync().has_value());
  EXPECT_TRUE((*j)->Refresh().has_value());

  // What an exclusive callback appended stays when it fails.
  auto st = (*j)->Exclusive([&]() -> Status {
    EXPECT_TRUE((*j)->Append("{\"n\":3}").has_value());
    return Fail("callback failed");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "callback failed");
  // The record appended inside the callback stays on disk although the callback failed; Exclusive
  // returns the callback's error unchanged and undoes nothing.
  EXPECT_EQ(ReadFile(path), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

  int snapshots = 0;
  // Compact calls the snapshot function exactly once and replaces the file's contents with its
  // records, each followed by a line feed.
  ASSERT_TRUE((*j)->Compact([&] {
                 ++snapshots;
                 return std::vector<std::string>{"{\"n\":9}"};
               }).has_value());
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(ReadFile(path), "{\"n\":9}\n");
  // An empty snapshot compacts the file down to no content.
  ASSERT_TRUE((*j)->Compact([] { return std::vector<std::string>{}; }).has_value());
  EXPECT_EQ(ReadFile(path), "");

  ASSERT_TRUE((*j)->Close().has_value());
  // After Close, Append and Compact both fail with the same closed-journal error.
  for (auto s : {(*j)->Append("{}"), (*j)->Compact([] { return std::vector<std::string>{}; })}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "jsonl: journal closed");
  }
  bool ran = false;
  // Exclusive still runs its callback and reports success after Close, and a second Close succeeds
  // as well.
  EXPECT_TRUE((*j)->Exclusive([&]() -> Status {
                ran = true;
                return Ok();
              }).has_value());
  EXPECT_TRUE(ran);
  EXPECT_TRUE((*j)->Close().has_value());
}

// One replica per file: a second journal on the same path, from this
// backend or another, is refused while the first is open, also after it
// compacted.
TEST(FileBackend, AJournalFileHasOneWriterAtATime) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  JournalOptions opts;
  opts.Path = path;
  opts.Apply = [](std::string_view) -> Status { return Ok(); };
  auto a = FileBackend();
  auto b = FileBackend();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::int64_t applied = -1;
  // The first journal claims the path; the record appended here is later replaced by compaction.
  auto first = a->OpenJournal("s", opts, applied);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE((*first)->Append("{\"n\":1}").has_value());
  // The refusal names the path and carries the jsonl::kInUse kind, for the other backend just as
  // for the one that holds the file.
  const std::string busy = "jsonl: journal " + path + " is already open elsewhere";
  for (const auto& backend : {a, b}) {
    auto second = backend->OpenJournal("s", opts, applied);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Message(), busy);
    EXPECT_TRUE(second.error().Is(jsonl::kInUse));
  }
  // Rewriting the file by compaction keeps the claim on the path, so the refusal still holds
  // afterwards.
  ASSERT_TRUE((*first)->Compact([] { return std::vector<std::string>{"{\"n\":2}"}; }).has_value());
  auto second = b->OpenJournal("s", opts, applied);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), busy);
  ASSERT_TRUE((*first)->Close().has_value());
  // Only Close releases the path; the reopen then replays the single compacted record, giving
  // applied 1.
  second = b->OpenJournal("s", opts, applied);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(ReadFile(path), "{\"n\":2}\n");
}

TEST(FileBackend, AJournalThatFailsToReplayReportsTheCount) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  WriteFile(path, "{}\nbad\n{}\n");
  std::int64_t applied = -1;
  // OpenFileJournal opens a journal by path without going through a backend, replaying each line
  // through the given Apply.
  auto j = OpenFileJournal(
      path, [](std::string_view r) -> Status { return r == "{}" ? Ok() : Fail("bad record"); }, applied);
  ASSERT_FALSE(j.has_value());
  // The error names the path and the 1-based line number, followed by Apply's message; applied is
  // 1, counting only the record before the rejected one.
  EXPECT_EQ(j.error().Message(), "jsonl: replay " + path + ": corrupt line 2: bad record");
  EXPECT_EQ(applied, 1);
}

}  // namespace
}  // namespace tolvek::state
