// Workspace assembly: the private engine tree a job is compiled in.
//
// `Prepare` brings the engine repository's bare mirror (cache/engine/<16 hex>.git) up to date,
// resolves the job's engine ref to a commit in it, adds a detached git worktree of that commit at
// <work dir>/<job id>, and grafts every selected module, with its submodules, into its destination
// inside that tree (Export), checking each module directly under "modules/" against the engine's
// registration naming rule. `Cleanup` removes the worktree again after the build. A failed
// Prepare leaves no worktree behind, whichever step failed, so the caller never calls Cleanup
// after one: neither one of its own nor one that an earlier attempt of the same job left (the
// process was killed), which the next Prepare of that job removes whether it succeeds or not.
//
// The Assembler is the build queue's preparer: it offers Prepare and Cleanup with the signatures
// of job::Preparer, and SourcePreparer (preparer.h) adapts one job's copy to that interface.
//
// Lifetime and sharing: start-up builds one assembler with NewAssembler, which gives it its
// settings, its Registry and Git, and its engine-mirror lock table, and keeps it for the life of
// the process.
// Every job gets a private view of it (ForJob or ForSnapshot: the engine version and the job's
// output bound), and every view shares the lock table of the assembler it was made from. The
// engine mirror keeps git's record of every live worktree until Cleanup removes and prunes it;
// from the start of Prepare to Cleanup the job marks the mirror used (registry::MirrorUse), and
// its modules' mirrors from before the first of them is synchronised to their export, so that
// the bound on all mirrors together (the mirror cache, which may remove idle mirrors to make
// room) leaves them alone, also while it makes room for another mirror of the same build.
//
// Locks: the engine mirror's lock (one per engine mirror path, in the shared table) is held from
// before the mirror is synchronised until the worktree has been added, again while a failed
// attempt's worktree is removed, and during Cleanup. Modules are resolved before it is taken and
// grafted after it is released, so a task never holds an engine lock and a module lock at once;
// module and submodule mirror locks belong to the registry.
//
// Thread-safety: one view serves one job from one thread at a time; any number of views may run
// at once. The settings are constant after construction.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/catalog.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/mirror_cache.h"
#include "internal/gitcmd/runner.h"
#include "internal/job/preparer.h"
#include "internal/job/workspace.h"
#include "internal/registry/export.h"
#include "internal/registry/locks.h"
#include "internal/registry/registry.h"
#include "internal/spec/spec.h"

namespace cvn::source {

// Tells the workspace sweep which jobs still own their workspace.
class JobOwners {
 public:
  virtual ~JobOwners() = default;
  // Whether job `id` is in a status that is not terminal. A job the store does not know owns
  // nothing (false, no error); an error means the answer is not known, and the workspace stays.
  virtual Result<bool> JobLive(const Context& ctx, std::string_view id) = 0;
};

// The most of "register_types.h" that the registration check reads; the rest is not looked at.
inline constexpr std::size_t kRegisterTypesLimit = 1 << 20;

class Assembler {
 public:
  // The view for one job built against the live catalog: the engine comes from `engine.Repo`
  // (this assembler's GodotRepo when that is empty), module selection is made for engine version
  // `engine.Major`.`engine.Minor`, and progress lines go to `log` (the job's build output; may be
  // absent), the registry's own lines ("cloning module ...", "fetching submodule ...") included.
  // Every other field, and the lock table, is shared with this assembler.
  Assembler ForJob(const job::EngineSource& engine, registry::TextWriter log) const;

  // The view for one job built from a frozen catalog: GodotRepo and the engine version from the
  // snapshot's Repo, Major and Minor; progress lines to `log`; and, when this assembler has a
  // registry, a registry copy that reads the snapshot as its catalog
  // (registry::Registry::WithCatalog). Every other field, and the lock table, is shared with this
  // assembler.
  Assembler ForSnapshot(const catalog::Snapshot& snapshot, registry::TextWriter log) const;

  // Removes the worktree of `workspace` from its mirror (the engine mirror of this assembler when
  // the workspace names none) under the mirror's lock, on a context that nothing cancels: a
  // workspace is removed even while the process shuts down. An empty workspace (no Dir) is
  // removed successfully without running git; so is one whose directory is already gone (the
  // mirror's record of it is pruned). Fails only with "remove workspace <workspace>: <cause>".
  Status Cleanup(const job::Workspace& workspace);

  // Assembles the workspace of job `job_id` from the spec's GodotRef and Modules. Errors, in the
  // order they are checked (every failure returns no workspace):
  //   "source: CacheDir and WorkDir are required", "source: job id is required", "source:
  //   invalid job id "<id>"" (a job id that is not one path element), "source: GodotRepo is
  //   required", "source: <n> module(s) were requested but no registry is configured", the error
  //   of registry::Registry::Resolve unchanged, the engine mirror errors of syncEngineMirror
  //   (worded by EngineMirrorWording), "resolve godot ref "<ref>": the engine repository has no
  //   commit by that name" (or the context's end, or the limit git was stopped at; git's own text
  //   goes to the server's log),
  //   "resolve work dir: <cause>", "create work dir: <cause>", the error of removeWorktree,
  //   "create worktree for <ref>: <how git ended>[: <git's standard error>]" or "create worktree
  //   for <ref>: <the limit git was stopped at>" (git's command line goes to the server's log), and
  //   the errors of graft unchanged; paths inside the job's workspace in any of them named relative
  //   to it (RelativeToWorkspace), the full text logged.
  // Progress lines: those of the mirror sync, "assembling workspace for <ref> (<commit>)"
  // (<commit>: first 12 characters of the commit; the build output names no host path, the
  // server's log records the directory) and those of graft. The engine tree is counted against
  // Limits before it is checked out (checkEngineTree) and the modules after it, across one
  // budget; the engine mirror's attributes are neutralised first (registry::NeutraliseAttributes).
  Result<job::Workspace> Prepare(const Context& ctx, std::string_view job_id,
                                 const spec::BuildSpec& spec);

  // Removes every workspace under WorkDir that no job owns: neither in use by this process (from
  // Prepare to Cleanup, in any view of this assembler) nor belonging to a job that `owners`
  // reports live. Then, when it removed any, prunes the worktree records of every engine mirror
  // under the cache, each under its lock. Returns how many it removed; a workspace that cannot be
  // removed, or whose owner cannot be told, is logged and kept. Errors: "resolve work dir:
  // <cause>", "sweep workspaces: <cause>" (the work directory cannot be listed; a missing one is
  // no error), the context's error when it ends.
  Result<int> SweepWorkspaces(const Context& ctx, JobOwners& owners);

 private:
  friend Assembler NewAssembler(std::string godot_repo, std::string cache_dir, std::string work_dir,
                                std::shared_ptr<const registry::Registry> registry,
                                gitcmd::Runner git, registry::ExportLimits limits,
                                std::shared_ptr<gitcmd::MirrorCache> mirrors);
  friend class AssemblerPeer;  // tests

  explicit Assembler(std::shared_ptr<registry::MirrorLocks> locks);

  // Grafts each module in order into `dir` (the workspace directory): its destination is dir
  // joined with the entry's DestPath (cleaned), which must lie inside dir (checkUnder); the line
  // "grafting <name> <version> (<commit>) into <dest path>" (<commit>: first 12 characters) is
  // written; the module is exported (Export) and checked (checkRegisterTypes). The first failure
  // ends it, with that step's error unchanged.
  // Each destination is made beneath the workspace, opened once, one element at a time without
  // following a link; a link on the way fails with "module <module> would be grafted to <dest>,
  // but <prefix> in the workspace is a symbolic link; a module is never written through a
  // link" (workspace-relative paths), another failure with "export module <module>: <cause>".
  // Every entry exported is charged to `budget`.
  Status graft(const Context& ctx, const std::string& dir,
               const std::vector<registry::Resolved>& modules, registry::ExportBudget& budget);

  // Counts the tree of `commit` in `mirror` against `budget` before it is checked out, with the
  // count that module exports use (registry::CountTree), so the engine and its modules share one
  // budget and one measure; stops at the first entry past a limit (git killed). Errors: "check
  // the engine tree of <ref> at <commit>: <cause>" around the budget's refusal, the context's
  // error or git's; "git stopped on signal <n> while checking the engine tree of <ref>".
  Status checkEngineTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                         std::string_view ref, registry::ExportBudget& budget) const;

  // Runs "git worktree prune" in every engine mirror under CacheDir, each under its lock.
  void PruneEngineMirrors(const Context& ctx);

  // Removes the worktree at `dir` and the mirror's record of it: git's "worktree remove" (forced
  // twice, so that a worktree git left locked while it was being added goes too), else deletion
  // of the directory, then "worktree prune" (its failure ignored). Without a mirror path the
  // directory is deleted only. A directory that does not exist counts as removed. Call with the
  // mirror's lock held. Fails only with "remove workspace <workspace>: <cause>".
  Status removeWorktree(const Context& ctx, const std::string& mirror, const std::string& dir);

  // Takes the lock of the engine mirror at `path` from the shared table, waiting while another
  // job holds it.
  registry::MirrorLock lock(const std::string& path);

  // MirrorPath(CacheDir, "engine", GodotRepo, Git): the engine repository's mirror for the
  // credentials it is fetched with.
  std::string mirrorPath() const;

  // Brings the engine mirror at `mirror` up to date (every time, also when the ref is a commit
  // the mirror already holds): takes over a mirror kept under the repository's legacy name, makes
  // room for engine_mirror_max_bytes in the mirror cache, points the mirror at GodotRepo and syncs
  // it (gitcmd::SyncMirror worded by EngineMirrorWording), then stamps it used. Errors: the
  // cache's refusal and the sync's, both worded by EngineMirrorWording. Call with the mirror's
  // lock held.
  Status syncEngineMirror(const Context& ctx, const std::string& mirror);

  // Prepare after its argument checks.
  Result<job::Workspace> assemble(const Context& ctx, std::string_view job_id,
                                  const spec::BuildSpec& spec);

  // After a failed Prepare: removes the job's workspace directory and git's record of it when
  // one is there, under the engine mirror's lock and on a context that nothing cancels. A failure
  // before the stale-workspace step (module resolution, the engine mirror, the engine ref) would
  // otherwise leave what an earlier attempt of the job left, and the queue never cleans up after
  // a failed Prepare. Errors are ignored: the Prepare error is what the job reports.
  void DiscardLeftovers(const Context& ctx, std::string_view job_id);

  Result<std::string> git(const Context& ctx, const std::vector<std::string>& args) const;

  // Writes one line, followed by a line feed, to Log when it is set.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (log_) log_(fmt::format(format, std::forward<Args>(args)...) + "\n");
  }

  // The registry this job resolves and exports with: the configured one, writing its progress
  // lines into this job's output when there is one. Requires Registry.
  registry::Registry JobRegistry() const;

  // The settings, given when the assembler is built and copied into its views (a view takes
  // GodotRepo from the engine version it builds when that names one; a snapshot view also its own
  // registry).
  std::string GodotRepo;  // git endpoint of the engine repository
  std::string CacheDir;   // the cache root: engine mirrors lie in its "engine" sub-directory
  std::string WorkDir;    // holds the workspaces, one sub-directory per job id
  // Resolves and exports the modules; may be absent (then no job may request modules).
  std::shared_ptr<const registry::Registry> Registry;
  gitcmd::Runner Git;  // runs the engine-side git commands
  // What one build's sources may take: the engine tree and every module and submodule.
  registry::ExportLimits Limits;

  // The workspace directories this process is between Prepare and Cleanup of, which the sweep
  // leaves alone, each with its job's use of the engine mirror once Prepare succeeded. Shared by
  // every view; its own lock guards it.
  struct InUse {
    void Add(const std::string& dir);
    // Keeps `use` until `dir` is removed.
    void Keep(const std::string& dir, registry::MirrorUse use);
    void Remove(const std::string& dir);
    bool Contains(const std::string& dir);
    std::mutex mu;
    std::map<std::string, registry::MirrorUse> dirs;  // guarded by mu
  };

  // The engine-mirror lock table, given when the assembler is built and shared by its views.
  std::shared_ptr<registry::MirrorLocks> locks_;
  // The bound on all mirrors together, shared with the registry; null: unbounded.
  std::shared_ptr<gitcmd::MirrorCache> mirrors_;
  std::shared_ptr<InUse> in_use_;
  // The view's engine version that module selection is made for.
  int godot_major_ = 0;
  int godot_minor_ = 0;
  // The view's build output, may be absent.
  registry::TextWriter log_;
};

// An assembler for the engine repository `godot_repo` with mirrors under `cache_dir` and
// workspaces under `work_dir`, resolving modules through `registry` (may be absent) and running
// git through `git`, with a new, empty engine-mirror lock table, no engine version and no
// output. Jobs use its views. With `mirrors` (the registry's, registry::Registry::Mirrors), each
// engine mirror sync first makes room in that bound, and the bound may remove engine mirrors
// that the lock table finds idle.
Assembler NewAssembler(std::string godot_repo, std::string cache_dir, std::string work_dir,
                       std::shared_ptr<const registry::Registry> registry = nullptr,
                       gitcmd::Runner git = {}, registry::ExportLimits limits = {},
                       std::shared_ptr<gitcmd::MirrorCache> mirrors = nullptr);

// How gitcmd::SyncMirror words the engine mirror of `repository` (shown with its credentials
// redacted; the mirror's host path is left to the server's log): "updating engine mirror" before
// an update, "cloning engine mirror from <repository> (several minutes, ~6 GB)" before a clone;
// errors "update engine mirror", "stat engine mirror", "create cache dir", "clone engine mirror"
// (whatever the clone left is deleted first).
gitcmd::MirrorWording EngineMirrorWording(std::string_view repository);

// Passes when `destination` (made absolute) is `root` (made absolute) or lies below it. Errors:
// "resolve workspace root: <cause>", "resolve destination for module <module>: <cause>", "module
// <module> would be grafted to <destination relative to root>, outside the workspace" (as
// "../x": the user's text names no host path).
Status checkUnder(std::string_view root, std::string_view destination, std::string_view name);

// `err` as a job's user reads it: every path inside the workspace `dir` (absolute) in its text
// named relative to the workspace ("<dir>/a/b" as "a/b", "<dir>" itself as "."), whatever wrote
// it; `err` unchanged when its text names none, else a new error with `err` as its cause (Is and
// As see through it).
Error RelativeToWorkspace(const Error& err, std::string_view dir);

// The engine's registration rule for a module grafted directly under "modules/": the engine
// generates the call to initialize_<dir>_module from the directory name, so the module's
// "register_types.h" must declare that function. Passes for any other destination, when the
// file cannot be read inside the module (readRegisterTypes), when it names no initializer (only its
// first kRegisterTypesLimit bytes are read), or when one of them matches. Otherwise fails with one
// of the two messages that suggest the right path; `dest_path` is the destination relative to the
// workspace and `abs_dest` the module's absolute directory.
Status checkRegisterTypes(std::string_view name, std::string_view dest_path,
                          const std::string& abs_dest);

// At most the first kRegisterTypesLimit bytes of the file `file` inside the directory `dir`. The
// module's tree is third-party content: the file is opened beneath `dir` (OpenBeneath), so a
// link in the tree is followed only while it stays inside the module. Errors are errno errors.
Result<std::string> readRegisterTypes(const std::string& dir, std::string_view file);

}  // namespace cvn::source
