/*
 * Turns configuration text into numbers, accepting a value only when the whole text fits the
 * syntax. Both parsers check the characters themselves before handing over to `std::from_chars`,
 * which would otherwise stop at the first foreign character.
 */
#include "internal/config/numbers.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace cvn::config {
namespace {

bool IsDigitIn(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

NumberParse ParseInteger(std::string_view s, bool prefixes, std::int64_t min, std::int64_t max,
                         std::int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are needed, so a bare "0x" stays decimal and fails on the "x". "0x1F"
  // continues as "1F" in base 16 and gives 31.
  if (prefixes && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return NumberParse::kNotANumber;
  // Done before the conversion so that a long digit run with a stray letter is reported as no
  // number, not as out of range. It also refuses a second sign, as in "+-5".
  for (char c : s) {
    if (!IsDigitIn(c, base)) return NumberParse::kNotANumber;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return NumberParse::kOutOfRange;
  if (ec != std::errc() || ptr != s.data() + s.size()) return NumberParse::kNotANumber;

  constexpr std::uint64_t kMaxMagnitude =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::int64_t value = 0;
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is valid only
    // after a "-". That value is set directly, because it cannot be held as a positive int64 and
    // then negated.
    if (magnitude > kMaxMagnitude + 1) return NumberParse::kOutOfRange;
    value = magnitude == kMaxMagnitude + 1 ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxMagnitude) return NumberParse::kOutOfRange;
    value = static_cast<std::int64_t>(magnitude);
  }
  // `*out` is written only past this check, so it keeps its old value on any failure.
  if (value < min || value > max) return NumberParse::kOutOfRange;
  *out = value;
  return NumberParse::kOk;
}

std::optional<double> ParseDecimalFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // Check the whole syntax first: from_chars alone would also take "inf", "nan" and stop early.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && IsDecimalDigit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDecimalDigit(body[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough, but "." or a lone sign is refused. Past this line
  // `s` is not empty, which `s.front()` below relies on.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && IsDecimalDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  // from_chars takes a leading "-" but not "+".
  std::string_view text = s.front() == '+' ? body : s;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace cvn::config
