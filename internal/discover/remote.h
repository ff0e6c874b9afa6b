// How long, and in what words, an administrator's request waits on a repository.
//
// The engine-ref check of an engine version being written (engine_ref.h), the engine tag listing
// of auto-populate (Discoverer::EngineVersions) and the mirror syncs of module discovery run git
// against a remote while an administrator's request waits for the answer. None of them waits the
// fetch limits of a build (minutes, an hour): a repository that has not answered within
// kRemoteAnswerTimeout is given up on. A listing ("git ls-remote") is one short answer, so it
// gets kRemoteAnswerTimeout in all; a module mirror may take longer to clone, so discovery's
// syncs stop after kRemoteAnswerTimeout with nothing received (RegistryMirror) and are otherwise
// bounded by the request's own deadline.
//
// A failed listing is reported in a short phrase that names the repository as it was given, its
// credentials shown as "xxxxx", and holds no command line and no text of git's; git's own message
// goes to the server's log.
//
// Thread-safety: a RemoteLister is used by the thread that made it; any number of listers may
// share one GitRunner, as GitRunner allows. ListFailureReason is a plain function.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/discoverer.h"
#include "internal/gitcmd/mirror.h"

namespace cvn::discover {

// How long an administrator's request waits on a repository that does not answer.
inline constexpr std::chrono::seconds kRemoteAnswerTimeout{20};

// Lists the refs of one repository for an administrator's request. Every listing made through
// one RemoteLister shares one deadline: kRemoteAnswerTimeout from the lister's construction (or
// the deadline of `ctx`, when that comes first). Credentials in the URL are handed to git through
// its configuration (gitcmd::SplitCredentials), never on its command line.
//
// `what` names the listing in errors and the log and must already be redacted, as "list tags of
// https://xxxxx@host/engine.git". The lister refers to `git`, which must outlive it; it is meant
// to live on the stack of the function that lists.
class RemoteLister {
 public:
  RemoteLister(const Context& ctx, const GitRunner& git, std::string_view repository,
               std::string what);

  // Runs "git ls-remote <args> -- <repository>" and returns git's output, or the error "<what>:
  // <reason>" with the reason of ListFailureReason (git's error kept as its cause and logged
  // with `what`); when `ctx` itself ended, the reason is its error ("context canceled").
  Result<std::string> List(std::vector<std::string> args) const;

 private:
  const Context ctx_;
  const GitRunner& git_;
  const gitcmd::FetchURL remote_;
  const std::string what_;
  // ctx_ with the repository's credentials and the shared deadline; ended with the lister.
  std::pair<Context, ScopedCancel> limited_;
};

// Why a listing of a repository failed, as a short lower-case phrase without host paths, command
// lines or git's words; the first that applies of:
// - "no answer within 20s": kRemoteAnswerTimeout ran out (Is ErrDeadlineExceeded);
// - gitcmd::RemoteFailureReason(err): a fetch limit of the runner, or "the repository answered
//   with a redirect";
// - "no repository was found there": the server has no repository at that path;
// - "the repository could not be reached": no connection (refused, no route, unknown host);
// - "the repository could not be listed (git's message is in the server's log)".
// Call it only for an error of a listing whose context has not ended otherwise.
std::string ListFailureReason(const Error& err);

}  // namespace cvn::discover
