#include "internal/discover/engine_ref.h"

#include <re2/re2.h>

#include <array>
#include <string>

#include "internal/base/strings.h"
#include "internal/discover/remote.h"
#include "internal/gitcmd/runner.h"

namespace cvn::discover {
namespace {

// The ref name of one "git ls-remote" line, or "" for a line that lists none.
std::string_view ListedName(std::string_view line) {
  static const RE2* const line_re = new RE2(R"(^[0-9a-f]{40,64}\s+(\S+)$)");
  re2::StringPiece name;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), *line_re, &name)) return {};
  if (std::string_view(name.data(), name.size()).ends_with("^{}")) return {};
  return {name.data(), name.size()};
}

}  // namespace

bool ListsRef(std::string_view ls_remote, std::string_view ref) {
  if (ref.empty()) return false;
  const std::string r(ref);
  const std::array<std::string, 6> names = {
      r,
      "refs/" + r,
      "refs/tags/" + r,
      "refs/heads/" + r,
      "refs/remotes/" + r,
      "refs/remotes/" + r + "/HEAD",
  };
  std::size_t start = 0;
  while (start < ls_remote.size()) {
    std::size_t nl = ls_remote.find('\n', start);
    if (nl == std::string_view::npos) nl = ls_remote.size();
    const std::string_view name = ListedName(TrimAsciiSpace(ls_remote.substr(start, nl - start)));
    start = nl + 1;
    if (name.empty()) continue;
    for (const std::string& n : names) {
      if (name == n) return true;
    }
  }
  return false;
}

bool MayBeCommitID(std::string_view ref) {
  static const RE2* const hex = new RE2("[0-9a-fA-F]{4,64}");
  return RE2::FullMatch(re2::StringPiece(ref.data(), ref.size()), *hex);
}

Result<EngineRefState> LookUpEngineRef(const Context& ctx, const GitRunner& git,
                                       std::string_view repository, std::string_view ref) {
  const RemoteLister lister(ctx, git, repository, "list refs of " + gitcmd::RedactURLs(repository));
  CVN_ASSIGN_OR_RETURN(std::string branches_and_tags, lister.List({"--heads", "--tags"}));
  if (ListsRef(branches_and_tags, ref)) return EngineRefState::kFound;
  if (MayBeCommitID(ref)) return EngineRefState::kCommitID;
  CVN_ASSIGN_OR_RETURN(std::string every_ref, lister.List({}));
  return ListsRef(every_ref, ref) ? EngineRefState::kFound : EngineRefState::kMissing;
}

}  // namespace cvn::discover
