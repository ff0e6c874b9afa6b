#include "internal/discover/remote.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/duration.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/runner.h"
#include "internal/logging/logger.h"

namespace cvn::discover {
namespace {

// What git, curl and ssh write when the server has no repository at that path: a local path or
// an ssh remote that is none, an HTTPS server's 404, git daemon's refusal of a path it does not
// export, a forge's own text over ssh.
const RE2& NotFound() {
  static const RE2* const re = new RE2(
      "does not appear to be a git repository|repository '[^']*' not found|"
      "The requested URL returned error: 404|repository not exported|(?i:repository not found)");
  return *re;
}

// What they write when no connection to the server could be made.
const RE2& Unreachable() {
  static const RE2* const re = new RE2(
      "unable to connect to|unable to look up|Failed to connect to|Could not resolve host|"
      "ssh: connect to host|ssh: Could not resolve hostname|Connection refused|No route to host|"
      "Network is unreachable|Connection timed out");
  return *re;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

std::string ListFailureReason(const Error& err) {
  if (Is(err, ErrDeadlineExceeded)) {
    return "no answer within " + FormatDuration(Duration(kRemoteAnswerTimeout));
  }
  if (std::string reason = gitcmd::RemoteFailureReason(err); !reason.empty()) return reason;
  if (Matches(NotFound(), err.Text())) return "no repository was found there";
  if (Matches(Unreachable(), err.Text())) return "the repository could not be reached";
  return "the repository could not be listed (git's message is in the server's log)";
}

RemoteLister::RemoteLister(const Context& ctx, const GitRunner& git, std::string_view repository,
                           std::string what)
    : ctx_(ctx),
      git_(git),
      remote_(gitcmd::SplitCredentials(repository)),
      what_(std::move(what)),
      limited_(
          WithTimeout(gitcmd::WithConfig(ctx, remote_.Config), Duration(kRemoteAnswerTimeout))) {}

Result<std::string> RemoteLister::List(std::vector<std::string> args) const {
  args.insert(args.begin(), "ls-remote");
  args.emplace_back("--");
  args.push_back(remote_.URL);
  Result<std::string> out = git_.Run(limited_.first, args);
  if (out) return out;
  logging::Default().Warn("git ls-remote failed", {{"what", what_}, {"error", out.error().Text()}});
  const std::string reason =
      ctx_.Done() ? ctx_.Err().error().Text() : ListFailureReason(out.error());
  return Error::WithCause(fmt::format("{}: {}", what_, reason), out.error());
}

}  // namespace cvn::discover
