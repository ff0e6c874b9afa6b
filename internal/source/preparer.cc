/*
 * Adapts the assembler to the job queue: a factory closure derives a per-job assembler from the
 * one it holds and wraps it in a preparer, which forwards both calls to it.
 */
#include "internal/source/preparer.h"

#include <memory>
#include <utility>

namespace cvn::source {

SourcePreparer::SourcePreparer(Assembler assembler) : assembler_(std::move(assembler)) {}

cvn::Status SourcePreparer::Cleanup(const job::Workspace& workspace) {
  return assembler_.Cleanup(workspace);
}

Result<job::Workspace> SourcePreparer::Prepare(const Context& ctx, std::string_view job_id,
                                               const spec::BuildSpec& spec) {
  return assembler_.Prepare(ctx, job_id, spec);
}

job::PreparerFactory NewSourcePreparerFactory(Assembler shared) {
  // The closure owns `shared`, so the factory can outlive this call; the lambda is not mutable, so
  // each job reads a const assembler.
  return [shared = std::move(shared)](const job::EngineSource& engine,
                                      job::ProgressWriter log) -> std::unique_ptr<job::Preparer> {
    return std::make_unique<SourcePreparer>(shared.ForJob(engine, std::move(log)));
  };
}

job::SnapshotPreparerFactory NewSourceSnapshotPreparerFactory(Assembler shared) {
  return [shared = std::move(shared)](const catalog::Snapshot& snapshot,
                                      job::ProgressWriter log) -> std::unique_ptr<job::Preparer> {
    // `log` is a by-value parameter, so moving it gives this view the writer without a copy.
    return std::make_unique<SourcePreparer>(shared.ForSnapshot(snapshot, std::move(log)));
  };
}

}  // namespace cvn::source
