// Module export: one resolved module grafted into a job's workspace, its git submodules included.
//
// `Export` writes the module's tree at its resolved commit into the module's destination, then
// fills in every submodule the commit pins (the module's archive holds no files for them) from a
// bare mirror of the submodule's own repository, at exactly the pinned commit, and does the same
// for the submodules of each submodule. The walk is bounded, because a module's upstream is a
// third party that decides what the walk fetches:
//   - at most `maxSubmodules` gitlinks below one module, counted across every level;
//   - gitlinks are followed at depths 0 to maxSubmoduleDepth-1 (the module's own submodules are
//     at depth 0); a commit at depth maxSubmoduleDepth that holds a gitlink is refused;
//   - a repository that is already being grafted further up the same branch of the walk (the
//     module itself included) is refused as a cycle; siblings may use the same repository;
//   - only remote URLs are fetched: the schemes of `remoteSchemes` and the scp-like
//     user@host:path form. Local paths, file URLs and git's "<transport>::<address>" forms
//     (ext::, fd::, ...) are refused before git sees them.
// The first failure ends the whole export; whatever was exported before it stays until the
// workspace is removed.
//
// Submodule mirrors are bare mirrors of kind "submodule" in the registry's cache directory, locked
// in the registry's mirror-lock table, so every job shares them. Each submodule mirror is locked
// from the commit test through synchronisation, the fetch by id and the export of its tree, and
// released before the walk descends: a task never holds two mirror locks at once (it only tries
// others' when the bound makes room). While the walk reads it below, a MirrorUse keeps the bound
// from removing it. The mirror is named from the URL's normalised address, so spellings of one
// repository share it, and a cycle is found whatever spelling closes it. A mirror that already
// holds the pinned commit is used without network access.
//
// Messages name a module by its catalog name and a submodule as "<module> submodule <path>"; a
// commit is shown by its first 12 characters; credentials in a URL are shown as "xxxxx".
//
// Thread-safety: every function may be called from any number of threads at once; mirror access
// is serialised by the registry's locks, and each call writes only its own destination.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gitcmd/mirror.h"
#include "internal/registry/export.h"
#include "internal/registry/registry.h"

namespace cvn::source {

// The most gitlinks one module may pull in, across all levels.
inline constexpr int maxSubmodules = 64;
// Gitlinks are followed at depths below this; a commit at this depth may hold none.
inline constexpr int maxSubmoduleDepth = 3;
// The most submodule entries (sections with a path or url) of one ".gitmodules" that are read: a
// few times the gitlinks one module may pull in, where real modules list a handful. A file with
// more is refused rather than read on.
inline constexpr int maxGitmodulesEntries = 4 * maxSubmodules;
// The URL prefixes fetched, compared with the URL in lower case, in the order messages list them.
using gitcmd::remoteSchemes;

// One gitlink of a commit's tree.
struct submodule {
  std::string Path;    // the gitlink's path inside the repository, as stored in the tree
  std::string Commit;  // the commit the gitlink pins (full id)
  std::string URL;     // the URL ".gitmodules" gives for that path, before any resolution

  friend bool operator==(const submodule&, const submodule&) = default;
};

// Where the submodules of one module may be fetched from, and how.
struct FetchScope {
  // The hosts a submodule URL may name: those of the module's own endpoint, the configured and
  // registered engine repositories, the registered modules, and the operator's
  // modules.submodule_hosts.
  std::vector<gitcmd::HostRule> allowed;
  // The module's endpoint as the catalog holds it: its credentials, and the server's ssh key,
  // serve that endpoint's host and port only.
  std::string module_endpoint;
};

// How one submodule is fetched: `endpoint` is its URL, carrying the module's credentials when it
// is on the module's host and port (SyncMirror hands them to git at fetch time only), and
// `anonymous_ssh` is set for any other host, so the server's key and agent stay out of it.
struct SubmoduleFetch {
  std::string endpoint;
  bool anonymous_ssh = false;

  friend bool operator==(const SubmoduleFetch&, const SubmoduleFetch&) = default;
};

// One submodule ready to be grafted.
struct target {
  submodule sub;
  std::string url;   // the URL to fetch from: a relative URL resolved against the parent's
  std::string dest;  // the parent's destination joined with the gitlink path
  // How it is fetched (submoduleFetch), and so which credentials it shows.
  SubmoduleFetch fetch;
  // The submodule mirror of `url` for the credentials of `fetch` (SubmoduleMirror).
  std::string mirror;
};

// The FetchScope of a module whose endpoint is `module_endpoint`: the hosts of
// reg.EngineRepositories, of what reg.Repositories lists (a listing that fails adds nothing;
// the failure is logged), of the endpoint itself and the rules of reg.Git.SubmoduleHosts
// (entries that do not parse are skipped).
FetchScope submoduleScope(const Context& ctx, const registry::Registry& reg,
                          std::string_view module_endpoint);

// Passes when `url` (already resolved and checked by resolveSubmoduleURL) connects to a host and
// port of `scope`. Fails with "url "<url>" is on a host this server does not fetch submodules
// from (<host>:<port>); an operator may add it to modules.submodule_hosts". Nothing connects
// anywhere before this answer, so an open port and a closed one are answered alike.
Status checkSubmoduleHost(const FetchScope& scope, std::string_view url);

// How `url` (which passed checkSubmoduleHost) is fetched under `scope`.
SubmoduleFetch submoduleFetch(const FetchScope& scope, const std::string& url);

// The registry's runner as the fetch `how` runs it: AnonymousSSH as `how` says.
gitcmd::Runner SubmoduleRunner(const registry::Registry& reg, const SubmoduleFetch& how);

// The submodule mirror that the fetch `how` fills and reads: gitcmd::MirrorPath of its endpoint
// for the runner that fetch runs with (SubmoduleRunner), so the two never disagree. A fetch that
// carries the module's credentials, or the server's ssh identity, gets a mirror of its own scope;
// fetches that show no credentials share one mirror per repository.
std::string SubmoduleMirror(const registry::Registry& reg, const SubmoduleFetch& how);

// What one branch of the walk carries down.
struct graftBudget {
  // Shared by every branch of the walk; set by Export. Null: no submodule is fetched.
  std::shared_ptr<const FetchScope> scope;
  // The repositories of the module itself and of every submodule on the way down, by their
  // normalised address (gitcmd::NormalisedAddress), so that a cycle is found whatever spelling
  // or credentials close it.
  std::set<std::string> visited;
  // How many more gitlinks the whole walk below one module may take; owned by the Export call and
  // shared by every branch of its walk.
  int* remaining = nullptr;
};

// Exports `resolved` into `destination` (the absolute directory of the module inside the
// workspace), then its submodules. Errors:
//   - "export module <module>: nothing resolved to export" when the entry has no Mirror or no
//   Commit
//     (nothing is touched);
//   - the errors of registry::checkDestEmpty and registry::exportTree, naming the module;
//   - the errors of exportSubmodules.
// Progress lines, through the registry's Log when it has one: "fetching submodule <path> from <url>
// (<commit>)" before each submodule is fetched and exported, and the registry's "cloning module
// <module> from <url>" before a submodule mirror is cloned.
Status Export(const Context& ctx, const registry::Registry& reg, const std::string& destination,
              const registry::Resolved& resolved);
// The same into the open directory of `place` (made beneath the workspace by the caller), every
// entry of the module and its submodules charged to the place's budget. Each submodule directory
// is made beneath its parent's without following a link; a link on the way fails with "module
// <module>: submodule <path>: open <prefix>: too many levels of symbolic links".
Status Export(const Context& ctx, const registry::Registry& reg, const registry::ExportPlace& place,
              const registry::Resolved& resolved);

// Internal steps of Export, exposed for tests.

// Grafts the submodules of `commit` in `mirror` into `destination` and descends into each. `name`
// is always the module's catalog name; `parent_url` is the URL of the repository that `mirror`
// mirrors, against which relative submodule URLs are resolved. Every target of one level is
// checked (URL, path) before anything of that level is fetched. Errors, in the order they are
// checked:
//   - the error of gitlinks;
//   - "module <module> pulls in more than <limit> submodules once nesting is followed; a module
//   this shape
//     is not something the catalog can graft";
//   - "module <module>: submodules nest more than <limit> deep at <commit>; this is past anything a
//   Godot module
//     needs and is refused rather than followed further";
//   - the errors of submoduleURLs (a .gitmodules with includes or too many entries);
//   - "module <module>: <path> is a submodule of <commit> but .gitmodules does not say where it
//   comes from; there
//     is no URL to fetch";
//   - "module <module>: submodule <submodule>: <cause>" around the error of resolveSubmoduleURL,
//   checkSubmoduleHost or safeJoin;
//   - "module <module>: submodule <path> at <url> is already being grafted further up the tree; a
//   cycle is
//     refused rather than followed";
//   - the collision error of checkDestEmpty for "<name> submodule <path>";
//   - the errors of withSubmoduleMirror and of exportTree for "<name> submodule <path>".
Status exportSubmodules(const Context& ctx, const registry::Registry& reg, std::string_view name,
                        std::string_view parent_url, const std::string& mirror,
                        const std::string& commit, const registry::ExportPlace& place, int depth,
                        const graftBudget& budget);

// The gitlinks of `commit`'s whole tree, in the order git lists them (by path), without URL.
// Paths are read from the NUL-terminated listing, so they are the tree's bytes, never git's
// quoted form. Fails with "list the tree of module <module> at <commit>: <cause>".
Result<std::vector<submodule>> gitlinks(const Context& ctx, const registry::Registry& reg,
                                        std::string_view name, const std::string& mirror,
                                        const std::string& commit);

// The submodule URLs that ".gitmodules" at `commit` gives, keyed by the submodule's path cleaned
// as a slash-separated path; only submodules with both a path and a URL are entered. When one
// path appears under several submodule names, the first name in the file wins. The file is read
// on its own: its includes are never followed. A commit without ".gitmodules", or one git cannot
// read, gives an empty table. Errors: "module <module>: .gitmodules at <commit> includes another
// file (<key>); the server reads nothing outside a module's tree, so a .gitmodules with include
// or includeIf sections is refused" (any case of the section name); "module <module>:
// .gitmodules at <commit> has more than <maxGitmodulesEntries> submodule entries; at most
// <maxGitmodulesEntries> are read, four times the <maxSubmodules> submodules one module may pull
// in"; "read .gitmodules of module <module> at <commit>: <cause>" when the read was stopped at
// its time limit or the context ended (git's, or the reading of what it printed).
Result<std::map<std::string, std::string>> submoduleURLs(const Context& ctx,
                                                         const registry::Registry& reg,
                                                         std::string_view name,
                                                         const std::string& mirror,
                                                         const std::string& commit);

// What ParseSubmoduleURLs returns for a file past maxGitmodulesEntries.
extern const Error ErrTooManyGitmodulesEntries;

// The table of submoduleURLs from what `git config -z --list` prints for ".gitmodules":
// records "<key>\n<value>\0" (a key without a value has no line feed). Keys other than
// "submodule.<name>.path" and "submodule.<name>.url" are skipped. Runs in time linear in the
// size of `config` and looks at `ctx` as it goes. Errors: ErrTooManyGitmodulesEntries once more
// than maxGitmodulesEntries submodule names were seen (nothing after that is read); the
// context's error when it ended.
Result<std::map<std::string, std::string>> ParseSubmoduleURLs(const Context& ctx,
                                                              std::string_view config);

// The URL to fetch for a submodule URL as ".gitmodules" gives it: trimmed; "./" and "../" URLs
// resolved against `parent_url` (joinRepoURL); then checked (checkSubmoduleScheme). Errors: "no
// url"; "url "<url>" is relative, but the module it belongs to has no endpoint to resolve it
// against"; those of joinRepoURL and checkSubmoduleScheme.
Result<std::string> resolveSubmoduleURL(std::string_view parent_url, std::string_view raw_url);

// `relative` resolved against the repository URL `base`: trailing slashes and one ".git" leave
// the base, the repository path (splitRepoPath) and `relative` are joined and cleaned, and ".git"
// is appended unless present. Fails with "url "<url>" reaches above <base>" (relative, base as
// passed) when the joined path is ".", "/" or climbs above the base's root.
Result<std::string> joinRepoURL(std::string_view base, std::string_view relative);

// Splits a repository URL into the part that stays (scheme, user and host) and the repository
// path: with "://", the prefix runs through the first "/" after the host (the URL plus "/" and an
// empty path when there is none); else, with ":", through the first ":"; else the prefix is
// empty.
std::pair<std::string, std::string> splitRepoPath(std::string_view url);

// Passes for URLs that begin (in lower case) with one of `remoteSchemes`, and for the scp-like
// form user@host:path: no "::" anywhere, no "/" before the first ":", and before that ":" an "@"
// that is neither the first character nor right before the ":". Otherwise fails with "url "<url>"
// is not a remote repository; only https://, ssh://, git:// and user@host:path are fetched".
Status checkSubmoduleScheme(std::string_view url);

// Calls `fn` with the submodule mirror `mirror` once it holds `commit`, under the mirror's lock:
// a mirror that holds the commit is used as it is; otherwise it is cloned or updated
// (gitcmd::SyncMirror worded by registry::ModuleMirrorWording, named "<name> submodule <path>")
// and, when the commit is still missing, the commit is fetched by id, both from `how.endpoint`
// with its credentials given at fetch time and within the module mirror bound
// (registry::ModuleMirrorLimit), after room was made for that bound in the registry's mirror
// cache. A mirror that earlier versions kept under the URL's legacy name is taken over first; the
// mirror is stamped used. Returns fn's result unchanged. Errors: "registry: CacheDir is required
// to mirror a submodule"; the mirror cache's refusal and the errors of the mirror sync, worded by
// registry::ModuleMirrorWording; for a fetch by id that the server rather than the commit failed
// (a fetch limit or a redirect: gitcmd::RemoteFailureReason), "update mirror of module <module>
// submodule <path>: could not fetch from <url>: <reason>"; otherwise "module <module>: submodule
// <path> pins commit <commit>, which <url> does not have; it was most likely rewritten or
// force-pushed away upstream".
Status withSubmoduleMirror(const Context& ctx, const registry::Registry& reg, std::string_view name,
                           std::string_view path, const SubmoduleFetch& how,
                           const std::string& commit, const std::string& mirror,
                           const std::function<Status(const std::string& mirror)>& fn);

// Whether `mirror` holds `commit` as a commit. Any failure (a missing mirror among them) is false.
bool hasCommit(const Context& ctx, const registry::Registry& reg, const std::string& mirror,
               const std::string& commit);

}  // namespace cvn::source
