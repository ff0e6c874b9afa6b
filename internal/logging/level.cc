#include "internal/logging/level.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"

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

std::string WithOffset(std::string_view base, int64_t offset) {
  if (offset == 0) return std::string(base);
  return fmt::format("{}{:+d}", base, offset);
}

}  // namespace

Result<int> ParseLevel(std::string_view text) {
  std::string_view trimmed = TrimUnicodeSpace(text);
  if (trimmed.empty()) return kLevelInfo;
  // Only ASCII letters occur in the names, and no non-ASCII rune lower-cases to a lone ASCII
  // letter of them, so an ASCII fold matches exactly what a Unicode lower-casing would.
  for (const NamedLevel& l : kLevels) {
    if (AsciiEqualFold(trimmed, l.name)) return l.level;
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

}  // namespace internal
}  // namespace cvn::logging
