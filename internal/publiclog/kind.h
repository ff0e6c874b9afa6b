// Public progress: the coarse events anonymous users see in place of a build's log.
//
// `Kind` names one kind of event. Six kinds exist, each with a fixed public text (`Message`):
//   preparing        "Preparing source and selected modules."
//   compiling        "Compiling the selected configuration."
//   compiler_output  "Compiler output received."
//   warning          "Compiler reported warnings. Detailed diagnostics are available to
//                    administrators."
//   error            "Compiler reported errors. Detailed diagnostics are available to
//                    administrators."
//   publishing       "Finalizing build artifacts."
// Any other text is a kind without a message, which marks it invalid: the store refuses to record
// it and the API does not show it. Events carry no text of their own.
//
// The constants are constant-initialised, so they may be used from any static initialiser.
//
// Thread-safety: plain values; copies may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::publiclog {

class Kind {
 public:
  constexpr Kind() = default;
  constexpr explicit Kind(std::string_view text) : text_(text) {}

  const std::string& Text() const { return text_; }

  // The kind's public text; empty for a kind that is not one of the six.
  std::string_view Message() const;

  friend bool operator==(const Kind&, const Kind&) = default;

 private:
  std::string text_;
};

inline constinit const Kind kKindPreparing{"preparing"};
inline constinit const Kind kKindCompiling{"compiling"};
inline constinit const Kind kKindCompilerOutput{"compiler_output"};
inline constinit const Kind kKindWarning{"warning"};
inline constinit const Kind kKindError{"error"};
inline constinit const Kind kKindPublishing{"publishing"};

// One stored event of a job.
struct Event {
  std::int64_t Sequence = 0;  // the event's number within its job, increasing
  int Attempt = 0;            // the job attempt that recorded it
  publiclog::Kind Kind;

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace cvn::publiclog
