// The process logger: leveled, structured records written as one key=value text line each.
//
//   logging::Logger log = logging::New(level_var);
//   log.Info("build queue started", {{"workers", 1}, {"capacity", 100}});
// writes
//   time=2026-01-02T03:04:05.123Z level=INFO msg="build queue started" workers=1 capacity=100
//
// Line format: the record's time in the log-line form (local zone, milliseconds, "Z" in UTC), its
// level as LevelString prints it, its message under "msg", the attributes added with `With`, then
// the record's own attributes in order; see text_format.h for quoting. Top-level attributes named
// "level" holding a `Level` print as LevelString gives it; inside a group they keep the logging
// platform's own level text. No source locations are added.
//
// Cost: a record below the logger's level is dropped after one atomic load; attribute values
// are views (value.h), so nothing is formatted, copied or resolved (LogValue) for it. Callers
// that build costly attributes for trace records check `Enabled` first.
//
// Ownership and threads: a Logger is a cheap-to-copy handle to shared, immutable handler state;
// use copies from any number of threads. Lines are formatted by the calling thread and written
// under the sink's mutex with one write per line, so lines from concurrent records never
// interleave. All loggers writing to standard error share one such mutex. A default-constructed
// Logger logs through the process default logger as it is at the time of each call.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

#include "internal/base/time.h"
#include "internal/logging/level.h"
#include "internal/logging/value.h"

namespace cvn::logging {

namespace internal {
class Handler;
}  // namespace internal

class Logger {
 public:
  // The process default logger, looked up on every call.
  Logger() = default;

  // Writes a record at `level` when the logger's minimum allows it.
  void Log(int level, std::string_view msg, Attrs attrs = {}) const {
    if (handler_ == nullptr) {
      LogThroughDefault(level, msg, attrs);
      return;
    }
    if (level < min_level_->Level()) return;
    Handle(level, msg, attrs);
  }
  void Trace(std::string_view msg, Attrs attrs = {}) const { Log(kLevelTrace, msg, attrs); }
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(kLevelDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(kLevelInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(kLevelWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(kLevelError, msg, attrs); }

  // Whether a record at `level` would be written now.
  bool Enabled(int level) const;

  // A logger that adds `attrs` to every record, after any added before. The attributes are
  // formatted (and LogValue objects resolved) now, so the arguments need not outlive the call.
  Logger With(Attrs attrs) const;

  // A logger whose later attributes (from With and from each record) sit in the group `name`:
  // their keys print as "name.key". An empty name returns this logger unchanged.
  Logger WithGroup(std::string_view name) const;

 private:
  friend class internal::Handler;
  friend void SetDefault(Logger logger);
  explicit Logger(std::shared_ptr<const internal::Handler> handler);

  void Handle(int level, std::string_view msg, Attrs attrs) const;
  static void LogThroughDefault(int level, std::string_view msg, Attrs attrs);

  std::shared_ptr<const internal::Handler> handler_;  // null: the process default
  const LevelVar* min_level_ = nullptr;               // owned by handler_
};

// Receives one complete line, newline included. Called under the sink's mutex.
using WriteFunc = std::function<void(std::string_view line)>;
// The time stamped on each record.
using ClockFunc = std::function<Time()>;

// A logger writing text lines to standard error, with `level` as its minimum (a null cell means a
// fixed INFO). The cell stays with the caller, which may change it at any time.
Logger New(std::shared_ptr<LevelVar> level);

// The same handler writing to `write`, with records stamped by `now` (the system clock when
// empty). Write errors are the function's to handle.
Logger NewWithWriter(std::shared_ptr<LevelVar> level, WriteFunc write, ClockFunc now = {});

// The same handler writing to `out`, which must outlive every copy of the logger.
Logger NewWithStream(std::shared_ptr<LevelVar> level, std::ostream* out);

// The process default logger: initially one writing to standard error at INFO. SetDefault with a
// default-constructed Logger restores that initial logger.
void SetDefault(Logger logger);
Logger Default();

// Writes a record at the trace level through `logger`, or through the default logger when it is
// null.
void Trace(const Logger* logger, std::string_view msg, Attrs attrs = {});

// Whether `logger` (the default logger when null) would write a trace record.
bool Enabled(const Logger* logger);

}  // namespace cvn::logging
