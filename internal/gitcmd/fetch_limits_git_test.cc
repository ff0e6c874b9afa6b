// The fetch limits of the runner against servers that accept a connection and then say nothing,
// or keep a transfer alive a byte at a time, through the real git client and SyncMirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/remote_fixture_test.h"
#include "internal/gitcmd/runner.h"

namespace cvn::gitcmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Listener;

class FetchLimitsGitTest : public testing::GitTest {
 protected:
  struct Outcome {
    Status status;
    std::chrono::steady_clock::duration took;
  };

  // Clones `url` into `mirror` with `git` as a module's mirror is cloned, or updates the mirror
  // when it exists.
  Outcome Sync(const Runner& git, const std::string& url, const std::string& mirror) {
    const RunFunc run = [git](const Context& c, const std::vector<std::string>& args) {
      return git.Run(c, args);
    };
    const MirrorWording wording{
        .Updating = "",
        .Cloning = "cloning module m from " + url,
        .Update = "update mirror of module m",
        .Stat = "stat mirror of module m",
        .CreateDir = "create module cache dir",
        .Clone = "clone module m",
    };
    const auto start = std::chrono::steady_clock::now();
    Status got = SyncMirror(Context(), url, mirror, wording, MirrorLimit{}, run, {});
    return {got, std::chrono::steady_clock::now() - start};
  }
};

// A server that accepts and never answers, over git:// and over https:// (where the TLS
// handshake itself never completes, which curl's low-speed limit does not cover), is left once
// nothing has arrived for the stall limit; the clone's directory goes with it.
TEST_F(FetchLimitsGitTest, ASilentServerIsLeftAtTheStallLimit) {
  Listener silent(Listener::kSilent);
  const std::string at = "127.0.0.1:" + std::to_string(silent.Port());
  Runner git;
  git.FetchStallTimeout = seconds(1);
  for (const std::string& url : {"git://" + at + "/hang.git", "https://" + at + "/hang.git"}) {
    SCOPED_TRACE(url);
    const std::string mirror = dir_ + "/cache/modules/" + std::to_string(url.size()) + ".git";
    Outcome got = Sync(git, url, mirror);
    ASSERT_FALSE(got.status.has_value());
    EXPECT_EQ(got.status.error().Text(), "clone module m: could not fetch from " + url +
                                             ": no data received for 1s "
                                             "(modules.fetch_stall_timeout)");
    // Not a cancellation: a job that sees this failure was not cancelled by anyone.
    EXPECT_FALSE(Is(got.status.error(), ErrCanceled));
    EXPECT_GE(got.took, seconds(1));
    EXPECT_LT(got.took, seconds(20));
    EXPECT_FALSE(fs::exists(mirror));
  }

  // An update of a mirror that exists is stopped the same way and keeps what the mirror had.
  const std::string repo = NewRepo("repo");
  const std::string commit = Commit(repo, {{"a.txt", "a\n"}}, "first");
  const std::string mirror = dir_ + "/cache/modules/kept.git";
  Git({"clone", "-q", "--mirror", repo, mirror});
  const std::string url = "git://" + at + "/kept.git";
  Git({"-C", mirror, "config", "remote.origin.url", url});
  Outcome got = Sync(git, url, mirror);
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().Text(),
            "update mirror of module m: could not fetch from " + url +
                ": no data received for 1s (modules.fetch_stall_timeout)");
  EXPECT_EQ(Git({"-C", mirror, "rev-parse", "main"}), commit);
  EXPECT_GE(silent.Accepted(), 3);
}

// A transfer that never stalls is still stopped at the overall limit: a git:// server that sends
// a byte every 100 ms under a stall limit of a second, and a silent https:// server under the
// default stall limit.
TEST_F(FetchLimitsGitTest, AFetchThatNeverEndsIsLeftAtTheOverallLimit) {
  Listener trickle(Listener::kTrickle, milliseconds(100));
  Listener silent(Listener::kSilent);
  struct Case {
    std::string url;
    Runner git;
  };
  Case cases[] = {
      {"git://127.0.0.1:" + std::to_string(trickle.Port()) + "/slow.git", Runner{}},
      {"https://127.0.0.1:" + std::to_string(silent.Port()) + "/slow.git", Runner{}},
  };
  cases[0].git.FetchStallTimeout = seconds(1);
  cases[0].git.FetchTimeout = seconds(3);
  cases[1].git.FetchTimeout = seconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string mirror = dir_ + "/cache/modules/" + std::to_string(c.url.size()) + ".git";
    Outcome got = Sync(c.git, c.url, mirror);
    ASSERT_FALSE(got.status.has_value());
    EXPECT_EQ(got.status.error().Text(),
              "clone module m: could not fetch from " + c.url + ": the fetch took longer than " +
                  FormatDuration(c.git.FetchTimeout) + " (modules.fetch_timeout)");
    EXPECT_GE(got.took, c.git.FetchTimeout);
    EXPECT_LT(got.took, c.git.FetchTimeout + seconds(20));
    EXPECT_FALSE(fs::exists(mirror));
  }
  EXPECT_GE(trickle.Accepted(), 1);
}

// The limits hold for a command with no mirror to watch, and a cancel is still a cancel.
TEST_F(FetchLimitsGitTest, ListingRefsHasTheLimitsAndCancelStaysACancel) {
  Listener silent(Listener::kSilent);
  const std::string url = "git://127.0.0.1:" + std::to_string(silent.Port()) + "/hang.git";
  Runner git;
  git.FetchStallTimeout = milliseconds(500);
  auto got = git.Run(Context(), {"ls-remote", "--tags", "--", url});
  ASSERT_FALSE(got.has_value());
  // The text is the limit alone: the caller names its step, and the command line, which may
  // name the server's directories, goes to the log.
  EXPECT_EQ(got.error().Text(), "no data received for 500ms (modules.fetch_stall_timeout)");
  EXPECT_EQ(RemoteFailureReason(got.error()),
            "no data received for 500ms (modules.fetch_stall_timeout)");

  git.FetchStallTimeout = seconds(30);
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto canceled = git.Run(ctx, {"ls-remote", "--", url});
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
  EXPECT_EQ(RemoteFailureReason(canceled.error()), "");
}

}  // namespace
}  // namespace cvn::gitcmd
