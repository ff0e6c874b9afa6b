// The runner against the real git client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/runner.h"

namespace cvn::gitcmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;

// A repository with one commit, at dir_/repo.
class RunnerGitTest : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewRepo("repo");
    Commit(repo_, {{"a.txt", "a\n"}}, "first");
  }

  std::string repo_;
};

TEST_F(RunnerGitTest, OutputIsTrimmed) {
  auto got = Runner{}.Run(Context(), {"-C", repo_, "rev-parse", "HEAD"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 40u);
  EXPECT_EQ(*got, Git({"-C", repo_, "rev-parse", "HEAD"}));
}

TEST_F(RunnerGitTest, FailureTexts) {
  auto loud = Runner{}.Run(Context(), {"-C", repo_, "rev-parse", "--verify", "nosuch^{commit}"});
  ASSERT_FALSE(loud.has_value());
  EXPECT_EQ(loud.error().Text(), "git -C " + repo_ +
                                     " rev-parse --verify nosuch^{commit}: exit status 128: "
                                     "fatal: Needed a single revision");
  const ExitError* exit = As<ExitError>(loud.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->output.status.code, 128);

  // Nothing on standard error: no trailing colon.
  auto silent = Runner{}.Run(Context(), {"-c", "alias.f=!false", "f"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Text(), "git -c alias.f=!false f: exit status 1");

  // Inner line feeds of standard error are kept, the last one goes.
  auto multi = Runner{}.Run(Context(), {"-c", "alias.m=!printf 'one\\ntwo\\n' >&2; exit 3", "m"});
  ASSERT_FALSE(multi.has_value());
  EXPECT_THAT(multi.error().Text(), ::testing::EndsWith(": exit status 3: one\ntwo"));

  ScopedEnv path("PATH", dir_ + "/nothing-here");
  auto missing = Runner{}.Run(Context(), {"version"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "git version: exec: \"git\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.error(), ErrExecutableNotFound));
}

TEST_F(RunnerGitTest, ChildEnvironmentIsMinimal) {
  ScopedEnv secret("CVN_BOOTSTRAP_TOKEN", "cvn_secret");
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  auto plain = Runner{}.Run(Context(), {"-c", "alias.e=!env", "e"});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_THAT(*plain, HasSubstr("GIT_TERMINAL_PROMPT=0"));
  EXPECT_THAT(*plain, Not(HasSubstr("GIT_TERMINAL_PROMPT=1")));
  EXPECT_THAT(*plain, Not(HasSubstr("cvn_secret")));
  EXPECT_THAT(*plain, Not(HasSubstr("GIT_SSH_COMMAND=")));

  Runner keyed{"/keys/id", "/keys/known_hosts", false};
  auto with_key = keyed.Run(Context(), {"-c", "alias.e=!env", "e"});
  ASSERT_TRUE(with_key.has_value()) << with_key.error().Text();
  EXPECT_THAT(*with_key, HasSubstr("GIT_SSH_COMMAND=ssh -i /keys/id -o IdentitiesOnly=yes -o "
                                   "BatchMode=yes -o StrictHostKeyChecking=yes -o "
                                   "UserKnownHostsFile=/keys/known_hosts\n"));
}

TEST_F(RunnerGitTest, CancelKillsGitAndWhatItStarted) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The alias runs "sleep" under a shell: a grandchild that holds the output pipes open.
  auto got = Runner{}.Run(ctx, {"-c", "alias.s=!sleep 30", "s"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_THAT(got.error().Text(), StartsWith("git -c alias.s=!sleep 30 s: signal: killed"));

  // A context that has already ended never starts git.
  auto done = Runner{}.Run(ctx, {"version"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "git version: context canceled");
}

TEST_F(RunnerGitTest, CredentialsNeverReachTheMessage) {
  // Nothing listens on port 1: git fails at once, naming the URL.
  auto got = Runner{}.Run(Context(), {"ls-remote", "https://user:s3cret@127.0.0.1:1/r.git"});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("git ls-remote https://xxxxx@127.0.0.1:1/r.git: "));
  EXPECT_THAT(got.error().Text(), Not(HasSubstr("s3cret")));
}

// Configuration from the context reaches git through its environment, scoped to the call, and
// never appears in an argument or an error.
TEST_F(RunnerGitTest, ContextConfigurationReachesGitOnly) {
  const FetchURL remote = SplitCredentials("https://user:s3cr3t@example.com/r.git");
  const Context ctx = WithConfig(Context(), remote.Config);
  auto got = Runner{}.Run(
      ctx, {"-C", repo_, "config", "--get", "http.https://example.com/r.git.extraheader"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "Authorization: Basic " + Base64Encode("user:s3cr3t"));
  auto checks = Runner{}.Run(Context(), {"-C", repo_, "config", "--get", "transfer.fsckobjects"});
  EXPECT_EQ(checks.value_or(""), "true");
  // Without it, a call sees nothing of the credentials.
  EXPECT_FALSE(Runner{}
                   .Run(Context(), {"-C", repo_, "config", "--get",
                                    "http.https://example.com/r.git.extraheader"})
                   .has_value());
  auto failed = Runner{}.Run(ctx, {"-C", repo_, "rev-parse", "--verify", "nosuch"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), Not(HasSubstr(Base64Encode("user:s3cr3t"))));
}

// git run by the runner reads no configuration of the server's user, wherever the server's
// environment points: not the home's .gitconfig, not the XDG file, not a global or system file
// named in a variable, not configuration handed over in variables. Only the repository's own and
// the runner's.
TEST_F(RunnerGitTest, GitReadsNoConfigurationOfTheHost) {
  const std::string home = dir_ + "/operator";
  WriteFiles(home, {{".gitconfig", "[user]\n\tname = from-home\n"},
                    {".config/git/config", "[user]\n\temail = from-xdg\n"},
                    {"global", "[credential]\n\thelper = store\n"},
                    {"system", "[http]\n\textraHeader = from-system\n"}});
  ScopedEnv home_env("HOME", home);
  ScopedEnv xdg("XDG_CONFIG_HOME", home + "/.config");
  ScopedEnv global("GIT_CONFIG_GLOBAL", home + "/global");
  ScopedEnv system("GIT_CONFIG_SYSTEM", home + "/system");
  ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", std::nullopt);
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "url.https://elsewhere.example/.insteadOf");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "https://example.com/");
  auto got = Runner{}.Run(Context(), {"-C", repo_, "config", "--list", "--show-origin"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(*got, Not(HasSubstr(home)));
  for (const char* from : {"from-home", "from-xdg", "helper=store", "from-system", "elsewhere"}) {
    EXPECT_THAT(*got, Not(HasSubstr(from))) << from;
  }
  // Nothing but the repository's file and the entries the runner hands over.
  std::istringstream lines(*got);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("file:.git/config\t") || line.starts_with("command line:\t"))
        << line;
  }
  EXPECT_THAT(*got, HasSubstr("command line:\tcredential.helper=\n"));

  auto env = Runner{}.Run(Context(), {"-c", "alias.e=!env", "e"});
  ASSERT_TRUE(env.has_value()) << env.error().Text();
  EXPECT_THAT(*env, HasSubstr("\nHOME=" + GitHome() + "\n"));
}

// A local command ends at the overall fetch limit, whatever it waits on: here a read of a FIFO
// that nobody writes, as an include of a device or pipe would.
TEST_F(RunnerGitTest, ALocalCommandEndsAtTheOverallLimit) {
  const std::string fifo = dir_ + "/blocking";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Runner git;
  git.FetchTimeout = std::chrono::seconds(1);
  // The test's own bound, so that a runner without the limit fails rather than hangs.
  auto [ctx, stop] = WithTimeout(Context(), std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  auto got = git.Run(ctx, {"-C", repo_, "config", "--file", fifo, "--list"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(got.has_value());
  // The limit alone, without the command line that names the server's directories.
  EXPECT_EQ(got.error().Text(), "the command took longer than 1s (modules.fetch_timeout)");
  EXPECT_NE(As<FetchStopped>(got.error()), nullptr);
  EXPECT_FALSE(Is(got.error(), ErrDeadlineExceeded));

  // A command that ends in time is untouched by it.
  auto quick = git.Run(ctx, {"-C", repo_, "rev-parse", "HEAD"});
  EXPECT_TRUE(quick.has_value());
}

}  // namespace
}  // namespace cvn::gitcmd
