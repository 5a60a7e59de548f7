// The JSON-lines journal on real files: replay and its repairs, durable
// appends, atomic rewrites, and what a full disk or a failing flush leaves.
#include "jsonl/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/scope_exit.h"
#include "jsonl/line_journal.h"

#include "file_test_util.h"

namespace tolvek::jsonl {
namespace {

using testing::FaultyIo;
using testing::Logs;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Accepts "{...}" and remembers it; anything else is refused like a record
// that does not decode.
struct Recorder {
  // Every record the callback accepted, in the order replay or the test handed them over; the
  // cases compare it against their expected lists.
  std::vector<std::string> lines;
  // The callback captures this, so the Recorder has to stay alive for as long as the journal may
  // still call it.
  Journal::ApplyFn Fn() {
    return [this](std::string_view line) -> Status {
      // The shortest record accepted is "{}", two bytes; "{tor" fails because it lacks the closing
      // brace, and "nope" fails the first check.
      if (line.size() < 2 || line.front() != '{' || line.back() != '}') return Fail("bad record");
      lines.emplace_back(line);
      return Ok();
    };
  }
};

// One replay scenario: the bytes put on disk before the open, and either what a successful open
// must apply and leave behind, or the error it must fail with.
struct ReplayCase {
  const char* name;
  std::string content;
  std::vector<std::string> applied;  // when the open succeeds
  std::string after;                 // the file after a successful open
  // The test builds the full expected message by putting "jsonl: replay " and the path in front of
  // this text, so a case lists only the part that differs.
  std::string error;                 // non-empty: the open fails with it (after "jsonl: replay <path>: ")
  // An empty value means the open must log nothing at all; otherwise exactly one WARN record must
  // hold this fragment right after the path.
  std::string cut;                   // the warning's line, bytes and tail when a tail is cut
};

TEST(JsonlOpen, ReplaysRepairsAndRefuses) {
  // Eight NUL bytes; the cases expect them cut and logged with "bytes":8 and "tail":"zeros",
  // whether or not a record comes before them.
  const std::string zeros(8, '\0');
  const std::vector<ReplayCase> cases = {
      {"plain", "{a}\n{b}\n", {"{a}", "{b}"}, "{a}\n{b}\n", "", ""},
      {"last line lacks its line feed", "{a}\n{b}", {"{a}", "{b}"}, "{a}\n{b}\n", "", ""},
      {"torn last line", "{a}\n{b}\n{tor", {"{a}", "{b}"}, "{a}\n{b}\n", "", R"("line":3,"bytes":4,"tail":"torn")"},
      {"blank lines stay", "\n{a}\n  \t\n{b}\n\n", {"{a}", "{b}"}, "\n{a}\n  \t\n{b}\n\n", "", ""},
      {"CRLF lines", "{a}\r\n\r\n{b}\r\n", {"{a}", "{b}"}, "{a}\r\n\r\n{b}\r\n", "", ""},
      {"CRLF torn tail", "{a}\r\n{b", {"{a}"}, "{a}\r\n", "", R"("line":2,"bytes":2,"tail":"torn")"},
      {"only blanks", " \n\n", {}, " \n\n", "", ""},
      // Blank to the reader but not to JSON: left in place, the next append
      // would join it into one line that no longer decodes.
      {"form feed after the last record", "{a}\n\f", {"{a}"}, "{a}\n", "", R"("line":2,"bytes":1,"tail":"blank")"},
      {"vertical tab and blanks after the last record", "{a}\n \v ", {"{a}"}, "{a}\n", "",
       R"("line":2,"bytes":3,"tail":"blank")"},
      {"zeros after the last record", "{a}\n" + zeros, {"{a}"}, "{a}\n", "", R"("line":2,"bytes":8,"tail":"zeros")"},
      {"zeros alone", zeros, {}, "", "", R"("line":1,"bytes":8,"tail":"zeros")"},
      // A complete line was written whole: a crash cannot have torn it.
      {"refused last line with its line feed", "{a}\n{bad\n", {}, "", "corrupt line 2: bad record", ""},
      {"refused last CRLF line", "{a}\r\n{bad\r\n", {}, "", "corrupt line 2: bad record", ""},
      {"refused line followed by a blank line", "{a}\n{bad\n\n", {}, "", "corrupt line 2: bad record", ""},
      {"blank lines count", "\n{bad\n{c}\n", {}, "", "corrupt line 2: bad record", ""},
      {"refused first line", "nope\n{a}\n", {}, "", "corrupt line 1: bad record", ""},
  };
  // Each case gets its own temporary directory and log, so one case's file, warning or lock cannot
  // reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("j.jsonl");
    WriteFile(path, c.content);
    Recorder rec;
    Logs logs;
    // It starts at -1 so that both branches prove Open wrote it; a failing open must still leave
    // the number of records it applied.
    std::int64_t applied = -1;
    auto j = Journal::Open(path, rec.Fn(), applied, nullptr, logs.get());
    if (!c.error.empty()) {
      ASSERT_FALSE(j.has_value());
      EXPECT_EQ(j.error().Message(), "jsonl: replay " + path + ": " + c.error);
      // A refused line leaves the file untouched; only tails that a crash may have torn or padded
      // are ever cut.
      EXPECT_EQ(ReadFile(path), c.content);  // nothing cut
      // Replay stops at the refused line, so this is the count applied before it: "{a}\n{bad\n"
      // applies "{a}" and leaves 1.
      EXPECT_EQ(applied, static_cast<std::int64_t>(rec.lines.size()));
      continue;
    }
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    EXPECT_EQ(rec.lines, c.applied);
    // Blank lines are kept in the file but not counted: "blank lines stay" holds five lines and
    // applies 2.
    EXPECT_EQ(applied, static_cast<std::int64_t>(c.applied.size()));
    EXPECT_EQ(ReadFile(path), c.after);
    if (c.cut.empty()) {
      // No repair means no log record at all, not even a note that the replay is done.
      EXPECT_TRUE(logs.records().empty()) << logs.records().front();
    } else {
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_NE(logs.records()[0].find(R"("level":"WARN","msg":"journal tail cut","path":")" + path + "\"," + c.cut),
                std::string::npos)
          << logs.records()[0];
    }
    // Appends follow the good data, and come back after a restart.
    ASSERT_TRUE((*j)->Append("{z}").has_value());
    // Append adds only a line feed, even after CRLF lines: "{a}\r\n{b" was cut to "{a}\r\n", so
    // the file becomes "{a}\r\n{z}\n".
    EXPECT_EQ(ReadFile(path), c.after + "{z}\n");
    ASSERT_TRUE((*j)->Close().has_value());
    Recorder again;
    // The second open replays everything from disk, so the repaired file and the new record must
    // come back as one list.
    ASSERT_TRUE(Journal::Open(path, again.Fn(), applied, nullptr, logs.get()).has_value());
    std::vector<std::string> want = c.applied;
    want.push_back("{z}");
    EXPECT_EQ(again.lines, want);
  }
}

// Every missing directory in the path is created with 0700 and the file with 0600; an existing
// file with wider rights is narrowed to 0600 as well.
TEST(JsonlOpen, CreatesDirectoryAndFileAndNarrowsModes) {
  TempDir dir;
  const std::string path = dir.File("a/b/j.jsonl");
  Recorder rec;
  std::int64_t applied = -1;
  auto j = Journal::Open(path, rec.Fn(), applied);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  // A file that was just created holds no records, so applied drops from -1 to 0.
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string wide = dir.File("wide.jsonl");
  // The third argument sets the file's mode before the open, so the open has to narrow it on its
  // own.
  WriteFile(wide, "{a}\n", 0644);
  ASSERT_TRUE(Journal::Open(wide, rec.Fn(), applied).has_value());
  EXPECT_EQ(ModeOf(wide), 0600u);
}

TEST(JsonlOpen, FailsWhereTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file sits where a directory is needed, so creating "plain/sub" fails, and the error
  // names "plain", not the journal path.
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
  // One brace, kMaxLine-3 x's and another brace make kMaxLine-1 bytes; with its line feed the line
  // is exactly kMaxLine long, the longest allowed.
  const std::string big = "{" + std::string(kMaxLine - 3, 'x') + "}";  // kMaxLine with its line feed
  WriteFile(path, "{a}\n" + big + "\n");
  Recorder rec;
  std::int64_t applied = -1;
  ASSERT_TRUE(Journal::Open(path, rec.Fn(), applied).has_value());
  // Both lines are applied, so a line of exactly the limit is accepted.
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
    // Records are passed without a line feed; Append writes one after each, as the file read at
    // the end shows.
    for (const char* r : {"{1}", "{2}", "{3}"}) ASSERT_TRUE((*j)->Append(r).has_value());
    // Records that would not come back as written are refused.
    for (const char* bad : {"{a}\n{b}", "", "  "}) {
      auto st = (*j)->Append(bad);
      ASSERT_FALSE(st.has_value()) << bad;
      EXPECT_EQ(st.error().Message().rfind("jsonl: record", 0), 0u) << st.error().Message();
    }
    ASSERT_TRUE((*j)->Close().has_value());
    // After Close both Append and Rewrite fail with the same message.
    for (auto st : {(*j)->Append("{4}"), (*j)->Rewrite({"{5}"})}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "jsonl: journal closed");
    }
    // A second Close still reports success.
    EXPECT_TRUE((*j)->Close().has_value());
  }
  // Neither the refused records nor the calls after Close left bytes in the file.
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
    // The test restores -1 before the good append, so -1 lifts the limit; 3 lets the write through
    // part-way and 0 stops it at once.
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
    // The path is only known once each case has made its directory, so the expected text carries a
    // placeholder that is swapped in here.
    want.replace(want.find("%p"), 2, path);
    EXPECT_EQ(st.error().Message(), want);
    // Whatever part of "{lost-record}" reached the file was cut back, so the failure leaves
    // exactly the acknowledged line.
    EXPECT_EQ(ReadFile(path), "{first}\n");
    io.write_budget = -1;
    io.fail_fsync = false;
    // With the faults lifted the same journal takes appends again and starts on a clean line,
    // because the cut succeeded.
    ASSERT_TRUE((*j)->Append("{second}").has_value());
    EXPECT_EQ(ReadFile(path), "{first}\n{second}\n");
    ASSERT_TRUE((*j)->Close().has_value());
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
  // Four bytes get through, "{par", and the cut that should remove them fails too.
  io.write_budget = 4;
  io.fail_truncate = true;
  auto st = (*j)->Append("{partial}");
  ASSERT_FALSE(st.has_value());
  const std::string first = st.error().Message();
  io.write_budget = -1;
  io.fail_truncate = false;
  // Lifting both faults does not help: the journal keeps the first error and refuses every later
  // append with it.
  for (int i = 0; i < 2; ++i) {
    auto again = (*j)->Append("{later}");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), first);
  }
  // The four bytes of the failed write stay in the file, since the cut that should have removed
  // them failed.
  EXPECT_EQ(ReadFile(path), "{first}\n{par");
  // The partial line is the torn tail of the file: the next start cuts it.
  ASSERT_TRUE((*j)->Close().has_value());
  Recorder after;
  ASSERT_TRUE(Journal::Open(path, after.Fn(), applied).has_value());
  // On the next open "{par" is a last line without a line feed, so replay treats it as a torn tail
  // and cuts it.
  EXPECT_EQ(after.lines, (std::vector<std::string>{"{first}"}));
  EXPECT_EQ(ReadFile(path), "{first}\n");
}

TEST(JsonlRewrite, ReplacesTheFileAtomically) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  // The blank line in the middle is not a record, so the rewrite must drop it.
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
  // The rewrite builds the new file under the journal's path with ".compact" appended; after
  // success that name must be gone.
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
  // A failed rewrite removes its temporary and leaves the old file exactly as it was.
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
  io.write_budget = -1;
  io.fail_fsync = false;

  // An empty list leaves an empty journal that still takes appends.
  ASSERT_TRUE((*j)->Rewrite({}).has_value());
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_TRUE((*j)->Append("{x}").has_value());
  EXPECT_EQ(ReadFile(path), "{x}\n");
}

// One open at a time, within a process and across processes; closing, a
// rewrite and the death of the holder keep that true.
TEST(JsonlLock, ASecondOpenFailsAtOnceUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  Recorder rec;
  std::int64_t applied = 0;
  auto first = Journal::Open(path, rec.Fn(), applied);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Append("{a}").has_value());
  // It returns the error text, or "opened" when the second open wrongly works, so a failure shows
  // plainly in the comparison.
  const auto refused = [&] {
    Recorder other;
    std::int64_t n = -1;
    auto second = Journal::Open(path, other.Fn(), n);
    if (second.has_value()) return std::string("opened");
    EXPECT_TRUE(other.lines.empty());
    // The refused open applies nothing and reports 0, so the lock is checked before replay starts.
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(second.error().Is(kInUse));
    return second.error().Message();
  };
  EXPECT_EQ(refused(), "jsonl: journal " + path + " is already open elsewhere");
  // The journal that became the file at a rewrite is locked too.
  ASSERT_TRUE((*first)->Rewrite({"{b}"}).has_value());
  EXPECT_EQ(refused(), "jsonl: journal " + path + " is already open elsewhere");
  ASSERT_TRUE((*first)->Append("{c}").has_value());
  EXPECT_EQ(ReadFile(path), "{b}\n{c}\n");
  ASSERT_TRUE((*first)->Close().has_value());
  Recorder again;
  ASSERT_TRUE(Journal::Open(path, again.Fn(), applied).has_value());
  EXPECT_EQ(again.lines, (std::vector<std::string>{"{b}", "{c}"}));
}

// A child process holds the journal; the parent checks that its open names the child's pid and
// that killing the child frees the lock.
TEST(JsonlLock, AnotherProcessIsNamedAndItsDeathFreesTheFile) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  WriteFile(path, "{a}\n");
  // The child writes one byte through this pipe once its open has returned: 'y' if it holds the
  // journal, 'n' if not.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the journal open until it is killed, or for 30 s at most.
    ::alarm(30);
    ::close(ready[0]);
    std::int64_t n = 0;
    auto j = Journal::Open(path, [](std::string_view) { return Ok(); }, n);
    const char c = j.has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  bool reaped = false;
  // Reaping runs at most once, both directly and from ScopeExit, so an ASSERT that returns early
  // never leaves the child running.
  const auto reap = [&] {
    if (reaped) return;
    reaped = true;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };
  ScopeExit reap_on_exit(reap);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  Recorder rec;
  std::int64_t applied = 0;
  auto busy = Journal::Open(path, rec.Fn(), applied);
  // The child is killed before the result is checked, so a failed assertion cannot leave it
  // holding the file.
  reap();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(), "jsonl: journal " + path + " is already open in process " + std::to_string(child));
  EXPECT_EQ(ReadFile(path), "{a}\n");
  // The lock left with the killed process, so the same path now opens and replays the record the
  // child saw.
  auto j = Journal::Open(path, rec.Fn(), applied);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ(rec.lines, std::vector<std::string>{"{a}"});
}

TEST(JsonlOpen, RemovesTheTemporaryOfACompactionThatACrashStopped) {
  TempDir dir;
  const std::string path = dir.File("j.jsonl");
  WriteFile(path, "{a}\n");
  // The junk has no line feed, so only its byte count, 5000, shows in the log record.
  WriteFile(path + ".compact", std::string(5000, 'x'));
  // Only the journal's own path with ".compact" appended is removed; a temporary of another
  // journal in the same directory must stay.
  WriteFile(dir.File("other.jsonl.compact"), "{other}\n");  // another journal's
  Recorder rec;
  Logs logs;
  std::int64_t applied = 0;
  auto j = Journal::Open(path, rec.Fn(), applied, nullptr, logs.get());
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("other.jsonl.compact")));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].find(R"("msg":"leftover compaction file removed","path":")" + path +
                                   R"(.compact","bytes":5000)"),
            std::string::npos)
      << logs.records()[0];
  EXPECT_EQ(rec.lines, std::vector<std::string>{"{a}"});
}

// New names reach the disk: the directories and the file an open creates,
// and the file a rewrite renames into place.
TEST(JsonlDurability, TheDirectoryIsFlushedAfterEveryNewName) {
  TempDir dir;
  const std::string path = dir.File("a/b/j.jsonl");
  FaultyIo io;
  Recorder rec;
  std::int64_t applied = 0;
  auto j = Journal::Open(path, rec.Fn(), applied, &io);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  // Each new name is flushed in its parent, in order of creation: the TempDir for "a", then "a"
  // for "b", then "a/b" for the file.
  EXPECT_EQ(io.dir_syncs, (std::vector<std::string>{dir.path(), dir.File("a"), dir.File("a/b")}));
  io.dir_syncs.clear();
  ASSERT_TRUE((*j)->Rewrite({"{a}"}).has_value());
  // A rewrite renames into the existing directory, so only the file's own directory is flushed.
  EXPECT_EQ(io.dir_syncs, std::vector<std::string>{dir.File("a/b")});
  ASSERT_TRUE((*j)->Close().has_value());
  // An existing file creates nothing.
  io.dir_syncs.clear();
  ASSERT_TRUE(Journal::Open(path, rec.Fn(), applied, &io).has_value());
  EXPECT_TRUE(io.dir_syncs.empty());
}

TEST(JsonlDurability, AFailedDirectoryFlushFailsTheOpenOrTheRewrite) {
  TempDir dir;
  const std::string path = dir.File("new/j.jsonl");
  FaultyIo io;
  // The first new name is the directory "new", so the flush that fails is the one of its parent,
  // the TempDir.
  io.fail_dir_fsync = true;
  Recorder rec;
  std::int64_t applied = 0;
  auto refused = Journal::Open(path, rec.Fn(), applied, &io);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "fsync " + dir.path() + ": input/output error");

  io.fail_dir_fsync = false;
  auto j = Journal::Open(path, rec.Fn(), applied, &io);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  ASSERT_TRUE((*j)->Append("{a}").has_value());
  io.fail_dir_fsync = true;
  auto st = (*j)->Rewrite({"{b}"});
  ASSERT_FALSE(st.has_value());
  const std::string want = "fsync " + dir.File("new") + ": input/output error";
  // Here the rename was already done: the error names the file's directory, and the file already
  // holds "{b}".
  EXPECT_EQ(st.error().Message(), want);
  // Whether the new name survives a crash is unknown: nothing more is
  // acknowledged on top of it.
  io.fail_dir_fsync = false;
  auto later = (*j)->Append("{c}");
  // Even with the fault lifted, appends keep failing with the directory error, since the name they
  // would add to may not survive a crash.
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(), want);
  EXPECT_EQ(ReadFile(path), "{b}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
}

}  // namespace
}  // namespace tolvek::jsonl
