// The log copier of one container: a thread that reads the container's followed log stream,
// demultiplexes it into the build output and then closes the stream.
//
// The stream is bound to the build's context, so the copier ends when the container stops (the
// daemon ends the stream), when the container is removed, or when the build's context ends.
//
// Thread-safety: Start and Join are called by the thread that owns the copier; the copier's
// own thread writes to the output only between Start and the end of Join.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/job/runner.h"

namespace cvn::runner {

class LogCopier {
 public:
  LogCopier() = default;
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;
  ~LogCopier() { IgnoreError(Join(), "a caller that wants the copy's outcome joins before this"); }

  // Starts copying `stream` into `out`.
  void Start(std::unique_ptr<ReadCloser> stream, job::Output* out);

  // Waits for the copier to end and returns how it ended: success at the end of the stream, or
  // the read or frame error. Later calls (and a copier never started) give success.
  Status Join();

 private:
  std::unique_ptr<ReadCloser> stream_;
  std::jthread thread_;
  Status status_;  // written by the thread, read after the join
  bool joined_ = true;
};

}  // namespace cvn::runner
