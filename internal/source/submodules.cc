#include "internal/source/submodules.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/base/beneath.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/runner.h"
#include "internal/gitcmd/tree.h"
#include "internal/logging/logger.h"
#include "internal/registry/export.h"

namespace cvn::source {

namespace {

// How messages show a commit.
std::string_view Short(std::string_view commit) { return commit.substr(0, 12); }

// How messages show a URL: credentials replaced by "xxxxx".
std::string Shown(std::string_view url) { return gitcmd::RedactURLs(url); }

// One entry of `git config -z` output ("key\nvalue\0"; a key without a value has no line feed).
struct ConfigRecord {
  std::string_view key;
  std::string_view value;
};

// How many entries a reader of outside input handles between two looks at the job's context.
constexpr int kEntriesPerContextCheck = 4096;

// Calls `fn` with each entry of `config` (git config -z output) in the order git printed them,
// until `fn` returns false. A file may hold millions of entries: the context is looked at every
// kEntriesPerContextCheck of them, and its error returned once it has ended.
Status ForEachConfigRecord(const Context& ctx, std::string_view config,
                           const std::function<bool(const ConfigRecord&)>& fn) {
  int seen = 0;
  while (!config.empty()) {
    if (++seen % kEntriesPerContextCheck == 0 && ctx.Done()) return ctx.Err();
    const std::size_t end = config.find('\0');
    const std::string_view record = config.substr(0, end);
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    const std::size_t nl = record.find('\n');
    const ConfigRecord r{record.substr(0, nl),
                         nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1)};
    if (!fn(r)) break;
  }
  return OkStatus();
}

// The first key of an include or includeIf section in `config` (git config -z output, section
// names in lower case as git prints them), if any.
Result<std::optional<std::string>> IncludeKey(const Context& ctx, std::string_view config) {
  std::optional<std::string> found;
  CVN_RETURN_IF_ERROR(ForEachConfigRecord(ctx, config, [&](const ConfigRecord& r) {
    const std::string section = AsciiLower(r.key.substr(0, r.key.find('.')));
    if (section == "include" || section == "includeif") found = std::string(r.key);
    return !found.has_value();
  }));
  return found;
}

std::string SchemeList() {
  std::string out;
  for (std::string_view scheme : remoteSchemes) {
    if (!out.empty()) out += ", ";
    out += scheme;
  }
  return out;
}

// registry::exportTree under the limit of every git command on a repository's content
// (modules.fetch_timeout): the archive stream and the tree's listing are git reading the module.
Status exportWithinLimit(const Context& ctx, const registry::Registry& reg,
                         const std::string& mirror, const std::string& commit,
                         const registry::ExportPlace& place, std::string_view name) {
  return gitcmd::WithinLocalLimit(
      ctx, reg.Git.FetchTimeout, fmt::format("export module {} at {}", name, Short(commit)),
      [&](const Context& limited) {
        return registry::exportTree(limited, mirror, commit, place, name);
      });
}

}  // namespace

Status Export(const Context& ctx, const registry::Registry& reg, const registry::ExportPlace& place,
              const registry::Resolved& resolved) {
  const std::string& name = resolved.Entry.Name;
  if (resolved.Mirror.empty() || resolved.Commit.empty()) {
    return Error("export module " + name + ": nothing resolved to export");
  }
  CVN_RETURN_IF_ERROR(registry::checkDestEmpty(name, place));
  CVN_RETURN_IF_ERROR(exportWithinLimit(ctx, reg, resolved.Mirror, resolved.Commit, place, name));
  // A submodule that points back at the module itself is a cycle: the module's own repository
  // counts as already being grafted. Relative URLs resolve against the endpoint without its
  // credentials, which no submodule URL or mirror ever holds.
  const std::string endpoint = gitcmd::SplitCredentials(resolved.Entry.Endpoint).URL;
  int remaining = maxSubmodules;
  graftBudget budget;
  budget.visited.insert(gitcmd::NormalisedAddress(endpoint));
  budget.remaining = &remaining;
  budget.scope =
      std::make_shared<const FetchScope>(submoduleScope(ctx, reg, resolved.Entry.Endpoint));
  return exportSubmodules(ctx, reg, name, endpoint, resolved.Mirror, resolved.Commit, place, 0,
                          budget);
}

Status Export(const Context& ctx, const registry::Registry& reg, const std::string& destination,
              const registry::Resolved& resolved) {
  const std::string& name = resolved.Entry.Name;
  if (resolved.Mirror.empty() || resolved.Commit.empty()) {
    return Error("export module " + name + ": nothing resolved to export");
  }
  CVN_RETURN_IF_ERROR(registry::checkDestEmpty(name, destination));
  if (Status made = MkdirAll(destination); !made.has_value()) {
    return Wrap(made.error(), "export module " + name);
  }
  Result<UniqueFd> fd = OpenFile(destination, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!fd.has_value()) return Wrap(fd.error(), "export module " + name);
  registry::ExportPlace place;
  place.fd = fd->Get();
  place.path = destination;
  return Export(ctx, reg, place, resolved);
}

FetchScope submoduleScope(const Context& ctx, const registry::Registry& reg,
                          std::string_view module_endpoint) {
  FetchScope scope;
  scope.module_endpoint = std::string(module_endpoint);
  std::vector<std::string> repos = reg.EngineRepositories;
  repos.push_back(scope.module_endpoint);
  if (reg.Repositories) {
    Result<std::vector<std::string>> known = reg.Repositories->KnownRepositories(ctx);
    if (known.has_value()) {
      repos.insert(repos.end(), known->begin(), known->end());
    } else {
      logging::Default().Warn("cannot list the known repositories for submodule hosts",
                              {{"error", known.error().Text()}});
    }
  }
  for (const std::string& repo : repos) {
    if (auto hp = gitcmd::RemoteHostPort(gitcmd::SplitCredentials(repo).URL)) {
      scope.allowed.push_back(gitcmd::HostRule{hp->Host, hp->Port});
    }
  }
  for (const std::string& entry : reg.Git.SubmoduleHosts) {
    if (auto rule = gitcmd::ParseHostRule(entry)) scope.allowed.push_back(std::move(*rule));
  }
  return scope;
}

Status checkSubmoduleHost(const FetchScope& scope, std::string_view url) {
  const std::optional<gitcmd::HostPort> hp = gitcmd::RemoteHostPort(url);
  if (hp) {
    for (const gitcmd::HostRule& rule : scope.allowed) {
      if (rule.Matches(*hp)) return OkStatus();
    }
  }
  return Error(fmt::format(
      "url {} is on a host this server does not fetch submodules from ({}); an operator may add "
      "it to modules.submodule_hosts",
      Quote(Shown(url)), hp ? hp->String() : std::string("no host")));
}

gitcmd::Runner SubmoduleRunner(const registry::Registry& reg, const SubmoduleFetch& how) {
  gitcmd::Runner git = reg.Git;
  git.AnonymousSSH = how.anonymous_ssh;
  return git;
}

std::string SubmoduleMirror(const registry::Registry& reg, const SubmoduleFetch& how) {
  return gitcmd::MirrorPath(reg.CacheDir, "submodule", how.endpoint, SubmoduleRunner(reg, how));
}

SubmoduleFetch submoduleFetch(const FetchScope& scope, const std::string& url) {
  const gitcmd::FetchURL module = gitcmd::SplitCredentials(scope.module_endpoint);
  const std::optional<gitcmd::HostPort> own = gitcmd::RemoteHostPort(module.URL);
  const std::optional<gitcmd::HostPort> there = gitcmd::RemoteHostPort(url);
  SubmoduleFetch how{url, false};
  if (!own || !there || !(*own == *there)) {
    how.anonymous_ssh = true;
    return how;
  }
  // The module's own host and port: its credentials (user information of an http(s) endpoint)
  // go along, unless the submodule URL carries its own.
  const std::string& ep = scope.module_endpoint;
  const std::size_t sep = ep.find("://");
  const std::size_t url_sep = url.find("://");
  if (module.Config.empty() || sep == std::string::npos || url_sep == std::string::npos ||
      AsciiLower(ep.substr(0, sep)) != AsciiLower(url.substr(0, url_sep)) ||
      !gitcmd::SplitCredentials(url).Config.empty()) {
    return how;
  }
  const std::size_t at = ep.find('@', sep + 3);
  how.endpoint =
      url.substr(0, url_sep + 3) + ep.substr(sep + 3, at - sep - 3) + "@" + url.substr(url_sep + 3);
  return how;
}

namespace {

// Spends one level's gitlinks from the walk's budget; refuses a walk that took too many or went
// too deep.
Status SpendBudget(std::string_view name, const std::string& commit, std::size_t links, int depth,
                   const graftBudget& budget) {
  *budget.remaining -= static_cast<int>(links);
  if (*budget.remaining < 0) {
    return Error(fmt::format(
        "module {} pulls in more than {} submodules once nesting is followed; a module this shape "
        "is not something the catalog can graft",
        name, maxSubmodules));
  }
  if (depth >= maxSubmoduleDepth) {
    return Error(fmt::format(
        "module {}: submodules nest more than {} deep at {}; this is past anything a Godot module "
        "needs and is refused rather than followed further",
        name, maxSubmoduleDepth, Short(commit)));
  }
  return OkStatus();
}

// Where each gitlink of one level comes from and goes to, all checked before anything of the
// level is fetched, so a bad URL on the last gitlink costs no network access.
Result<std::vector<target>> LevelTargets(const Context& ctx, const registry::Registry& reg,
                                         std::string_view name, std::string_view parent_url,
                                         const std::string& mirror, const std::string& commit,
                                         const registry::ExportPlace& place,
                                         std::vector<submodule> links, const graftBudget& budget) {
  using URLTable = std::map<std::string, std::string>;
  CVN_ASSIGN_OR_RETURN(const URLTable urls, submoduleURLs(ctx, reg, name, mirror, commit));
  std::vector<target> targets;
  targets.reserve(links.size());
  for (submodule& link : links) {
    auto found = urls.find(CleanPath(link.Path));
    if (found == urls.end()) {
      return Error(fmt::format(
          "module {}: {} is a submodule of {} but .gitmodules does not say where it comes from; "
          "there is no URL to fetch",
          name, link.Path, Short(commit)));
    }
    const std::string what = fmt::format("module {}: submodule {}", name, link.Path);
    Result<std::string> url = resolveSubmoduleURL(parent_url, found->second);
    if (!url.has_value()) return Wrap(url.error(), what);
    if (!budget.scope) return Error(what + ": no hosts to fetch submodules from");
    if (Status ok = checkSubmoduleHost(*budget.scope, *url); !ok) return Wrap(ok.error(), what);
    Result<std::string> dest = registry::safeJoin(place.path, link.Path);
    if (!dest.has_value()) return Wrap(dest.error(), what);
    link.URL = found->second;
    target t;
    t.fetch = submoduleFetch(*budget.scope, *url);
    t.mirror = SubmoduleMirror(reg, t.fetch);
    t.sub = std::move(link);
    t.url = std::move(*url);
    t.dest = std::move(*dest);
    targets.push_back(std::move(t));
  }
  return targets;
}

// Grafts one submodule (refusing a cycle and an occupied destination), then descends into it.
// The submodule's directory is made beneath the parent's open directory without following a
// link, so a link in the parent's tree never carries the submodule elsewhere.
Status GraftTarget(const Context& ctx, const registry::Registry& reg, std::string_view name,
                   const registry::ExportPlace& parent, const target& t, int depth,
                   const graftBudget& budget) {
  const std::string address = gitcmd::NormalisedAddress(t.url);
  if (budget.visited.contains(address)) {
    return Error(fmt::format(
        "module {}: submodule {} at {} is already being grafted further up the tree; a cycle is "
        "refused rather than followed",
        name, t.sub.Path, Shown(t.url)));
  }
  const std::string sub_name = fmt::format("{} submodule {}", name, t.sub.Path);
  const std::string rel = CleanPath(t.sub.Path);
  Result<UniqueFd> fd = OpenDirBeneath(parent.fd, rel, /*create=*/true);
  if (!fd.has_value()) {
    return Wrap(fd.error(), fmt::format("module {}: submodule {}", name, t.sub.Path));
  }
  registry::ExportPlace place;
  place.fd = fd->Get();
  place.path = t.dest;
  place.rel = parent.rel.empty() ? rel : parent.rel + "/" + rel;
  place.budget = parent.budget;
  CVN_RETURN_IF_ERROR(registry::checkDestEmpty(sub_name, place));
  if (reg.Log) {
    reg.Log(fmt::format("fetching submodule {} from {} ({})\n", t.sub.Path, Shown(t.url),
                        Short(t.sub.Commit)));
  }
  // The walk below reads the mirror after its lock is released: the use keeps the bound off it.
  registry::MirrorUse in_use;
  CVN_RETURN_IF_ERROR(withSubmoduleMirror(
      ctx, reg, name, t.sub.Path, t.fetch, t.sub.Commit, t.mirror, [&](const std::string& m) {
        in_use = reg.use(m);
        return exportWithinLimit(ctx, reg, m, t.sub.Commit, place, sub_name);
      }));
  // The submodule mirror's lock is released here, before the walk descends.
  graftBudget below;
  below.scope = budget.scope;
  below.visited = budget.visited;
  below.visited.insert(address);
  below.remaining = budget.remaining;
  return exportSubmodules(ctx, reg, name, t.url, t.mirror, t.sub.Commit, place, depth + 1, below);
}

}  // namespace

Status exportSubmodules(const Context& ctx, const registry::Registry& reg, std::string_view name,
                        std::string_view parent_url, const std::string& mirror,
                        const std::string& commit, const registry::ExportPlace& place, int depth,
                        const graftBudget& budget) {
  CVN_ASSIGN_OR_RETURN(std::vector<submodule> links, gitlinks(ctx, reg, name, mirror, commit));
  if (links.empty()) return OkStatus();
  CVN_RETURN_IF_ERROR(SpendBudget(name, commit, links.size(), depth, budget));
  CVN_ASSIGN_OR_RETURN(
      std::vector<target> targets,
      LevelTargets(ctx, reg, name, parent_url, mirror, commit, place, std::move(links), budget));
  for (const target& t : targets) {
    CVN_RETURN_IF_ERROR(GraftTarget(ctx, reg, name, place, t, depth, budget));
  }
  return OkStatus();
}

Result<std::vector<submodule>> gitlinks(const Context& ctx, const registry::Registry& reg,
                                        std::string_view name, const std::string& mirror,
                                        const std::string& commit) {
  const std::string what = fmt::format("list the tree of module {} at {}", name, Short(commit));
  Result<std::string> out =
      reg.Git.Run(ctx, {"-C", mirror, "ls-tree", "-r", "--full-name", "-z", commit});
  if (!out.has_value()) return Wrap(out.error(), what);
  Result<std::vector<gitcmd::TreeEntry>> entries = gitcmd::ParseLsTree(*out, ctx);
  if (!entries.has_value()) return Wrap(entries.error(), what);
  std::vector<submodule> links;
  for (gitcmd::TreeEntry& e : *entries) {
    if (e.Mode != "160000") continue;
    submodule s;
    s.Path = std::move(e.Path);
    s.Commit = std::move(e.Object);
    links.push_back(std::move(s));
  }
  return links;
}

Result<std::map<std::string, std::string>> submoduleURLs(const Context& ctx,
                                                         const registry::Registry& reg,
                                                         std::string_view name,
                                                         const std::string& mirror,
                                                         const std::string& commit) {
  // Includes are never followed: an include names a file on the build host, not in the tree.
  // The NUL-terminated form ("key\nvalue\0") keeps submodule names and paths that hold blanks
  // intact.
  const std::string at = fmt::format("read .gitmodules of module {} at {}", name, Short(commit));
  Result<std::string> out = reg.Git.Run(ctx, {"-C", mirror, "config", "-z", "--no-includes",
                                              "--blob", commit + ":.gitmodules", "--list"});
  if (!out.has_value()) {
    // A commit without .gitmodules, or one git cannot parse, has no URLs; a read that was
    // stopped says why.
    if (As<gitcmd::FetchStopped>(out.error()) == nullptr && !ctx.Done()) {
      return std::map<std::string, std::string>();
    }
    return Wrap(out.error(), at);
  }
  Result<std::optional<std::string>> include = IncludeKey(ctx, *out);
  if (!include.has_value()) return Wrap(include.error(), at);
  if (*include) {
    return Error(fmt::format(
        "module {}: .gitmodules at {} includes another file ({}); the server reads nothing "
        "outside a module's tree, so a .gitmodules with include or includeIf sections is refused",
        name, Short(commit), **include));
  }
  Result<std::map<std::string, std::string>> table = ParseSubmoduleURLs(ctx, *out);
  if (!table.has_value() && Is(table.error(), ErrTooManyGitmodulesEntries)) {
    return Error(fmt::format(
        "module {}: .gitmodules at {} has more than {} submodule entries; at most {} are read, "
        "four times the {} submodules one module may pull in",
        name, Short(commit), maxGitmodulesEntries, maxGitmodulesEntries, maxSubmodules));
  }
  if (!table.has_value()) return Wrap(table.error(), at);
  return table;
}

const Error ErrTooManyGitmodulesEntries = Error::Sentinel(".gitmodules has too many entries");

Result<std::map<std::string, std::string>> ParseSubmoduleURLs(const Context& ctx,
                                                              std::string_view config) {
  struct Keys {
    std::optional<std::string_view> path;
    std::optional<std::string_view> url;
  };
  // Submodule names in the order the file first gives them, and where each one's keys are: one
  // lookup per entry, so the read stays linear however many entries the file holds.
  std::vector<Keys> keys;
  std::unordered_map<std::string_view, std::size_t> index;
  bool too_many = false;
  CVN_RETURN_IF_ERROR(ForEachConfigRecord(ctx, config, [&](const ConfigRecord& r) {
    constexpr std::string_view kPrefix = "submodule.";
    if (!r.key.starts_with(kPrefix)) return true;
    std::string_view sub = r.key.substr(kPrefix.size());
    bool is_path = false;
    if (sub.ends_with(".path")) {
      sub.remove_suffix(5);
      is_path = true;
    } else if (sub.ends_with(".url")) {
      sub.remove_suffix(4);
    } else {
      return true;
    }
    auto [it, added] = index.try_emplace(sub, keys.size());
    if (added) {
      if (keys.size() == static_cast<std::size_t>(maxGitmodulesEntries)) {
        too_many = true;
        return false;
      }
      keys.emplace_back();
    }
    (is_path ? keys[it->second].path : keys[it->second].url) = r.value;
    return true;
  }));
  if (too_many) return ErrTooManyGitmodulesEntries;
  std::map<std::string, std::string> table;
  for (const Keys& k : keys) {
    if (k.path && k.url) table.emplace(CleanPath(*k.path), std::string(*k.url));
  }
  return table;
}

Result<std::string> resolveSubmoduleURL(std::string_view parent_url, std::string_view raw_url) {
  std::string url(TrimAsciiSpace(raw_url));
  if (url.empty()) return Error("no url");
  if (url.starts_with("./") || url.starts_with("../")) {
    if (parent_url.empty()) {
      return Error(fmt::format(
          "url {} is relative, but the module it belongs to has no endpoint to resolve it against",
          Quote(url)));
    }
    CVN_ASSIGN_OR_RETURN(url, joinRepoURL(parent_url, url));
  }
  CVN_RETURN_IF_ERROR(checkSubmoduleScheme(url));
  return url;
}

Result<std::string> joinRepoURL(std::string_view base, std::string_view relative) {
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.ends_with(".git")) trimmed.remove_suffix(4);
  auto [prefix, path] = splitRepoPath(trimmed);
  std::string joined = JoinPath(path, relative);
  if (joined == "." || joined == "/" || joined.starts_with("..")) {
    return Error(fmt::format("url {} reaches above {}", Quote(relative), Shown(base)));
  }
  if (!joined.ends_with(".git")) joined += ".git";
  return prefix + joined;
}

std::pair<std::string, std::string> splitRepoPath(std::string_view url) {
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::size_t slash = url.find('/', sep + 3);
    if (slash == std::string_view::npos) return {std::string(url) + "/", ""};
    return {std::string(url.substr(0, slash + 1)), std::string(url.substr(slash + 1))};
  }
  if (std::size_t colon = url.find(':'); colon != std::string_view::npos) {
    return {std::string(url.substr(0, colon + 1)), std::string(url.substr(colon + 1))};
  }
  return {"", std::string(url)};
}

Status checkSubmoduleScheme(std::string_view url) {
  if (gitcmd::IsRemoteURL(url)) return OkStatus();
  return Error(
      fmt::format("url {} is not a remote repository; only {} and user@host:path are fetched",
                  Quote(Shown(url)), SchemeList()));
}

Status withSubmoduleMirror(const Context& ctx, const registry::Registry& reg, std::string_view name,
                           std::string_view path, const SubmoduleFetch& how,
                           const std::string& commit, const std::string& mirror,
                           const std::function<Status(const std::string& mirror)>& fn) {
  if (reg.CacheDir.empty()) return Error("registry: CacheDir is required to mirror a submodule");
  registry::MirrorLock held = reg.lock(mirror);
  const std::string shown_url = gitcmd::SplitCredentials(how.endpoint).URL;
  // Earlier versions named the mirror from the submodule's URL as resolved, which is the
  // endpoint unless the module's credentials were added to it.
  if (!reg.takeOverLegacyMirror("submodule", how.endpoint, mirror)) {
    reg.takeOverLegacyMirror("submodule", shown_url, mirror);
  }
  // Only a mirror that fetches of this submodule's credential scope alone filled may answer for
  // the pinned commit without asking the repository.
  if (!gitcmd::IsScopedMirror(mirror) || !hasCommit(ctx, reg, mirror, commit)) {
    const gitcmd::RunFunc run = [git = SubmoduleRunner(reg, how)](
                                    const Context& c, const std::vector<std::string>& args) {
      return git.Run(c, args);
    };
    const std::string sub_name = fmt::format("{} submodule {}", name, path);
    const gitcmd::MirrorWording wording = registry::ModuleMirrorWording(sub_name, shown_url);
    // The room covers the fetch by id below too: both run under this lock.
    CVN_ASSIGN_OR_RETURN(gitcmd::MirrorRoom room,
                         gitcmd::MakeMirrorRoom(reg.Mirrors().get(), mirror,
                                                registry::ModuleMirrorLimit(reg.Git), wording));
    const gitcmd::MirrorLimit& limit = room.Limit();
    gitcmd::PointMirrorAt(ctx, run, mirror, how.endpoint);
    CVN_RETURN_IF_ERROR(
        gitcmd::SyncMirror(ctx, how.endpoint, mirror, wording, limit, run, reg.Log));
    if (!hasCommit(ctx, reg, mirror, commit)) {
      // A commit that no ref reaches any more may still be served by id.
      bool over = false;
      const Context fetch_ctx =
          gitcmd::WithConfig(ctx, gitcmd::SplitCredentials(how.endpoint).Config);
      Result<std::string> fetched =
          gitcmd::RunWatched(fetch_ctx, run, mirror, limit,
                             {"-C", mirror, "fetch", "--no-tags", "origin", commit}, &over);
      if (over || !fetched.has_value()) gitcmd::RemoveFetchLeftovers(mirror);
      if (over) {
        if (fetched.has_value()) {
          IgnoreError(RemoveAll(mirror), "the limit is the error to report");
        }
        return Wrap(gitcmd::MirrorLimitError(limit), "update mirror of module " + Shown(sub_name));
      }
      if (!fetched.has_value()) {
        // The text leaves git's own message out; the cause stays in the chain so that a
        // cancellation is still recognisable. A fetch limit or a redirect is the server's doing
        // and is reported as such; otherwise the pinned commit is what the user needs to hear
        // about.
        Error failed = gitcmd::FetchFailed(fetched.error(), how.endpoint, mirror, sub_name);
        if (!gitcmd::RemoteFailureReason(fetched.error()).empty()) {
          return Wrap(failed, "update mirror of module " + Shown(sub_name));
        }
        return Error::WithCause(
            fmt::format("module {}: submodule {} pins commit {}, which {} does not have; it was "
                        "most likely rewritten or force-pushed away upstream",
                        name, path, Short(commit), Shown(shown_url)),
            fetched.error());
      }
    }
  }
  gitcmd::TouchMirror(mirror);
  return fn(mirror);
}

bool hasCommit(const Context& ctx, const registry::Registry& reg, const std::string& mirror,
               const std::string& commit) {
  return reg.Git.Run(ctx, {"-C", mirror, "cat-file", "-e", commit + "^{commit}"}).has_value();
}

}  // namespace cvn::source
