/*
 * Converts between nanosecond time points and their RFC 3339, ISO 8601, log and HTTP date texts.
 * Formatters split the point into calendar fields with ToCivil and append them zero-padded.
 * Parsers go the other way: small readers move a shared cursor through the text and fill Fields,
 * which FromFields checks and combines with overflow detection. Only the log format uses the local
 * zone, through a per-thread cache; the other formats are in UTC. Parse failures come back as
 * errors that quote the input.
 */
#include "internal/base/time.h"

#include <time.h>

#include <array>
#include <cstdint>

#include "internal/base/format.h"

namespace cvn {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

static_assert(std::is_same_v<Time::duration, nanoseconds>,
              "Time must count nanoseconds: formats and parsers rely on it");

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// The order matters: weekdays are indexed with Sunday as 0 and months with the month number minus
// one, and the HTTP date parser turns a month's position back into its number.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A point split into the civil fields of its day (proleptic Gregorian calendar).
struct Civil {
  int year;
  unsigned month, day, weekday;  // weekday 0 = Sunday
  int64_t hour, minute, second, nanos;
};

// Rounds towards negative infinity, for a positive b. Plain division would turn -1 / 86400 into
// day 0; the negative remainder corrects it to day -1, so times before 1970 land on the right day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// `t` shifted by `offset_seconds` (the zone's offset, 0 for UTC) into civil fields. Integer
// arithmetic on seconds, so the extremes of Time convert without overflow.
Civil ToCivil(Time t, int64_t offset_seconds) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t secs = FloorDiv(ns, kNanosPerSecond) + offset_seconds;
  // Brings a negative remainder into 0 to 999999999, matching the floored seconds. For -1 ns, secs
  // is -1 and nanos is 999999999, which reads as 23:59:59.999999999 on 31 December 1969.
  const int64_t nanos = (ns % kNanosPerSecond + kNanosPerSecond) % kNanosPerSecond;
  const int64_t day_number = FloorDiv(secs, kSecondsPerDay);
  const int64_t in_day = secs - day_number * kSecondsPerDay;
  const sys_days day{days{day_number}};
  const std::chrono::year_month_day ymd{day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               std::chrono::weekday{day}.c_encoding(),
               in_day / 3600,
               in_day / 60 % 60,
               in_day % 60,
               nanos};
}

// Writes digits from the end of the buffer backwards. The width is a minimum for the digits alone:
// -5 with width 2 gives "-05", and longer numbers are not cut. The width must stay below the
// buffer size.
void AppendInt(std::string& out, int64_t v, int width) {
  char buf[24];
  int w = sizeof buf;
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose positive value does not fit in
  // int64_t.
  auto u = neg ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (static_cast<int>(sizeof buf) - w < width) buf[--w] = '0';
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

// "15:04:05".
void AppendClock(std::string& out, const Civil& c) {
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
}

// "2006-01-02T15:04:05".
void AppendDateTime(std::string& out, const Civil& c) {
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += 'T';
  AppendClock(out, c);
}

// The offset of the local zone at `t`, in seconds east of UTC. Each thread keeps the offset of the
// last UTC minute it asked about: zone transitions fall on minute boundaries, and localtime_r takes
// a process-wide lock in the C library.
int64_t LocalOffset(Time t) {
  struct Cache {
    // A minute no Time can reach, since nanoseconds divided down to minutes are far smaller, so
    // the first call on a thread always does the lookup.
    int64_t minute = INT64_MIN;
    int64_t offset = 0;
  };
  thread_local Cache cache;
  const int64_t secs = FloorDiv(t.time_since_epoch().count(), kNanosPerSecond);
  const int64_t minute = FloorDiv(secs, 60);
  if (minute != cache.minute) {
    const time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // If the conversion fails the offset is taken as 0, so the time is written in UTC with a Z.
    cache.offset = localtime_r(&tt, &tm) != nullptr ? tm.tm_gmtoff : 0;
    cache.minute = minute;
  }
  return cache.offset;
}

Error ParseError(std::string_view what, std::string_view s, std::string_view reason) {
  std::string text(what);
  text += ' ';
  text += Quote(s);
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

// Reads exactly `n` decimal digits at `pos`, advancing it.
bool Digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

// The cursor moves only on a match, so callers can try one alternative after another at the same
// place. It also never passes the end of the text, which keeps substr from throwing.
bool Literal(std::string_view s, size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// The zero defaults carry meaning: month 0 marks a name not yet found in the HTTP date parser, and
// nanos and offset stay 0 when the text has none.
struct Fields {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  int64_t offset_seconds = 0;  // east of UTC
};

// Checks the fields and turns them into a Time; on failure returns the reason.
Result<Time> FromFields(const Fields& f) {
  if (f.month < 1 || f.month > 12) return Error("month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(f.year)},
                                        std::chrono::month{static_cast<unsigned>(f.month)},
                                        std::chrono::day{static_cast<unsigned>(f.day)}};
  // The month is already known to be valid, so this catches days beyond the month's length, leap
  // years included: 2024-02-29 passes and 2023-02-29 does not.
  if (!ymd.ok()) return Error("day out of range");
  // Upper bounds are enough because the digit reader yields no negatives. A leap second written as
  // 60 is refused.
  if (f.hour > 23) return Error("hour out of range");
  if (f.minute > 59) return Error("minute out of range");
  if (f.second > 59) return Error("second out of range");
  const int64_t day_number = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to get back to UTC: 12:00:00+02:00 becomes 10:00:00.
  const int64_t secs =
      day_number * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  // Before 1970 borrow the fraction from the next second, so that the earliest representable
  // instant (whose whole second alone is out of range) still converts.
  int64_t whole = secs, frac = f.nanos;
  // For half a second before 1970, secs is -1 and frac 500000000; they become 0 and -500000000,
  // the same instant.
  if (whole < 0 && frac > 0) {
    whole += 1;
    frac -= kNanosPerSecond;
  }
  int64_t ns;
  // Four-digit years reach far beyond what 64-bit nanoseconds can hold, roughly 1677 to 2262, so
  // valid dates such as year 9999 end here.
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, frac, &ns)) {
    return Error("time out of range");
  }
  return Time(nanoseconds(ns));
}

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  const Civil c = ToCivil(t, 0);
  std::string out;
  out.reserve(30);
  AppendDateTime(out, c);
  if (c.nanos != 0) {
    // Nine digits are filled in from the right behind the point, then trailing zeros are dropped:
    // 120000000 becomes ".12". The trim stops before the point because nanos is not zero here.
    char frac[10] = {'.'};
    int64_t v = c.nanos;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  out += 'Z';
  return out;
}

// The fraction is dropped, not rounded, so the text names the second that contains t, before 1970
// too.
std::string FormatRFC3339(Time t) {
  std::string out;
  out.reserve(20);
  AppendDateTime(out, ToCivil(t, 0));
  out += 'Z';
  return out;
}

std::string FormatISO8601Millis(Time t) {
  const Civil c = ToCivil(t, 0);
  std::string out;
  out.reserve(24);
  AppendDateTime(out, c);
  out += '.';
  // Truncated, so 999999999 ns gives 999 and never carries into the next second.
  AppendInt(out, c.nanos / 1'000'000, 3);
  out += 'Z';
  return out;
}

std::string FormatLogTime(Time t) {
  // The offset is looked up for t itself rather than for the present, so an older time gets the
  // offset in force then.
  const int64_t offset = LocalOffset(t);
  const Civil c = ToCivil(t, offset);
  std::string out;
  out.reserve(29);
  AppendDateTime(out, c);
  out += '.';
  AppendInt(out, c.nanos / 1'000'000, 3);
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes only, as the zone text has no seconds field.
  int64_t zone = offset / 60;
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  out += ':';
  AppendInt(out, zone % 60, 2);
  return out;
}

std::string FormatHTTPDate(Time t) {
  const Civil c = ToCivil(t, 0);
  std::string out;
  out.reserve(29);
  out += kWeekdays[c.weekday];
  out += ", ";
  AppendInt(out, c.day, 2);
  out += ' ';
  out += kMonths[c.month - 1];
  out += ' ';
  AppendInt(out, c.year, 4);
  out += ' ';
  AppendClock(out, c);
  out += " GMT";
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  static constexpr std::string_view kWhat = "parse time";
  static constexpr std::string_view kBadForm =
      "want YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z, +hh:mm or -hh:mm";
  Fields f;
  size_t pos = 0;
  // The readers run left to right and the chain stops at the first mismatch, so each one starts
  // where the last ended. Only an upper-case T is accepted.
  if (!(Digits(s, pos, 4, f.year) && Literal(s, pos, "-") && Digits(s, pos, 2, f.month) &&
        Literal(s, pos, "-") && Digits(s, pos, 2, f.day) && Literal(s, pos, "T") &&
        Digits(s, pos, 2, f.hour) && Literal(s, pos, ":") && Digits(s, pos, 2, f.minute) &&
        Literal(s, pos, ":") && Digits(s, pos, 2, f.second))) {
    return ParseError(kWhat, s, kBadForm);
  }
  if (Literal(s, pos, ".")) {
    size_t n = 0;
    // The value of the first fraction digit in nanoseconds, divided by ten for each further one:
    // ".25" adds 200000000 and 50000000. After nine digits it is 0, so a tenth is refused rather
    // than silently ignored.
    int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n == 9) return ParseError(kWhat, s, "fraction longer than 9 digits");
      f.nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (n == 0) return ParseError(kWhat, s, kBadForm);
  }
  if (Literal(s, pos, "Z")) {
    f.offset_seconds = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    int64_t oh = 0, om = 0;
    if (!(Digits(s, pos, 2, oh) && Literal(s, pos, ":") && Digits(s, pos, 2, om))) {
      return ParseError(kWhat, s, kBadForm);
    }
    if (oh > 23 || om > 59) return ParseError(kWhat, s, "time zone offset out of range");
    f.offset_seconds = (neg ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return ParseError(kWhat, s, kBadForm);
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return ParseError(kWhat, s, kBadForm);
  // FromFields gives only the bare reason; the input is added around it below.
  Result<Time> t = FromFields(f);
  if (!t) return ParseError(kWhat, s, t.error().Text());
  return t;
}

Result<Time> ParseHTTPDate(std::string_view s) {
  static constexpr std::string_view kWhat = "parse http date";
  static constexpr std::string_view kBadForm = "want Mon, 02 Jan 2006 15:04:05 GMT";
  size_t pos = 0;
  bool weekday_ok = false;
  // Once a name matches, the short-circuit keeps Literal from being called again, so the cursor
  // moves past one name only.
  for (const char* w : kWeekdays) weekday_ok = weekday_ok || Literal(s, pos, w);
  if (!weekday_ok || !Literal(s, pos, ", ")) return ParseError(kWhat, s, kBadForm);
  Fields f;
  if (!(Digits(s, pos, 2, f.day) && Literal(s, pos, " "))) return ParseError(kWhat, s, kBadForm);
  // Stops at the first match, as month is then no longer 0. If none fits, it stays 0 and the check
  // below rejects the text.
  for (size_t i = 0; i < kMonths.size() && f.month == 0; ++i) {
    if (Literal(s, pos, kMonths[i])) f.month = static_cast<int64_t>(i) + 1;
  }
  if (f.month == 0 ||
      !(Literal(s, pos, " ") && Digits(s, pos, 4, f.year) && Literal(s, pos, " ") &&
        Digits(s, pos, 2, f.hour) && Literal(s, pos, ":") && Digits(s, pos, 2, f.minute) &&
        Literal(s, pos, ":") && Digits(s, pos, 2, f.second) && Literal(s, pos, " GMT")) ||
      pos != s.size()) {
    return ParseError(kWhat, s, kBadForm);
  }
  // The form has neither fraction nor offset, so both keep their zero defaults and the fields are
  // read as UTC.
  Result<Time> t = FromFields(f);
  if (!t) return ParseError(kWhat, s, t.error().Text());
  return t;
}

}  // namespace cvn
