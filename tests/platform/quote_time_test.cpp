/*
 * Checks text and time helpers against Go's output: goQuote's escaping, trimSpace's Unicode white
 * space, Duration formatting and parsing with int64 extremes and exact error messages, and
 * Timestamp's RFC 3339 parsing, formatting, comparison and conversion to and from system_clock and
 * the local zone. Table tests share the in/want Case struct and report the failing input. ScopedTZ
 * sets TZ for the local-time tests and restores the earlier value when it is destroyed, so nested
 * guards unwind cleanly.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include "platform/quote.h"
#include "platform/timefmt.h"

namespace zerav {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Input and expected output, shared by the quoting, trimming and error tables.
struct Case {
  std::string in;
  std::string want;
};

TEST(GoQuote, MatchesStrconvQuote) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"'single'", R"("'single'")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\xff", R"("\xff")"},
      {"a\xe6\x97" "b", R"("a\xe6\x97b")"},  // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\u00a0", R"("\u00a0")"},              // no-break space
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\uffff", R"("\uffff")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

TEST(TrimSpace, StripsUnicodeWhiteSpaceAtBothEnds) {
  // Only whole, valid UTF-8 white-space runes are trimmed; a zero-width space, a lone A0 byte or a
  // truncated sequence ends the trim on that side.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u0085x\u3000\u2029", "x"},
      {"\u2000\u200a\u202f\u205f\u1680y\u2028", "y"},
      {"\u200bz\u200b", "\u200bz\u200b"},  // zero-width space is not white space
      {"\xa0x\xa0", "\xa0x\xa0"},          // a bare A0 byte is not U+00A0
      {"x\xc2", "x\xc2"},                  // truncated sequence at the end
      {"\xe3\x80\x80", ""},                // U+3000 alone
      {"\u00e9\t", "\u00e9"},
  };
  // The failure message quotes the input so invisible runes show up.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << goQuote(c.in);
}

TEST(Duration, FormatsLikeGo) {
  // Below a second the largest fitting unit of ns, µs and ms is used with a fraction; from a
  // second up the output is h, m and s, with s carrying up to nine fractional digits and trailing
  // zeros dropped, so one hour plus 1 ns prints 1h0m0.000000001s.
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1), "1ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(15), "15s"},
      {minutes(1), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(8), "8h0m0s"},
      {hours(2) + minutes(30), "2h30m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {hours(100), "100h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(5), "-5ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The int64 minimum has a magnitude one above the maximum, so its text ends in 808 where the
  // maximum's ends in 807.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
}

TEST(Duration, ParsesLikeGo) {
  // A bare zero with any sign needs no unit, a fraction may lack digits on one side of the point,
  // units chain, and both the micro sign and Greek mu mean microseconds. For 0.333333333h, 3600e9
  // ns × 0.333333333 gives 1199999998800 ns, and fraction digits beyond int64 precision are
  // dropped rather than rejected.
  const struct {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"300ms", milliseconds(300)},
      {"2h30m", hours(2) + minutes(30)},
      {"1.5h", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+2m", minutes(2)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) +
                              microseconds(1) + nanoseconds(1)},
      {"3\u00b5s", microseconds(3)},  // micro sign
      {"3\u03bcs", microseconds(3)},  // Greek mu
      {"1.0000000000000000000001s", seconds(1)},  // precision past int64 is dropped
      {"0.333333333h", nanoseconds(1199999998800)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().what();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseErrorsLikeGo) {
  // No leading digits gives invalid duration, while digits followed by nothing or by a second
  // point give missing unit. Any other suffix is quoted as the unit, with non-ASCII bytes escaped
  // as \xNN, unlike goQuote, which keeps printable runes. A total past the int64 nanosecond range
  // is invalid, e.g. 2562047h48m exceeds the maximum of 2562047h47m16.854775807s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"3\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "3\xc3\xa9")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().what(), c.want) << c.in;
  }
}

TEST(Duration, FormatThenParseRoundTrips) {
  // Values cross unit boundaries: 999 and 1001 ns sit around a microsecond, 59'999'999'999 ns is
  // just under a minute, 3'600'000'000'001 ns is an hour plus 1 ns, and the int64 extremes must
  // survive both ways.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{1'234'567},
                    int64_t{59'999'999'999}, int64_t{3'600'000'000'001}, int64_t{-90'000'000'000},
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto back = parseDuration(formatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.ok()) << n << ": " << back.error().what();
    EXPECT_EQ(back->count(), n);
  }
}

// Sets TZ for one test and puts the previous value back.
class ScopedTZ {
 public:
  // The previous TZ is saved only if one was set; tzset makes the C time functions pick up the new
  // zone at once.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // With nothing saved TZ is removed again, so a process that had no TZ ends up with none.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, which is kept distinct from TZ set to an empty string.
  std::optional<std::string> old_;
};

TEST(Timestamp, ZeroTimeRoundTrips) {
  EXPECT_EQ(zeroTimeRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Timestamp{}.isZero());
  EXPECT_EQ(Timestamp::zero().rfc3339Nano(), "0001-01-01T00:00:00Z");

  auto t = Timestamp::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.ok()) << t.error().what();
  EXPECT_TRUE(t->isZero());
  // The zero time sits this many seconds before the Unix epoch.
  EXPECT_EQ(t->seconds, -62135596800);
  EXPECT_EQ(t->rfc3339(), "0001-01-01T00:00:00Z");
  // The zero time converts to the smallest time_point rather than a wrapped or clamped value.
  EXPECT_EQ(Timestamp::zero().timePoint(), std::chrono::system_clock::time_point::min());

  // The Unix epoch is a real instant and not the zero value.
  EXPECT_FALSE(Timestamp::fromUnix(0).isZero());
  EXPECT_EQ(Timestamp::fromUnix(0).rfc3339(), "1970-01-01T00:00:00Z");
}

TEST(Timestamp, ParsesOffsetsAndFractions) {
  // seconds always holds the UTC instant and offsetSeconds only drives formatting: the +02:00 case
  // is 7200 seconds below the Z cases and the -05:30 case shifts by 19800. An explicit +00:00
  // prints back as Z. rfc3339 drops the fraction, while rfc3339Nano keeps at most nine digits with
  // trailing zeros trimmed, so .000100 prints .0001, and the fraction before the epoch still
  // counts forward from seconds.
  const struct {
    const char* in;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    const char* rfc3339;
    const char* nano;
  } cases[] = {
      {"2026-12-15T04:46:25Z", 1797309985, 0, 0, "2026-12-15T04:46:25Z", "2026-12-15T04:46:25Z"},
      {"2026-12-15T05:46:25+01:00", 1797309985, 0, 3600, "2026-12-15T05:46:25+01:00",
       "2026-12-15T05:46:25+01:00"},
      {"2026-12-14T23:16:25-05:30", 1797309985, 0, -19800, "2026-12-14T23:16:25-05:30",
       "2026-12-14T23:16:25-05:30"},
      {"2026-12-15T04:46:25+00:00", 1797309985, 0, 0, "2026-12-15T04:46:25Z",
       "2026-12-15T04:46:25Z"},
      {"2026-12-15T04:46:25.5Z", 1797309985, 500000000, 0, "2026-12-15T04:46:25Z",
       "2026-12-15T04:46:25.5Z"},
      {"2026-12-15T04:46:25.123456789Z", 1797309985, 123456789, 0, "2026-12-15T04:46:25Z",
       "2026-12-15T04:46:25.123456789Z"},
      {"2026-12-15T04:46:25.1234567891234Z", 1797309985, 123456789, 0, "2026-12-15T04:46:25Z",
       "2026-12-15T04:46:25.123456789Z"},
      {"2026-12-15T04:46:25.000100+02:00", 1797302785, 100000, 7200, "2026-12-15T04:46:25+02:00",
       "2026-12-15T04:46:25.0001+02:00"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59.75Z", -1, 750000000, 0, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.75Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59Z"},
      // Looser forms Go's parser lets through: a one-digit hour, a comma
      // before the fraction, a 24-hour offset.
      {"2026-12-15T4:46:25Z", 1797309985, 0, 0, "2026-12-15T04:46:25Z", "2026-12-15T04:46:25Z"},
      {"2026-12-15T04:46:25,5Z", 1797309985, 500000000, 0, "2026-12-15T04:46:25Z",
       "2026-12-15T04:46:25.5Z"},
      {"2026-12-16T04:46:25+24:00", 1797309985, 0, 86400, "2026-12-16T04:46:25+24:00",
       "2026-12-16T04:46:25+24:00"},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().what();
    EXPECT_EQ(t->seconds, c.seconds) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.in;
    EXPECT_EQ(t->rfc3339(), c.rfc3339) << c.in;
    EXPECT_EQ(t->rfc3339Nano(), c.nano) << c.in;
  }
}

TEST(Timestamp, ParseRejectsMalformedText) {
  // Layout mismatches quote the remaining input and the layout element that failed; range errors
  // come once the text has matched and name only the field, such as a leap day in a common year or
  // day 31 of a 30-day month; leftover input is reported as extra text.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-15 04:46:25Z",
       R"(parsing time "2026-12-15 04:46:25Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 04:46:25Z" as "T")"},
      {"2026-12-15T04:46:25",
       R"(parsing time "2026-12-15T04:46:25" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-15T04:46:25+0100",
       R"(parsing time "2026-12-15T04:46:25+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"26-12-15T04:46:25Z",
       R"(parsing time "26-12-15T04:46:25Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-12-15T04:46:25Z" as "2006")"},
      {"2026-12-15T04:46:25.Z",
       R"(parsing time "2026-12-15T04:46:25.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-12-15T04:46:25Zjunk", R"(parsing time "2026-12-15T04:46:25Zjunk": extra text: "junk")"},
      {"2026-13-15T04:46:25Z", R"(parsing time "2026-13-15T04:46:25Z": month out of range)"},
      {"2026-00-15T04:46:25Z", R"(parsing time "2026-00-15T04:46:25Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T23:60:00Z", R"(parsing time "2026-12-15T23:60:00Z": minute out of range)"},
      {"2026-12-15T23:59:60Z", R"(parsing time "2026-12-15T23:59:60Z": second out of range)"},
      {"2026-12-15T04:46:25+25:00",
       R"(parsing time "2026-12-15T04:46:25+25:00": time zone offset hour out of range)"},
      {"2026-12-15T04:46:25-01:61",
       R"(parsing time "2026-12-15T04:46:25-01:61": time zone offset minute out of range)"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().what(), c.want) << c.in;
  }
}

TEST(Timestamp, ComparesInstantsNotOffsets) {
  auto utc = Timestamp::parse("2026-12-15T04:46:25Z");
  auto plusOne = Timestamp::parse("2026-12-15T05:46:25+01:00");
  auto later = Timestamp::parse("2026-12-15T04:46:25.000000001Z");
  ASSERT_TRUE(utc.ok() && plusOne.ok() && later.ok());
  // Equality and ordering compare the instant, so the same moment under two offsets is equal, and
  // a single nanosecond later is greater.
  EXPECT_EQ(*utc, *plusOne);
  EXPECT_LT(*plusOne, *later);
  EXPECT_GT(*later, *utc);
  EXPECT_LT(Timestamp::zero(), *utc);
  // toUTC keeps the instant and only changes the offset to zero.
  EXPECT_EQ(plusOne->toUTC().rfc3339(), "2026-12-15T04:46:25Z");
}

TEST(Timestamp, TimePointConversions) {
  using std::chrono::system_clock;
  const system_clock::time_point tp{std::chrono::duration_cast<system_clock::duration>(
      seconds(1797309985) + milliseconds(250))};
  // The second argument selects UTC output; false formats in the local zone, as the local-offset
  // tests show.
  EXPECT_EQ(formatRFC3339(tp, true), "2026-12-15T04:46:25Z");
  EXPECT_EQ(formatRFC3339Nano(tp, true), "2026-12-15T04:46:25.25Z");
  // Converting back gives the same time_point, the 250 ms fraction included.
  EXPECT_EQ(Timestamp::fromTimePoint(tp).timePoint(), tp);

  // Before the epoch the fraction still counts forward from the whole second.
  const system_clock::time_point before{
      std::chrono::duration_cast<system_clock::duration>(-milliseconds(1500))};
  const Timestamp t = Timestamp::fromTimePoint(before);
  // -1.5 s floors to -2 whole seconds plus 500000000 ns, not -1 and -500000000.
  EXPECT_EQ(t.seconds, -2);
  EXPECT_EQ(t.nanos, 500000000);
  EXPECT_EQ(t.rfc3339Nano(), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(t.timePoint(), before);
}

TEST(Timestamp, LocalOffsets) {
  // POSIX zone rule: one hour east of UTC (POSIX writes the sign inverted), with summer time from
  // the last Sunday of March until the last Sunday of October at 03:00.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  using std::chrono::system_clock;
  const system_clock::time_point winter{seconds(1797309985)};
  EXPECT_EQ(formatRFC3339(winter, false), "2026-12-15T05:46:25+01:00");
  EXPECT_EQ(formatRFC3339(winter, true), "2026-12-15T04:46:25Z");

  auto summer = Timestamp::parse("2026-07-01T10:00:00.5Z");
  ASSERT_TRUE(summer.ok());
  // Summer time in the same rule adds a second hour, so 10:00Z reads 12:00+02:00 and the fraction
  // is kept.
  EXPECT_EQ(summer->toLocal().rfc3339Nano(), "2026-07-01T12:00:00.5+02:00");

  // A nested guard; guards unwind in reverse order, so each restores the zone set before it.
  ScopedTZ india("IST-5:30");
  EXPECT_EQ(summer->toLocal().rfc3339(), "2026-07-01T15:30:00+05:30");

  ScopedTZ west("XST8");
  // A zone eight hours west with no summer rule yields a fixed -08:00.
  EXPECT_EQ(summer->toLocal().rfc3339(), "2026-07-01T02:00:00-08:00");
}

TEST(Timestamp, LogTimestampShape) {
  // With the zone forced to UTC, the local log stamp and the UTC now() share a calendar day.
  ScopedTZ tz("UTC0");
  const std::string before = Timestamp::now().rfc3339();
  const std::string stamp = logTimestamp();
  // The log stamp is a slash-separated date and a time to the second, with no fraction or zone.
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
      << stamp;
  // Same calendar day as now() in UTC unless the test straddles midnight.
  const std::string after = Timestamp::now().rfc3339();
  if (before.substr(0, 10) == after.substr(0, 10)) {
    std::string day = before.substr(0, 10);
    // The dashes of the RFC 3339 date are turned into slashes so it can be compared with the log
    // stamp's date.
    day[4] = day[7] = '/';
    EXPECT_EQ(stamp.substr(0, 10), day);
  }
}

}  // namespace
}  // namespace zerav
