// Instants, durations and their exact text forms (RFC 3339 with up to nine
// fraction digits, trailing zeros dropped; compact durations like 1m30s).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvek {

// Signed nanoseconds, like the durations peers and flags speak.
using Duration = std::chrono::nanoseconds;

// An instant with the UTC offset it was written in. The default value is the
// zero time ("not set"), which JSON writers omit where a member is optional.
// The zero time is the instant 0001-01-01T00:00:00Z, as peers define it: it
// sorts before every later instant, formats as that text, and a parsed
// "0001-01-01T00:00:00Z" is zero too.
class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;
  static Time FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset_sec = 0);
  static Time FromUnixNanos(std::int64_t nanos);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  // Nanoseconds since the epoch, saturated to the int64 range.
  std::int64_t UnixNanos() const;

  Time UTC() const;
  // Saturating: the result stays a set time even for huge durations.
  Time Add(Duration d) const;
  // Saturating difference this - other.
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const;
  bool After(const Time& o) const;
  bool Equal(const Time& o) const;  // same instant, whatever the offset

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, in the
  // offset the value carries ("Z" for UTC).
  std::string Format() const;
  // RFC 3339 with exactly three fraction digits, UTC (log records).
  std::string FormatMillisUTC() const;

 private:
  std::int64_t sec_ = kZeroUnixSeconds;
  std::int32_t nsec_ = 0;  // always in [0, 1e9)
  std::int32_t offset_ = 0;
};

// Any RFC 3339 time ("2026-01-02T03:04:05.5+01:00", "...Z", lower-case t/z allowed).
Result<Time> ParseTime(std::string_view text);

// The system clock.
Time SystemNow();

// The injected clock.
using Clock = std::function<Time()>;

// "300ms", "1.5s", "1m30s", "10m0s", "0s", "2h0m0s", "1µs", "-5s".
std::string FormatDuration(Duration d);
// Decimal numbers with unit suffixes, several in a row: ns, us, µs, ms, s, m, h;
// an optional sign; "0" alone is allowed. Overflow is an error.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace tolvek
