// Where a build's output goes.
//
// The runner writes the builder containers' log streams, image pull progress and its own lines
// ("cvn: ...", "warning: ...", "distcc: ...", "collected ...") into the job's output, which feeds
// the job's live log, its log file and the public progress classifier.
//
// Thread-safety: a build writes from the calling thread and, while a container runs, from that
// container's one log copier thread; never from two of them at once for the same piece of text,
// but an implementation must accept calls from different threads. Nothing is written after
// Build has returned.
#pragma once

#include <string_view>

namespace cvn::runner {

class Output {
 public:
  virtual ~Output() = default;

  // Takes any piece of the stream; pieces are not aligned to lines. Never fails: an output that
  // cannot keep what it is given drops it.
  virtual void Write(std::string_view bytes) = 0;
};

}  // namespace cvn::runner
