#include "internal/gitcmd/mirror.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/crypto.h"
#include "internal/base/path.h"

namespace cvn::gitcmd {
namespace {

namespace fs = std::filesystem;

TEST(MirrorPathTest, KindDirectoryAndDigestName) {
  const std::string url = "https://example.com/org/mod.git";
  const std::string name = Sha256Hex(url).substr(0, 16) + ".git";
  EXPECT_EQ(MirrorPath("/data/cache", "module", url), "/data/cache/modules/" + name);
  EXPECT_EQ(MirrorPath("/data/cache", "engine", url), "/data/cache/engine/" + name);
  EXPECT_EQ(MirrorPath("/data/cache", "submodule", url), "/data/cache/submodules/" + name);
  EXPECT_EQ(MirrorPath("/data/cache", "wiki", url), "/data/cache/wiki/" + name);
  EXPECT_EQ(MirrorPath("/data//cache/", "module", url), "/data/cache/modules/" + name);
  EXPECT_TRUE(RE2::FullMatch(MirrorPath("/data/cache", "module", url),
                             "/data/cache/modules/[0-9a-f]{16}\\.git"));
}

TEST(MirrorPathTest, NoNormalisationOfTheURL) {
  const std::string a = MirrorPath("/c", "module", "https://example.com/org/mod.git");
  for (const char* other : {"https://example.com/org/mod", "https://example.com/org/mod.git/",
                            "https://Example.com/org/mod.git", "http://example.com/org/mod.git"}) {
    SCOPED_TRACE(other);
    EXPECT_NE(MirrorPath("/c", "module", other), a);
  }
}

TEST(MirrorPathTest, RelativeRootIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string url = "https://example.com/m";
  EXPECT_EQ(
      MirrorPath("data/cache", "module", url),
      CleanPath(std::string(cwd) + "/data/cache/modules/" + Sha256Hex(url).substr(0, 16) + ".git"));
}

TEST(RepositoryURLTest, RemoteLocalAndRefused) {
  const struct {
    std::string_view url;
    bool remote, repository;
  } cases[] = {
      {"https://github.com/godotengine/godot.git", true, true},
      {"HTTPS://example.com/x.git", true, true},
      {"ssh://git@example.com/x.git", true, true},
      {"git://example.com/x.git", true, true},
      {"git@github.com:godotengine/godot.git", true, true},
      {"/srv/git/godot", false, true},
      {"file:///srv/git/godot", false, true},
      {"not a url", false, false},
      {"relative/path", false, false},
      {"ext::sh -c touch% /tmp/x", false, false},
      {"/srv/a::b", false, false},
      {"@host:path", false, false},
      {"user@:path", false, false},
      {"dir/user@host:path", false, false},
      {"https://example.com/x\n.git", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRemoteURL(c.url), c.remote) << c.url;
    EXPECT_EQ(IsRepositoryURL(c.url), c.repository) << c.url;
  }
}

TEST(RemoveStaleLockFilesTest, RemovesLocksAndKeepsEverythingElse) {
  fs::path repo = fs::temp_directory_path() / ("cvn-locks-" + std::to_string(::getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo / "refs/remotes/origin");
  fs::create_directories(repo / "objects/pack");
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  for (const char* f :
       {"HEAD", "config", "packed-refs", "packed-refs.lock", "config.lock", "refs/heads.lock",
        "refs/remotes/origin/main.lock", "refs/remotes/origin/main", "objects/pack/pack-1.pack"}) {
    touch(repo / f);
  }
  ASSERT_TRUE(RemoveStaleLockFiles(repo.string()).has_value());
  for (const char* gone :
       {"packed-refs.lock", "config.lock", "refs/heads.lock", "refs/remotes/origin/main.lock"}) {
    EXPECT_FALSE(fs::exists(repo / gone)) << gone;
  }
  for (const char* kept :
       {"HEAD", "config", "packed-refs", "refs/remotes/origin/main", "objects/pack/pack-1.pack"}) {
    EXPECT_TRUE(fs::exists(repo / kept)) << kept;
  }

  // A background gc that is still running (our own pid stands in for it) keeps its locks.
  touch(repo / "packed-refs.lock");
  std::ofstream(repo / "gc.pid") << ::getpid() << " host";
  ASSERT_TRUE(RemoveStaleLockFiles(repo.string()).has_value());
  EXPECT_TRUE(fs::exists(repo / "packed-refs.lock"));

  EXPECT_TRUE(RemoveStaleLockFiles((repo / "absent").string()).has_value());
  fs::remove_all(repo);
}

}  // namespace
}  // namespace cvn::gitcmd
