/*
 * Turns C++ values into the text PostgreSQL reads, and the server's text output back into C++
 * values. The Param constructors build their text up front, with arrays going through
 * ArrayLiteral, which leaves quoting to a per-element callback. In the other direction the
 * timestamp parser eats a string_view from the front, while the number parsers demand that
 * std::from_chars consume the whole input. A failed parse comes back as an error value, and no
 * state is shared between calls.
 */
#include "internal/store/values.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "internal/base/crypto.h"
#include "internal/base/format.h"

namespace cvn::store {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::sys_days;

Error ValueError(std::string_view what, std::string_view text) {
  return Error(fmt::format("cannot parse {} from {}", what, Quote(text)));
}

// One array element, double-quoted, with its quotes and backslashes escaped.
void AppendElement(std::string& out, std::string_view s) {
  // Quoting every element means commas, braces, spaces, an empty string and the word NULL need no
  // handling of their own.
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// "{" + each element as `append` writes it, comma-separated + "}".
template <typename T, typename Append>
std::string ArrayLiteral(const std::vector<T>& v, Append append) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    append(out, v[i]);
  }
  out += '}';
  return out;
}

template <typename T>
std::string NumberArray(const std::vector<T>& v) {
  return ArrayLiteral(v, [](std::string& out, T n) { out += std::to_string(n); });
}

// Reads exactly `n` decimal digits (or, with n == 0, one or more) from the front of `s`.
bool TakeDigits(std::string_view& s, std::size_t n, std::int64_t* out) {
  std::size_t len = 0;
  while (len < s.size() && s[len] >= '0' && s[len] <= '9' && (n == 0 || len < n)) ++len;
  // The cap of 12 digits keeps v well inside 64 bits. A refusal leaves s and *out untouched. With
  // n == 2, "123" yields 12 and leaves "3" for the next TakeChar to reject.
  if (len == 0 || (n != 0 && len != n) || len > 12) return false;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(len);
  *out = v;
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

Param::Param(double v) : null_(false) {
  // fmt would write nan and inf, so these get PostgreSQL's own spellings; finite values get fmt's
  // shortest text that reads back to the same double, so 0.1 stays 0.1.
  if (std::isnan(v)) {
    text_ = "NaN";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    text_ = fmt::format("{}", v);
  }
}

Param::Param(Time t) : text_(FormatTimestamptz(t)), null_(false) {}

// The \x prefix marks the hexadecimal form; without it the server would take the digits themselves
// as the bytes.
Param::Param(const Bytes& b) : text_("\\x" + HexEncode(b.data)), null_(false) {}

Param::Param(const std::vector<std::string>& v)
    : text_(ArrayLiteral(v, AppendElement)), null_(false) {}

Param::Param(const std::vector<std::optional<std::string>>& v)
    : text_(FormatTextArray(v)), null_(false) {}

Param::Param(const std::vector<std::int32_t>& v) : text_(NumberArray(v)), null_(false) {}
Param::Param(const std::vector<std::int64_t>& v) : text_(NumberArray(v)), null_(false) {}

Param::Param(const std::vector<Time>& v)
    : text_(ArrayLiteral(
          v, [](std::string& out, Time t) { AppendElement(out, FormatTimestamptz(t)); })),
      null_(false) {}

std::string FormatTimestamptz(Time t) {
  // Flooring both times keeps the time of day non-negative before 1970: -1 microsecond is day -1
  // plus 86399999999 microseconds, printed as 1969-12-31 23:59:59.999999. A cast would round
  // towards zero and leave a negative remainder.
  auto us = std::chrono::floor<microseconds>(t.time_since_epoch());
  auto day = std::chrono::floor<days>(us);
  std::chrono::year_month_day ymd{sys_days(day)};
  std::chrono::hh_mm_ss<microseconds> hms(us - day);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string FormatTextArray(const std::vector<std::optional<std::string>>& items) {
  return ArrayLiteral(items, [](std::string& out, const std::optional<std::string>& item) {
    if (item) {
      AppendElement(out, *item);
    } else {
      out += "NULL";
    }
  });
}

std::string FormatInterval(Duration d) {
  // duration_cast cuts towards zero, so a negative duration loses its fraction upwards, unlike the
  // floor in FormatTimestamptz.
  return fmt::format("{} microseconds", std::chrono::duration_cast<microseconds>(d).count());
}

Result<Time> ParseTimestamptz(std::string_view text) {
  std::string_view s = text;
  std::int64_t year, month, day, hour, minute, second;
  if (!TakeDigits(s, 0, &year) || !TakeChar(s, '-') || !TakeDigits(s, 2, &month) ||
      !TakeChar(s, '-') || !TakeDigits(s, 2, &day) || !TakeChar(s, ' ') ||
      !TakeDigits(s, 2, &hour) || !TakeChar(s, ':') || !TakeDigits(s, 2, &minute) ||
      !TakeChar(s, ':') || !TakeDigits(s, 2, &second)) {
    return ValueError("timestamptz", text);
  }
  std::int64_t micros = 0;
  if (TakeChar(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 9) return ValueError("timestamptz", text);
    // Scales the fraction to six digits: .5 becomes 500000, and .1234567 loses its 7.
    for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < n ? s[i] - '0' : 0);
    s.remove_prefix(n);
  }
  int sign = 0;
  // The offset sign is required, since a time without an offset names no single instant.
  if (TakeChar(s, '+')) {
    sign = 1;
  } else if (TakeChar(s, '-')) {
    sign = -1;
  } else {
    return ValueError("timestamptz", text);
  }
  std::int64_t off_h = 0, off_m = 0, off_s = 0;
  if (!TakeDigits(s, 2, &off_h)) return ValueError("timestamptz", text);
  if (TakeChar(s, ':')) {
    if (!TakeDigits(s, 2, &off_m)) return ValueError("timestamptz", text);
    if (TakeChar(s, ':') && !TakeDigits(s, 2, &off_s)) return ValueError("timestamptz", text);
  }
  bool bc = false;
  if (s == " BC") {
    bc = true;
    s = {};
  }
  // There is no year 0 in this notation. The day is left to ymd.ok(), which knows month lengths
  // and leap years.
  if (!s.empty() || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 ||
      year == 0) {
    return ValueError("timestamptz", text);
  }
  // 1 BC is year 0 in the chrono calendar, and 44 BC is -43.
  std::int64_t astro_year = bc ? 1 - year : year;
  if (astro_year < -30000 || astro_year > 300000) {
    return Error(fmt::format("timestamptz {} is out of range", Quote(text)));
  }
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(astro_year)),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return ValueError("timestamptz", text);
  // Subtracting the signed offset gives UTC: 08:34:05+05:30 is 30845 - 19800 = 11045 seconds, or
  // 03:04:05. The 64-bit factor keeps the day count from being multiplied in a narrower type.
  std::int64_t secs = sys_days(ymd).time_since_epoch().count() * std::int64_t{86400} + hour * 3600 +
                      minute * 60 + second - sign * (off_h * 3600 + off_m * 60 + off_s);
  constexpr std::int64_t kMaxMicros = std::numeric_limits<Time::rep>::max() / 1000;
  constexpr std::int64_t kMinMicros = std::numeric_limits<Time::rep>::min() / 1000;
  // Checked in seconds first so that the product below cannot overflow.
  if (secs > kMaxMicros / 1000000 + 1 || secs < kMinMicros / 1000000 - 1) {
    return Error(fmt::format("timestamptz {} is out of range", Quote(text)));
  }
  // micros counts forward even before 1970: 23:59:59.999999 on 1969-12-31 is -1000000 + 999999 =
  // -1.
  std::int64_t us = secs * 1000000 + micros;
  if (us > kMaxMicros || us < kMinMicros) {
    return Error(fmt::format("timestamptz {} is out of range", Quote(text)));
  }
  return Time(std::chrono::duration_cast<Time::duration>(microseconds(us)));
}

Result<std::vector<std::optional<std::string>>> ParseTextArray(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '[') {  // dimension decoration, e.g. "[0:1]={a,b}"
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return ValueError("array", text);
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return ValueError("array", text);
  s = s.substr(1, s.size() - 2);
  std::vector<std::optional<std::string>> out;
  if (s.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::string item;
    bool quoted = false;
    if (i < s.size() && s[i] == '"') {
      quoted = true;
      ++i;
      for (;;) {
        if (i >= s.size()) return ValueError("array", text);
        char c = s[i++];
        if (c == '"') break;
        // The closing quote is tested before this, so an escaped quote or backslash is added as
        // plain content.
        if (c == '\\') {
          if (i >= s.size()) return ValueError("array", text);
          c = s[i++];
        }
        item += c;
      }
    } else {
      while (i < s.size() && s[i] != ',') {
        char c = s[i++];
        if (c == '{' || c == '}' || c == '"') return ValueError("array", text);
        if (c == '\\') {
          if (i >= s.size()) return ValueError("array", text);
          c = s[i++];
        }
        item += c;
      }
      // An empty string arrives as "", so nothing between commas is malformed; this is also what
      // refuses {a,} and {,a}.
      if (item.empty()) return ValueError("array", text);
    }
    // Only an unquoted, upper-case NULL is absent; "NULL" in quotes and a bare null are strings.
    if (!quoted && item == "NULL") {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(item));
    }
    if (i == s.size()) break;
    if (s[i] != ',') return ValueError("array", text);
    ++i;
  }
  return out;
}

Result<std::int64_t> ParseInt64(std::string_view s) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // ec catches empty and overflowing input, and the pointer check catches trailing text such as
  // 12x.
  if (ec != std::errc() || ptr != s.data() + s.size()) return ValueError("integer", s);
  return v;
}

Result<std::int32_t> ParseInt32(std::string_view s) {
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return ValueError("32-bit integer", s);
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "t") return true;
  if (s == "f") return false;
  return ValueError("boolean", s);
}

Result<double> ParseDouble(std::string_view s) {
  double v = 0;
  // from_chars also reads Infinity, -Infinity and NaN, the forms Param writes.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return ValueError("double", s);
  return v;
}

Result<std::string> ParseBytea(std::string_view s) {
  // libpq wants a zero-terminated string, which a string_view does not promise. The result may
  // contain zero bytes, so its length comes from len, and its memory must go back through
  // PQfreemem.
  std::string input(s);
  std::size_t len = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(input.c_str()), &len);
  if (raw == nullptr) return Error("cannot parse bytea");
  std::string out(reinterpret_cast<const char*>(raw), len);
  PQfreemem(raw);
  return out;
}

}  // namespace cvn::store
