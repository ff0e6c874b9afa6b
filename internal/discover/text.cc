#include "internal/discover/text.h"

namespace cvn::discover {

namespace {
constexpr char32_t kRuneError = 0xFFFD;
}  // namespace

bool IsUnicodeSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
           r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

char32_t DecodeRune(std::string_view s, std::size_t* size) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  *size = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kRuneError;
  }
  if (s.size() <= need) return kRuneError;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  *size = need + 1;
  return r;
}

std::string_view TrimRightUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    // The start of the last rune: step back over at most three continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t n = 0;
    const char32_t r = DecodeRune(s.substr(start), &n);
    if (start + n != s.size()) break;  // the last byte alone is invalid, not space
    if (!IsUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = 0;
    if (!IsUnicodeSpace(DecodeRune(s, &n))) break;
    s.remove_prefix(n);
  }
  return TrimRightUnicodeSpace(s);
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_word = false;
  std::size_t word_start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 0;
    const bool space = IsUnicodeSpace(DecodeRune(s.substr(i), &n));
    if (space && in_word) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(word_start, i - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = i;
      in_word = true;
    }
    i += n;
  }
  if (in_word) {
    if (!out.empty()) out += ' ';
    out.append(s.substr(word_start));
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace cvn::discover
