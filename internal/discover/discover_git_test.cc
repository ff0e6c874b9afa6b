// Engine discovery and manifest reading against real local repositories.
#include <gtest/gtest.h>

#include "internal/discover/discoverer.h"
#include "internal/discover/manifest.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/gitcmd/remote_fixture_test.h"

namespace cvn::discover {
namespace {

class DiscoverGitTest : public gitcmd::testing::GitTest {
 protected:
  std::shared_ptr<const GitRunner> Runner() {
    return std::make_shared<GitCmdRunner>(gitcmd::Runner{});
  }
};

TEST_F(DiscoverGitTest, EngineVersionsFromTags) {
  const std::string repo = NewRepo("engine");
  for (const std::string tag : {"4.2-stable", "4.2.1-stable", "4.2.2-stable", "4.3-stable",
                                "4.3-rc1", "4.4", "3.6-stable", "v4.1-stable"}) {
    Commit(repo, {{"version.txt", tag}}, "release " + tag);
    // Annotated tags list a peeled "^{}" line as well.
    Git({"-C", repo, "tag", "-a", "-m", "Godot " + tag, tag});
  }
  Git({"-C", repo, "branch", "4.5-stable"});  // a branch is not a release

  Discoverer d;
  d.Git = Runner();
  d.EngineRepo = repo;
  Result<std::vector<EngineCandidate>> got = d.EngineVersions(Context(), "", 4);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const std::vector<EngineCandidate> want = {
      {"4.1 stable", "v4.1-stable", 4, 1, 0},
      {"4.2 stable", "4.2.2-stable", 4, 2, 2},
      {"4.3 stable", "4.3-stable", 4, 3, 0},
  };
  EXPECT_EQ(*got, want);

  got = d.EngineVersions(Context(), dir_ + "/missing", 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("list tags of " + dir_ + "/missing: git ls-remote"))
      << got.error().Text();
}

// Listing an engine repository's tags is a fetch like any other: a server that accepts and never
// answers is left at the runner's stall limit, and the error names the repository (without its
// credentials) and the setting.
TEST_F(DiscoverGitTest, ASilentEngineRepositoryIsLeftAtTheStallLimit) {
  gitcmd::testing::Listener silent(gitcmd::testing::Listener::kSilent);
  const std::string at = "127.0.0.1:" + std::to_string(silent.Port()) + "/engine.git";
  gitcmd::Runner git;
  git.FetchStallTimeout = std::chrono::seconds(1);
  Discoverer d;
  d.Git = std::make_shared<GitCmdRunner>(git);
  d.EngineRepo = "https://user:s3cret@" + at;
  for (const std::string& repo : {"git://" + at, std::string()}) {
    SCOPED_TRACE(repo);
    Result<std::vector<EngineCandidate>> got = d.EngineVersions(Context(), repo, 4);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "list tags of " + (repo.empty() ? "https://xxxxx@" + at : repo) +
                                      ": no data received for 1s (modules.fetch_stall_timeout)");
  }
  EXPECT_EQ(silent.Accepted(), 2);
}

TEST_F(DiscoverGitTest, ManifestAtRevisions) {
  const std::string repo = NewRepo("module");
  Commit(repo, {{"README.md", "no manifest"}}, "start");
  Git({"-C", repo, "tag", "none"});
  Commit(repo, {{"cvn.yaml", "min_godot: 4.2\nmax_godot: 4.x\nplatforms: [Windows, ios]\n"}},
         "manifest");
  Git({"-C", repo, "tag", "good"});
  Commit(repo, {{"cvn.yaml", "min_godot: [4.2\n"}}, "broken");
  Git({"-C", repo, "tag", "broken"});
  // Exactly at the cap is read; one byte more is not.
  const std::string at_cap = "min_godot: 4.3\n# " + std::string(kMaxObjectBytes - 18, 'x') + "\n";
  ASSERT_EQ(at_cap.size(), static_cast<std::size_t>(kMaxObjectBytes));
  Commit(repo, {{"cvn.yaml", at_cap}}, "at cap");
  Git({"-C", repo, "tag", "at-cap"});
  Commit(repo, {{"cvn.yaml", at_cap + "x"}}, "over cap");
  Git({"-C", repo, "branch", "big"});

  const auto git = Runner();
  ManifestRead r = ReadManifestAt(Context(), *git, repo, "none", "none");
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(r.Note, "");

  r = ReadManifestAt(Context(), *git, repo, "good", "good");
  ASSERT_TRUE(r.Manifest.has_value());
  EXPECT_EQ(r.Manifest->MinGodot, "4.2");
  EXPECT_EQ(r.Manifest->Platforms, (std::vector<std::string>{"Windows", "ios"}));

  r = ReadManifestAt(Context(), *git, repo, "broken", "broken");
  EXPECT_TRUE(r.Found);
  EXPECT_FALSE(r.Manifest.has_value());
  EXPECT_EQ(r.Note, "cvn.yaml at broken is not valid YAML");

  r = ReadManifestAt(Context(), *git, repo, "at-cap", "at-cap");
  ASSERT_TRUE(r.Manifest.has_value());
  EXPECT_EQ(r.Manifest->MinGodot, "4.3");

  r = ReadManifestAt(Context(), *git, repo, "refs/heads/big", "big");
  EXPECT_TRUE(r.Found);
  EXPECT_FALSE(r.Manifest.has_value());
  EXPECT_EQ(r.Note, "cvn.yaml at big is larger than 262144 bytes and was not read");
}

TEST_F(DiscoverGitTest, CappedTagMessages) {
  const std::string repo = NewRepo("module");
  Commit(repo, {{"a.txt", "a"}}, "one");
  Git({"-C", repo, "tag", "-a", "-m", "Release 1.0\n\nRequires Godot 4.2", "v1.0"});
  Git({"-C", repo, "tag", "light"});
  WriteFiles(dir_, {{"huge-message", std::string(300000, 'm')}});
  Git({"-C", repo, "tag", "-a", "-F", dir_ + "/huge-message", "huge"});

  const auto git = Runner();
  Result<CappedObject> tag = ReadObjectCapped(Context(), *git, repo, "tag", "v1.0");
  ASSERT_TRUE(tag.has_value()) << tag.error().Text();
  ASSERT_TRUE(tag->Content.has_value());
  EXPECT_TRUE(tag->Content->ends_with("Release 1.0\n\nRequires Godot 4.2"));

  EXPECT_FALSE(ReadObjectCapped(Context(), *git, repo, "tag", "light").has_value());

  tag = ReadObjectCapped(Context(), *git, repo, "tag", "huge");
  ASSERT_TRUE(tag.has_value()) << tag.error().Text();
  EXPECT_FALSE(tag->Content.has_value());
  EXPECT_GT(tag->Size, 300000);

  // A name that looks like an option is an object name, not an option.
  EXPECT_FALSE(ReadObjectCapped(Context(), *git, repo, "blob", "--batch").has_value());
}

}  // namespace
}  // namespace cvn::discover
