// Text helpers for ASCII and UTF-8 that several packages need: lower-casing, trimming white
// space, and decoding UTF-8 one character at a time.
//
// Two trims exist on purpose and their names say which set of white space they remove:
// TrimAsciiSpace for protocol and configuration text (headers, command output, names), and
// TrimUnicodeSpace for labels written by people, where a stray no-break space is not unusual.
//
// UTF-8 validity is the strict one: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing
// above U+10FFFF, and no truncated sequence.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cvn {

// `s` with the ASCII capitals A to Z lower-cased; every other byte as it is.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal once their ASCII capitals are lower-cased (header names, auth
// schemes, level names); other bytes must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimAsciiSpace(std::string_view s);

// Whether c is ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
bool IsAsciiSpace(char c);

// The value of the hexadecimal digit c (0-9, a-f, A-F), or -1 when c is none.
int HexDigitValue(char c);

// The runs of s between ASCII white space, in order; empty runs are dropped, so a text of only
// white space gives none. The views point into s.
std::vector<std::string_view> SplitAsciiFields(std::string_view s);

// The pieces of a comma-separated list (a header value, a query parameter), each trimmed of ASCII
// white space, in order; empty pieces are kept, so "" gives one empty piece. The views point
// into s.
std::vector<std::string_view> SplitCommaList(std::string_view s);

// Whether `r` is white space in Unicode: \t, \n, \v, \f, \r, space, U+0085, U+00A0 and the
// space separators U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t r);

// `s` without leading and trailing Unicode white space (IsUnicodeSpace). Bytes that are not
// valid UTF-8 are not space and stop the trim.
std::string_view TrimUnicodeSpace(std::string_view s);
// `s` without trailing Unicode white space, by the same rule.
std::string_view TrimRightUnicodeSpace(std::string_view s);

// The elements of `parts` with `sep` between them, where a separator goes only after text: an
// element joins without one while the result is still empty, so leading empty elements leave no
// trace ({"", "a", "b"} with "/" gives "a/b"), while later empty ones keep theirs ("a//b").
std::string JoinSkippingLeadingEmpty(const std::vector<std::string>& parts, std::string_view sep);

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], or 0 when none does
// (an invalid or truncated sequence). An ASCII byte is a sequence of length 1. `i` < s.size().
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const std::size_t n = s.size();
  const unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) return i + 1 < n && in(at(i + 1), 0x80, 0xbf) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (i + 2 >= n) return 0;
    const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xed ? 0x9f : 0xbf;  // no surrogates
    return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xbf) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (i + 3 >= n) return 0;
    const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xbf) && in(at(i + 3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// One character decoded from the front of a text.
struct DecodedRune {
  char32_t rune;      // U+FFFD when !valid
  std::size_t width;  // bytes it takes; 1 when !valid, so that a caller steps over one byte
  bool valid;
};

// The character at the front of `s`, which must not be empty. A byte that starts no valid
// sequence gives {U+FFFD, 1, false}.
DecodedRune DecodeRune(std::string_view s);

}  // namespace cvn
