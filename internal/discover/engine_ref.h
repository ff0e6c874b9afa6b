// Whether an engine repository has a ref, asked of the repository itself before the catalog
// records an engine version, so that a version no build could fetch is refused when it is
// written rather than when every user's first build fails.
//
// A build resolves the ref in its mirror of the repository as git resolves a revision: the name
// itself, then the name under "refs/", "refs/tags/", "refs/heads/" and "refs/remotes/", then
// "refs/remotes/<name>/HEAD"; failing all of these, a name of hexadecimal digits is read as a
// commit id. The lookup answers for the same names from "git ls-remote", which lists a
// repository's refs without fetching anything: first the branches and tags alone (a short
// answer even from a repository with many other refs), and only when the ref is none of them
// every ref the repository advertises. A commit id cannot be seen in such a listing (a repository
// lists only the commits its refs point at), so a name that could be one and is no ref is left
// unchecked: the build that fetches the repository is the first to find out.
//
// Thread-safety: the functions hold no state; LookUpEngineRef may run on any number of threads
// with one GitRunner, as GitRunner allows.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/discoverer.h"

namespace cvn::discover {

enum class EngineRefState {
  kFound,     // a ref of the repository answers to the name
  kMissing,   // no ref answers to it, and it cannot be a commit id
  kCommitID,  // no ref answers to it, and it may be a commit id, which a listing cannot show
};

// Looks `ref` up in the repository at `repository` (credentials in the URL are handed to git
// through its configuration, as for a fetch), running git through `git` under `ctx`; both
// listings together wait at most kRemoteAnswerTimeout (remote.h). Errors: the repository could
// not be listed, as "list refs of <repository, credentials redacted>: <short reason>" with the
// reasons of ListFailureReason ("no answer within 20s", "the repository answered with a
// redirect", "no repository was found there", "the repository could not be reached", ...), or
// the error of `ctx` when it ended; git's own message goes to the server's log.
Result<EngineRefState> LookUpEngineRef(const Context& ctx, const GitRunner& git,
                                       std::string_view repository, std::string_view ref);

// Whether `ref` names one of the refs of "git ls-remote" output ("<object id>\t<ref name>" per
// line; the peeled "^{}" entries are not refs), by the names a revision is looked up under.
bool ListsRef(std::string_view ls_remote, std::string_view ref);

// Whether git could read `ref` as an abbreviated or full commit id: 4 to 64 hexadecimal digits.
bool MayBeCommitID(std::string_view ref);

}  // namespace cvn::discover
