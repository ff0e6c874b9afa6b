// How the build queue runs a build: the `Runner` interface and the `Output` a build writes to,
// implemented by the Docker runner, and the runner's optional `EarlierAttemptRemover`.
//
// For each claimed job the queue first asks a runner that is an EarlierAttemptRemover to remove
// what earlier attempts of the job left running, before anything touches the job's workspace;
// then it calls Build once, after its preparer assembled the workspace and before it removes it
// again, with an Output that feeds the job's live log, its log file and the public progress
// classifier.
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

// What a runner may offer beyond Build, found by the queue with dynamic_cast: removing what
// earlier attempts of a job left running. An attempt whose server was killed, or that lost its
// lease, can leave its build still compiling in the job's workspace; the next attempt lays the
// workspace out again in the same place, so before it does, whatever the earlier ones run must be
// gone, or two compiles would write into one tree and the next attempt might package files that
// are not its own.
class EarlierAttemptRemover {
 public:
  virtual ~EarlierAttemptRemover() = default;

  // Removes everything the runner started for job `job_id` in earlier attempts, made by this
  // process or by any other sharing the runner's engine, writes a line naming each to `out`, and
  // returns once the engine reports all of it gone. The queue calls it once per claim, before the
  // preparer and before the attempt's Build, so nothing of the current attempt exists yet; an
  // earlier run of the job in this process must have ended before it is called. Finding nothing
  // is no error. An error means something of an earlier attempt may still be running: the
  // attempt must then leave the workspace alone, and the error's text becomes the job's failure
  // text unchanged.
  virtual cvn::Status RemoveEarlierAttempts(const Context& ctx, std::string_view job_id,
                                            Output& out) = 0;
};

}  // namespace cvn::job
