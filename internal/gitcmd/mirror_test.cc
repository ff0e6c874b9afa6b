#include "internal/gitcmd/mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/gitcmd/mirror_cache.h"

namespace cvn::gitcmd {
namespace {

namespace fs = std::filesystem;

TEST(MirrorPathTest, KindDirectoryAndDigestName) {
  const std::string url = "https://example.com/org/mod.git";
  const std::string name = Sha256Hex("https://example.com/org/mod").substr(0, 16) + ".git";
  EXPECT_EQ(MirrorPath("/data/cache", "module", url), "/data/cache/modules/" + name);
  EXPECT_EQ(MirrorPath("/data/cache", "engine", url), "/data/cache/engine/" + name);
  EXPECT_EQ(MirrorPath("/data/cache", "submodule", url), "/data/cache/submodules/" + name);
  EXPECT_EQ(MirrorPath("/data/cache", "wiki", url), "/data/cache/wiki/" + name);
  EXPECT_EQ(MirrorPath("/data//cache/", "module", url), "/data/cache/modules/" + name);
  EXPECT_TRUE(RE2::FullMatch(MirrorPath("/data/cache", "module", url),
                             "/data/cache/modules/[0-9a-f]{16}\\.git"));
}

TEST(MirrorPathTest, OneMirrorPerRepositoryHoweverItsURLIsSpelt) {
  const std::string a = MirrorPath("/c", "submodule", "https://example.com/org/mod.git");
  for (const char* same : {"https://example.com/org/mod", "https://example.com/org/mod.git/",
                           "HTTPS://Example.COM/org/mod.git", "https://example.com:443/org/mod",
                           "https://example.com:00443/org/mod", "https://example.com//org//mod"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(MirrorPath("/c", "submodule", same), a);
  }
  for (const char* other : {"http://example.com/org/mod.git", "https://example.com/Org/mod.git",
                            "https://example.com:8443/org/mod.git", "ssh://example.com/org/mod",
                            "https://example.org/org/mod.git"}) {
    SCOPED_TRACE(other);
    EXPECT_NE(MirrorPath("/c", "submodule", other), a);
  }
  EXPECT_EQ(MirrorPath("/c", "module", "git@example.com:org/mod.git"),
            MirrorPath("/c", "module", "ssh://git@example.com:22/org/mod"));
  // An unreserved character names the same repository whether it is percent-encoded or not.
  EXPECT_EQ(MirrorPath("/c", "submodule", "https://example.com/%7Euser/lib.git"),
            MirrorPath("/c", "submodule", "https://example.com/~user/lib"));
  EXPECT_EQ(MirrorPath("/c", "submodule", "https://example.com/a%2Db%5Fc"),
            MirrorPath("/c", "submodule", "https://example.com/a-b_c.git"));
}

// A fetch that shows credentials gets a mirror of its own for each set of credentials; fetches
// that show none share one. The secret never appears in the name.
TEST(MirrorPathTest, EachCredentialScopeHasAMirrorOfItsOwn) {
  Runner keyed;
  keyed.SSHKeyPath = "/keys/id";
  Runner other_key = keyed;
  other_key.SSHKeyPath = "/keys/other";
  Runner anonymous = keyed;
  anonymous.AnonymousSSH = true;
  const struct {
    const char* name;
    std::string url;
    Runner git;
  } rows[] = {
      {"anonymous https", "https://example.com/org/mod.git", keyed},
      {"user and password", "https://u7:s3cret@example.com/org/mod.git", keyed},
      {"the same, spelt otherwise", "HTTPS://u7:s3cret@EXAMPLE.com:443/org/mod", keyed},
      {"another password", "https://u7:other@example.com/org/mod.git", keyed},
      {"the user alone", "https://u7@example.com/org/mod.git", keyed},
      {"another user, no password", "https://nobody@example.com/org/mod.git", keyed},
      {"ssh with the server's key", "ssh://git@example.com/org/mod.git", keyed},
      {"the same, scp-like", "git@example.com:org/mod.git", keyed},
      {"ssh, another user", "ssh://other@example.com/org/mod.git", keyed},
      {"ssh, another key", "ssh://git@example.com/org/mod.git", other_key},
      {"ssh without any identity", "ssh://git@example.com/org/mod.git", anonymous},
      {"the same, another user", "ssh://other@example.com/org/mod.git", anonymous},
      {"git://", "git://example.com/org/mod.git", keyed},
  };
  // Rows with the same scope, as indices into `rows`.
  const std::set<std::pair<int, int>> same = {{1, 2}, {6, 7}, {10, 11}};
  for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
    const std::string a = MirrorPath("/c", "submodule", rows[i].url, rows[i].git);
    EXPECT_THAT(a, ::testing::Not(::testing::HasSubstr("s3cret")));
    for (int j = i + 1; j < static_cast<int>(std::size(rows)); ++j) {
      SCOPED_TRACE(std::string(rows[i].name) + " / " + rows[j].name);
      const std::string b = MirrorPath("/c", "submodule", rows[j].url, rows[j].git);
      const bool same_address = NormalisedAddress(rows[i].url) == NormalisedAddress(rows[j].url);
      EXPECT_EQ(a == b, same_address && same.contains({i, j}));
    }
  }
  // No credentials: the name of the address alone, as before scopes existed.
  EXPECT_EQ(MirrorPath("/c", "module", "https://example.com/org/mod.git", keyed),
            "/c/modules/" + Sha256Hex("https://example.com/org/mod").substr(0, 16) + ".git");
  EXPECT_EQ(CredentialScope("https://example.com/org/mod.git", keyed), "");
  EXPECT_EQ(CredentialScope("git@example.com:org/mod.git", anonymous), "");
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
      {"-oProxyCommand=touch% /tmp/x@host:path", false, false},
      {"--upload-pack=touch /tmp/x", false, false},
      {"ssh://-oProxyCommand=x/path", false, false},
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

TEST(SplitCredentialsTest, Table) {
  const struct {
    std::string url, want_url, want_header;  // header empty: no configuration
  } cases[] = {
      {"https://user:tok@example.com/r.git", "https://example.com/r.git",
       "Authorization: Basic " + Base64Encode("user:tok")},
      {"https://tok@example.com:8443/r.git", "https://example.com:8443/r.git",
       "Authorization: Basic " + Base64Encode("tok:")},
      {"HTTP://a%40b:p%3Aw@example.com/r", "http://example.com/r",
       "Authorization: Basic " + Base64Encode("a@b:p:w")},
      // Git picks a transport by the scheme's exact name: it gets the scheme in lower case, and
      // nothing else of the URL changes.
      {"HTTPS://Example.com/Org/R.git", "https://Example.com/Org/R.git", ""},
      {"Ssh://git:secret@example.com/r.git", "ssh://git@example.com/r.git", ""},
      {"FILE:///srv/R.git", "file:///srv/R.git", ""},
      {"ssh://git:secret@example.com/r.git", "ssh://git@example.com/r.git", ""},
      {"git://u:p@example.com/r.git", "git://example.com/r.git", ""},
      {"https://example.com/r.git", "https://example.com/r.git", ""},
      {"https://example.com/p?u=a@b", "https://example.com/p?u=a@b", ""},
      {"git@example.com:r.git", "git@example.com:r.git", ""},
      {"/srv/r.git", "/srv/r.git", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FetchURL got = SplitCredentials(c.url);
    EXPECT_EQ(got.URL, c.want_url);
    if (c.want_header.empty()) {
      EXPECT_TRUE(got.Config.empty());
    } else {
      ASSERT_EQ(got.Config.size(), 1u);
      EXPECT_EQ(got.Config[0].Key, "http." + c.want_url + ".extraHeader");
      EXPECT_EQ(got.Config[0].Value, c.want_header);
    }
  }
}

TEST(RemoteHostPortTest, Table) {
  const struct {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://Example.com/r.git", "example.com:443"},
      {"https://u:p@example.com:8443/r.git", "example.com:8443"},
      {"git://127.0.0.1:9/probe.git", "127.0.0.1:9"},
      {"git://127.0.0.1/probe.git", "127.0.0.1:9418"},
      {"ssh://git@[::1]:2222/r.git", "[::1]:2222"},
      {"ssh://host", "host:22"},
      {"git@github.com:org/r.git", "github.com:22"},
      {"https://example.com:0/r", std::nullopt},
      {"https://example.com:99999/r", std::nullopt},
      {"https://example.com:x/r", std::nullopt},
      {"https:///r", std::nullopt},
      {"/srv/r.git", std::nullopt},
      {"file:///srv/r.git", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<HostPort> got = RemoteHostPort(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->String(), *c.want);
    }
  }
  const HostPort local{"127.0.0.1", 9418};
  EXPECT_TRUE(ParseHostRule("127.0.0.1")->Matches(local));
  EXPECT_TRUE(ParseHostRule("127.0.0.1:9418")->Matches(local));
  EXPECT_FALSE(ParseHostRule("127.0.0.1:9419")->Matches(local));
  EXPECT_TRUE(ParseHostRule("[::1]:22")->Matches(HostPort{"::1", 22}));
  EXPECT_TRUE(ParseHostRule("GitHub.com")->Matches(HostPort{"github.com", 22}));
  for (const char* bad : {"", "https://h", "h:", "h:x", "u@h", "[::1", "h/p"}) {
    EXPECT_FALSE(ParseHostRule(bad).has_value()) << bad;
  }
}

// A fake git that writes into the repository it is given (the one after "-C", or a clone's
// target) in 64 KiB steps until its context ends (as the real process is killed then), or until
// it wrote `cap` bytes and succeeds.
RunFunc Filler(std::int64_t cap, bool* stopped) {
  return [cap, stopped](const Context& ctx,
                        const std::vector<std::string>& args) -> Result<std::string> {
    const std::string mirror = args.at(0) == "-C" ? args.at(1) : args.back();
    fs::create_directories(mirror + "/objects/pack");
    std::ofstream out(mirror + "/objects/pack/tmp_pack_x", std::ios::binary);
    const std::string chunk(64 << 10, 'x');
    for (std::int64_t written = 0; written < cap; written += chunk.size()) {
      if (!ctx.Err().has_value()) {
        *stopped = true;
        return ctx.Err().error();
      }
      out.write(chunk.data(), chunk.size());
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string();
  };
}

TEST(SyncMirrorTest, BoundStopsAFetchAndLeavesNothing) {
  fs::path root = fs::temp_directory_path() / ("cvn-bound-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string mirror = (root / "modules/m.git").string();
  const MirrorLimit limit{1 << 20, "modules.mirror_max_bytes"};
  const MirrorWording wording{.Updating = "",
                              .Cloning = "",
                              .Update = "update m",
                              .Stat = "stat m",
                              .CreateDir = "mkdir m",
                              .Clone = "clone m"};
  const std::string passed =
      ": the mirror passed its limit of 1048576 bytes (modules.mirror_max_bytes)";

  // A fresh clone is killed once past the bound and removed whole.
  bool stopped = false;
  Status got = SyncMirror(Context(), "https://example.com/m.git", mirror, wording, limit,
                          Filler(std::int64_t{64} << 20, &stopped), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "clone m" + passed);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(fs::is_empty(root / "modules")) << "nothing is left, under any name";

  // A killed update keeps the mirror as it was, without git's temporary files.
  fs::create_directories(mirror + "/objects/pack");
  std::ofstream(mirror + "/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(mirror + "/" + std::string(kScopeMarker));
  stopped = false;
  got = SyncMirror(Context(), "https://example.com/m.git", mirror, wording, limit,
                   Filler(std::int64_t{64} << 20, &stopped), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "update m" + passed);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(fs::exists(mirror + "/HEAD"));
  EXPECT_FALSE(fs::exists(mirror + "/objects/pack/tmp_pack_x"));
  EXPECT_LT(DiskUsage(mirror), limit.MaxBytes);

  // An update that completed past the bound before a look caught it takes the mirror with it.
  stopped = false;
  const RunFunc quick = [&](const Context&,
                            const std::vector<std::string>& args) -> Result<std::string> {
    const std::string repo = args.at(0) == "-C" ? args.at(1) : args.back();
    fs::create_directories(repo + "/objects/pack");
    std::ofstream(repo + "/objects/pack/pack-big.pack") << std::string(2 << 20, 'x');
    return std::string();
  };
  got = SyncMirror(Context(), "https://example.com/m.git", mirror, wording, limit, quick, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "update m" + passed);
  EXPECT_FALSE(fs::exists(mirror));

  // Without a bound, nothing is watched.
  got =
      SyncMirror(Context(), "https://example.com/m.git", mirror, wording, MirrorLimit{}, quick, {});
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  fs::remove_all(root);
}

}  // namespace
}  // namespace cvn::gitcmd
