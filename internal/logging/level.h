// Log levels: the five named levels, their parsing and printing, and the settable level cell
// that decides which records a logger writes.
//
// Levels are signed integers on a scale where DEBUG is -4, INFO 0, WARN 4 and ERROR 8; TRACE sits
// four steps below DEBUG at -8, so a logger at DEBUG drops trace records and one at TRACE writes
// everything. A record is written when its level is at least the logger's minimum.
//
// Thread-safety: the functions are pure; a LevelVar may be read and set from any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn::logging {

inline constexpr int kLevelTrace = -8;
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// Parses a level name such as a configuration file or flag gives it. Surrounding white space is
// trimmed; an empty or blank text is INFO. Names are matched without regard to case against
// "trace", "debug", "info", "warn" and "error". Anything else is refused with
//   unknown log level "<text>": want trace, debug, info, warn, or error
// where <text> is the argument as passed (untrimmed), quoted with Quote (format.h). The error
// wraps nothing.
Result<int> ParseLevel(std::string_view text);

// The printed form of a level: "TRACE", "DEBUG", "INFO", "WARN" or "ERROR" for the named levels;
// any other value is the nearest standard level at or below it with a signed offset ("DEBUG+2",
// "INFO+2", "ERROR+4"), values below DEBUG counting from DEBUG ("DEBUG-2" for -6, "DEBUG-5" for
// -9).
std::string LevelString(int level);

// A level as an attribute value. A top-level attribute named "level" holding one prints as
// LevelString gives it; see logger.h.
struct Level {
  int value;
};

// The minimum level of a logger, settable while loggers use it. Starts at INFO. Loggers read it
// on every record, so a change applies to the next record of every logger sharing the cell.
class LevelVar {
 public:
  LevelVar() = default;
  explicit LevelVar(int level) : level_(level) {}
  LevelVar(const LevelVar&) = delete;
  LevelVar& operator=(const LevelVar&) = delete;

  int Level() const { return level_.load(std::memory_order_relaxed); }
  void Set(int level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<int> level_{kLevelInfo};
};

namespace internal {
// The logging platform's own text for a level, without the TRACE name: -8 is "DEBUG-4". Printed
// for level values that are not rewritten (inside a group, or under another key).
std::string PlatformLevelString(int level);
}  // namespace internal

}  // namespace cvn::logging
