// Engine discovery, the engine-ref check and manifest reading against real local repositories,
// and the listings of an administrator's request against repository servers that fail them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "internal/discover/discoverer.h"
#include "internal/discover/engine_ref.h"
#include "internal/discover/manifest.h"
#include "internal/discover/remote.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/gitcmd/remote_fixture_test.h"
#include "internal/testsupport/https_git_test.h"
#include "internal/testsupport/loopback_socket_test.h"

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
  EXPECT_EQ(got.error().Text(), "list tags of " + dir_ + "/missing: no repository was found there");
}

// The two listings of an administrator's request, the engine-ref check and auto-populate's tag
// listing, each report why a repository could not be listed in a short phrase naming the
// repository as given (credentials hidden), without git's command line or its words. Neither
// follows a redirect: a server that answers 302 to another loopback server, which lists the ref
// as a repository would, sends neither there, and the ref is never found.
TEST_F(DiscoverGitTest, ListingFailuresAreNamedShortlyAndRedirectsAreNotFollowed) {
  const testsupport::LoopbackCertificate cert = testsupport::MakeLoopbackCertificate(dir_);
  SetEnv("GIT_SSL_CAINFO", cert.cert_file);
  testsupport::RedirectingHttpsServer redirecting(
      cert, std::string(40, 'a') + "\trefs/tags/4.3-stable\n");
  httpclient::testing::HttpFixture no_repository(
      [](const httpclient::testing::FixtureRequest&) {
        return httpclient::testing::FixtureResponse{404};
      },
      cert.TLS());
  testsupport::LoopbackSocket closed(/*listen=*/false);

  struct Case {
    std::string repository;
    std::string shown;
    std::string reason;
  };
  const std::string unreachable =
      "git://127.0.0.1:" + std::to_string(closed.Port()) + "/engine.git";
  const std::string redirected = redirecting.Endpoint() + "/engine.git";
  const std::string missing_https = no_repository.Endpoint() + "/engine.git";
  const std::vector<Case> cases = {
      {unreachable, unreachable, "the repository could not be reached"},
      {dir_ + "/missing", dir_ + "/missing", "no repository was found there"},
      {missing_https, missing_https, "no repository was found there"},
      {"https://user:s3cret@" + redirected.substr(8), "https://xxxxx@" + redirected.substr(8),
       "the repository answered with a redirect"},
  };
  Discoverer d;
  d.Git = Runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    Result<EngineRefState> ref = LookUpEngineRef(Context(), *d.Git, c.repository, "4.3-stable");
    ASSERT_FALSE(ref.has_value()) << static_cast<int>(*ref);
    EXPECT_EQ(ref.error().Text(), "list refs of " + c.shown + ": " + c.reason);
    Result<std::vector<EngineCandidate>> tags = d.EngineVersions(Context(), c.repository, 4);
    ASSERT_FALSE(tags.has_value()) << tags->size();
    EXPECT_EQ(tags.error().Text(), "list tags of " + c.shown + ": " + c.reason);
  }
  EXPECT_GE(redirecting.Redirected("GET", "/engine.git/info/refs"), 2);
  EXPECT_EQ(redirecting.Elsewhere().Requests().size(), 0u);
  EXPECT_GE(no_repository.Count("GET", "/engine.git/info/refs"), 2);
}

// A repository whose server completes the TLS handshake and then says nothing holds an
// administrator's request for kRemoteAnswerTimeout, the configured 20 s, not for the stall limit
// of builds (5 minutes here, the default): the tag listing, the engine-ref check, and the mirror
// sync of module discovery, all three at once.
TEST_F(DiscoverGitTest, ASilentRepositoryIsGivenUpOnAfterTheAnswerTimeout) {
  ASSERT_EQ(kRemoteAnswerTimeout, std::chrono::seconds(20));
  const testsupport::LoopbackCertificate cert = testsupport::MakeLoopbackCertificate(dir_);
  SetEnv("GIT_SSL_CAINFO", cert.cert_file);
  testsupport::SilentHttpsServer silent(cert);
  const std::string path = silent.Endpoint().substr(8) + "/engine.git";
  const std::string repo = "https://user:s3cret@" + path;
  const std::string shown = "https://xxxxx@" + path;

  const gitcmd::Runner builds;  // the fetch limits of builds
  ASSERT_EQ(builds.FetchStallTimeout, std::chrono::minutes(5));
  Discoverer d;
  d.Git = std::make_shared<GitCmdRunner>(builds);
  d.Mirrors =
      std::make_shared<RegistryMirror>(registry::Registry::New(nullptr, builds, dir_ + "/cache"));
  // Bounded so that a listing that waits for the stall limit fails here rather than hanging.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(90));
  auto timed = [&](std::function<std::string()> fn) {
    return std::async(std::launch::async, [fn] {
      const auto start = std::chrono::steady_clock::now();
      std::string text = fn();
      return std::make_pair(text, std::chrono::steady_clock::now() - start);
    });
  };
  auto tags = timed([&] {
    auto got = d.EngineVersions(ctx, repo, 4);
    return got ? std::string("listed") : got.error().Text();
  });
  auto ref = timed([&] {
    auto got = LookUpEngineRef(ctx, *d.Git, repo, "4.3-stable");
    return got ? std::string("looked up") : got.error().Text();
  });
  auto module = timed([&] {
    auto got = d.ModuleVersions(ctx, repo, ModuleOptions{});
    return got ? std::string("discovered") : got.error().Text();
  });
  const std::pair<std::string, std::string> want[] = {
      {"list tags of " + shown + ": no answer within 20s", "tags"},
      {"list refs of " + shown + ": no answer within 20s", "ref"},
      {"discover releases of " + shown + ": could not fetch from " + shown +
           ": no data received for 20s",
       "module"},
  };
  std::future<std::pair<std::string, std::chrono::steady_clock::duration>>* got[] = {&tags, &ref,
                                                                                     &module};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].second);
    const auto [text, took] = got[i]->get();
    EXPECT_EQ(text, want[i].first);
    EXPECT_GE(took, kRemoteAnswerTimeout);
    EXPECT_LT(took, kRemoteAnswerTimeout + std::chrono::seconds(15));
  }
  EXPECT_GE(silent.Requests(), 3);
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
