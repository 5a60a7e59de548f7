// The JSON-lines journal on real files: replay and its repairs, durable
// appends, atomic rewrites, and what a full disk or a failing flush leaves.
#include "jsonl/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_test_util.h"

namespace tolvek::jsonl {
namespace {

using testing::FaultyIo;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Accepts "{...}" and remembers it; anything else is refused like a record
// that does not decode.
struct Recorder {
  std::vector<std::string> lines;
  Journal::ApplyFn Fn() {
    return [this](std::string_view line) -> Status {
      if (line.size() < 2 || line.front() != '{' || line.back() != '}') return Fail("bad record");
      lines.emplace_back(line);
      return Ok();
    };
  }
};

struct ReplayCase {
  const char* name;
  std::string content;
  std::vector<std::string> applied;  // when the open succeeds
  std::string after;                 // the file after a successful open
  std::string error;                 // non-empty: the open fails with it (after "jsonl: replay <path>: ")
};

TEST(JsonlOpen, ReplaysRepairsAndRefuses) {
  const std::vector<ReplayCase> cases = {
      {"plain", "{a}\n{b}\n", {"{a}", "{b}"}, "{a}\n{b}\n", ""},
      {"last line lacks its line feed", "{a}\n{b}", {"{a}", "{b}"}, "{a}\n{b}\n", ""},
      {"torn last line", "{a}\n{b}\n{tor", {"{a}", "{b}"}, "{a}\n{b}\n", ""},
      {"refused last line with its line feed", "{a}\n{bad\n", {"{a}"}, "{a}\n", ""},
      {"blank lines stay", "\n{a}\n  \t\n{b}\n\n", {"{a}", "{b}"}, "\n{a}\n  \t\n{b}\n\n", ""},
      {"CRLF lines", "{a}\r\n\r\n{b}\r\n", {"{a}", "{b}"}, "{a}\r\n\r\n{b}\r\n", ""},
      {"CRLF torn tail", "{a}\r\n{b", {"{a}"}, "{a}\r\n", ""},
      {"only blanks", " \n\n", {}, " \n\n", ""},
      {"refused line followed by a blank line", "{a}\n{bad\n\n", {}, "", "corrupt line 2: bad record"},
      {"blank lines count", "\n{bad\n{c}\n", {}, "", "corrupt line 2: bad record"},
      {"refused first line", "nope\n{a}\n", {}, "", "corrupt line 1: bad record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("j.jsonl");
    WriteFile(path, c.content);
    Recorder rec;
    std::int64_t applied = -1;
    auto j = Journal::Open(path, rec.Fn(), applied);
    if (!c.error.empty()) {
      ASSERT_FALSE(j.has_value());
      EXPECT_EQ(j.error().Message(), "jsonl: replay " + path + ": " + c.error);
      EXPECT_EQ(ReadFile(path), c.content);  // nothing cut
      EXPECT_EQ(applied, static_cast<std::int64_t>(rec.lines.size()));
      continue;
    }
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    EXPECT_EQ(rec.lines, c.applied);
    EXPECT_EQ(applied, static_cast<std::int64_t>(c.applied.size()));
    EXPECT_EQ(ReadFile(path), c.after);
    // Appends follow the good data.
    ASSERT_TRUE((*j)->Append("{z}").has_value());
    EXPECT_EQ(ReadFile(path), c.after + "{z}\n");
  }
}

TEST(JsonlOpen, CreatesDirectoryAndFileAndNarrowsModes) {
  TempDir dir;
  const std::string path = dir.File("a/b/j.jsonl");
  Recorder rec;
  std::int64_t applied = -1;
  auto j = Journal::Open(path, rec.Fn(), applied);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string wide = dir.File("wide.jsonl");
  WriteFile(wide, "{a}\n", 0644);
  ASSERT_TRUE(Journal::Open(wide, rec.Fn(), applied).has_value());
  EXPECT_EQ(ModeOf(wide), 0600u);
}

TEST(JsonlOpen, FailsWhereTheDirectoryCannotBeMade) {
  TempDir dir;
  WriteFile(dir.File("plain"), "x");
  Recorder rec;
  std::int64_t applied = -1;
  auto j = Journal::Open(dir.File("plain/sub/j.jsonl"), rec.Fn(), applied);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().Message(), "mkdir " + dir.File("plain") + ": not a directory");
}

TEST(JsonlOpen, RefusesALineBeyondTheLimit) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  const std::string big = "{" + std::string(kMaxLine - 3, 'x') + "}";  // kMaxLine with its line feed
  WriteFile(path, "{a}\n" + big + "\n");
  Recorder rec;
  std::int64_t applied = -1;
  ASSERT_TRUE(Journal::Open(path, rec.Fn(), applied).has_value());
  EXPECT_EQ(applied, 2);

  WriteFile(path, "{a}\n{" + big + "}\n{b}\n");
  auto j = Journal::Open(path, rec.Fn(), applied);
  ASSERT_FALSE(j.has_value());
  EXPECT_NE(j.error().Message().find("jsonl: replay " + path + ": line 2 longer than"), std::string::npos)
      << j.error().Message();
}

TEST(JsonlAppend, RecordsAreDurableAndReplayInOrder) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  Recorder rec;
  std::int64_t applied = 0;
  {
    auto j = Journal::Open(path, rec.Fn(), applied);
    ASSERT_TRUE(j.has_value());
    for (const char* r : {"{1}", "{2}", "{3}"}) ASSERT_TRUE((*j)->Append(r).has_value());
    // Records that would not come back as written are refused.
    for (const char* bad : {"{a}\n{b}", "", "  "}) {
      auto st = (*j)->Append(bad);
      ASSERT_FALSE(st.has_value()) << bad;
      EXPECT_EQ(st.error().Message().rfind("jsonl: record", 0), 0u) << st.error().Message();
    }
    ASSERT_TRUE((*j)->Close().has_value());
    for (auto st : {(*j)->Append("{4}"), (*j)->Rewrite({"{5}"})}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "jsonl: journal closed");
    }
    EXPECT_TRUE((*j)->Close().has_value());
  }
  EXPECT_EQ(ReadFile(path), "{1}\n{2}\n{3}\n");
  Recorder again;
  ASSERT_TRUE(Journal::Open(path, again.Fn(), applied).has_value());
  EXPECT_EQ(again.lines, (std::vector<std::string>{"{1}", "{2}", "{3}"}));
}

// A failed write or flush is cut back off the file: the next good append
// starts a clean line, nothing unacknowledged stays, and the file opens.
TEST(JsonlAppend, AFailedWriteOrFlushLeavesNothingBehind) {
  struct Case {
    const char* name;
    long write_budget;
    bool fail_fsync;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"disk full part-way", 3, false, "jsonl: write: write %p: no space left on device"},
      {"disk full at once", 0, false, "jsonl: write: write %p: no space left on device"},
      {"flush fails", -1, true, "jsonl: fsync: fsync %p: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("j.jsonl");
    FaultyIo io;
    Recorder rec;
    std::int64_t applied = 0;
    auto j = Journal::Open(path, rec.Fn(), applied, &io);
    ASSERT_TRUE(j.has_value());
    ASSERT_TRUE((*j)->Append("{first}").has_value());
    io.write_budget = c.write_budget;
    io.fail_fsync = c.fail_fsync;
    auto st = (*j)->Append("{lost-record}");
    ASSERT_FALSE(st.has_value());
    std::string want = c.error;
    want.replace(want.find("%p"), 2, path);
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(ReadFile(path), "{first}\n");
    io.write_budget = -1;
    io.fail_fsync = false;
    ASSERT_TRUE((*j)->Append("{second}").has_value());
    EXPECT_EQ(ReadFile(path), "{first}\n{second}\n");
    Recorder again;
    ASSERT_TRUE(Journal::Open(path, again.Fn(), applied).has_value());
    EXPECT_EQ(again.lines, (std::vector<std::string>{"{first}", "{second}"}));
  }
}

TEST(JsonlAppend, WhenTheCutFailsTooEveryLaterAppendFailsWithTheFirstError) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  FaultyIo io;
  Recorder rec;
  std::int64_t applied = 0;
  auto j = Journal::Open(path, rec.Fn(), applied, &io);
  ASSERT_TRUE(j.has_value());
  ASSERT_TRUE((*j)->Append("{first}").has_value());
  io.write_budget = 4;
  io.fail_truncate = true;
  auto st = (*j)->Append("{partial}");
  ASSERT_FALSE(st.has_value());
  const std::string first = st.error().Message();
  io.write_budget = -1;
  io.fail_truncate = false;
  for (int i = 0; i < 2; ++i) {
    auto again = (*j)->Append("{later}");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), first);
  }
  EXPECT_EQ(ReadFile(path), "{first}\n{par");
  // The partial line is the torn tail of the file: the next start cuts it.
  Recorder after;
  ASSERT_TRUE(Journal::Open(path, after.Fn(), applied).has_value());
  EXPECT_EQ(after.lines, (std::vector<std::string>{"{first}"}));
  EXPECT_EQ(ReadFile(path), "{first}\n");
}

TEST(JsonlRewrite, ReplacesTheFileAtomically) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  WriteFile(path, "{a}\n\n{b}\n");
  FaultyIo io;
  Recorder rec;
  std::int64_t applied = 0;
  auto j = Journal::Open(path, rec.Fn(), applied, &io);
  ASSERT_TRUE(j.has_value());

  // Records larger than the write buffer and many small ones.
  std::vector<std::string> records;
  const std::string big = "{" + std::string(10000, 'b') + "}";
  records.push_back(big);
  for (int i = 0; i < 500; ++i) records.push_back("{" + std::to_string(i) + "}");
  std::string want;
  for (const auto& r : records) want += r + "\n";
  ASSERT_TRUE((*j)->Rewrite(records).has_value());
  EXPECT_EQ(ReadFile(path), want);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE((*j)->Append("{after}").has_value());
  EXPECT_EQ(ReadFile(path), want + "{after}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));

  // A record that cannot be written as one line: nothing changes.
  auto st = (*j)->Rewrite({"{x}", "{y}\n{z}"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "jsonl: record holds a raw line break");
  EXPECT_EQ(ReadFile(path), want + "{after}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));

  // A full disk or failing flush: both failures reported, nothing changes.
  io.write_budget = 100;
  io.fail_fsync = true;
  st = (*j)->Rewrite(records);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write " + path + ".compact: no space left on device\nfsync " + path +
                                      ".compact: input/output error");
  EXPECT_EQ(ReadFile(path), want + "{after}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
  io.write_budget = -1;
  io.fail_fsync = false;

  // An empty list leaves an empty journal that still takes appends.
  ASSERT_TRUE((*j)->Rewrite({}).has_value());
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_TRUE((*j)->Append("{x}").has_value());
  EXPECT_EQ(ReadFile(path), "{x}\n");
}

}  // namespace
}  // namespace tolvek::jsonl
