/*
 * Converts between text and time values in the formats of Go's time package: durations as signed
 * nanoseconds, and RFC 3339 instants as a Timestamp of UTC seconds, nanoseconds and a display
 * offset. Durations are printed right to left into a fixed buffer through putFraction and putInt.
 * They are parsed as number-unit pairs summed in unsigned nanoseconds against a 2^63 limit.
 * Instants become calendar fields through a day count since 1970 (civilFromDays, daysFromCivil)
 * using floor division, so years before 1970 and back to year 1 work. Parsing subtracts the offset
 * so seconds stay UTC, and printing adds it back; error texts quote their inputs with timeQuote.
 */
#include "platform/timefmt.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <limits>

namespace zerav {
namespace {

using std::chrono::nanoseconds;

constexpr char kHex[] = "0123456789abcdef";
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// ---------------------------------------------------------------------------
// Durations

// The quoting Go's time package uses in its error messages: like %q for
// printable ASCII, but every byte of anything else is written as \xNN.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes below a space and any byte of a multi-byte UTF-8 character become \xNN, so a two-byte
    // character yields two escapes, eight characters in all.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Writes the fraction v / 10^prec in front of *w (moving it left), without
// trailing zeros and without the point when the fraction is zero. Returns
// v / 10^prec.
uint64_t putFraction(char* buf, int& w, uint64_t v, int prec) {
  // Digits are produced least significant first, and printing starts at the first non-zero one,
  // which trims trailing zeros; e.g. v=1200000, prec=6 writes "2", then ".", and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Writes the decimal digits right to left, ending left of what is already there; zero needs its
// own case because the loop would write nothing.
void putInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Nanoseconds per unit; the three microsecond spellings all map to 1000. Zero means an unknown
// unit, which parseDuration turns into its error.
uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return kNanosPerSecond;
  if (unit == "m") return 60 * kNanosPerSecond;
  if (unit == "h") return 3600 * kNanosPerSecond;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Calendar

bool isLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Month must already be 1..12, because it indexes the table directly; parse checks the range
// before calling this.
int daysIn(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

// Rounds toward negative infinity, unlike '/': floorDiv(-1, 86400) is -1, so one second before the
// epoch falls on 1969-12-31 at 86399 seconds into the day.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so February, with its leap day, ends the year and day-of-year needs
  // no leap correction.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, also for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of daysFromCivil; civilFromDays(0) is 1970-01-01 and civilFromDays(-1) is 1969-12-31.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// The sign goes before the zero padding, so year -5 with width 4 prints "-0005".
void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  const std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

std::string formatTimestamp(const Timestamp& t, bool withFraction) {
  int64_t local = 0;
  // If adding the offset would overflow, the UTC fields are printed with the offset suffix still
  // attached.
  if (__builtin_add_overflow(t.seconds, static_cast<int64_t>(t.offsetSeconds), &local)) {
    local = t.seconds;
  }
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);

  std::string out;
  out.reserve(36);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, secOfDay / 3600, 2);
  out += ':';
  appendPadded(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendPadded(out, secOfDay % 60, 2);
  // frac holds at most '.' plus nine digits; a zero fraction prints nothing at all, e.g. 500000000
  // ns gives ".5".
  if (withFraction && t.nanos != 0) {
    char frac[10];
    int w = sizeof frac;
    putFraction(frac, w, static_cast<uint64_t>(t.nanos), 9);
    out.append(frac + w, frac + sizeof frac);
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes, truncated toward zero as Go does.
  int zone = t.offsetSeconds / 60;
  // offsetSeconds -5400 gives zone -90 and "-01:30". An offset of 30 seconds truncates to zone 0
  // and prints "+00:00", not "Z".
  out += zone < 0 ? '-' : '+';
  zone = std::abs(zone);
  appendPadded(out, zone / 60, 2);
  out += ':';
  appendPadded(out, zone % 60, 2);
  return out;
}

}  // namespace

// 1h2m3.5s: 3723500000000 ns; putFraction takes nine digits and writes ".5", leaving 3723; 3723 %
// 60 gives "3s", 62 % 60 gives "2m", and 1 gives "1h".
std::string formatDuration(nanoseconds d) {
  // Go's Duration.format, filling a buffer from the right.
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // The magnitude as unsigned, which also covers the most negative value.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);

  // 1200000 ns falls in the millisecond branch: prec 6 writes ".2" and leaves 1, giving "1.2ms".
  // 999 ns takes prec 0, so there is no fraction: "999ns".
  if (u < kNanosPerSecond) {
    // Below a second use a smaller unit, e.g. 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, buf + sizeof buf);
    }
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      buf[--w] = '\xB5';  // µ (U+00B5) is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = putFraction(buf, w, u, prec);
    putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = putFraction(buf, w, u, 9);
    putInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(buf, w, u);
      }
    }
  }
  // The magnitude of the most negative duration, 2^63, fits in u, so its sign is only added here.
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

// Signs may appear once, at the start; each further element is an optional whole part, an optional
// '.' fraction and a required unit. A positive total may reach 2^63-1, a negative one 2^63.
Result<nanoseconds> parseDuration(std::string_view orig) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const auto invalid = [&] { return Error("time: invalid duration " + timeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number allowed without a unit; "" and "-" fall through
  // to the empty check.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // The check before multiplying keeps v*10 from wrapping; the one after it catches the added
      // digit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits are ignored, not an error.
    uint64_t f = 0;
    // scale is 10 to the number of fraction digits kept; once f would pass the limit, later digits
    // are read and dropped.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point with no digits on either side is rejected here.
    if (!pre && !post) return invalid();  // e.g. ".s"

    // Unit: everything up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    // A number at the end of the text, as in "10", has no unit.
    if (u == 0) return Error("time: missing unit in duration " + timeQuote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Error("time: unknown unit " + timeQuote(unitText) + " in duration " +
                   timeQuote(orig));
    }
    // 2^63 / unit is the largest whole part this unit allows, e.g. about 2562047 for hours.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Two's complement negation: total 2^63 becomes the most negative int64.
  if (neg) return nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return nanoseconds(static_cast<int64_t>(total));
}

Timestamp Timestamp::now() { return fromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::fromTimePoint(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  // floorDiv keeps nanos in 0..999999999 before 1970: -1 ns becomes seconds -1 and nanos
  // 999999999.
  const int64_t secs = floorDiv(ns, static_cast<int64_t>(kNanosPerSecond));
  return fromUnix(secs, static_cast<int32_t>(ns - secs * static_cast<int64_t>(kNanosPerSecond)));
}

Timestamp Timestamp::fromUnix(int64_t seconds, int32_t nanos) {
  Timestamp t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.offsetSeconds = 0;
  return t;
}

Result<Timestamp> Timestamp::parse(std::string_view s) {
  // Go's time.Parse(time.RFC3339, s), element by element, with its messages.
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  size_t pos = 0;
  // pos is read when the message is built, so the quoted rest of the input starts where the
  // failing element began.
  const auto cannotParse = [&](std::string_view element) {
    return Error("parsing time " + timeQuote(s) + " as " + timeQuote(kLayout) + ": cannot parse " +
                 timeQuote(s.substr(pos)) + " as " + timeQuote(element));
  };
  const auto outOfRange = [&](std::string_view what) {
    return Error("parsing time " + timeQuote(s) + ": " + std::string(what) + " out of range");
  };
  const auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  // Exactly `width` digits, or (for the hour) one or two.
  const auto number = [&](size_t width, bool oneDigitOK, int& value) {
    size_t n = 0;
    while (n < width && pos + n < s.size() && isDigit(s[pos + n])) ++n;
    if (n != width && !(oneDigitOK && n == 1)) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + (s[pos + i] - '0');
    pos += n;
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The year takes exactly four digits; "20260-..." fails at the '-' literal because the fifth
  // digit is not read.
  if (!number(4, false, year)) return cannotParse("2006");
  if (!literal('-')) return cannotParse("-");
  if (!number(2, false, month)) return cannotParse("01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-')) return cannotParse("-");
  if (!number(2, false, day)) return cannotParse("02");
  if (!literal('T')) return cannotParse("T");
  // The hour alone may have one digit, as in "T5:04:05Z".
  if (!number(2, true, hour)) return cannotParse("15");
  if (hour > 23) return outOfRange("hour");
  if (!literal(':')) return cannotParse(":");
  if (!number(2, false, minute)) return cannotParse("04");
  if (minute > 59) return outOfRange("minute");
  if (!literal(':')) return cannotParse(":");
  if (!number(2, false, second)) return cannotParse("05");
  if (second > 59) return outOfRange("second");

  // An optional fraction ('.' or ','); digits past the ninth are dropped.
  int32_t nanos = 0;
  // A point or comma only starts a fraction if a digit follows; otherwise it is left in place and
  // fails as the zone.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && isDigit(s[pos + 1])) {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && isDigit(s[pos]); ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    // Scales the kept digits up to nanoseconds: ".5" has one digit and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int offset = 0;
  if (!literal('Z')) {
    const bool signOK = pos < s.size() && (s[pos] == '+' || s[pos] == '-');
    // Needs at least "+hh:mm" left, with the colon three characters after the sign; signOK and
    // shapeOK are tested before number(), so no index goes past the end.
    const bool shapeOK = pos + 6 <= s.size() && s[pos + 3] == ':';
    const size_t zoneStart = pos;
    int oh = 0, om = 0;
    ++pos;
    const bool digitsOK = signOK && shapeOK && number(2, false, oh) && literal(':') &&
                          number(2, false, om);
    if (!digitsOK) {
      // Rewinds so the error quotes the text from the sign onward.
      pos = zoneStart;
      return cannotParse("Z07:00");
    }
    // Go lets offsets of 24 hours or 60 minutes through.
    if (oh > 24) return outOfRange("time zone offset hour");
    if (om > 60) return outOfRange("time zone offset minute");
    // "+01:30" gives 5400 and "-01:30" gives -5400.
    offset = (oh * 60 + om) * 60 * (s[zoneStart] == '-' ? -1 : 1);
  }
  // Trailing text is reported before an invalid day, and the day is checked once the year is
  // known, so 29 February passes only in leap years.
  if (pos != s.size()) {
    return Error("parsing time " + timeQuote(s) + ": extra text: " + timeQuote(s.substr(pos)));
  }
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  Timestamp t;
  // Wall-clock time minus the offset: "05:46:25+01:00" stores the instant of 04:46:25 UTC, and the
  // offset is kept only for printing.
  t.seconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
              second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

std::string Timestamp::rfc3339() const { return formatTimestamp(*this, false); }
std::string Timestamp::rfc3339Nano() const { return formatTimestamp(*this, true); }

// The offset is the one in effect at this instant, read from tm_gmtoff; if localtime_r fails, the
// result prints as UTC.
Timestamp Timestamp::toLocal() const {
  Timestamp t = *this;
  t.offsetSeconds = 0;
  const time_t secs = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&secs, &tm) != nullptr) t.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Timestamp Timestamp::toUTC() const {
  Timestamp t = *this;
  t.offsetSeconds = 0;
  return t;
}

// Out-of-range instants saturate by sign, and duration_cast drops any precision the clock's
// duration cannot hold.
std::chrono::system_clock::time_point Timestamp::timePoint() const {
  using std::chrono::system_clock;
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, static_cast<int64_t>(kNanosPerSecond), &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nanos), &ns)) {
    return seconds < 0 ? system_clock::time_point::min() : system_clock::time_point::max();
  }
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

std::string formatRFC3339(std::chrono::system_clock::time_point tp, bool utc) {
  const Timestamp t = Timestamp::fromTimePoint(tp);
  // Local output converts first, so the suffix is the local offset rather than "Z".
  return utc ? t.rfc3339() : t.toLocal().rfc3339();
}

std::string formatRFC3339Nano(std::chrono::system_clock::time_point tp, bool utc) {
  const Timestamp t = Timestamp::fromTimePoint(tp);
  return utc ? t.rfc3339Nano() : t.toLocal().rfc3339Nano();
}

// A default Timestamp is the zero time, so this prints it in UTC.
std::string zeroTimeRFC3339() { return Timestamp::zero().rfc3339(); }

Result<Timestamp> parseRFC3339(std::string_view s) { return Timestamp::parse(s); }

// Whole seconds from time(), in local time; if the conversion fails, the fixed all-zero text keeps
// the log line format.
std::string logTimestamp() {
  const time_t now = time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return "0000/00/00 00:00:00";
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace zerav
