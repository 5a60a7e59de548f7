/*
 * Table-driven tests for the RFC 3339 time parser and formatter and for the duration parser and
 * formatter; each case runs a string through ParseTime or ParseDuration and checks both the
 * decomposed fields and the re-formatted text. A Time holds an instant, as Unix seconds plus
 * normalised nanoseconds, and a separate UTC offset that only affects formatting, while Add, Sub
 * and the comparisons work on the instant and clamp at the int64 limits. Error cases pin the exact
 * message text, so any wording change in either parser must be mirrored here.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

TEST(Time, ParseAndFormatRoundTrip) {
  // Each case pairs an input with its canonical formatted text and the instant split into Unix
  // seconds, nanoseconds and an offset in seconds east of UTC.
  struct Case {
    std::string in, formatted;
    std::int64_t unix_sec;
    std::int32_t nanos, offset;
  };
  // The cases show the formatting rules: trailing zero fraction digits are dropped (.100 prints as
  // .1, .000 vanishes), digits past the ninth are cut rather than rounded, +00:00 prints as Z, and
  // lower-case t and z are accepted. 03:04:05Z, 04:04:05+01:00 and 21:34:05.25-05:30 on the
  // previous day are all the same second 1767323045. Before the epoch, seconds are floored and
  // nanos stay non-negative, so a quarter second before the epoch is -1 and 750000000.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", 1767323045, 0, 0},
      {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.5Z", 1767323045, 500000000, 0},
      {"2026-01-02T03:04:05.100Z", "2026-01-02T03:04:05.1Z", 1767323045, 100000000, 0},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z", 1767323045, 0, 0},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z", 1767323045, 123456789, 0},
      {"2026-01-02T03:04:05.1234567891Z", "2026-01-02T03:04:05.123456789Z", 1767323045, 123456789, 0},
      {"2026-01-02T04:04:05+01:00", "2026-01-02T04:04:05+01:00", 1767323045, 0, 3600},
      {"2026-01-01T21:34:05.25-05:30", "2026-01-01T21:34:05.25-05:30", 1767323045, 250000000, -19800},
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z", 1767323045, 0, 0},
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z", 1767323045, 0, 0},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1, 0, 0},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z", -1, 750000000, 0},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    // ASSERT ends this test on a parse failure, so the dereferences below never touch an empty
    // result.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Format(), c.formatted) << c.in;
    EXPECT_EQ(t->UnixSeconds(), c.unix_sec) << c.in;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
    // What we write we read back as the same instant and offset.
    auto back = ParseTime(t->Format());
    ASSERT_TRUE(back.has_value());
    // Equal looks only at the instant, which is why the offset is compared on its own next.
    EXPECT_TRUE(back->Equal(*t));
    EXPECT_EQ(back->OffsetSeconds(), t->OffsetSeconds());
  }
}

TEST(Time, ParseErrors) {
  struct Case {
    std::string in, why;
  };
  // Layout errors quote the unconsumed rest of the input from the first part that did not match,
  // while range errors come only after the whole layout matched and carry no quoted text. A dot
  // with no digits is not taken as a fraction, so ".Z" fails as the time zone.
  const Case cases[] = {
      // The expected parts are named in words, never by a layout's sample
      // value ("2006", "01", "Z07:00").
      {"", R"(cannot parse "" as a 4-digit year)"},
      {"yesterday", R"(cannot parse "yesterday" as a 4-digit year)"},
      {"2026/01-02T03:04:05Z", R"(cannot parse "/01-02T03:04:05Z" as "-")"},
      {"2026-1-02T03:04:05Z", R"(cannot parse "1-02T03:04:05Z" as a 2-digit month)"},
      {"2026-01-2T03:04:05Z", R"(cannot parse "2T03:04:05Z" as a 2-digit day)"},
      {"2026-01-02 03:04:05Z", R"(cannot parse " 03:04:05Z" as "T")"},
      {"2026-01-02T3:04:05Z", R"(cannot parse "3:04:05Z" as a 2-digit hour)"},
      {"2026-01-02T03-04:05Z", R"(cannot parse "-04:05Z" as ":")"},
      {"2026-01-02T03:4:05Z", R"(cannot parse "4:05Z" as 2-digit minutes)"},
      {"2026-01-02T03:04:5Z", R"(cannot parse "5Z" as 2-digit seconds)"},
      {"2026-01-02T03:04:05", R"(cannot parse "" as a time zone (Z or +hh:mm))"},
      {"2026-01-02T03:04:05+0100", R"(cannot parse "+0100" as a time zone (Z or +hh:mm))"},
      {"2026-01-02T03:04:05.Z", R"(cannot parse ".Z" as a time zone (Z or +hh:mm))"},
      {"2026-01-02T03:04:05Zjunk", R"(extra text: "junk")"},
      {"2026-13-02T03:04:05Z", "month out of range"},
      {"2026-00-02T03:04:05Z", "month out of range"},
      {"2023-02-29T03:04:05Z", "day out of range"},
      {"2026-04-31T03:04:05Z", "day out of range"},
      {"2026-01-02T24:00:00Z", "hour out of range"},
      {"2026-01-02T03:60:00Z", "minute out of range"},
      {"2026-01-02T03:04:60Z", "second out of range"},
      {"2026-01-02T03:04:05+24:00", "time zone offset out of range"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    // Every message starts with the quoted input and the RFC3339 layout name, followed by the
    // case's reason.
    EXPECT_EQ(t.error().Message(), "parsing time " + std::string("\"") + c.in + "\" as RFC3339: " + c.why);
  }
}

// The default Time is the first instant of year one in UTC, not the Unix epoch; IsZero holds only
// for that exact instant, so one nanosecond later is already non-zero.
TEST(Time, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero.Before(Time::FromUnix(0, 0)));
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_FALSE(ParseTime("0001-01-01T00:00:00.000000001Z")->IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());  // the epoch is a real instant
}

// Construction borrows from the seconds to keep nanos within 0 to 999999999: 10 s and -1 ns become
// 9 s and 999999999 ns, and a total of -1 ns becomes -1 s plus 999999999 ns, which UnixNanos turns
// back into -1.
TEST(Time, ConstructionNormalisesNanos) {
  const Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanos(), 999999999);
  const Time u = Time::FromUnixNanos(-1);
  EXPECT_EQ(u.UnixSeconds(), -1);
  EXPECT_EQ(u.Nanos(), 999999999);
  EXPECT_EQ(u.UnixNanos(), -1);
  EXPECT_EQ(Time::FromUnixNanos(1767323045123456789).Format(), "2026-01-02T03:04:05.123456789Z");
}

TEST(Time, ArithmeticAndComparison) {
  const Time t = ParseTime("2026-01-02T03:04:05.9Z").value();
  // Add carries into the seconds: .9 s plus 200 ms is .1 of the next second, and minus 950 ms
  // borrows down to .95 of the previous one.
  EXPECT_EQ(t.Add(200ms).Format(), "2026-01-02T03:04:06.1Z");
  EXPECT_EQ(t.Add(-950ms).Format(), "2026-01-02T03:04:04.95Z");
  EXPECT_EQ(t.Add(24h).Format(), "2026-01-03T03:04:05.9Z");
  EXPECT_EQ(t.Add(90s).Sub(t), 90s);
  EXPECT_EQ(t.Sub(t.Add(1ns)), -1ns);
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_TRUE(t.Add(1ns).After(t));
  EXPECT_FALSE(t.Before(t));

  // Equal compares instants, not offsets; Add keeps the offset.
  const Time local = ParseTime("2026-01-02T04:04:05.9+01:00").value();
  EXPECT_TRUE(local.Equal(t));
  EXPECT_EQ(local.UTC().Format(), "2026-01-02T03:04:05.9Z");
  EXPECT_EQ(local.Add(1h).Format(), "2026-01-02T05:04:05.9+01:00");
}

// Add clamps the seconds at the int64 limits instead of wrapping, so adding the largest Duration
// to a time one second below the maximum lands exactly on the maximum and is not before the start.
TEST(Time, ArithmeticSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Time far = Time::FromUnix(kMax - 1, 0);
  const Time added = far.Add(Duration(kMax));
  EXPECT_EQ(added.UnixSeconds(), kMax);
  EXPECT_FALSE(added.Before(far));
  const Time early = Time::FromUnix(kMin + 1, 0).Add(Duration(kMin));
  EXPECT_EQ(early.UnixSeconds(), kMin);

  // Sub and UnixNanos clamp as well: nearly ten thousand years is far more than int64 nanoseconds
  // can hold, so both directions saturate at the Duration limits.
  const Time a = ParseTime("9999-12-31T23:59:59Z").value();
  const Time b = ParseTime("0001-01-01T00:00:00Z").value();
  EXPECT_EQ(a.Sub(b), Duration(kMax));
  EXPECT_EQ(b.Sub(a), Duration(kMin));
  EXPECT_EQ(a.UnixNanos(), kMax);
  EXPECT_EQ(b.UnixNanos(), kMin);
  // Formatting a saturated instant stays well defined.
  EXPECT_FALSE(added.Format().empty());
}

// FormatMillisUTC converts to UTC, cuts to three fraction digits (.1239 becomes .123) and always
// pads to three, unlike Format, which drops trailing zeros.
TEST(Time, FormatMillisUTC) {
  EXPECT_EQ(ParseTime("2026-01-02T04:04:05.1239+01:00")->FormatMillisUTC(), "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(ParseTime("2026-01-02T03:04:05Z")->FormatMillisUTC(), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(ParseTime("2026-01-02T03:04:05.05Z")->FormatMillisUTC(), "2026-01-02T03:04:05.050Z");
}

// SystemNow reads the real clock, so only a lower bound and the zero offset can be checked.
TEST(Time, SystemNowIsRecent) {
  const Time now = SystemNow();
  EXPECT_TRUE(now.After(ParseTime("2024-01-01T00:00:00Z").value()));
  EXPECT_EQ(now.OffsetSeconds(), 0);
}

TEST(Duration, FormatsCompactly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Duration d;
    std::string want;
  };
  // Below one second the smallest fitting unit is used with a trimmed fraction; from one second
  // up, hours, minutes and seconds are written, keeping 0m and 0s once a larger unit appears, with
  // the seconds fraction down to nanoseconds. The extremes show the sign is handled without
  // overflow, the minimum printing one nanosecond more than the maximum.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {5ns, "5ns"},
      {1us, "1\xc2\xb5s"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {2h, "2h0m0s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-5s, "-5s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParsesUnitsAndFractions) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    Duration want;
  };
  // Accepted forms include an optional sign, number-unit terms in any order whose values add up,
  // digits on only one side of the dot, and a bare 0 with no unit. The limits can also be reached
  // through a fractional unit.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},  // micro sign
      {"12\xce\xbcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"1m30s", 90s},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  // A number followed by the end or by another dot is a missing unit; anything else up to the next
  // digit or dot is read as the unit, so "5 s" reports " s". Any total beyond the int64 nanosecond
  // range is invalid, whether from one term or a sum of terms.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1.5.s", R"(time: missing unit in duration "1.5.s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1m3", R"(time: missing unit in duration "1m3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

// Each formatted duration parses back to the same count, sub-second units and negative values
// included.
TEST(Duration, FormatParseRoundTrip) {
  for (Duration d : std::initializer_list<Duration>{0ns, 1ns, 999ns, 1us, 1500us, 300ms, 1500ms, 90s, 10min, 2h, 26h + 3min + 4567ms, -90s}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace tolvek
