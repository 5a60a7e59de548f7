/*
 * Gathers process figures from /proc and the open-file limit at each scrape, then renders them as
 * six Prometheus families. ReadProcessStats parses /proc/self/stat, /proc/stat and /proc/self/fd,
 * and calls getrlimit; any failed read or parse becomes an error. AppendProcessMetrics writes
 * nothing on that error, and otherwise formats each value through AppendGauge.
 */
#include "service/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "service/metric_text.h"

namespace tolvek::service {
namespace {

// Reads the whole file through its stream buffer; a failed open names the path and the errno text.
Result<std::string> ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(std::string("open ") + path + ": " + ErrnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True only when all of s is one number: an empty view (what field gives for a missing field) or a
// trailing character fails.
template <class T>
bool ParseNumber(std::string_view s, T* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

void AppendGauge(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                 const std::string& value) {
  AppendMetricHeader(out, name, help, type);
  out.append(name).append(" ").append(value).append("\n");
}

}  // namespace

Result<ProcessStats> ReadProcessStats() {
  ProcessStats ps;
  // Ticks per second is later a divisor and the page size a multiplier, so a non-positive value
  // from either fails the whole read.
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return Fail("sysconf: " + ErrnoText(errno));

  auto stat = ReadSmallFile("/proc/self/stat");
  if (!stat) return std::unexpected(stat.error());
  // The command name in parentheses may hold blanks and parentheses: the
  // fields are counted after the last ')'. Field 3 (state) comes first.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return Fail("/proc/self/stat: unexpected format");
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const std::size_t e = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  // fields[0] is field 3; field N is fields[N - 3].
  auto field = [&](std::size_t n) { return fields.size() > n - 3 ? fields[n - 3] : std::string_view(); };
  std::uint64_t utime = 0, stime = 0, start_ticks = 0, vsize = 0;
  std::int64_t rss_pages = 0;
  // In this numbering these are user time, system time, start ticks since boot, virtual size in
  // bytes and resident pages; any missing or non-numeric field fails the read.
  if (!ParseNumber(field(14), &utime) || !ParseNumber(field(15), &stime) || !ParseNumber(field(22), &start_ticks) ||
      !ParseNumber(field(23), &vsize) || !ParseNumber(field(24), &rss_pages)) {
    return Fail("/proc/self/stat: unexpected format");
  }
  // Example: utime 150 plus stime 50 at 100 ticks a second gives 2.0 seconds.
  ps.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  ps.virtual_bytes = vsize;
  // The resident count is signed, and a non-positive one reports 0; for example, 2500 pages of
  // 4096 bytes give 10240000 bytes.
  ps.resident_bytes = rss_pages > 0 ? static_cast<std::uint64_t>(rss_pages) * static_cast<std::uint64_t>(page) : 0;

  auto sys = ReadSmallFile("/proc/stat");
  if (!sys) return std::unexpected(sys.error());
  // The search string "\nbtime " matches only at a line start, and bt + 7 skips its seven
  // characters to the number, which runs to the end of its line.
  const std::size_t bt = sys->find("\nbtime ");
  if (bt == std::string::npos) return Fail("/proc/stat: no btime");
  std::string_view btext = std::string_view(*sys).substr(bt + 7);
  btext = btext.substr(0, btext.find('\n'));
  std::uint64_t boot = 0;
  if (!ParseNumber(btext, &boot)) return Fail("/proc/stat: bad btime");
  // Boot time plus the start ticks in seconds: boot 1000000 with 4500 ticks at 100 a second gives
  // 1000045.
  ps.start_time_seconds = static_cast<double>(boot) + static_cast<double>(start_ticks) / static_cast<double>(ticks);

  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return Fail("open /proc/self/fd: " + ErrnoText(errno));
  std::uint64_t n = 0;
  // Skips every name that starts with a dot, which leaves out "." and "..".
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  // The directory's own descriptor is not one of the process's.
  ps.open_fds = n > 0 ? n - 1 : 0;

  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail("getrlimit: " + ErrnoText(errno));
  // An unlimited soft limit is reported as the largest 64-bit value.
  ps.max_fds = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
  return ps;
}

void AppendProcessMetrics(std::string& out) {
  auto ps = ReadProcessStats();
  if (!ps) return;
  // The CPU family is a counter even though it goes through AppendGauge, which only pairs a header
  // with one preformatted sample.
  AppendGauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
              MetricFloat(ps->cpu_seconds));
  AppendGauge(out, "process_open_fds", "Number of open file descriptors.", "gauge", std::to_string(ps->open_fds));
  AppendGauge(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge", std::to_string(ps->max_fds));
  AppendGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
              std::to_string(ps->virtual_bytes));
  AppendGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
              std::to_string(ps->resident_bytes));
  // Fractional values go through MetricFloat; the integer ones use to_string.
  AppendGauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
              MetricFloat(ps->start_time_seconds));
}

}  // namespace tolvek::service
