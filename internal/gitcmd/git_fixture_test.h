// Test fixtures for the tests that run git (gitcmd's, the registry's, the source assembler's):
// throw-away directories, real local repositories with fixed identities and dates, and
// environment overrides.
//
// The tests run the real git client. The fixtures' own git is isolated (HOME is a temporary
// directory, GIT_CONFIG_NOSYSTEM=1); the runner's git takes no configuration from the
// environment, so a test makes a remote-looking URL point at a local repository through
// SetGitConfig ("url.<local>.insteadOf", handed to every git command the runner starts).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/gitcmd/runner.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::gitcmd::testing {

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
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

// Runs git with `args` as the fixtures do: HOME at `home`, no system configuration, a fixed
// identity, and every date at `date`. Fails the calling test on error; returns the output with
// surrounding white space trimmed.
inline std::string FixtureGit(const std::string& home, const std::vector<std::string>& args,
                              const std::string& date = "2024-01-02T03:04:05Z") {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = {"PATH=" + std::string(::getenv("PATH")),
              "HOME=" + home,
              "GIT_CONFIG_NOSYSTEM=1",
              "GIT_AUTHOR_NAME=Fixture",
              "GIT_AUTHOR_EMAIL=fixture@example.com",
              "GIT_AUTHOR_DATE=" + date,
              "GIT_COMMITTER_NAME=Fixture",
              "GIT_COMMITTER_EMAIL=fixture@example.com",
              "GIT_COMMITTER_DATE=" + date};
  auto out = RunProcess(Context(), std::move(opts));
  EXPECT_TRUE(out.has_value()) << WrapProcessError(out.error(), "fixture git").Text();
  return out.has_value() ? std::string(TrimAsciiSpace(out->stdout_data)) : "";
}

// A base for tests that need git: skips (or fails under CVN_TEST_REQUIRE_SERVICES=1) without
// it, and gives each test a temporary directory that is its HOME.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::system("git --version >/dev/null 2>&1") != 0) {
      const char* require = ::getenv("CVN_TEST_REQUIRE_SERVICES");
      if (require != nullptr && std::string(require) == "1") FAIL() << "git is not installed";
      GTEST_SKIP() << "git is not installed";
    }
    dir_ = tmp_dir_.path();
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", dir_));
    env_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    env_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_COUNT", std::nullopt));
  }
  void TearDown() override {
    env_.clear();
    SetTestConfig({});
  }

  // Configuration every git command the runner starts gets, until the end of the test.
  static void SetGitConfig(std::vector<ConfigEntry> entries) { SetTestConfig(std::move(entries)); }

  // SetGitConfig with "url.file://<dir_>/.insteadOf" for each of `prefixes`: remote-looking URLs
  // that start with one of them name the directories of dir_.
  void RewriteToDir(const std::vector<std::string>& prefixes) {
    std::vector<ConfigEntry> entries;
    for (const std::string& prefix : prefixes) {
      entries.push_back({"url.file://" + dir_ + "/.insteadOf", prefix});
    }
    SetGitConfig(std::move(entries));
  }

  void SetEnv(std::string name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
  }

  // Runs a fixture git command with fixed identities and dates; fails the test on error.
  std::string Git(const std::vector<std::string>& args) { return FixtureGit(dir_, args); }

  // A new repository with a work tree at dir_/<name>, branch main, no commits.
  std::string NewRepo(const std::string& name) {
    std::string repo = dir_ + "/" + name;
    Git({"init", "-q", "-b", "main", repo});
    // Submodule and fetch-by-id fixtures need unadvertised commits to be fetchable.
    Git({"-C", repo, "config", "uploadpack.allowAnySHA1InWant", "true"});
    return repo;
  }

  // Writes the files (path -> content) into the work tree of `repo`.
  static void WriteFiles(const std::string& repo, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      std::filesystem::path p = std::filesystem::path(repo) / path;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
    }
  }

  // Writes the files (path -> content) and commits everything; returns the commit id.
  std::string Commit(const std::string& repo, const std::map<std::string, std::string>& files,
                     const std::string& message) {
    WriteFiles(repo, files);
    Git({"-C", repo, "add", "-A"});
    Git({"-C", repo, "commit", "-q", "--allow-empty", "-m", message});
    return Git({"-C", repo, "rev-parse", "HEAD"});
  }

  // Writes an executable script.
  void Script(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }

  testsupport::TempDir tmp_dir_{"cvn-git"};
  std::string dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace cvn::gitcmd::testing
