#include "internal/registry/registry.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/catalog/catalog.h"
#include "internal/gitcmd/mirror.h"
#include "internal/logging/logger.h"

namespace cvn::registry {

namespace {

// A full lower-case SHA-1 commit id.
const RE2& CommitPattern() {
  static const RE2 re("^[0-9a-f]{40}$");
  return re;
}

}  // namespace

bool IsCommitID(std::string_view ref) {
  return RE2::FullMatch(re2::StringPiece(ref.data(), ref.size()), CommitPattern());
}

Registry Registry::New(std::shared_ptr<const registry::Catalog> catalog, gitcmd::Runner git,
                       std::string cache_dir) {
  Registry r;
  r.Catalog = std::move(catalog);
  r.Git = std::move(git);
  r.CacheDir = std::move(cache_dir);
  return r;
}

Registry Registry::WithCatalog(std::shared_ptr<const registry::Catalog> catalog) const {
  Registry r;
  r.Catalog = std::move(catalog);
  r.Git = Git;
  r.CacheDir = CacheDir;
  r.Repositories = Repositories;
  r.EngineRepositories = EngineRepositories;
  r.Log = Log;
  r.locks_ = locks_;
  r.mirrors_ = mirrors_;
  return r;
}

gitcmd::RunFunc Registry::RunGit() const {
  return [git = Git](const Context& ctx, const std::vector<std::string>& args) {
    return git.Run(ctx, args);
  };
}

std::string Registry::moduleMirror(std::string_view endpoint) const {
  return gitcmd::MirrorPath(CacheDir, "module", endpoint, Git);
}

MirrorLock Registry::lock(const std::string& path) const { return locks_->Lock(path); }

MirrorUse Registry::use(const std::string& path) const { return locks_->Use(path); }

bool Registry::takeOverLegacyMirror(std::string_view kind, std::string_view url,
                                    const std::string& mirror) const {
  return gitcmd::TakeOverLegacyMirror(*locks_, CacheDir, kind, url, mirror);
}

void Registry::SetMirrorCache(std::shared_ptr<gitcmd::MirrorCache> cache) {
  mirrors_ = std::move(cache);
  if (mirrors_ == nullptr) return;
  mirrors_->AddHolds("module", locks_);
  mirrors_->AddHolds("submodule", locks_);
}

void Registry::progress(std::string_view line) const {
  if (Log) Log(line);
}

Result<std::vector<Resolved>> Registry::Resolve(const Context& ctx, int major, int minor,
                                                const std::vector<spec::ModuleRef>& modules,
                                                std::vector<MirrorUse>* uses) const {
  CVN_ASSIGN_OR_RETURN(std::vector<Selection> selections, Select(ctx, major, minor, modules));
  std::vector<Resolved> out;
  if (selections.empty()) return out;
  if (CacheDir.empty()) return Error("registry: CacheDir is required to resolve modules");
  const gitcmd::RunFunc run = RunGit();
  // Every selected module's mirror is marked used before the first is synced: making room for one
  // never removes another that this build reads next.
  if (uses != nullptr) {
    for (const Selection& sel : selections) {
      uses->push_back(use(moduleMirror(sel.Entry.Endpoint)));
    }
  }
  out.reserve(selections.size());
  for (const Selection& sel : selections) {
    CVN_ASSIGN_OR_RETURN(Resolved r, resolveOneWith(ctx, run, sel));
    out.push_back(std::move(r));
  }
  return out;
}

Result<Resolved> Registry::resolveOneWith(const Context& ctx, const gitcmd::RunFunc& run,
                                          const Selection& selection) const {
  const std::string mirror = moduleMirror(selection.Entry.Endpoint);
  MirrorLock held = lock(mirror);
  takeOverLegacyMirror("module", selection.Entry.Endpoint, mirror);
  CVN_RETURN_IF_ERROR(syncModuleMirror(ctx, mirror, run, selection));
  gitcmd::TouchMirror(mirror);

  Result<std::string> commit = run(ctx, {"-C", mirror, "rev-parse", "--verify", "--end-of-options",
                                         selection.Ref + "^{commit}"});
  const std::string& name = selection.Entry.Name;
  const bool moving = catalog::IsMovingRef(selection.Ref);
  if (!commit.has_value()) {
    // git's own text names the mirror's path and the command: it goes to the server's log, and
    // the user learns what failed.
    std::string what = fmt::format("resolve {}@{}", name, selection.Ref);
    logging::Default().Warn(
        "module ref does not resolve",
        {{"module", name}, {"mirror", mirror}, {"error", commit.error().Text()}});
    std::string reason = gitcmd::LocalFailureReason(commit.error());
    if (reason.empty()) {
      reason = "the module's repository has no commit by that name";
      if (moving) reason += " (the branch may have been renamed or deleted upstream)";
    }
    return Error::WithCause(what + ": " + reason, commit.error());
  }
  if (moving) {
    progress(fmt::format("module {} tracks branch {}, resolved to {} for this build\n", name,
                         catalog::ShortRef(selection.Ref), *commit));
  }
  return Resolved{selection.Entry, selection.Ref, std::move(*commit), mirror};
}

Status Registry::syncModuleMirror(const Context& ctx, const std::string& mirror,
                                  const gitcmd::RunFunc& run, const Selection& selection) const {
  // Only a mirror that fetches of this endpoint's credential scope alone filled may answer for
  // the commit without asking the repository.
  struct stat st;
  if (::stat((mirror + "/HEAD").c_str(), &st) == 0 && IsCommitID(selection.Ref) &&
      gitcmd::IsScopedMirror(mirror) &&
      run(ctx, {"-C", mirror, "cat-file", "-e", selection.Ref + "^{commit}"}).has_value()) {
    return OkStatus();
  }
  return syncMirror(ctx, mirror, run, selection.Entry.Name, selection.Entry.Endpoint);
}

Status Registry::syncMirror(const Context& ctx, const std::string& mirror,
                            const gitcmd::RunFunc& run, std::string_view name,
                            std::string_view endpoint) const {
  const gitcmd::MirrorWording wording = ModuleMirrorWording(name, endpoint);
  CVN_ASSIGN_OR_RETURN(
      gitcmd::MirrorRoom room,
      gitcmd::MakeMirrorRoom(mirrors_.get(), mirror, ModuleMirrorLimit(Git), wording));
  gitcmd::PointMirrorAt(ctx, run, mirror, endpoint);
  return gitcmd::SyncMirror(ctx, std::string(endpoint), mirror, wording, room.Limit(), run, Log);
}

gitcmd::MirrorLimit ModuleMirrorLimit(const gitcmd::Runner& git) {
  return gitcmd::MirrorLimit{git.MirrorMaxBytes, "modules.mirror_max_bytes"};
}

gitcmd::MirrorWording ModuleMirrorWording(std::string_view name, std::string_view endpoint) {
  const std::string shown = gitcmd::RedactURLs(name);
  return gitcmd::MirrorWording{
      .Updating = "",
      .Cloning = fmt::format("cloning module {} from {}", shown, gitcmd::RedactURLs(endpoint)),
      .Update = "update mirror of module " + shown,
      .Stat = "stat mirror of module " + shown,
      .CreateDir = "create module cache dir",
      .Clone = "clone module " + shown,
  };
}

Status Registry::WithMirror(const Context& ctx, std::string_view endpoint,
                            const std::function<Status(const std::string& mirror)>& fn) const {
  if (CacheDir.empty()) return Error("registry: CacheDir is required to mirror a module");
  if (endpoint.empty()) return Error("registry: no endpoint to mirror");
  const std::string mirror = moduleMirror(endpoint);
  MirrorLock held = lock(mirror);
  takeOverLegacyMirror("module", endpoint, mirror);
  CVN_RETURN_IF_ERROR(syncMirror(ctx, mirror, RunGit(), endpoint, endpoint));
  gitcmd::TouchMirror(mirror);
  return fn(mirror);
}

}  // namespace cvn::registry
