/*
 * Moves a stream's bytes to the output on a thread of its own, whose outcome one Join collects.
 */
#include "internal/runner/log_copier.h"

#include "internal/runner/stdcopy.h"

namespace cvn::runner {

void LogCopier::Start(std::unique_ptr<ReadCloser> stream, job::Output* out) {
  stream_ = std::move(stream);
  joined_ = false;
  thread_ = std::jthread([this, out] {
    status_ = CopyMultiplexed(*stream_, out);
    IgnoreError(stream_->Close(), "the copy's own status is what Join reports");
  });
}

Status LogCopier::Join() {
  if (joined_) return OkStatus();
  joined_ = true;
  if (thread_.joinable()) thread_.join();
  // Released after the join, since the thread reads through this pointer.
  stream_.reset();
  Status st = std::move(status_);
  status_ = OkStatus();
  return st;
}

}  // namespace cvn::runner
