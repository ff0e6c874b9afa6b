// How the build queue runs a build: the `Runner` interface and the `Output` a build writes to,
// implemented by the Docker runner.
//
// For each claimed job the queue calls Build once, after its preparer assembled the workspace and
// before it removes it again, with an Output that feeds the job's live log, its log file and the
// public progress classifier.
//
// Thread-safety: one Runner serves every worker at once. A build writes to its Output from the
// calling thread and, while a container runs, from that container's one log copier thread; never
// from two of them at once for the same piece of text, but an Output must accept calls from
// different threads. Nothing is written after Build has returned.
#pragma once

#include <string_view>
#include <vector>

#include "internal/artifact/artifact.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/job/workspace.h"
#include "internal/spec/spec.h"

namespace cvn::job {

// Where a build's output goes: the builder containers' log streams, image pull progress and the
// runner's own lines ("cvn: ...", "warning: ...", "distcc: ...", "collected ...").
class Output {
 public:
  virtual ~Output() = default;

  // Takes any piece of the stream; pieces are not aligned to lines. Never fails: an output that
  // cannot keep what it is given drops it.
  virtual void Write(std::string_view bytes) = 0;
};

// The build operation the queue calls.
class Runner {
 public:
  virtual ~Runner() = default;

  // Runs one build of `spec` over `workspace` for job `job_id`, writing the build's output to
  // `out`; returns the stored artifacts in the order collected, never empty, or an error whose
  // text is the job's failure text.
  virtual Result<std::vector<artifact::Ref>> Build(const Context& ctx, std::string_view job_id,
                                                   const Workspace& workspace,
                                                   const spec::BuildSpec& spec, Output& out) = 0;
};

}  // namespace cvn::job
