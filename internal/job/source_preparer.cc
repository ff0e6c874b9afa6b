#include "internal/job/source_preparer.h"

#include <memory>
#include <utility>

namespace cvn::job {

SourcePreparer::SourcePreparer(source::Assembler assembler) : assembler_(std::move(assembler)) {}

cvn::Status SourcePreparer::Cleanup(const source::Workspace& workspace) {
  return assembler_.Cleanup(workspace);
}

Result<source::Workspace> SourcePreparer::Prepare(const Context& ctx, std::string_view job_id,
                                                  const spec::BuildSpec& spec) {
  return assembler_.Prepare(ctx, job_id, spec);
}

PreparerFactory NewSourcePreparerFactory(source::Assembler shared) {
  // An assembler not made by NewAssembler gets its lock table now, before it is copied: copies
  // made later would each create a table of their own and stop taking turns.
  (void)shared.sharedLocks();
  return [shared = std::move(shared)](int major, int minor,
                                      registry::TextWriter log) -> std::unique_ptr<Preparer> {
    source::Assembler job = shared;
    job.GodotMajor = major;
    job.GodotMinor = minor;
    job.Log = std::move(log);
    return std::make_unique<SourcePreparer>(std::move(job));
  };
}

SnapshotPreparerFactory NewSourceSnapshotPreparerFactory(source::Assembler shared) {
  (void)shared.sharedLocks();
  return [shared = std::move(shared)](const catalog::Snapshot& snapshot,
                                      registry::TextWriter log) -> std::unique_ptr<Preparer> {
    return std::make_unique<SourcePreparer>(shared.ForSnapshot(snapshot, std::move(log)));
  };
}

}  // namespace cvn::job
