#include "internal/source/assembler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/base/beneath.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/gdmodule/gdmodule.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/runner.h"
#include "internal/logging/logger.h"
#include "internal/registry/catalog.h"
#include "internal/source/submodules.h"

namespace cvn::source {

namespace {

std::string_view Short(std::string_view commit) { return commit.substr(0, 12); }

// Whether anything exists at `path` (a dangling symbolic link included). When that cannot be
// told, it is taken to exist, so that the caller tries to delete it.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// What a failed git command comes to without its command line (which names the server's
// directories): the limit it was stopped at, how git ended ("exit status 1") with its trimmed
// standard error, the context's error, or the innermost cause (git could not be started).
std::string GitSaid(const Error& err) {
  if (const auto* stopped = As<gitcmd::FetchStopped>(err)) return stopped->Reason;
  if (const auto* exit = As<ExitError>(err)) {
    std::string text = exit->output.status.Text();
    const std::string_view said = TrimAsciiSpace(exit->output.stderr_data);
    if (!said.empty()) text += ": " + std::string(said);
    return text;
  }
  for (const Error* e : {&ErrCanceled, &ErrDeadlineExceeded}) {
    if (Is(err, *e)) return e->Text();
  }
  const Error* innermost = &err;
  while (innermost->Cause() != nullptr) innermost = innermost->Cause();
  return innermost->Text();
}

}  // namespace

void Assembler::InUse::Add(const std::string& dir) {
  std::lock_guard guard(mu);
  dirs.try_emplace(dir);
}

void Assembler::InUse::Keep(const std::string& dir, registry::MirrorUse use) {
  std::lock_guard guard(mu);
  dirs[dir] = std::move(use);
}

void Assembler::InUse::Remove(const std::string& dir) {
  registry::MirrorUse use;  // released after the lock
  std::lock_guard guard(mu);
  if (auto it = dirs.find(dir); it != dirs.end()) {
    use = std::move(it->second);
    dirs.erase(it);
  }
}

bool Assembler::InUse::Contains(const std::string& dir) {
  std::lock_guard guard(mu);
  return dirs.contains(dir);
}

Result<int> Assembler::SweepWorkspaces(const Context& ctx, JobOwners& owners) {
  Result<std::string> work = AbsPath(WorkDir);
  if (!work.has_value()) return Wrap(work.error(), "resolve work dir");
  Result<std::vector<std::string>> names = ListDir(*work);
  if (!names.has_value()) {
    if (Is(names.error(), ErrNotExist)) return 0;
    return Wrap(names.error(), "sweep workspaces");
  }
  int removed = 0;
  for (const std::string& name : *names) {
    CVN_RETURN_IF_ERROR(ctx.Err());
    const std::string dir = JoinPath(*work, name);
    if (in_use_->Contains(dir)) continue;
    Result<bool> live = owners.JobLive(ctx, name);
    if (!live.has_value()) {
      logging::Logger().Warn("could not tell whether a workspace is owned; it is kept",
                             {{"dir", dir}, {"error", live.error()}});
      continue;
    }
    if (*live || in_use_->Contains(dir)) continue;
    if (Status gone = RemoveAll(dir); !gone.has_value()) {
      logging::Logger().Warn("could not remove an unowned workspace",
                             {{"dir", dir}, {"error", gone.error()}});
      continue;
    }
    logging::Logger().Info("removed an unowned workspace", {{"dir", dir}});
    ++removed;
  }
  if (removed > 0) PruneEngineMirrors(ctx);
  return removed;
}

void Assembler::PruneEngineMirrors(const Context& ctx) {
  const std::string engines = JoinPath(CacheDir, "engine");
  Result<std::vector<std::string>> mirrors = ListDir(engines);
  if (!mirrors.has_value()) return;
  for (const std::string& m : *mirrors) {
    if (!m.ends_with(".git")) continue;
    Result<std::string> abs = AbsPath(JoinPath(engines, m));
    if (!abs.has_value()) continue;
    registry::MirrorLock held = lock(*abs);
    IgnoreError(git(ctx, {"-C", *abs, "worktree", "prune"}),
                "a record left now is pruned by the next sweep or clean-up");
  }
}

gitcmd::MirrorWording EngineMirrorWording(std::string_view repository) {
  // The lines reach the build's output: they name the repository, never the mirror's host path.
  return gitcmd::MirrorWording{
      .Updating = "updating engine mirror",
      .Cloning = fmt::format("cloning engine mirror from {} (several minutes, ~6 GB)",
                             gitcmd::RedactURLs(repository)),
      .Update = "update engine mirror",
      .Stat = "stat engine mirror",
      .CreateDir = "create cache dir",
      .Clone = "clone engine mirror",
  };
}

Assembler::Assembler(std::shared_ptr<registry::MirrorLocks> locks)
    : locks_(std::move(locks)), in_use_(std::make_shared<InUse>()) {}

Assembler NewAssembler(std::string godot_repo, std::string cache_dir, std::string work_dir,
                       std::shared_ptr<const registry::Registry> registry, gitcmd::Runner git,
                       registry::ExportLimits limits,
                       std::shared_ptr<gitcmd::MirrorCache> mirrors) {
  Assembler a(std::make_shared<registry::MirrorLocks>());
  if (mirrors != nullptr) mirrors->AddHolds("engine", a.locks_);
  a.mirrors_ = std::move(mirrors);
  a.Limits = limits;
  a.GodotRepo = std::move(godot_repo);
  a.CacheDir = std::move(cache_dir);
  a.WorkDir = std::move(work_dir);
  a.Registry = std::move(registry);
  a.Git = std::move(git);
  return a;
}

Assembler Assembler::ForJob(const job::EngineSource& engine, registry::TextWriter log) const {
  Assembler view = *this;
  if (!engine.Repo.empty()) view.GodotRepo = engine.Repo;
  view.godot_major_ = engine.Major;
  view.godot_minor_ = engine.Minor;
  view.log_ = std::move(log);
  return view;
}

Assembler Assembler::ForSnapshot(const catalog::Snapshot& snapshot,
                                 registry::TextWriter log) const {
  Assembler copy = *this;
  copy.GodotRepo = snapshot.Repo;
  copy.godot_major_ = snapshot.Major;
  copy.godot_minor_ = snapshot.Minor;
  copy.log_ = std::move(log);
  if (Registry) {
    copy.Registry = std::make_shared<const registry::Registry>(
        Registry->WithCatalog(std::make_shared<registry::SnapshotCatalog>(snapshot)));
  }
  return copy;
}

registry::MirrorLock Assembler::lock(const std::string& path) { return locks_->Lock(path); }

std::string Assembler::mirrorPath() const {
  return gitcmd::MirrorPath(CacheDir, "engine", GodotRepo, Git);
}

Status Assembler::syncEngineMirror(const Context& ctx, const std::string& mirror) {
  const gitcmd::RunFunc run = [this](const Context& c, const std::vector<std::string>& args) {
    return git(c, args);
  };
  const gitcmd::MirrorWording wording = EngineMirrorWording(GodotRepo);
  gitcmd::TakeOverLegacyMirror(*locks_, CacheDir, "engine", GodotRepo, mirror);
  {
    CVN_ASSIGN_OR_RETURN(
        gitcmd::MirrorRoom room,
        gitcmd::MakeMirrorRoom(
            mirrors_.get(), mirror,
            gitcmd::MirrorLimit{Git.EngineMirrorMaxBytes, "modules.engine_mirror_max_bytes"},
            wording));
    gitcmd::PointMirrorAt(ctx, run, mirror, GodotRepo);
    CVN_RETURN_IF_ERROR(
        gitcmd::SyncMirror(ctx, GodotRepo, mirror, wording, room.Limit(), run, log_));
  }
  gitcmd::TouchMirror(mirror);
  return OkStatus();
}

Result<std::string> Assembler::git(const Context& ctx, const std::vector<std::string>& args) const {
  return Git.Run(ctx, args);
}

registry::Registry Assembler::JobRegistry() const {
  registry::Registry reg = *Registry;  // a copy shares the registry's mirror locks
  if (log_) reg.Log = log_;
  return reg;
}

Result<job::Workspace> Assembler::Prepare(const Context& ctx, std::string_view job_id,
                                          const spec::BuildSpec& spec) {
  if (CacheDir.empty() || WorkDir.empty()) {
    return Error("source: CacheDir and WorkDir are required");
  }
  if (job_id.empty()) return Error("source: job id is required");
  // The workspace directory is deleted on clean-up, so the id must name one directory inside the
  // work directory and nothing else.
  if (job_id.find('/') != std::string_view::npos || job_id == "." || job_id == "..") {
    return Error("source: invalid job id " + Quote(job_id));
  }
  if (GodotRepo.empty()) return Error("source: GodotRepo is required");

  Result<std::string> work = AbsPath(WorkDir);
  if (!work.has_value()) return Wrap(work.error(), "resolve work dir");
  const std::string dir = JoinPath(*work, job_id);
  // From here to its Cleanup the directory is this process's, whatever the store says of the job.
  in_use_->Add(dir);
  Result<job::Workspace> ws = assemble(ctx, job_id, spec);
  if (!ws.has_value()) {
    DiscardLeftovers(ctx, job_id);
    in_use_->Remove(dir);
    // The build's output names no host path, whatever step wrote one into the error (git's own
    // text, a file system error); the server's log keeps the full text.
    Error shown = RelativeToWorkspace(ws.error(), dir);
    if (!shown.SameAs(ws.error())) {
      logging::Logger().Info("preparing a workspace failed",
                             {{"job", job_id}, {"dir", dir}, {"error", ws.error().Text()}});
    }
    return shown;
  }
  return ws;
}

Result<job::Workspace> Assembler::assemble(const Context& ctx, std::string_view job_id,
                                           const spec::BuildSpec& spec) {
  // The engine mirror is marked used from here on, and the module mirrors from before the first
  // of them is synchronised until they are grafted: making room for one mirror of this build
  // never removes another that it reads next. Modules are synchronised before the engine mirror
  // is locked.
  const std::string mirror = mirrorPath();
  registry::MirrorUse engine_use = locks_->Use(mirror);
  std::vector<registry::Resolved> modules;
  std::vector<registry::MirrorUse> module_uses;
  if (!spec.Modules.empty()) {
    if (!Registry) {
      return Error(fmt::format("source: {} module(s) were requested but no registry is configured",
                               spec.Modules.size()));
    }
    CVN_ASSIGN_OR_RETURN(modules, JobRegistry().Resolve(ctx, godot_major_, godot_minor_,
                                                        spec.Modules, &module_uses));
  }

  registry::MirrorLock held = lock(mirror);
  CVN_RETURN_IF_ERROR(syncEngineMirror(ctx, mirror));

  Result<std::string> commit = git(ctx, {"-C", mirror, "rev-parse", "--verify", "--end-of-options",
                                         spec.GodotRef + "^{commit}"});
  if (!commit.has_value()) {
    // git's own text names the mirror's path and the command: it goes to the server's log, and
    // the user learns what failed.
    logging::Logger().Warn(
        "godot ref does not resolve",
        {{"ref", spec.GodotRef}, {"mirror", mirror}, {"error", commit.error().Text()}});
    std::string reason = gitcmd::LocalFailureReason(commit.error());
    if (reason.empty()) reason = "the engine repository has no commit by that name";
    return Error::WithCause("resolve godot ref " + Quote(spec.GodotRef) + ": " + reason,
                            commit.error());
  }

  Result<std::string> work = AbsPath(WorkDir);
  if (!work.has_value()) return Wrap(work.error(), "resolve work dir");
  const std::string dir = JoinPath(*work, job_id);
  if (Status made = MkdirAll(*work); !made.has_value()) {
    return Wrap(made.error(), "create work dir");
  }

  // What an earlier attempt of this job may have left.
  CVN_RETURN_IF_ERROR(removeWorktree(ctx, mirror, dir));

  // The build output names no host path; the server's log keeps where the workspace is.
  logf("assembling workspace for {} ({})", spec.GodotRef, Short(*commit));
  logging::Logger().Info("assembling workspace",
                         {{"job", job_id}, {"ref", spec.GodotRef}, {"dir", dir}});
  registry::ExportBudget budget(Limits);
  // The repository's attributes do not rewrite what is checked out, and a tree past the limits
  // is refused before git writes any of it.
  if (Status neutral = registry::NeutraliseAttributes(mirror); !neutral.has_value()) {
    return Wrap(neutral.error(), "create worktree for " + spec.GodotRef);
  }
  CVN_RETURN_IF_ERROR(checkEngineTree(ctx, mirror, *commit, spec.GodotRef, budget));
  Result<std::string> added = git(ctx, {"-C", mirror, "worktree", "add", "--detach", dir, *commit});
  if (!added.has_value()) {
    // git may have got far before it failed or was killed (a checkout, a locked record); none of
    // it may stay behind.
    IgnoreError(removeWorktree(WithoutCancel(ctx), mirror, dir),
                "the worktree's failure is the one to report");
    // git's command line names the mirror and the workspace: it goes to the server's log, and
    // the user reads how git ended and what it said.
    logging::Logger().Warn("could not add the engine worktree",
                           {{"job", job_id}, {"ref", spec.GodotRef}, {"error", added.error()}});
    return Error::WithCause("create worktree for " + spec.GodotRef + ": " + GitSaid(added.error()),
                            added.error());
  }
  // The build uses the mirror's worktree record until Cleanup.
  in_use_->Keep(dir, std::move(engine_use));
  held.Unlock();

  if (Status grafted = graft(ctx, dir, modules, budget); !grafted.has_value()) {
    registry::MirrorLock again = lock(mirror);
    IgnoreError(removeWorktree(WithoutCancel(ctx), mirror, dir),
                "the graft's failure is the one to report");
    return grafted.error();
  }

  job::Workspace ws;
  ws.Dir = dir;
  ws.GodotCommit = std::move(*commit);
  for (const registry::Resolved& m : modules) {
    ws.Modules.push_back(job::ModuleResolution{.Name = m.Entry.Name,
                                               .Version = m.Entry.Version,
                                               .Endpoint = m.Entry.Endpoint,
                                               .Ref = m.Ref,
                                               .Commit = m.Commit,
                                               .DestPath = m.Entry.DestPath()});
  }
  ws.Mirror = mirror;
  return ws;
}

void Assembler::DiscardLeftovers(const Context& ctx, std::string_view job_id) {
  Result<std::string> work = AbsPath(WorkDir);
  if (!work.has_value()) return;
  const std::string dir = JoinPath(*work, job_id);
  // Nothing there is the common case (this attempt never got as far as a worktree, or already
  // removed its own): no lock and no git.
  if (!Exists(dir)) return;
  const std::string mirror = mirrorPath();
  registry::MirrorLock held = lock(mirror);
  IgnoreError(removeWorktree(WithoutCancel(ctx), mirror, dir),
              "the Prepare error is what the job reports");
}

Status Assembler::Cleanup(const job::Workspace& workspace) {
  if (workspace.Dir.empty()) return OkStatus();
  const std::string mirror = workspace.Mirror.empty() ? mirrorPath() : workspace.Mirror;
  registry::MirrorLock held = lock(mirror);
  Status removed = removeWorktree(Context::Background(), mirror, workspace.Dir);
  // A workspace that could not be removed is left to the sweep.
  in_use_->Remove(workspace.Dir);
  return removed;
}

Status Assembler::graft(const Context& ctx, const std::string& dir,
                        const std::vector<registry::Resolved>& modules,
                        registry::ExportBudget& budget) {
  if (modules.empty()) return OkStatus();
  if (!Registry) {
    return Error(fmt::format("source: {} module(s) were requested but no registry is configured",
                             modules.size()));
  }
  const registry::Registry reg = JobRegistry();
  // The workspace is opened once; every destination is made beneath it one element at a time
  // without following a link, since the engine tree (a third party's, for a fork) may hold a
  // link where a module's directory should be.
  Result<UniqueFd> ws = OpenFile(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!ws.has_value()) return Wrap(ws.error(), "open workspace");
  for (const registry::Resolved& module : modules) {
    const std::string& name = module.Entry.Name;
    const std::string dest_path = module.Entry.DestPath();
    // JoinPath appends an absolute DestPath to dir, never puts it in its place.
    const std::string dest = JoinPath(dir, dest_path);
    CVN_RETURN_IF_ERROR(checkUnder(dir, dest, name));
    const std::string rel = dest.size() > dir.size() ? dest.substr(dir.size() + 1) : "";
    logf("grafting {} {} ({}) into {}", name, module.Entry.Version, Short(module.Commit),
         dest_path);
    std::string failed_at;
    Result<UniqueFd> dest_fd = OpenDirBeneath(ws->Get(), rel, /*create=*/true, 0755, &failed_at);
    if (!dest_fd.has_value()) {
      const auto* info = As<ErrnoInfo>(dest_fd.error());
      if (info != nullptr && info->code == ELOOP) {
        return Error(fmt::format(
            "module {} would be grafted to {}, but {} in the workspace is a symbolic link; a "
            "module is never written through a link",
            name, rel.empty() ? "." : rel, failed_at));
      }
      return Wrap(dest_fd.error(), "export module " + name);
    }
    registry::ExportPlace place;
    place.fd = dest_fd->Get();
    place.path = dest;
    place.rel = rel;
    place.budget = &budget;
    CVN_RETURN_IF_ERROR(Export(ctx, reg, place, module));
    CVN_RETURN_IF_ERROR(checkRegisterTypes(name, dest_path, dest));
  }
  return OkStatus();
}

Status Assembler::checkEngineTree(const Context& ctx, const std::string& mirror,
                                  const std::string& commit, std::string_view ref,
                                  registry::ExportBudget& budget) const {
  const std::string what = fmt::format("check the engine tree of {} at {}", ref, Short(commit));
  // Counted as a module's tree is, into the build's one budget: what the engine takes, the
  // modules grafted into it cannot.
  Status counted =
      gitcmd::WithinLocalLimit(ctx, Git.FetchTimeout, what, [&](const Context& limited) {
        return registry::CountTree(limited, mirror, commit, "", budget);
      });
  if (counted.has_value()) return OkStatus();
  if (As<gitcmd::FetchStopped>(counted.error()) != nullptr) return counted.error();
  if (As<ExitError>(counted.error()) != nullptr) {
    return registry::GitFailure(counted.error(), "checking the engine tree of " + std::string(ref),
                                what);
  }
  return Wrap(counted.error(), what);
}

Status Assembler::removeWorktree(const Context& ctx, const std::string& mirror,
                                 const std::string& dir) {
  if (mirror.empty()) {
    if (Status removed = RemoveAll(dir); !removed.has_value()) {
      return Wrap(removed.error(), "remove workspace " + dir);
    }
    return OkStatus();
  }
  Result<std::string> removed =
      git(ctx, {"-C", mirror, "worktree", "remove", "--force", "--force", dir});
  if (!removed.has_value() && Exists(dir)) {
    if (Status deleted = RemoveAll(dir); !deleted.has_value()) {
      return Wrap(deleted.error(), "remove workspace " + dir);
    }
  }
  // Forgets worktrees whose directories are gone, this one among them.
  IgnoreError(git(ctx, {"-C", mirror, "worktree", "prune"}),
              "the directory is gone; a stale record waits for the next prune");
  return OkStatus();
}

Status checkUnder(std::string_view root, std::string_view destination, std::string_view name) {
  Result<std::string> abs_root = AbsPath(root);
  if (!abs_root.has_value()) return Wrap(abs_root.error(), "resolve workspace root");
  Result<std::string> abs_dest = AbsPath(destination);
  if (!abs_dest.has_value()) {
    return Wrap(abs_dest.error(), fmt::format("resolve destination for module {}", name));
  }
  if (*abs_dest == *abs_root || abs_dest->starts_with(*abs_root + "/")) return OkStatus();
  // Named from the workspace, as the module's path is: the server's directories are nothing the
  // build's user needs to see.
  const std::vector<std::string> from = PathElements(*abs_root);
  const std::vector<std::string> to = PathElements(*abs_dest);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string rel;
  for (std::size_t i = common; i < from.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (std::size_t i = common; i < to.size(); ++i) (rel += rel.empty() ? "" : "/") += to[i];
  return Error(fmt::format("module {} would be grafted to {}, outside the workspace", name, rel));
}

Error RelativeToWorkspace(const Error& err, std::string_view dir) {
  const std::string& text = err.Text();
  if (dir.empty() || text.find(dir) == std::string::npos) return err;
  auto path_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
  };
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(dir, at);
    if (found == std::string::npos) break;
    const std::size_t end = found + dir.size();
    out.append(text, at, found - at);
    if (end < text.size() && text[end] == '/') {
      at = end + 1;  // "<dir>/a/b" is "a/b"
    } else if (end == text.size() || !path_char(text[end])) {
      out += '.';  // the workspace itself
      at = end;
    } else {
      out.append(dir);  // another path that starts alike ("<dir>0")
      at = end;
    }
  }
  out.append(text, at, std::string::npos);
  if (out == text) return err;
  return Error::WithCause(std::move(out), err);
}

Status checkRegisterTypes(std::string_view name, std::string_view dest_path,
                          const std::string& abs_dest) {
  const std::string cleaned = CleanPath(dest_path);
  if (DirPath(cleaned) != "modules") return OkStatus();
  const std::string dir_name = BasePath(cleaned);

  constexpr std::string_view kFile = "register_types.h";
  Result<std::string> content = readRegisterTypes(abs_dest, kFile);
  if (!content.has_value()) return OkStatus();
  const std::vector<std::string> names = gdmodule::InitSymbols(*content);
  if (names.empty() || std::find(names.begin(), names.end(), dir_name) != names.end()) {
    return OkStatus();
  }
  if (names.size() == 1) {
    return Error(fmt::format(
        "module {} was grafted to {}, but its {} declares initialize_{}_module; godot generates "
        "the "
        "module registration from the directory name and would call initialize_{}_module, which "
        "does not exist. set this module's path to {}",
        name, cleaned, kFile, names[0], dir_name, Quote("modules/" + names[0])));
  }
  std::string declared;
  for (const std::string& n : names) {
    if (!declared.empty()) declared += ", ";
    declared += "initialize_" + n + "_module";
  }
  return Error(fmt::format(
      "module {} was grafted to {}, but its {} declares {} and not initialize_{}_module; godot "
      "generates the module registration from the directory name, so the build would not link. "
      "set this module's path to the directory its {} expects",
      name, cleaned, kFile, declared, dir_name, kFile));
}

Result<std::string> readRegisterTypes(const std::string& dir, std::string_view file) {
  CVN_ASSIGN_OR_RETURN(UniqueFd dir_fd, OpenFile(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW));
  CVN_ASSIGN_OR_RETURN(UniqueFd file_fd, OpenBeneath(dir_fd.Get(), file, O_RDONLY));
  return ReadAll(file_fd, JoinPath(dir, file), kRegisterTypesLimit);
}

}  // namespace cvn::source
