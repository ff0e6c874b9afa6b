/*
 * Helpers that work on ASCII byte by byte and on UTF-8 by decoding. The trimming and splitting
 * functions return views into the caller's text, which must outlive them, while AsciiLower and
 * JoinSkippingLeadingEmpty build new strings. Unicode trimming goes through DecodeRune, which
 * relies on Utf8SequenceLength for validity.
 */
#include "internal/base/strings.h"

namespace cvn {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folding by range rather than by setting bit 0x20 keeps "[" and "{" distinct.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitAsciiFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    // Trailing white space leaves i equal to start at the end of the text, so no empty field is
    // added.
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> SplitCommaList(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t comma = s.find(',');
    // Without a comma, substr takes the whole remainder, so the last piece is pushed before the
    // return. For "a," the remainder is empty and becomes a second, empty piece.
    pieces.push_back(TrimAsciiSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    s.remove_prefix(comma + 1);
  }
}

bool IsUnicodeSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
           r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid || !IsUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  return TrimRightUnicodeSpace(s);
}

std::string_view TrimRightUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    // For "v1\xC2\x85" start moves from 3 back to 2, the lead byte; the two bytes decode to U+0085
    // and are removed together.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune d = DecodeRune(s.substr(start));
    // Not one whole valid character ending the text: the last byte alone is invalid, not space.
    if (!d.valid || start + d.width != s.size() || !IsUnicodeSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string JoinSkippingLeadingEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

DecodedRune DecodeRune(std::string_view s) {
  const std::size_t n = Utf8SequenceLength(s, 0);
  if (n == 0) return {0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 1) return {b0, 1, true};
  // Indexed by sequence length, the masks strip the length marker from the lead byte. Lengths 0
  // and 1 have already returned.
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t r = b0 & kLeadMask[n];
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {r, n, true};
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace cvn
