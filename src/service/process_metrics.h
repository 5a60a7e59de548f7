// The standard process metrics (process_cpu_seconds_total and the like), read
// from /proc/self at each scrape: a few small reads, no state kept.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tolvek::service {

struct ProcessStats {
  double cpu_seconds = 0;  // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;      // the soft limit
  double start_time_seconds = 0;  // since the Unix epoch
};

// Reads /proc/self/stat, /proc/stat (boot time), /proc/self/fd and the open
// file limit; an error names what could not be read.
Result<ProcessStats> ReadProcessStats();

// Appends the six process_* families; nothing when the values cannot be read
// (the rest of the scrape is unaffected).
void AppendProcessMetrics(std::string& out);

}  // namespace tolvek::service
