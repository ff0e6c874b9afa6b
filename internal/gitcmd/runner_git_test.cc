// The runner against the real git client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/gitcmd/runner.h"

namespace cvn::gitcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class RunnerGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::system("git --version >/dev/null 2>&1") != 0) {
      const char* require = ::getenv("CVN_TEST_REQUIRE_SERVICES");
      if (require != nullptr && std::string(require) == "1") FAIL() << "git is not installed";
      GTEST_SKIP() << "git is not installed";
    }
    char tmpl[] = "/tmp/cvn-gitcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_.emplace("HOME", dir_);
    nosystem_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    repo_ = dir_ + "/repo";
    Git({"init", "-q", "-b", "main", repo_});
    std::ofstream(repo_ + "/a.txt") << "a\n";
    Git({"-C", repo_, "add", "a.txt"});
    Git({"-C", repo_, "commit", "-q", "-m", "first"});
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs fixture git commands with fixed identities and dates.
  std::string Git(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.argv = {"git"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = {"PATH=" + std::string(::getenv("PATH")),
                "HOME=" + dir_,
                "GIT_CONFIG_NOSYSTEM=1",
                "GIT_AUTHOR_NAME=Fixture",
                "GIT_AUTHOR_EMAIL=fixture@example.com",
                "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z",
                "GIT_COMMITTER_NAME=Fixture",
                "GIT_COMMITTER_EMAIL=fixture@example.com",
                "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z"};
    auto out = RunProcess(Context(), std::move(opts));
    EXPECT_TRUE(out.has_value()) << WrapProcessError(out.error(), "fixture git").Text();
    return out.has_value() ? std::string(TrimSpace(out->stdout_data)) : "";
  }

  std::string dir_, repo_;
  std::optional<ScopedEnv> home_, nosystem_;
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
  EXPECT_THAT(multi.error().Text(), testing::EndsWith(": exit status 3: one\ntwo"));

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

}  // namespace
}  // namespace cvn::gitcmd
