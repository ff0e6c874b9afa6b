// The assembled source tree of one job.
//
// Workspace assembly gives every job a private engine tree: a detached git worktree of the
// engine's bare mirror at the resolved engine commit, with each selected module exported into
// its destination inside it. A `Workspace` describes that tree. It is returned by the preparer's
// Prepare, passed unchanged to the runner's Build and given back to Cleanup, so it is a plain
// value with no behaviour of its own.
//
// What readers may rely on:
//   - `Dir` is absolute and its last element is the job id (a runner that mounts a named volume
//     uses that element as the volume's sub-path);
//   - the tree at `Dir` is a worktree of `Mirror` at `GodotCommit`, and its git metadata names
//     the mirror by the absolute path `Mirror`, so the mirror must be reachable at that same path
//     wherever the tree is used;
//   - module trees are plain files without git metadata, each at its DestPath, and each module's
//     exported commit is in `Modules`;
//   - an empty `Workspace` (no `Dir`) stands for "nothing was assembled".
//
// Thread-safety: a plain value; copies may be read from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/job/job.h"

namespace cvn::job {

struct Workspace {
  // Absolute path of the job's engine worktree: the absolute work directory joined with the job
  // id.
  std::string Dir;
  // The full engine commit checked out in Dir.
  std::string GodotCommit;
  // Every module grafted into Dir, requested ones and those added as requirements, in selection
  // order (every module after those it requires), as the job records them.
  std::vector<ModuleResolution> Modules;
  // Absolute path of the engine's bare mirror that owns the worktree.
  std::string Mirror;

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

}  // namespace cvn::job
