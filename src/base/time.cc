/*
 * Implements Time as Unix seconds plus a nanosecond part kept in [0, 1e9) and a UTC offset that
 * only formatting uses, along with RFC 3339 parsing and compact duration text. Arithmetic widens
 * to __int128 or checks for overflow and saturates at the int64 limits rather than wrapping.
 * Formatting converts offset-adjusted seconds to a civil date; ParseTime runs the inverse and
 * hands FromUnix the UTC seconds. FormatDuration and ParseDuration share the units ns,
 * microseconds, ms, s, m and h.
 */
#include "base/time.h"

#include <limits>

#include "base/text.h"

namespace tolvek {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Rounds toward negative infinity, not zero: FloorDiv(-1, 1e9) is -1 where -1 / 1e9 is 0, so
// negative nanosecond counts borrow a whole second.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Overflow means a and b share a sign, so b's sign tells which limit was passed and is clamped
  // to.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : kInt64Min;
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant makes 1970-01-01 day 0: era 4 and doe 135080 give 4 * 146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March, so mp 10 and 11 are January and February of the next civil year,
  // hence the year bump.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

void AppendPadded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

// "YYYY-MM-DDTHH:MM:SS" of local seconds.
void AppendDateTime(std::string& out, std::int64_t local) {
  // Floor division keeps secs in [0, 86400) before 1970: local -1 gives day -1 and second 86399,
  // 1969-12-31T23:59:59.
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  if (c.year < 0) {
    out.push_back('-');
    AppendPadded(out, -c.year, 4);
  } else {
    AppendPadded(out, c.year, 4);
  }
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, secs / 3600, 2);
  out.push_back(':');
  AppendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, secs % 60, 2);
}

// Compares (sec, nsec) pairs.
int Compare(std::int64_t s1, std::int32_t n1, std::int64_t s2, std::int32_t n2) {
  if (s1 != s2) return s1 < s2 ? -1 : 1;
  if (n1 != n2) return n1 < n2 ? -1 : 1;
  return 0;
}

}  // namespace

Time Time::FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset_sec) {
  // Bring nsec into [0, 1e9), carrying whole seconds.
  std::int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  Time t;
  t.sec_ = SaturatingAdd(sec, carry);
  t.nsec_ = static_cast<std::int32_t>(nsec - carry * kNanosPerSecond);
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromUnixNanos(std::int64_t nanos) {
  const std::int64_t sec = FloorDiv(nanos, kNanosPerSecond);
  return FromUnix(sec, static_cast<std::int32_t>(nanos - sec * kNanosPerSecond));
}

std::int64_t Time::UnixNanos() const {
  // Instants more than about 292 years from 1970 do not fit in int64 nanoseconds and clamp to the
  // limits.
  const __int128 n = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  if (n > kInt64Max) return kInt64Max;
  if (n < kInt64Min) return kInt64Min;
  return static_cast<std::int64_t>(n);
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::Add(Duration d) const {
  const std::int64_t n = d.count();
  std::int64_t dsec = n / kNanosPerSecond;
  // Both parts keep n's sign, so nsec_ 100000000 plus -200000000 gives -100000000, then one second
  // is borrowed for 900000000.
  std::int64_t dnsec = n % kNanosPerSecond;
  std::int64_t nsec = nsec_ + dnsec;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  std::int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    // Saturate at the far ends of the representable range.
    if (dsec > 0) {
      t.sec_ = kInt64Max;
      t.nsec_ = static_cast<std::int32_t>(kNanosPerSecond - 1);
    } else {
      t.sec_ = kInt64Min;
      t.nsec_ = 0;
    }
    return t;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  // A second difference times 1e9 can exceed 64 bits, so it is formed in __int128 and then
  // clamped.
  const __int128 n = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  if (n > kInt64Max) return Duration(kInt64Max);
  if (n < kInt64Min) return Duration(kInt64Min);
  return Duration(static_cast<std::int64_t>(n));
}

// Only sec_ and nsec_ are compared; two Times for the same instant with different offsets are
// Equal.
bool Time::Before(const Time& o) const { return Compare(sec_, nsec_, o.sec_, o.nsec_) < 0; }
bool Time::After(const Time& o) const { return Compare(sec_, nsec_, o.sec_, o.nsec_) > 0; }
bool Time::Equal(const Time& o) const { return Compare(sec_, nsec_, o.sec_, o.nsec_) == 0; }

std::string Time::Format() const {
  std::string out;
  out.reserve(35);
  // The offset shifts only the printed fields: sec_ 0, nsec_ 500000000 and offset 3600 print as
  // 1970-01-01T01:00:00.5+01:00.
  AppendDateTime(out, SaturatingAdd(sec_, offset_));
  if (nsec_ != 0) {
    std::string frac;
    // Nine digits, then trailing zeros dropped: 500000000 keeps 5, 120000 keeps 00012.
    AppendPadded(frac, nsec_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    std::int32_t off = offset_;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    // Seconds below a whole minute are not shown; -19800 prints as -05:30.
    AppendPadded(out, off / 3600, 2);
    out.push_back(':');
    AppendPadded(out, off / 60 % 60, 2);
  }
  return out;
}

std::string Time::FormatMillisUTC() const {
  std::string out;
  out.reserve(24);
  // Uses sec_ directly, so the text is UTC whatever the offset, and the fraction is truncated to
  // milliseconds, not rounded.
  AppendDateTime(out, sec_);
  out.push_back('.');
  AppendPadded(out, nsec_ / 1'000'000, 3);
  out.push_back('Z');
  return out;
}

namespace {

// A small cursor over the text being parsed as RFC 3339.
class TimeParser {
 public:
  explicit TimeParser(std::string_view text) : text_(text), rest_(text) {}

  // Every message quotes the whole input, so errors from inner steps still show what was being
  // parsed.
  Error Fail(std::string why) const {
    return Error("parsing time " + Quote(text_) + " as RFC3339: " + why);
  }
  // `elem` says in words what was expected there ("a 4-digit year", "\"-\"").
  Error CannotParse(std::string_view elem) const {
    return Fail("cannot parse " + Quote(rest_) + " as " + std::string(elem));
  }

  // Exactly n digits.
  bool Digits(std::size_t n, std::int64_t* v) {
    if (rest_.size() < n) return false;
    std::int64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    rest_.remove_prefix(n);
    *v = x;
    return true;
  }
  bool Char(char a, char b = 0) {
    if (rest_.empty() || (rest_[0] != a && (b == 0 || rest_[0] != b))) return false;
    rest_.remove_prefix(1);
    return true;
  }
  std::string_view rest() const { return rest_; }
  void Skip(std::size_t n) { rest_.remove_prefix(n); }

 private:
  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

Result<Time> ParseTime(std::string_view text) {
  TimeParser p(text);
  std::int64_t year, month, day, hour, minute, second;
  // Fixed-width fields make the format strict: 2024-1-05 fails at the month, and each failure
  // names what was expected.
  if (!p.Digits(4, &year)) return std::unexpected(p.CannotParse("a 4-digit year"));
  if (!p.Char('-')) return std::unexpected(p.CannotParse("\"-\""));
  if (!p.Digits(2, &month)) return std::unexpected(p.CannotParse("a 2-digit month"));
  if (!p.Char('-')) return std::unexpected(p.CannotParse("\"-\""));
  if (!p.Digits(2, &day)) return std::unexpected(p.CannotParse("a 2-digit day"));
  if (!p.Char('T', 't')) return std::unexpected(p.CannotParse("\"T\""));
  if (!p.Digits(2, &hour)) return std::unexpected(p.CannotParse("a 2-digit hour"));
  if (!p.Char(':')) return std::unexpected(p.CannotParse("\":\""));
  if (!p.Digits(2, &minute)) return std::unexpected(p.CannotParse("2-digit minutes"));
  if (!p.Char(':')) return std::unexpected(p.CannotParse("\":\""));
  if (!p.Digits(2, &second)) return std::unexpected(p.CannotParse("2-digit seconds"));

  std::int32_t nanos = 0;
  // A point starts a fraction only when a digit follows; otherwise it is left for the zone check
  // and fails there.
  if (p.rest().size() >= 2 && p.rest()[0] == '.' && p.rest()[1] >= '0' && p.rest()[1] <= '9') {
    p.Skip(1);
    std::size_t n = 0;
    // The first digit is worth 1e8 nanoseconds: .123 adds 100000000, 20000000 and 3000000 for
    // 123000000.
    std::int64_t scale = 100'000'000;
    while (n < p.rest().size() && p.rest()[n] >= '0' && p.rest()[n] <= '9') {
      // Digits past the ninth are accepted and dropped.
      if (scale > 0) {
        nanos += static_cast<std::int32_t>((p.rest()[n] - '0') * scale);
        scale /= 10;
      }
      ++n;
    }
    p.Skip(n);
  }

  std::int32_t offset = 0;
  if (!p.Char('Z', 'z')) {
    // The sign is read before Char consumes it.
    const bool neg = !p.rest().empty() && p.rest()[0] == '-';
    std::int64_t oh, om;
    const std::string_view before = p.rest();
    if (!p.Char('+', '-') || !p.Digits(2, &oh) || !p.Char(':') || !p.Digits(2, &om)) {
      // A fresh cursor placed at `before` makes the error quote the zone from its sign, not from
      // where the partial match stopped.
      TimeParser q(text);
      q.Skip(text.size() - before.size());
      return std::unexpected(q.CannotParse("a time zone (Z or +hh:mm)"));
    }
    if (oh > 23 || om > 59) return std::unexpected(p.Fail("time zone offset out of range"));
    offset = static_cast<std::int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
  }
  // Trailing text is reported before any range check, so it wins over a bad month.
  if (!p.rest().empty()) return std::unexpected(p.Fail("extra text: " + Quote(p.rest())));

  if (month < 1 || month > 12) return std::unexpected(p.Fail("month out of range"));
  // The day is checked against its month: 2023-02-29 fails, 2024-02-29 passes.
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) {
    return std::unexpected(p.Fail("day out of range"));
  }
  if (hour > 23) return std::unexpected(p.Fail("hour out of range"));
  if (minute > 59) return std::unexpected(p.Fail("minute out of range"));
  // A leap second of 60 is rejected.
  if (second > 59) return std::unexpected(p.Fail("second out of range"));

  const std::int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                 kSecondsPerDay +
                             hour * 3600 + minute * 60 + second;
  // Local time minus the offset is the UTC instant: 01:00:00+01:00 is midnight UTC, and the offset
  // is kept for Format.
  return Time::FromUnix(local - offset, nanos, offset);
}

Time SystemNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // system_clock counts from the Unix epoch, so its nanoseconds feed FromUnixNanos directly.
  return Time::FromUnixNanos(ns.count());
}

// ------------------------------------------------------------- durations --

namespace {

// Writes the fraction of v with prec digits, dropping trailing zeros (and the
// point if nothing is left) in front of `out`'s current contents.
std::uint64_t PrependFrac(std::string& rev, std::uint64_t v, int prec) {
  // Digits come from the lowest up and zeros are skipped until the first non-zero one, so the
  // fraction never shows trailing zeros; the return value is v with prec digits removed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void PrependInt(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Built back to front, then reversed.
  std::string rev;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic, so the most negative duration still has an
  // absolute value.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;
  // Below a second the unit follows the size and the precision matches it: 1500000 ns writes 5 and
  // the point, then 1, for 1.5ms.
  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1'000) {
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFrac(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    // From one second up, seconds get nine fraction digits and whole minutes and hours split off:
    // 90000000000 ns gives 30s, then 1m, read as 1m30s.
    u = PrependFrac(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    // Larger units appear only when needed, but lower ones always do: 3600 seconds gives 1h0m0s.
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return std::unexpected(Error("time: invalid duration " + Quote(orig))); };
  // Magnitudes up to 2^63 are allowed so the most negative duration parses; a positive total is
  // held to one less at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit; any other number does, so 5 reports a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part; digits that would overflow are dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Once the fraction would overflow, further digits are consumed but ignored and scale
        // stops growing, so they do not change the value.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // A lone point as in .s has neither part and is invalid; 5.s and .5s are both accepted.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::unexpected(Error("time: missing unit in duration " + Quote(orig)));
    // The unit runs up to the next digit or point, so 1h30m is read as 1h and 30m and the loop
    // sums them.
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000ULL;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000ULL;
    } else {
      return std::unexpected(
          Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in floating point: 1.5h adds 5 * 3600000000000 / 10 to
      // 3600000000000, for 5400000000000 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Two's complement of total; a total of 2^63 becomes the most negative int64.
  if (neg) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace tolvek
