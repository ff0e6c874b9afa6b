#include "internal/logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "internal/logging/text_format.h"

namespace cvn::logging {
namespace internal {

// Where lines go. One per destination; handlers derived with With/WithGroup share it.
struct Sink {
  std::mutex mu;  // serialises write
  WriteFunc write;
  ClockFunc now;  // constant after construction; empty means the system clock
};

// The text handler behind a Logger. Immutable after construction: With and WithGroup build new
// handlers that share the sink and the level cell.
class Handler {
 public:
  Handler(std::shared_ptr<Sink> sink, std::shared_ptr<LevelVar> level)
      : sink_(std::move(sink)), level_(std::move(level)) {}

  static Logger MakeLogger(std::shared_ptr<const Handler> h) { return Logger(std::move(h)); }

  const LevelVar& level() const { return *level_; }

  void Handle(int level, std::string_view msg, std::span<const Attr> attrs) const {
    const Time t = sink_->now ? sink_->now() : std::chrono::system_clock::now();
    std::string line;
    line.reserve(128 + preformatted_.size());
    line += "time=";
    line += FormatLogTime(t);
    line += " level=";
    AppendString(line, LevelString(level));
    line += " msg=";
    AppendString(line, msg);
    line += preformatted_;
    std::string prefix = group_prefix_;
    for (const Attr& a : attrs) AppendAttr(line, prefix, a, group_prefix_.empty());
    line += '\n';
    std::lock_guard lock(sink_->mu);
    sink_->write(line);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const {
    auto h = std::make_shared<Handler>(*this);
    std::string prefix = group_prefix_;
    for (const Attr& a : attrs) AppendAttr(h->preformatted_, prefix, a, group_prefix_.empty());
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const {
    auto h = std::make_shared<Handler>(*this);
    h->group_prefix_ += name;
    h->group_prefix_ += '.';
    return h;
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LevelVar> level_;
  std::string preformatted_;  // " key=value" for each attribute added with With
  std::string group_prefix_;  // "a.b." for the groups opened with WithGroup
};

}  // namespace internal

namespace {

using internal::Handler;
using internal::Sink;

// Writes all of `line` to standard error in as few write calls as the kernel allows (one for
// any line a pipe or terminal takes whole). Errors other than EINTR drop the rest of the line:
// there is nowhere left to report them.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

const std::shared_ptr<Sink>& StderrSink() {
  // Never destroyed: threads may still log while the process exits.
  static const auto* sink = [] {
    auto s = std::make_shared<Sink>();
    s->write = WriteStderr;
    return new std::shared_ptr<Sink>(std::move(s));
  }();
  return *sink;
}

Logger MakeLogger(std::shared_ptr<Sink> sink, std::shared_ptr<LevelVar> level) {
  if (level == nullptr) level = std::make_shared<LevelVar>(kLevelInfo);
  return Handler::MakeLogger(std::make_shared<const Handler>(std::move(sink), std::move(level)));
}

struct DefaultState {
  std::mutex mu;
  Logger initial;  // constant after construction
  Logger current;  // guarded by mu
};

DefaultState& Defaults() {
  // Never destroyed: threads may still log while the process exits.
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    s->initial = New(nullptr);
    s->current = s->initial;
    return s;
  }();
  return *state;
}

}  // namespace

Logger::Logger(std::shared_ptr<const internal::Handler> handler)
    : handler_(std::move(handler)), min_level_(&handler_->level()) {}

bool Logger::Enabled(int level) const {
  if (handler_ == nullptr) return Default().Enabled(level);
  return level >= min_level_->Level();
}

void Logger::Handle(int level, std::string_view msg, Attrs attrs) const {
  handler_->Handle(level, msg, attrs.span());
}

void Logger::LogThroughDefault(int level, std::string_view msg, Attrs attrs) {
  Default().Log(level, msg, attrs);
}

Logger Logger::With(Attrs attrs) const {
  if (handler_ == nullptr) return Default().With(attrs);
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs.span()));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (handler_ == nullptr) return Default().WithGroup(name);
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

Logger New(std::shared_ptr<LevelVar> level) { return MakeLogger(StderrSink(), std::move(level)); }

Logger NewWithWriter(std::shared_ptr<LevelVar> level, WriteFunc write, ClockFunc now) {
  auto sink = std::make_shared<Sink>();
  sink->write = std::move(write);
  sink->now = std::move(now);
  return MakeLogger(std::move(sink), std::move(level));
}

Logger NewWithStream(std::shared_ptr<LevelVar> level, std::ostream* out) {
  return NewWithWriter(std::move(level), [out](std::string_view line) {
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
  });
}

void SetDefault(Logger logger) {
  DefaultState& d = Defaults();
  std::lock_guard lock(d.mu);
  d.current = logger.handler_ == nullptr ? d.initial : std::move(logger);
}

Logger Default() {
  DefaultState& d = Defaults();
  std::lock_guard lock(d.mu);
  return d.current;
}

void Trace(const Logger* logger, std::string_view msg, Attrs attrs) {
  if (logger != nullptr) {
    logger->Log(kLevelTrace, msg, attrs);
  } else {
    Default().Log(kLevelTrace, msg, attrs);
  }
}

bool Enabled(const Logger* logger) {
  return logger != nullptr ? logger->Enabled(kLevelTrace) : Default().Enabled(kLevelTrace);
}

}  // namespace cvn::logging
