// The line-journal core on files larger than its read buffer: lines that
// straddle a read, a line longer than the buffer, and the torn-or-corrupt
// decision for a refused line that ends where a read ends.
#include "jsonl/line_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_test_util.h"

namespace tolvek::jsonl {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The size of one read of the replay.
constexpr std::size_t kChunk = 1 << 20;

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

// Accepts lines that start with "r" and remembers them.
struct Recorder {
  std::vector<std::string> lines;
  LineJournal::ApplyFn Fn() {
    return [this](std::string_view line) -> Status {
      if (line.empty() || line.front() != 'r') return Fail("bad record");
      lines.emplace_back(line);
      return Ok();
    };
  }
};

TEST(LineJournalReplay, LinesAcrossReadsArriveWholeAndInOrder) {
  TempDir dir;
  const std::string path = dir.File("j");
  // Lengths cycling through 1..997 put line ends at every kind of position
  // relative to a read; CRLF and blank lines among them; one line longer
  // than a read.
  std::vector<std::string> want;
  std::string content;
  for (std::size_t i = 0; content.size() < 3 * kChunk; ++i) {
    std::string line = "r" + std::to_string(i) + std::string(i * 37 % 997, 'x');
    if (i == 2000) line = "r-long" + std::string(kChunk + kChunk / 2, 'y');
    want.push_back(line);
    content += line + (i % 7 == 0 ? "\r\n" : "\n");
    if (i % 11 == 0) content += "  \n";
  }
  content += "rlast";  // no line feed: it gets one
  want.push_back("rlast");
  WriteFile(path, content);
  Recorder rec;
  std::int64_t applied = 0;
  auto j = LineJournal::Open(path, rec.Fn(), TestDialect(), applied);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ(applied, static_cast<std::int64_t>(want.size()));
  EXPECT_TRUE(rec.lines == want);
  EXPECT_EQ((*j)->Size(), static_cast<std::int64_t>(content.size() + 1));
  EXPECT_TRUE(ReadFile(path) == content + "\n");
}

TEST(LineJournalReplay, ARefusedLineEndingAtAReadIsTornOnlyWithoutItsLineFeed) {
  // The refused line ends at, just before and just after the end of the
  // first read.
  for (std::size_t end_at : {kChunk - 2, kChunk - 1, kChunk, kChunk + 1}) {
    SCOPED_TRACE(end_at);
    const std::string good = "r" + std::string(end_at - 10, 'g') + "\n";
    const std::string bad = std::string(end_at - good.size(), 'b');
    ASSERT_EQ(good.size() + bad.size(), end_at);
    // Without its line feed it is the torn tail of a crash; with it, whatever
    // follows, it is corrupt.
    for (const std::string& after :
         {std::string(), std::string("\n"), std::string("\nrnext\n"), std::string("\n\n")}) {
      TempDir dir;
      const std::string path = dir.File("j");
      WriteFile(path, good + bad + after);
      Recorder rec;
      std::int64_t applied = 0;
      auto j = LineJournal::Open(path, rec.Fn(), TestDialect(), applied);
      EXPECT_EQ(applied, 1);
      if (after.empty()) {
        ASSERT_TRUE(j.has_value()) << j.error().Message();
        EXPECT_EQ(ReadFile(path).size(), good.size());
      } else {
        ASSERT_FALSE(j.has_value());
        EXPECT_EQ(j.error().Message(), "corrupt line 2: bad record");
        EXPECT_EQ(ReadFile(path).size(), good.size() + bad.size() + after.size());
      }
    }
  }
}

}  // namespace
}  // namespace tolvek::jsonl
