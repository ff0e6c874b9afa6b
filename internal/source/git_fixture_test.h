// Fixtures for the git-label tests of workspace assembly: module repositories with gitlinks and
// ".gitmodules" written directly, and remote-looking URLs served from local repositories.
//
// Submodule URLs must look remote to pass the remote-only rule, so the tests name repositories
// "https://fixture.invalid/<name>.git" or "git@fixture.invalid:<name>.git" and let git rewrite
// both prefixes to the fixture directory (url.<local>.insteadOf through the runner's test
// configuration, SetGitConfig). Each repository <name>.git lies at dir_/<name>.git.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/catalog/catalog.h"
#include "internal/registry/catalog.h"
#include "internal/registry/git_fixture_test.h"
#include "internal/registry/registry.h"

namespace cvn::source::testing {

// One ".gitmodules" section.
struct GitModule {
  std::string name;
  std::string path;
  std::string url;
};

// Collects progress lines from any thread.
class LineLog {
 public:
  registry::TextWriter Writer() {
    return [this](std::string_view text) {
      std::lock_guard guard(mu_);
      text_ += text;
    };
  }
  std::string Text() {
    std::lock_guard guard(mu_);
    return text_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string text = Text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void Clear() {
    std::lock_guard guard(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class SourceGitTest : public registry::testing::GitTest {
 protected:
  void SetUp() override {
    registry::testing::GitTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ::umask(022);
    cache_ = dir_ + "/cache";
    RewriteToDir({"https://fixture.invalid/", "git@fixture.invalid:"});
  }

  static std::string URL(const std::string& name) {
    return "https://fixture.invalid/" + name + ".git";
  }
  std::string Repo(const std::string& name) { return NewRepo(name + ".git"); }

  // Writes `files` and ".gitmodules" (when `modules` is not empty), stages everything, adds one
  // gitlink per `links` entry (path -> pinned commit) and commits; returns the commit id.
  std::string CommitWithLinks(const std::string& repo,
                              const std::map<std::string, std::string>& files,
                              const std::vector<GitModule>& modules,
                              const std::map<std::string, std::string>& links,
                              const std::string& message) {
    std::map<std::string, std::string> all = files;
    if (!modules.empty()) {
      std::string text;
      for (const GitModule& m : modules) {
        text += "[submodule \"" + m.name + "\"]\n\tpath = " + m.path + "\n\turl = " + m.url + "\n";
      }
      all[".gitmodules"] = text;
    }
    WriteFiles(repo, all);
    Git({"-C", repo, "add", "-A"});
    if (!links.empty()) {
      std::vector<std::string> args = {"-C", repo, "update-index", "--add"};
      for (const auto& [path, commit] : links) {
        args.push_back("--cacheinfo");
        args.push_back("160000," + commit + "," + path);
      }
      Git(args);
    }
    Git({"-C", repo, "commit", "-q", "--allow-empty", "-m", message});
    return Git({"-C", repo, "rev-parse", "HEAD"});
  }

  static catalog::Entry Module(const std::string& name, const std::string& endpoint,
                               const std::string& ref = "main") {
    catalog::Entry e;
    e.Name = name;
    e.Endpoint = endpoint;
    e.Version = "1.0";
    e.Ref = ref;
    return e;
  }

  // A registry over these entries for Godot 4.3, its progress lines going to log_.
  std::shared_ptr<registry::Registry> Over(std::vector<catalog::Entry> entries) {
    catalog::Snapshot snap;
    snap.Major = 4;
    snap.Minor = 3;
    snap.Entries = std::move(entries);
    auto reg = std::make_shared<registry::Registry>(registry::Registry::New(
        std::make_shared<registry::SnapshotCatalog>(snap), gitcmd::Runner{}, cache_));
    reg->Log = log_.Writer();
    return reg;
  }

  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string cache_;
  LineLog log_;
};

}  // namespace cvn::source::testing
