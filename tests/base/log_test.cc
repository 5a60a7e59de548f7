/*
 * Checks Logger's JSON line records: a fixed time, level and msg prefix followed by the attributes
 * in call order, filtering by a minimum level, whole records under concurrent writes to a file
 * descriptor, the shared default logger, and parsing of level names. Records are caught through a
 * sink callback or read back from a temporary file, then parsed again with the JSON reader.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "base/json.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// The time is converted to UTC and cut to milliseconds, so 04:04:05.1239+01:00 prints as
// 03:04:05.123Z. The message is escaped as in the JSON writer, an error prints as its message, and
// 90 seconds prints as 1m30s.
TEST(Logger, RecordShapeAndAttributeOrder) {
  const Time t = ParseTime("2026-01-02T04:04:05.1239+01:00").value();
  const std::string rec = Logger::Format(t, Level::kWarn, "attestation decision <x>",
                                         {Attr("decision", "deny"), Attr("count", 3), Attr("big", 7ull),
                                          Attr("err", Error("attest: bad: \"quoted\"")), Attr("after", Duration(90s)),
                                          Attr("ok", false), Attr("ratio", 0.25), Attr("z", std::string_view("last"))});
  EXPECT_EQ(rec,
            R"({"time":"2026-01-02T03:04:05.123Z","level":"WARN","msg":"attestation decision \u003cx\u003e",)"
            R"("decision":"deny","count":3,"big":7,"err":"attest: bad: \"quoted\"","after":"1m30s",)"
            R"("ok":false,"ratio":0.25,"z":"last"})"
            "\n");
}

TEST(Logger, LevelsAndMinimum) {
  std::vector<std::string> records;
  Logger log([&](std::string_view r) { records.emplace_back(r); });
  log.Debug("hidden");
  log.Info("i");
  log.Warn("w", {Attr("k", "v")});
  log.Error("e");
  log.Log(Level::kInfo, "vec", std::vector<Attr>{Attr("a", 1), Attr("b", 2)});
  // Debug is below the default minimum, so five calls give four records.
  ASSERT_EQ(records.size(), 4u);
  const char* levels[] = {"INFO", "WARN", "ERROR", "INFO"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].back(), '\n');
    auto v = json::ParseAll(records[i]);
    ASSERT_TRUE(v.has_value()) << records[i];
    const auto& o = v->get_object();
    // time, level and msg come first, in that order.
    auto it = o.begin();
    EXPECT_EQ(it->key(), "time");
    EXPECT_TRUE(ParseTime(std::string(it->value().as_string())).has_value());
    EXPECT_EQ((++it)->key(), "level");
    EXPECT_EQ(it->value().as_string(), levels[i]);
    EXPECT_EQ((++it)->key(), "msg");
  }
  // A vector of attributes is written in the same way as the initializer list, in order after msg.
  EXPECT_NE(records[3].find(R"("msg":"vec","a":1,"b":2})"), std::string::npos);

  std::vector<std::string> debug_records;
  Logger verbose([&](std::string_view r) { debug_records.emplace_back(r); }, Level::kDebug);
  verbose.Debug("shown");
  ASSERT_EQ(debug_records.size(), 1u);
  EXPECT_NE(debug_records[0].find(R"("level":"DEBUG")"), std::string::npos);
}

TEST(Logger, ConcurrentRecordsToADescriptorStayWhole) {
  char path[] = "/tmp/tolvek-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd);
    const std::string payload(3000, 'x');  // several records exceed a pipe's atomic size together
    std::vector<std::thread> threads;
    // Four threads each write 50 records of about 3 KB to one descriptor; every line read back
    // must parse, which fails if two records interleave.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, &payload, t] {
        for (int i = 0; i < 50; ++i) log.Info("record", {Attr("thread", t), Attr("i", i), Attr("pad", payload)});
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(json::ParseAll(line).has_value()) << line.substr(0, 80);
    ++count;
  }
  // Four threads times 50 records each.
  EXPECT_EQ(count, 200);
  std::remove(path);
}

TEST(Logger, DefaultLoggerIsShared) {
  // Repeated calls return the same object, and it is not null.
  EXPECT_EQ(DefaultLogger().get(), DefaultLogger().get());
  EXPECT_NE(DefaultLogger(), nullptr);
}

// Each minimum level against a record of each level, through both ways of
// logging (initializer list and vector): written exactly when not below.
TEST(Logger, MinimumLevelTable) {
  const Level all[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};
  const struct {
    Level min;
    std::vector<std::string> written;
  } cases[] = {
      {Level::kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::kInfo, {"INFO", "WARN", "ERROR"}},
      {Level::kWarn, {"WARN", "ERROR"}},
      {Level::kError, {"ERROR"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> levels;
    Logger log(
        [&](std::string_view r) {
          auto v = json::ParseAll(r);
          ASSERT_TRUE(v.has_value()) << r;
          levels.emplace_back(v->get_object().at("level").as_string());
        },
        c.min);
    for (Level l : all) log.Log(l, "list", {Attr("k", 1)});
    EXPECT_EQ(levels, c.written) << LevelName(c.min);
    levels.clear();
    for (Level l : all) log.Log(l, "vector", std::vector<Attr>{Attr("k", 1)});
    EXPECT_EQ(levels, c.written) << LevelName(c.min);
    // Enabled compares the numeric enum values, so it holds only because the levels ascend from
    // debug to error.
    for (Level l : all) EXPECT_EQ(log.Enabled(l), static_cast<int>(l) >= static_cast<int>(c.min));
  }
}

// Any letter case is accepted, but not surrounding spaces, abbreviations or synonyms; every other
// text gives nullopt.
TEST(Logger, ParseLevelTable) {
  const struct {
    std::string_view text;
    std::optional<Level> want;
  } cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn}, {"error", Level::kError},
      {"INFO", Level::kInfo},   {"Warn", Level::kWarn},   {"", std::nullopt},     {"warning", std::nullopt},
      {"trace", std::nullopt},  {" info", std::nullopt},  {"info ", std::nullopt}, {"err", std::nullopt},
      {"fatal", std::nullopt},  {"0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << "\"" << c.text << "\"";
  // The names parse back to their level.
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) EXPECT_EQ(ParseLevel(LevelName(l)), l);
}

}  // namespace
}  // namespace tolvek
