// The module registry: bare git mirrors of module repositories, module selection, and the
// resolution of a build's modules to exact commits.
//
// `Resolve` selects the modules of a build (Select), brings each module's mirror in the cache
// directory up to date and resolves the selected ref to a full commit id inside it; the list of
// `Resolved` is what workspace assembly exports into the job's engine tree and what the build
// queue records and pins. `WithMirror` gives version discovery an up-to-date module mirror to
// read under the mirror's lock.
//
// One registry is built at start-up (New, with the live catalog) and shared by the whole
// process; a job built from a frozen catalog gets a copy (WithCatalog) that reads that catalog
// but takes every mirror lock from the shared registry's table. Copies made by copying a
// Registry value share the lock table, and the mirror cache, too. Mirrors persist across jobs and
// restarts; they are deleted only as the remains of a failed clone, or by the bound on all
// mirrors together (SetMirrorCache), which removes the least recently used idle ones.
//
// Credentials in an endpoint never reach a message or a progress line: they are shown as
// "xxxxx" (gitcmd::RedactURLs); git itself gets the endpoint as the catalog holds it.
//
// Thread-safety: the public fields are set once, before the registry is shared, and only read
// afterwards. Every method may be called from any number of threads at once: git processes that
// write a mirror, and the reads that must see it consistent, run under that mirror's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/catalog.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/mirror_cache.h"
#include "internal/gitcmd/runner.h"
#include "internal/registry/catalog.h"
#include "internal/registry/locks.h"
#include "internal/registry/selection.h"
#include "internal/spec/spec.h"

namespace cvn::registry {

// Receives progress text, each piece one whole line ending in a line feed.
using TextWriter = std::function<void(std::string_view text)>;

// One module resolved for a build.
struct Resolved {
  catalog::Entry Entry;  // the selection's entry, narrowed to the chosen offer
  std::string Ref;       // the ref as selection chose it, not shortened
  std::string Commit;    // the full object id the ref resolves to; tags peeled to their commit
  std::string Mirror;    // absolute path of the module mirror (kind "module")

  friend bool operator==(const Resolved&, const Resolved&) = default;
};

class Registry {
 public:
  // An empty registry: no catalog, a default runner, no cache directory, its own lock table.
  Registry() = default;

  // The shared registry: those three fields set, no progress writer, an empty lock table.
  static Registry New(std::shared_ptr<const registry::Catalog> catalog, gitcmd::Runner git,
                      std::string cache_dir);

  // A copy that reads `catalog` and keeps Git, CacheDir, Repositories, EngineRepositories and
  // Log; it takes its mirror locks from this registry's table (this registry is its lock owner).
  Registry WithCatalog(std::shared_ptr<const registry::Catalog> catalog) const;

  // Where selection reads the catalog; may be absent.
  std::shared_ptr<const registry::Catalog> Catalog;
  // Runs every git command of the registry.
  gitcmd::Runner Git;
  // The cache root: module mirrors lie in its "modules" sub-directory, submodule mirrors in
  // "submodules".
  std::string CacheDir;
  // Where the hosts that submodules may come from are learnt, besides the module's own endpoint,
  // `EngineRepositories` and Git.SubmoduleHosts; may be absent.
  std::shared_ptr<const RepositoryList> Repositories;
  // Engine repositories that no catalog lists: the configured godot_repo.
  std::vector<std::string> EngineRepositories;
  // Progress writer, may be absent: "cloning module <module> from <url>" before a clone and "module
  // <module> tracks branch <branch>, resolved to <commit> for this build" after a branch resolved.
  TextWriter Log;

  // Selects the modules (errors of Select unchanged), then, unless the selection is empty,
  // resolves each in selection order (every module after those it requires). Fails with
  // "registry: CacheDir is required to resolve modules" when modules were selected and CacheDir
  // is empty, and with the first module's failure (no partial list) otherwise; mirrors
  // synchronised before a failure stay. With `uses`, a MirrorUse of each selected module's
  // mirror is appended before the first is synced, also when resolving fails: keep them until the
  // modules are exported, so that the bound removes none of them meanwhile, nor while making room
  // for another of them.
  Result<std::vector<Resolved>> Resolve(const Context& ctx, int major, int minor,
                                        const std::vector<spec::ModuleRef>& modules,
                                        std::vector<MirrorUse>* uses = nullptr) const;

  // Brings the module mirror of `endpoint` up to date (always an update or a clone, never
  // skipped) and calls `fn` with its path, all under the mirror's lock; returns fn's result
  // unchanged. Fails first with "registry: CacheDir is required to mirror a module", then with
  // "registry: no endpoint to mirror", then with a sync error (fn is not called).
  Status WithMirror(const Context& ctx, std::string_view endpoint,
                    const std::function<Status(const std::string& mirror)>& fn) const;

  // Takes the lock of the mirror at `path` from the lock owner's table, waiting while another
  // task holds it. For module and submodule mirrors only (engine mirrors have their own table).
  MirrorLock lock(const std::string& path) const;
  // Marks the mirror at `path` as used by a job (MirrorLocks::Use, which says when it needs the
  // mirror's lock) in the same table.
  MirrorUse use(const std::string& path) const;
  // Takes over the mirror of `url` of that kind that earlier versions kept under its legacy name
  // (gitcmd::TakeOverLegacyMirror with this registry's lock table). Call with the lock of
  // `mirror` held.
  bool takeOverLegacyMirror(std::string_view kind, std::string_view url,
                            const std::string& mirror) const;

  // Bounds the module and submodule mirrors with `cache` (which bounds every mirror under the
  // cache root together; may be null: unbounded): each sync first makes room in it, and the
  // cache may remove mirrors that this registry's lock table finds idle. Call before the
  // registry is shared or copied.
  void SetMirrorCache(std::shared_ptr<gitcmd::MirrorCache> cache);
  // The cache set by SetMirrorCache; null when there is none.
  const std::shared_ptr<gitcmd::MirrorCache>& Mirrors() const { return mirrors_; }

  // Module selection (see selection.h). Fails with "registry: no catalog is configured" when
  // there is no catalog, whatever the request; an empty request then gives no selections
  // without reading the catalog. The catalog's ModulesFor error comes back unchanged; a
  // requires cycle fails with "modules form a requires cycle through <modules>"; missing modules
  // give the SelectionError of `explain`; version problems the one of `versionError`.
  Result<std::vector<Selection>> Select(const Context& ctx, int major, int minor,
                                        const std::vector<spec::ModuleRef>& modules) const;

  // Select with the rules of anonymous builds: no module may carry a ref ("module ref overrides
  // are not public inputs", checked before the catalog is read); each selected module's
  // destination must be "modules/<valid module name>" ("module "<module>" has an unsupported
  // destination"); and the option "module_<dir>_enabled" must not hold the string "disabled"
  // ("options disable selected module or dependency "<dependency>"").
  Result<std::vector<Selection>> SelectPublic(const Context& ctx, int major, int minor,
                                              spec::BuildSpec spec) const;

  // Internal steps, used by the source package and by tests. The git operations they take are
  // gitcmd::gitcmd::RunFunc values, so that tests can count or block them.

  // Git.Run as a gitcmd::RunFunc, bound to a copy of Git: what every step runs outside tests.
  gitcmd::RunFunc RunGit() const;

  // Syncs and resolves one selection under its mirror's lock (taking over a mirror kept under
  // its legacy name first, and stamping it used); `run` runs every git command. Fails with the
  // sync error, "resolve <module>@<version>: <cause> (the branch may have been renamed or deleted
  // upstream)" for a ref starting "refs/heads/", or "resolve <module>@<version>: <cause>".
  Result<Resolved> resolveOneWith(const Context& ctx, const gitcmd::RunFunc& run,
                                  const Selection& selection) const;
  // Returns at once when the mirror already holds the selection's ref as a full lower-case
  // commit id; otherwise syncMirror. Call with the mirror's lock held.
  Status syncModuleMirror(const Context& ctx, const std::string& mirror, const gitcmd::RunFunc& run,
                          const Selection& selection) const;
  // gitcmd::SyncMirror of the module mirror at `mirror` from `endpoint`, worded by
  // ModuleMirrorWording(name, endpoint) and bounded by ModuleMirrorLimit, after room was made in
  // the mirror cache (its refusal worded like the sync's errors) and the mirror's remote pointed
  // at `endpoint` (gitcmd::PointMirrorAt). Call with the mirror's lock held.
  Status syncMirror(const Context& ctx, const std::string& mirror, const gitcmd::RunFunc& run,
                    std::string_view name, std::string_view endpoint) const;
  // The SelectionError for module names that ModulesFor did not return (sorted, unique), from
  // what ModuleFor says about each; "check module "<module>" against Godot <major>.<minor>:
  // <cause>" when ModuleFor fails otherwise.
  cvn::Error explain(const Context& ctx, int major, int minor,
                     const std::vector<std::string>& names) const;

 private:
  // Writes one progress line when there is a writer.
  void progress(std::string_view line) const;
  // The module mirror of `endpoint` for the credentials this registry's runner fetches it with
  // (gitcmd::MirrorPath with Git): the one path every step of a module's mirror uses.
  std::string moduleMirror(std::string_view endpoint) const;

  // The mirror-lock table: this registry's own, or its lock owner's for a copy made by
  // WithCatalog. Never null.
  std::shared_ptr<MirrorLocks> locks_ = std::make_shared<MirrorLocks>();
  // The bound on all mirrors together; null: unbounded.
  std::shared_ptr<gitcmd::MirrorCache> mirrors_;
};

// Whether `ref` is a full lower-case SHA-1 commit id ("^[0-9a-f]{40}$").
bool IsCommitID(std::string_view ref);

// How gitcmd::SyncMirror words the mirror of module (or submodule) `name` cloned from `endpoint`,
// both shown with credentials redacted: no line before an update, "cloning module <module> from
// <endpoint>" before a clone; errors "update mirror of module <module>", "stat mirror of module
// <module>", "create module cache dir", "clone module <module>".
gitcmd::MirrorWording ModuleMirrorWording(std::string_view name, std::string_view endpoint);

// The bound of a module or submodule mirror: git.MirrorMaxBytes, set by modules.mirror_max_bytes.
gitcmd::MirrorLimit ModuleMirrorLimit(const gitcmd::Runner& git);

}  // namespace cvn::registry
