// How the build queue gets a job's sources: the `Preparer` interface, implemented by the source
// assembler.
//
// For each job the queue obtains a preparer bound to that job (its engine version or frozen
// catalog, and its build output), calls Prepare once, and, only when Prepare succeeded, calls
// Cleanup exactly once with the returned workspace after the build, whatever its outcome.
//
// Thread-safety: one preparer serves one job from one thread; implementations that share state
// between jobs (mirror locks) synchronise it themselves.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/source/workspace.h"
#include "internal/spec/spec.h"

namespace cvn::job {

class Preparer {
 public:
  virtual ~Preparer() = default;

  // Removes an assembled workspace. Not bound to any request's cancellation: a workspace is
  // removed even while the process shuts down. An empty workspace is removed successfully.
  virtual cvn::Status Cleanup(const source::Workspace& workspace) = 0;

  // Assembles the engine tree with the requested modules for the job. After a failure the caller
  // does not call Cleanup (no worktree is left that it would remove), and the error's text
  // becomes the job's error unchanged.
  virtual Result<source::Workspace> Prepare(const Context& ctx, std::string_view job_id,
                                            const spec::BuildSpec& spec) = 0;
};

}  // namespace cvn::job
