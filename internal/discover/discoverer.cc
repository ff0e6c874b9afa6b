/*
 * Turns an engine repository's tag listing into one proposed release per minor version, and fits
 * the shared git runner and module registry to the interfaces discovery works through.
 * EngineVersions settles on a repository, has a RemoteLister fetch the listing, then passes the
 * text through ParseLsRemoteTags and SelectEngineTags, which keep no results between calls. Every
 * argument check comes before the remote is contacted.
 */
#include "internal/discover/discoverer.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "internal/base/process.h"
#include "internal/discover/remote.h"
#include "internal/discover/text.h"
#include "internal/spec/spec.h"

namespace cvn::discover {

Result<std::string> GitCmdRunner::RunInput(const Context& ctx, const std::vector<std::string>& args,
                                           std::string input) const {
  ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.emplace_back("git");
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = runner_.env();
  opts.stdin_data = std::move(input);
  Result<ProcessOutput> out = RunProcess(ctx, std::move(opts));
  std::string what = "git";
  for (const std::string& a : args) {
    what.push_back(' ');
    what.append(a);
  }
  if (!out.has_value()) {
    // The command text includes the arguments, which may hold a repository URL with credentials,
    // so the message is redacted as a whole.
    return Error::WithCause(gitcmd::RedactURLs(WrapProcessError(out.error(), what).Text()),
                            out.error());
  }
  // A cut answer cannot be parsed; the caller reads object by object instead.
  if (out->stdout_truncated) return Error(what + ": output too large");
  return std::move(out->stdout_data);
}

registry::Registry RegistryMirror::ForDiscovery(registry::Registry registry) {
  // Only the by-value copy is changed, so the caller's registry keeps its own limits.
  registry.Git.FetchStallTimeout = Duration(kRemoteAnswerTimeout);
  registry.Git.FetchTimeout = Duration::zero();
  return registry;
}

bool NamesEngineRepository(std::string_view repository) {
  return !TrimUnicodeSpace(repository).empty();
}

Result<std::vector<EngineCandidate>> Discoverer::EngineVersions(const Context& ctx,
                                                                std::string_view repository,
                                                                int major) const {
  if (!Git) return Error("discovery is not configured");
  // A blank request such as "  " falls back to EngineRepo, which may itself be blank, hence the
  // second check below.
  const std::string repo = NamesEngineRepository(repository) ? std::string(repository) : EngineRepo;
  if (TrimUnicodeSpace(repo).empty()) {
    return Error("no engine repository is configured to discover from");
  }
  if (major < 0) return Error("major version must not be negative");
  const RemoteLister lister(ctx, *Git, repo, "list tags of " + gitcmd::RedactURLs(repo));
  CVN_ASSIGN_OR_RETURN(const std::string out, lister.List({"--tags"}));
  return SelectEngineTags(ParseLsRemoteTags(out), major);
}

std::vector<std::string> ParseLsRemoteTags(std::string_view output) {
  // Built once on first use and never destroyed, so no thread can meet a dead pattern during
  // process exit.
  static const RE2* const line_re = new RE2(R"(^([0-9a-f]{40})\s+(\S+)$)");
  std::vector<std::string> tags;
  std::set<std::string> seen;
  std::size_t start = 0;
  // The `<=` gives text after the last line feed its own pass; an empty remainder fails the match
  // and ends the loop.
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = TrimUnicodeSpace(output.substr(start, nl - start));
    start = nl + 1;
    re2::StringPiece ref;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), *line_re, nullptr, &ref)) {
      continue;
    }
    std::string_view name(ref.data(), ref.size());
    if (!name.starts_with("refs/tags/")) continue;
    name.remove_prefix(std::string_view("refs/tags/").size());
    // An annotated tag is listed twice, as "v1" and as "v1^{}" for the object it points to; only
    // the first is a usable name.
    if (name.empty() || name.ends_with("^{}")) continue;
    if (seen.insert(std::string(name)).second) tags.emplace_back(name);
  }
  return tags;
}

std::vector<EngineCandidate> SelectEngineTags(const std::vector<std::string>& tags, int major) {
  std::map<int, EngineCandidate> by_minor;
  for (const std::string& tag : tags) {
    const std::optional<spec::EngineVersion> v = spec::ParseEngineVersion(tag);
    if (!v || v->Major != major || v->Status != "stable") continue;
    auto it = by_minor.find(v->Minor);
    // If patches 0, 2 and 1 of one minor arrive in that order, 2 replaces 0 and 1 is skipped.
    if (it != by_minor.end() && it->second.Patch >= v->Patch) continue;
    by_minor[v->Minor] = EngineCandidate{fmt::format("{}.{} stable", v->Major, v->Minor), tag,
                                         v->Major, v->Minor, v->Patch};
  }
  std::vector<EngineCandidate> out;
  out.reserve(by_minor.size());
  // The map is keyed by integer, so minor 3 comes before minor 10.
  for (auto& [minor, c] : by_minor) out.push_back(std::move(c));
  return out;
}

}  // namespace cvn::discover
