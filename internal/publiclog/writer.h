// The public progress classifier: watches a build's output and turns it into at most one event
// per kind.
//
// The first non-empty write records compiler_output. Each line (bytes up to a line feed, or the
// unterminated rest at Close) is lower-cased and looked at: one containing "warning:" records
// warning, one containing "error:" or "scons: ***" records error; a line may record both, warning
// first. Each kind is recorded at most once per writer, so one writer serves one run of a build.
// The writer does not know where a line came from: the server's own "warning: " lines count like
// a compiler's.
//
// Memory is bounded whatever the build prints: a line is held up to kMaxClassifiedLine bytes; a
// longer one is skipped up to its line feed without being looked at.
//
// Thread-safety: Write and Close may be called from any thread; calls are serialised. `emit` runs
// inside Write or Close with the writer's lock held, so events are recorded one at a time and in
// output order; it must not call back into the writer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/publiclog/kind.h"

namespace cvn::publiclog {

// The longest line that is classified.
inline constexpr std::size_t kMaxClassifiedLine = 16384;

class Writer {
 public:
  // Called to record an event. Its failures are its own to handle (the pipeline logs them).
  using EmitFunc = std::function<void(const Kind&)>;

  explicit Writer(EmitFunc emit);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes any piece of the output; pieces need not align with lines. Never fails.
  void Write(std::string_view bytes);

  // Ends the output: an unterminated last line is classified (unless it was over-long).
  void Close();

 private:
  void send(const Kind& kind);
  // Classifies `text`, a whole line; clears the line state.
  void line(std::string_view text);

  const EmitFunc emit_;  // constant after construction

  std::mutex mu_;
  std::set<std::string> seen_;  // protected by mu_: the kinds already emitted
  std::string partial_;         // protected by mu_: the current unterminated line
  bool discard_ = false;        // protected by mu_: skipping the rest of an over-long line
  std::string lower_;           // protected by mu_: scratch space for line()
};

// A writer with nothing seen yet.
std::unique_ptr<Writer> NewWriter(Writer::EmitFunc emit);

}  // namespace cvn::publiclog
