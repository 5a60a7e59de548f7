#include "service/process_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <sstream>
#include <string>

namespace tolvek::service {
namespace {

TEST(ProcessStats, ValuesArePlausible) {
  auto ps = ReadProcessStats();
  ASSERT_TRUE(ps.has_value()) << ps.error().Message();
  EXPECT_GT(ps->resident_bytes, 0u);
  EXPECT_GE(ps->virtual_bytes, ps->resident_bytes);
  EXPECT_GT(ps->open_fds, 0u);  // standard input, output and error at least
  EXPECT_GT(ps->max_fds, 0u);
  EXPECT_LE(ps->open_fds, ps->max_fds);
  EXPECT_GE(ps->cpu_seconds, 0.0);
  // Started before now, and not before the year 2000.
  EXPECT_GT(ps->start_time_seconds, 946684800.0);
  EXPECT_LE(ps->start_time_seconds, static_cast<double>(std::time(nullptr)) + 1);
}

TEST(ProcessStats, OpenDescriptorsAreCountedExactly) {
  auto before = ReadProcessStats();
  ASSERT_TRUE(before.has_value());
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto during = ReadProcessStats();
  ::close(fd);
  auto after = ReadProcessStats();
  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(after.has_value());
  // Other threads of the test binary open nothing here: the count follows the
  // one descriptor, and the reader's own directory handle is not counted.
  EXPECT_EQ(during->open_fds, before->open_fds + 1);
  EXPECT_EQ(after->open_fds, before->open_fds);
}

TEST(ProcessMetrics, TextHasTheSixFamilies) {
  std::string text;
  AppendProcessMetrics(text);
  const struct {
    const char* name;
    const char* type;
  } families[] = {
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  std::istringstream in(text);
  std::string line;
  std::set<std::string> samples;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    samples.insert(line.substr(0, line.find(' ')));
    // Every value is a plain non-negative number.
    const std::string value = line.substr(line.find(' ') + 1);
    EXPECT_GE(std::stod(value), 0.0) << line;
  }
  for (const auto& f : families) {
    EXPECT_NE(text.find(std::string("# TYPE ") + f.name + " " + f.type + "\n"), std::string::npos) << f.name;
    EXPECT_EQ(samples.count(f.name), 1u) << f.name;
  }
  EXPECT_EQ(samples.size(), 6u) << text;
}

}  // namespace
}  // namespace tolvek::service
