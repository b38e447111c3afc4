// Durations and times written and read the way Go's time package does it, so
// that what we print and store matches the Go implementation of the system.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zerav {

// Go's time.Duration.String(): "1h2m3.5s", "1.5ms", "1.5µs", "100ns", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: "2h30m", "1.5h", "300ms", "-1.5h", "0".
// Units: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// A point in time with the UTC offset it is shown in. Unlike a
// system_clock::time_point it reaches Go's zero time (January 1st of year 1),
// which our stored records use for "never"; a default Timestamp IS that zero
// time, as a zero time.Time is in Go.
struct Timestamp {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // since the Unix epoch, UTC
  int32_t nanos = 0;               // 0..999999999, added to seconds
  int32_t offsetSeconds = 0;       // east of UTC; only changes how it prints

  static Timestamp now();
  static Timestamp zero() { return Timestamp{}; }
  static Timestamp fromTimePoint(std::chrono::system_clock::time_point tp);
  static Timestamp fromUnix(int64_t seconds, int32_t nanos = 0);

  // Go's RFC 3339 parse: "2026-12-15T04:46:25Z", "...T05:46:25+01:00",
  // with an optional fraction of seconds (digits past the ninth are dropped).
  static Result<Timestamp> parse(std::string_view s);

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }

  // Whole seconds: "2026-12-15T04:46:25Z", or "+01:00" for a non-zero offset.
  std::string rfc3339() const;
  // Go's RFC3339Nano: fraction with trailing zeros trimmed (what Go's
  // time.Time writes into JSON).
  std::string rfc3339Nano() const;

  // The same instant in the local time zone (offset from localtime_r) or UTC.
  Timestamp toLocal() const;
  Timestamp toUTC() const;

  // The instant as a time_point, saturated at the limits of its range (the
  // zero time becomes time_point::min()); check isZero() first.
  std::chrono::system_clock::time_point timePoint() const;

  // Comparisons are by instant; the offset does not take part.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// RFC 3339 in UTC ("Z") or with the local offset, whole seconds / Go's
// RFC3339Nano fraction.
std::string formatRFC3339(std::chrono::system_clock::time_point tp, bool utc);
std::string formatRFC3339Nano(std::chrono::system_clock::time_point tp, bool utc);
std::string zeroTimeRFC3339();  // "0001-01-01T00:00:00Z"
Result<Timestamp> parseRFC3339(std::string_view s);

// Local "YYYY/MM/DD HH:MM:SS", the prefix of the services' log lines.
std::string logTimestamp();

}  // namespace zerav
