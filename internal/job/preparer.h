// How the build queue gets a job's sources: the `Preparer` interface, implemented over the source
// assembler by package source, and the factories that make one preparer per job.
//
// For each job the queue obtains a preparer bound to that job (its engine version, with the
// repository the catalog records for it, or its frozen catalog, and its build output), calls
// Prepare once, and, only when Prepare succeeded, calls Cleanup exactly once with the returned
// workspace after the build, whatever its outcome.
//
// Thread-safety: one preparer serves one job from one thread; implementations that share state
// between jobs (mirror locks) synchronise it themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/catalog.h"
#include "internal/job/workspace.h"
#include "internal/spec/spec.h"

namespace cvn::job {

// Receives a preparer's progress text, each piece one whole line ending in a line feed. The queue
// gives one that writes into the job's log.
using ProgressWriter = std::function<void(std::string_view text)>;

class Preparer {
 public:
  virtual ~Preparer() = default;

  // Removes an assembled workspace. Not bound to any request's cancellation: a workspace is
  // removed even while the process shuts down. An empty workspace is removed successfully.
  virtual cvn::Status Cleanup(const Workspace& workspace) = 0;

  // Assembles the engine tree with the requested modules for the job. After a failure the caller
  // does not call Cleanup (no worktree is left that it would remove), and the error's text
  // becomes the job's error unchanged.
  virtual Result<Workspace> Prepare(const Context& ctx, std::string_view job_id,
                                    const spec::BuildSpec& spec) = 0;
};

// The engine version a live-catalog build is made of, as the catalog records its ref: the
// repository to build from (empty: the configured engine repository) and the major and minor
// that module selection is made for.
struct EngineSource {
  std::string Repo;
  int Major = 0;
  int Minor = 0;

  friend bool operator==(const EngineSource&, const EngineSource&) = default;
};

// A preparer for one live-catalog build of the engine version `engine`, writing its progress
// lines to `log` (the job's log). Must return a preparer.
using PreparerFactory =
    std::function<std::unique_ptr<Preparer>(const EngineSource& engine, ProgressWriter log)>;
// A preparer for one build pinned to a frozen catalog snapshot. Must return a preparer.
using SnapshotPreparerFactory =
    std::function<std::unique_ptr<Preparer>(const catalog::Snapshot& snapshot, ProgressWriter log)>;

}  // namespace cvn::job
