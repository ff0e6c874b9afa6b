// The build queue's preparer over the source assembler, and the two preparer factories that
// start-up hands to the queue.
//
// `SourcePreparer` owns one job's view of an Assembler and offers its Prepare and Cleanup as a
// job::Preparer, unchanged: the assembler's errors become the job's failure text as they are.
//
// The factories make a view of one shared assembler, built at start-up with NewAssembler and
// given its Registry and Git, for every job:
//   - the version factory (builds against the live catalog) uses Assembler::ForJob with the
//     engine version the queue looked up for the job's engine ref (its repository, major and
//     minor) and the job's output, and keeps the shared registry, so modules are selected from
//     the live catalog;
//   - the snapshot factory (builds from a frozen catalog) uses Assembler::ForSnapshot: the engine
//     repository and version of the snapshot, and a registry copy that reads the snapshot.
// Every view shares the shared assembler's engine-mirror lock table (and, through the registry,
// its module-mirror locks), so jobs on one mirror take turns however many workers run.
//
// Thread-safety: a factory may be called from any number of worker threads at once; it only
// makes views of the assembler it captured. One SourcePreparer serves one job from one thread.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/job/preparer.h"
#include "internal/job/workspace.h"
#include "internal/source/assembler.h"
#include "internal/spec/spec.h"

namespace cvn::source {

class SourcePreparer final : public job::Preparer {
 public:
  explicit SourcePreparer(Assembler assembler);

  // job::Preparer:
  cvn::Status Cleanup(const job::Workspace& workspace) override;
  Result<job::Workspace> Prepare(const Context& ctx, std::string_view job_id,
                                 const spec::BuildSpec& spec) override;

  // The job's assembler.
  const Assembler& assembler() const { return assembler_; }

 private:
  Assembler assembler_;
};

// The version factory over `shared`: each preparer gets shared.ForJob(engine, log).
job::PreparerFactory NewSourcePreparerFactory(Assembler shared);

// The snapshot factory over `shared`: each preparer gets shared.ForSnapshot(snapshot, log).
job::SnapshotPreparerFactory NewSourceSnapshotPreparerFactory(Assembler shared);

}  // namespace cvn::source
