// The Docker Engine's multiplexed log stream, split back into its payloads.
//
// A container without a TTY sends its stdout and stderr as frames: an 8-byte header
// [stream, 0, 0, 0, length as 32-bit big-endian] and then `length` bytes of payload; stream 1 is
// stdout, 2 stderr (0, stdin, is passed on as well), 3 a daemon error whose payload is its text.
// Frames are not aligned to lines, so fragments of stdout and stderr may interleave within one
// line of the combined output; both go to the same writer in arrival order, as the engine sent
// them.
//
// Thread-safety: one copier per stream, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/job/runner.h"

namespace cvn::runner {

// Feeds pieces of a multiplexed stream in and writes each frame's payload to `out` once the
// frame is complete (frames larger than the internal limit are written in parts).
class LogDemuxer {
 public:
  explicit LogDemuxer(job::Output* out) : out_(out) {}

  // Takes the next piece of the stream. Errors: "error from daemon in stream: <text>" for a
  // daemon error frame, "Unrecognized input header: <n>" for an unknown stream number; the
  // stream is unusable afterwards.
  Status Feed(std::string_view data);

 private:
  job::Output* out_;
  std::string header_;           // the header bytes of the frame being read
  std::uint32_t remaining_ = 0;  // payload bytes of the current frame still to come
  std::uint8_t stream_ = 0;
  std::string payload_;  // collected payload of the current frame
};

// Reads `in` to its end through a LogDemuxer into `out`. A stream that ends inside a frame ends
// cleanly, as the engine's own client treats it; read errors and frame errors are returned.
Status CopyMultiplexed(Reader& in, job::Output* out);

}  // namespace cvn::runner
