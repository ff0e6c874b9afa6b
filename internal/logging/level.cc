#include "internal/logging/level.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "internal/base/format.h"

namespace cvn::logging {
namespace {

struct NamedLevel {
  std::string_view name;  // lower case, as parsed
  std::string_view printed;
  int level;
};

constexpr std::array<NamedLevel, 5> kLevels = {{
    {"trace", "TRACE", kLevelTrace},
    {"debug", "DEBUG", kLevelDebug},
    {"info", "INFO", kLevelInfo},
    {"warn", "WARN", kLevelWarn},
    {"error", "ERROR", kLevelError},
}};

constexpr char32_t kRuneError = 0xFFFD;

// Go's strings.TrimSpace: Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    if (!internal::IsSpace(internal::DecodeRune(s, &n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last rune: step back over at most three continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n = 0;
    char32_t r = internal::DecodeRune(s.substr(start), &n);
    if (start + n != s.size()) {
      // Not a whole rune ending the text: the last byte alone is invalid, not space.
      break;
    }
    if (!internal::IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool EqualFoldAscii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string WithOffset(std::string_view base, int64_t offset) {
  if (offset == 0) return std::string(base);
  return fmt::format("{}{:+d}", base, offset);
}

}  // namespace

Result<int> ParseLevel(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return kLevelInfo;
  // Only ASCII letters occur in the names, and no non-ASCII rune lower-cases to a lone ASCII
  // letter of them, so an ASCII fold matches exactly what a Unicode lower-casing would.
  for (const NamedLevel& l : kLevels) {
    if (EqualFoldAscii(trimmed, l.name)) return l.level;
  }
  return Error(
      fmt::format("unknown log level {}: want trace, debug, info, warn, or error", Quote(text)));
}

std::string LevelString(int level) {
  for (const NamedLevel& l : kLevels) {
    if (l.level == level) return std::string(l.printed);
  }
  return internal::PlatformLevelString(level);
}

namespace internal {

std::string PlatformLevelString(int level) {
  const int64_t l = level;
  if (l < kLevelInfo) return WithOffset("DEBUG", l - kLevelDebug);
  if (l < kLevelWarn) return WithOffset("INFO", l - kLevelInfo);
  if (l < kLevelError) return WithOffset("WARN", l - kLevelWarn);
  return WithOffset("ERROR", l - kLevelError);
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
           r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

char32_t DecodeRune(std::string_view s, size_t* size) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  *size = 1;
  if (b0 < 0x80) return b0;
  size_t need = 0;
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
  if (s.size() < need + 1) return kRuneError;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  *size = need + 1;
  return r;
}

}  // namespace internal
}  // namespace cvn::logging
