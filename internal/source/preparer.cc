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
  // An assembler not made by NewAssembler gets its lock table now, before it is copied: copies
  // made later would each create a table of their own and stop taking turns.
  (void)shared.sharedLocks();
  return [shared = std::move(shared)](int major, int minor,
                                      job::ProgressWriter log) -> std::unique_ptr<job::Preparer> {
    Assembler one = shared;
    one.GodotMajor = major;
    one.GodotMinor = minor;
    one.Log = std::move(log);
    return std::make_unique<SourcePreparer>(std::move(one));
  };
}

job::SnapshotPreparerFactory NewSourceSnapshotPreparerFactory(Assembler shared) {
  (void)shared.sharedLocks();
  return [shared = std::move(shared)](const catalog::Snapshot& snapshot,
                                      job::ProgressWriter log) -> std::unique_ptr<job::Preparer> {
    return std::make_unique<SourcePreparer>(shared.ForSnapshot(snapshot, std::move(log)));
  };
}

}  // namespace cvn::source
