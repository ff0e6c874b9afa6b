// The build queue of package job behind the HTTP layer's BuildQueue interface.
//
// Ownership: the adapter borrows the queue, which must outlive it. Thread-safety: as the queue,
// any number of threads at once.
#pragma once

#include "internal/httpapi/interfaces.h"
#include "internal/job/queue.h"

namespace cvn::httpapi {

class QueueAdapter final : public BuildQueue {
 public:
  explicit QueueAdapter(job::Queue& queue) : queue_(queue) {}

  Status Cancel(const Context& ctx, std::string_view id) override { return queue_.Cancel(ctx, id); }
  Result<std::unique_ptr<ReadCloser>> LogFile(std::string_view id) override {
    return queue_.LogFile(id);
  }
  std::shared_ptr<job::LogBuffer> Logs(std::string_view id) override { return queue_.Logs(id); }
  Result<job::Job> Submit(const Context& ctx, const spec::BuildSpec& spec,
                          const job::SubmitOptions& options) override {
    return queue_.Submit(ctx, spec, options);
  }

 private:
  job::Queue& queue_;
};

}  // namespace cvn::httpapi
