// Pieces of the Prometheus text format shared by every part of /metrics.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace tolvek::service {

// The HELP and TYPE lines of a family.
inline void AppendMetricHeader(std::string& out, std::string_view name, std::string_view help,
                               std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The shortest text that reads back as the same double ("0.005", "2.5", "10").
inline std::string MetricFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Unix seconds with the fraction the clock gave, shortest form.
inline std::string MetricUnixSeconds(const Time& t) {
  // Seconds and fraction apart: nanoseconds since the epoch are more digits
  // than a double holds.
  const std::int64_t frac_ns = t.UnixNanos() - t.UnixSeconds() * 1'000'000'000;
  return MetricFloat(static_cast<double>(t.UnixSeconds()) + static_cast<double>(frac_ns) / 1e9);
}

}  // namespace tolvek::service
