#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

namespace cvn {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes the fraction v / 10^prec (".125") right-aligned ending before buf[w], without trailing
// zeros and without the dot when the fraction is zero. Returns the new start and v / 10^prec.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoting of parse errors, which differs from Quote on purpose: every byte of a non-ASCII or
// control character is written as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + TimeQuote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// A decimal number at the front of a duration's term: the whole part, and the fraction as the
// integer `frac` over `scale`.
struct TermNumber {
  uint64_t whole = 0;
  uint64_t frac = 0;
  double scale = 1;
};

// The whole part, cut from `s`; false when it passes 2^63, which no duration reaches.
bool CutWhole(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (v > kTwo63 / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The fraction's digits, cut from `s`; digits beyond 63 bits of precision are consumed and
// ignored. Returns how many digits there were.
size_t CutFraction(std::string_view& s, TermNumber& n) {
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (n.frac > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = n.frac * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    n.frac = y;
    n.scale *= 10;
  }
  s.remove_prefix(i);
  return i;
}

// The number of a term ("12", "1.5", ".5", "3."), cut from `s`; it needs a digit.
Result<TermNumber> CutTermNumber(std::string_view& s, std::string_view orig) {
  TermNumber n;
  const size_t before = s.size();
  if (!CutWhole(s, n.whole)) return InvalidDuration(orig);
  const bool pre = s.size() < before;
  bool post = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    post = CutFraction(s, n) > 0;
  }
  if (!pre && !post) return InvalidDuration(orig);  // no digits, as in ".s"
  return n;
}

// One term of a duration, a number and its unit, cut from `s`: its length in nanoseconds.
Result<uint64_t> CutDurationTerm(std::string_view& s, std::string_view orig) {
  if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
  CVN_ASSIGN_OR_RETURN(const TermNumber n, CutTermNumber(s, orig));

  // Unit: everything up to the next number.
  size_t i = 0;
  for (; i < s.size() && !(s[i] == '.' || IsDigit(s[i])); ++i) {
  }
  if (i == 0) return Error("time: missing unit in duration " + TimeQuote(orig));
  const std::string_view u = s.substr(0, i);
  s.remove_prefix(i);
  const uint64_t unit = UnitValue(u);
  if (unit == 0) {
    return Error("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
  }
  if (n.whole > kTwo63 / unit) return InvalidDuration(orig);
  uint64_t v = n.whole * unit;
  if (n.frac > 0) {
    // A double is exact to the nanosecond for fractions of the largest unit (3.6e12 ns).
    v += static_cast<uint64_t>(static_cast<double>(n.frac) * (static_cast<double>(unit) / n.scale));
    if (v > kTwo63) return InvalidDuration(orig);
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Magnitude in unsigned arithmetic, so the minimum value negates cleanly.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    // Below a second: one smaller unit with a fraction, such as 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, two bytes in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // u is now whole seconds.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    CVN_ASSIGN_OR_RETURN(const uint64_t v, CutDurationTerm(s, orig));
    d += v;
    if (d > kTwo63) return InvalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kTwo63 - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

Duration RoundDuration(Duration d, Duration m) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t n = d.count();
  const int64_t mod = m.count();
  if (mod <= 0) return d;
  int64_t r = n % mod;
  // Whether r is below half of mod, without overflow for large mod.
  auto less_than_half = [mod](int64_t x) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(mod);
  };
  int64_t out;
  if (n < 0) {
    r = -r;
    if (less_than_half(r)) return Duration(n + r);
    if (__builtin_sub_overflow(n, mod - r, &out)) return Duration(kMin);
    return Duration(out);
  }
  if (less_than_half(r)) return Duration(n - r);
  if (__builtin_add_overflow(n, mod - r, &out)) return Duration(kMax);
  return Duration(out);
}

}  // namespace cvn
