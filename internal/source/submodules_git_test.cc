// Module export with submodules from real local repositories.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/mirror_cache.h"
#include "internal/gitcmd/remote_fixture_test.h"
#include "internal/source/git_fixture_test.h"
#include "internal/source/submodules.h"
#include "internal/testsupport/loopback_socket_test.h"

namespace cvn::source {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class SubmodulesGitTest : public testing::SourceGitTest {
 protected:
  // Resolves module `name` of `reg` at `ref` (empty: its catalog ref).
  registry::Resolved Resolve(const registry::Registry& reg, const std::string& name,
                             const std::string& ref = "") {
    auto got = reg.Resolve(Context(), 4, 3, {{name, "", ref}});
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    if (!got.has_value() || got->empty()) return {};
    return got->at(0);
  }

  Status ExportTo(const registry::Registry& reg, const registry::Resolved& r,
                  const std::string& dest) {
    return Export(Context(), reg, dest, r);
  }
};

TEST_F(SubmodulesGitTest, GraftsNestedSubmodulesAtTheirPinnedCommits) {
  // m -> lib (depth 0, twice) -> inner (depth 1, at a non-ASCII path) -> leaf (depth 2).
  const std::string leaf = Repo("leaf");
  const std::string leaf_c = Commit(leaf, {{"leaf.txt", "leaf\n"}}, "leaf");
  const std::string inner = Repo("inner");
  const std::string inner_c = CommitWithLinks(inner, {{"inner.txt", "inner\n"}},
                                              {{"leaf", "leaf", "git@fixture.invalid:leaf.git"}},
                                              {{"leaf", leaf_c}}, "inner");
  const std::string lib = Repo("lib");
  const std::string lib_old = Commit(lib, {{"lib.txt", "old\n"}}, "old");
  const std::string lib_c = CommitWithLinks(lib, {{"lib.txt", "pinned\n"}},
                                            {{"in ner", "vendor/caf\xc3\xa9", "../inner"}},
                                            {{"vendor/caf\xc3\xa9", inner_c}}, "lib");
  Commit(lib, {{"lib.txt", "newer than the pin\n"}}, "later");
  const std::string m = Repo("m");
  CommitWithLinks(m, {{"register_types.h", "// m\n"}},
                  {{"lib", "thirdparty/lib", "../lib"},
                   {"my lib", "my lib", URL("lib")},
                   {"old", "old", "https://fixture.invalid/lib.git/"}},
                  {{"thirdparty/lib", lib_c}, {"my lib", lib_c}, {"old", lib_old}}, "m");
  auto reg = Over({Module("m", URL("m"))});
  // The ssh form of the fixture host (port 22) is not the module's (443): the operator lists it.
  reg->Git.SubmoduleHosts = {"fixture.invalid"};
  const registry::Resolved r = Resolve(*reg, "m");
  const std::string dest = dir_ + "/ws/modules/m";

  log_.Clear();
  Status got = ExportTo(*reg, r, dest);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Read(dest + "/register_types.h"), "// m\n");
  for (const std::string& at : {dest + "/thirdparty/lib", dest + "/my lib"}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Read(at + "/lib.txt"), "pinned\n");
    EXPECT_EQ(Read(at + "/vendor/caf\xc3\xa9/inner.txt"), "inner\n");
    EXPECT_EQ(Read(at + "/vendor/caf\xc3\xa9/leaf/leaf.txt"), "leaf\n");
    EXPECT_FALSE(Exists(at + "/.git"));
  }
  // A different URL spelling of the same repository shares its mirror, at its own pinned commit.
  EXPECT_EQ(Read(dest + "/old/lib.txt"), "old\n");
  EXPECT_FALSE(Exists(dest + "/old/vendor"));

  const std::vector<std::string> lines = log_.Lines();
  EXPECT_THAT(lines, Contains("fetching submodule thirdparty/lib from " + URL("lib") + " (" +
                              lib_c.substr(0, 12) + ")"));
  // Gitlinks are taken in path order: "my lib" clones the mirror that "thirdparty/lib" reuses.
  EXPECT_THAT(lines, Contains("cloning module m submodule my lib from " + URL("lib")));
  EXPECT_THAT(lines, Contains("fetching submodule vendor/caf\xc3\xa9 from " + URL("inner") + " (" +
                              inner_c.substr(0, 12) + ")"));
  EXPECT_THAT(lines, Contains("fetching submodule leaf from git@fixture.invalid:leaf.git (" +
                              leaf_c.substr(0, 12) + ")"));
  // The other grafts of lib found their commits in the mirror: one clone, no update.
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.starts_with("cloning module m submodule"); }),
            3);

  // Mirrors that hold the pinned commits need no upstream at all.
  for (const char* name : {"lib", "inner", "leaf"}) {
    fs::rename(dir_ + "/" + name + ".git", dir_ + "/gone-" + name);
  }
  Status again = ExportTo(*reg, r, dir_ + "/ws2/modules/m");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws2/modules/m/my lib/vendor/caf\xc3\xa9/leaf/leaf.txt"), "leaf\n");
}

// One repository named seven ways in a module's gitlinks is mirrored once; git reaches every
// spelling (through insteadOf), so each would otherwise be a clone of its own. An eighth spelling
// with a user of its own shows credentials, and gets a mirror of its own.
TEST_F(SubmodulesGitTest, SpellingsOfOneRepositoryShareOneMirror) {
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib\n"}}, "lib");
  const std::vector<std::string> spellings = {
      URL("lib"),
      "https://fixture.invalid:000443/lib.git",
      "https://fixture.invalid:443/lib.git",
      "https://fixture.invalid/lib.git/",
      "https://fixture.invalid/lib",
      "HTTPS://FIXTURE.invalid/lib.git",
      "https://fixture.invalid//lib.git",
      "https://someone@fixture.invalid/lib.git",
  };
  RewriteToDir({"https://fixture.invalid/", "git@fixture.invalid:",
                "https://fixture.invalid:000443/", "https://fixture.invalid:443/",
                "HTTPS://FIXTURE.invalid/", "https://someone@fixture.invalid/"});
  std::vector<testing::GitModule> modules;
  std::map<std::string, std::string> links;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::string path = fmt::format("s{}", i);
    modules.push_back({path, path, spellings[i]});
    links[path] = lib_c;
  }
  const std::string m = Repo("m");
  CommitWithLinks(m, {{"m.txt", "m\n"}}, modules, links, "m");
  auto reg = Over({Module("m", URL("m"))});

  const std::string dest = dir_ + "/ws/modules/m";
  Status got = ExportTo(*reg, Resolve(*reg, "m"), dest);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    EXPECT_EQ(Read(fmt::format("{}/s{}/lib.txt", dest, i)), "lib\n");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_ + "/submodules"), {}), 2);
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.starts_with("cloning module m submodule"); }),
            2);
  EXPECT_THAT(lines, Contains("cloning module m submodule s7 from " + URL("lib")));
}

TEST_F(SubmodulesGitTest, NestingBeyondThreeLevelsIsRefused) {
  // m -> a -> b -> c, and c holds a gitlink of its own (to d) at depth 3.
  const std::string d = Repo("d");
  const std::string d_c = Commit(d, {{"d.txt", "d"}}, "d");
  const std::string c = Repo("c");
  const std::string c_c =
      CommitWithLinks(c, {{"c.txt", "c"}}, {{"d", "d", "../d"}}, {{"d", d_c}}, "c");
  const std::string b = Repo("b");
  const std::string b_c =
      CommitWithLinks(b, {{"b.txt", "b"}}, {{"c", "c", "../c"}}, {{"c", c_c}}, "b");
  const std::string a = Repo("a");
  const std::string a_c =
      CommitWithLinks(a, {{"a.txt", "a"}}, {{"b", "b", "../b"}}, {{"b", b_c}}, "a");
  const std::string m = Repo("m");
  CommitWithLinks(m, {{"m.txt", "m"}}, {{"a", "a", "../a"}}, {{"a", a_c}}, "m");
  auto reg = Over({Module("m", URL("m"))});

  Status got = ExportTo(*reg, Resolve(*reg, "m"), dir_ + "/ws/modules/m");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "module m: submodules nest more than 3 deep at " + c_c.substr(0, 12) +
                "; this is past anything a Godot module needs and is refused rather than followed "
                "further");
  // The three levels above were grafted; nothing of d was fetched.
  EXPECT_EQ(Read(dir_ + "/ws/modules/m/a/b/c/c.txt"), "c");
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "submodule", URL("d"))));
}

TEST_F(SubmodulesGitTest, SubmoduleCountIsBoundedAcrossLevels) {
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib"}}, "lib");

  // 64 gitlinks at one level pass.
  const std::string wide = Repo("wide");
  std::vector<testing::GitModule> mods;
  std::map<std::string, std::string> links;
  for (int i = 0; i < maxSubmodules; ++i) {
    const std::string path = "s" + std::to_string(i);
    mods.push_back({path, path, URL("lib")});
    links[path] = lib_c;
  }
  CommitWithLinks(wide, {}, mods, links, "64");
  // 65 gitlinks fail before any URL is read or anything is fetched.
  const std::string many = Repo("many");
  links["s64"] = lib_c;
  CommitWithLinks(many, {}, {}, links, "65");
  // 2 gitlinks to mid, whose 63 gitlinks are allowed at its level alone but not in sum.
  const std::string mid = Repo("mid");
  links.erase("s64");
  links.erase("s63");
  const std::string mid_c = CommitWithLinks(mid, {}, {}, links, "63");
  const std::string pair = Repo("pair");
  CommitWithLinks(pair, {}, {{"x", "x", "../mid"}, {"y", "y", "../mid"}},
                  {{"x", mid_c}, {"y", mid_c}}, "2");
  auto reg =
      Over({Module("wide", URL("wide")), Module("many", URL("many")), Module("pair", URL("pair"))});

  const std::string too_many =
      " pulls in more than 64 submodules once nesting is followed; a module this shape is not "
      "something the catalog can graft";
  Status got = ExportTo(*reg, Resolve(*reg, "many"), dir_ + "/ws/modules/many");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "module many" + too_many);
  EXPECT_FALSE(Exists(cache_ + "/submodules"));

  got = ExportTo(*reg, Resolve(*reg, "pair"), dir_ + "/ws/modules/pair");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "module pair" + too_many);

  got = ExportTo(*reg, Resolve(*reg, "wide"), dir_ + "/ws/modules/wide");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws/modules/wide/s0/lib.txt"), "lib");
  EXPECT_EQ(Read(dir_ + "/ws/modules/wide/s63/lib.txt"), "lib");
}

TEST_F(SubmodulesGitTest, HostileAndBrokenSubmoduleURLsFetchNothing) {
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib"}}, "lib");
  // A real repository at a local path that passes a naive user@host:path test.
  const std::string sneaky = dir_ + "/evil/r@x:y";
  fs::create_directories(dir_ + "/evil");
  Git({"clone", "-q", lib, sneaky});
  const std::string marker = dir_ + "/pwned";
  const std::string m = Repo("m");
  auto reg = Over({Module("m", URL("m"))});

  const std::string refused =
      " is not a remote repository; only https://, ssh://, git:// and user@host:path are fetched";
  // The module's own host is allowed on the module's own port only: no operator rule lists it.
  const auto elsewhere = [](const std::string& url, const std::string& at) {
    return "module m: submodule lib: url \"" + url +
           "\" is on a host this server does not fetch submodules from (" + at +
           "); an operator may add it to modules.submodule_hosts";
  };
  struct Case {
    std::string url, err;
  };
  const std::vector<Case> cases = {
      {lib, "module m: submodule lib: url \"" + lib + "\"" + refused},
      {"file://" + lib, "module m: submodule lib: url \"file://" + lib + "\"" + refused},
      {sneaky, "module m: submodule lib: url \"" + sneaky + "\"" + refused},
      {"ext::sh -c touch% " + marker + "@h:p",
       "module m: submodule lib: url \"ext::sh -c touch% " + marker + "@h:p\"" + refused},
      {"http://127.0.0.1:1/lib.git",
       "module m: submodule lib: url \"http://127.0.0.1:1/lib.git\"" + refused},
      {"https://fixture.invalid:8443/lib.git",
       elsewhere("https://fixture.invalid:8443/lib.git", "fixture.invalid:8443")},
      {"git://fixture.invalid/lib.git",
       elsewhere("git://fixture.invalid/lib.git", "fixture.invalid:9418")},
      {"ssh://git@fixture.invalid/lib.git",
       elsewhere("ssh://xxxxx@fixture.invalid/lib.git", "fixture.invalid:22")},
      {"\"\"", "module m: submodule lib: no url"},
      {"../../../lib",
       "module m: submodule lib: url \"../../../lib\" reaches above https://fixture.invalid/m.git"},
      {URL("m"),
       "module m: submodule lib at https://fixture.invalid/m.git is already being grafted further "
       "up the tree; a cycle is refused rather than followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string commit =
        CommitWithLinks(m, {{"m.txt", c.url}}, {{"lib", "lib", c.url}}, {{"lib", lib_c}}, "case");
    const std::string dest = dir_ + "/ws/" + commit;
    Status got = ExportTo(*reg, Resolve(*reg, "m", commit), dest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.err);
    EXPECT_FALSE(Exists(dest + "/lib/lib.txt"));
  }
  EXPECT_FALSE(Exists(cache_ + "/submodules"));
  EXPECT_FALSE(Exists(marker));
}

TEST_F(SubmodulesGitTest, EveryGitlinkIsCheckedBeforeAnyIsFetched) {
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib"}}, "lib");
  const std::string m = Repo("m");
  auto reg = Over({Module("m", URL("m"))});

  // A bad URL on the last gitlink of the level.
  const std::string bad_last =
      CommitWithLinks(m, {}, {{"a", "a", URL("lib")}, {"z", "z", "/srv/lib.git"}},
                      {{"a", lib_c}, {"z", lib_c}}, "bad last");
  Status got = ExportTo(*reg, Resolve(*reg, "m", bad_last), dir_ + "/ws1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(),
              ::testing::StartsWith("module m: submodule z: url \"/srv/lib.git\""));
  EXPECT_FALSE(Exists(dir_ + "/ws1/a/lib.txt"));
  EXPECT_FALSE(Exists(cache_ + "/submodules"));

  // A gitlink that .gitmodules does not list.
  const std::string unlisted =
      CommitWithLinks(m, {}, {{"a", "a", URL("lib")}}, {{"a", lib_c}, {"b", lib_c}}, "unlisted");
  got = ExportTo(*reg, Resolve(*reg, "m", unlisted), dir_ + "/ws2");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "module m: b is a submodule of " + unlisted.substr(0, 12) +
                " but .gitmodules does not say where it comes from; there is no URL to fetch");
  EXPECT_FALSE(Exists(dir_ + "/ws2/a/lib.txt"));

  // No .gitmodules at all.
  Git({"-C", m, "rm", "-q", "--cached", ".gitmodules"});
  fs::remove(m + "/.gitmodules");
  Git({"-C", m, "commit", "-q", "-m", "no gitmodules"});
  const std::string bare = Git({"-C", m, "rev-parse", "HEAD"});
  got = ExportTo(*reg, Resolve(*reg, "m", bare), dir_ + "/ws3");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "module m: a is a submodule of " + bare.substr(0, 12) +
                " but .gitmodules does not say where it comes from; there is no URL to fetch");
}

TEST_F(SubmodulesGitTest, PinnedCommitIsFetchedByIdOrReportedGone) {
  const std::string lib = Repo("lib");
  const std::string kept = Commit(lib, {{"lib.txt", "kept"}}, "kept");
  const std::string dropped = Commit(lib, {{"lib.txt", "force-pushed away"}}, "dropped");
  Git({"-C", lib, "reset", "-q", "--hard", kept});
  Commit(lib, {{"lib.txt", "rewritten"}}, "rewritten");
  const std::string m = Repo("m");
  const std::string ok = CommitWithLinks(m, {}, {{"lib", "lib", URL("lib")}}, {{"lib", dropped}},
                                         "pins an unreachable commit");
  const std::string never = "0123456789abcdef0123456789abcdef01234567";
  const std::string gone = CommitWithLinks(m, {}, {{"lib", "lib", URL("lib")}}, {{"lib", never}},
                                           "pins a commit that never existed");
  auto reg = Over({Module("m", URL("m"))});

  Status got = ExportTo(*reg, Resolve(*reg, "m", ok), dir_ + "/ws1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws1/lib/lib.txt"), "force-pushed away");

  got = ExportTo(*reg, Resolve(*reg, "m", gone), dir_ + "/ws2");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "module m: submodule lib pins commit 0123456789ab, which " + URL("lib") +
                " does not have; it was most likely rewritten or force-pushed away upstream");
}

// While the walk reads a submodule's mirror below it, the bound on all mirrors may not remove that
// mirror to make room for a nested submodule: the nested fetch is refused instead, and the
// parent's mirror stays.
TEST_F(SubmodulesGitTest, AParentsMirrorStaysWhileANestedSubmoduleAsksForRoom) {
  const std::string leaf = Repo("leaf");
  const std::string leaf_c = Commit(leaf, {{"leaf.txt", "leaf\n"}}, "leaf");
  const std::string mid = Repo("mid");
  const std::string mid_c = CommitWithLinks(
      mid, {{"mid.txt", "mid\n"}}, {{"leaf", "leaf", URL("leaf")}}, {{"leaf", leaf_c}}, "mid");
  const std::string m = Repo("m");
  const std::string m_c =
      CommitWithLinks(m, {}, {{"mid", "mid", URL("mid")}}, {{"mid", mid_c}}, "m");
  // Every mirror in place, then the nested one gone, so that only its clone asks for room.
  auto warm = Over({Module("m", URL("m"))});
  ASSERT_TRUE(ExportTo(*warm, Resolve(*warm, "m", m_c), dir_ + "/ws0").has_value());
  const std::string mid_mirror = gitcmd::MirrorPath(cache_, "submodule", URL("mid"));
  const std::string leaf_mirror = gitcmd::MirrorPath(cache_, "submodule", URL("leaf"));
  ASSERT_TRUE(Exists(mid_mirror + "/HEAD"));
  fs::remove_all(leaf_mirror);
  const std::int64_t mid_bytes = gitcmd::DiskUsage(mid_mirror);
  ASSERT_GT(mid_bytes, 0);

  // The clone counts at the mirror bound; what is left fits only once both the module's idle
  // mirror and the parent's are gone.
  auto reg = Over({Module("m", URL("m"))});
  reg->SetMirrorCache(
      std::make_shared<gitcmd::MirrorCache>(cache_, reg->Git.MirrorMaxBytes + mid_bytes / 2));
  Status got = ExportTo(*reg, Resolve(*reg, "m", m_c), dir_ + "/ws1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("the mirrors would pass their limit of"));
  EXPECT_TRUE(Exists(mid_mirror + "/HEAD"));
  EXPECT_FALSE(Exists(dir_ + "/ws1/mid/leaf/leaf.txt"));
}

TEST_F(SubmodulesGitTest, NothingResolvedTouchesNothing) {
  auto reg = Over({});
  registry::Resolved r;
  r.Entry = Module("m", URL("m"));
  r.Mirror = cache_ + "/modules/x.git";
  const std::string dest = dir_ + "/ws/modules/m";
  Status got = ExportTo(*reg, r, dest);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "export module m: nothing resolved to export");
  EXPECT_FALSE(Exists(dir_ + "/ws"));
}

// The export streams git's archive of the module (and lists its tree first when limits are set),
// which is git reading the module's content: it ends at the limit of every such command and says
// so, where a limit that has not run out exports as before.
TEST_F(SubmodulesGitTest, AnExportEndsAtTheLimitOfLocalCommands) {
  const std::string m = Repo("m");
  const std::string m_c = Commit(m, {{"register_types.h", "// m\n"}}, "m");
  auto reg = Over({Module("m", URL("m"))});
  const registry::Resolved r = Resolve(*reg, "m");

  registry::Registry limited = *reg;
  limited.Git.FetchTimeout = std::chrono::nanoseconds(1);
  Status stopped = ExportTo(limited, r, dir_ + "/ws1/modules/m");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(),
            "export module m at " + m_c.substr(0, 12) +
                ": the command took longer than 1ns (modules.fetch_timeout)");
  EXPECT_NE(As<gitcmd::FetchStopped>(stopped.error()), nullptr);
  EXPECT_FALSE(Exists(dir_ + "/ws1/modules/m/register_types.h"));

  limited.Git.FetchTimeout = std::chrono::minutes(1);
  Status exported = ExportTo(limited, r, dir_ + "/ws2/modules/m");
  ASSERT_TRUE(exported.has_value()) << exported.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws2/modules/m/register_types.h"), "// m\n");
}

// A tree cannot point the build host at its loopback or any other port: a submodule on a host
// and port that no engine repository or module uses is refused before anything connects, and
// an allowed one that fails is answered with a short reason. Open and closed ports look alike.
TEST_F(SubmodulesGitTest, SubmoduleHostsAreLimitedAndPortsLookAlike) {
  // An open port that accepts and drops connections, and a closed one.
  gitcmd::testing::Listener open(gitcmd::testing::Listener::kCount);
  const int open_port = open.Port();
  const int closed_port = testsupport::LoopbackSocket(/*listen=*/false).Port();

  const std::string m = Repo("m");
  auto reg = Over({Module("m", URL("m"))});
  auto answer = [&](int port) {
    const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/probe.git";
    const std::string commit = CommitWithLinks(m, {{"m.txt", url}}, {{"probe", "probe", url}},
                                               {{"probe", std::string(40, 'a')}}, "probe");
    Status got = ExportTo(*reg, Resolve(*reg, "m", commit), dir_ + "/ws/" + commit);
    EXPECT_FALSE(got.has_value());
    std::string text = got.has_value() ? "" : got.error().Text();
    // The port itself is the one difference allowed.
    for (std::size_t at; (at = text.find(std::to_string(port))) != std::string::npos;) {
      text.replace(at, std::to_string(port).size(), "PORT");
    }
    return text;
  };

  const std::string refused = answer(open_port);
  EXPECT_EQ(refused,
            "module m: submodule probe: url \"git://127.0.0.1:PORT/probe.git\" is on a host this "
            "server does not fetch submodules from (127.0.0.1:PORT); an operator may add it to "
            "modules.submodule_hosts");
  EXPECT_EQ(answer(closed_port), refused);
  EXPECT_EQ(open.Accepted(), 0);

  // Allowed by the operator, a failing fetch gives a short reason, the same for both ports.
  reg->Git.SubmoduleHosts = {"127.0.0.1"};
  const std::string failed = answer(open_port);
  EXPECT_EQ(failed,
            "clone module m submodule probe: could not fetch from git://127.0.0.1:PORT/probe.git");
  EXPECT_EQ(answer(closed_port), failed);
  EXPECT_GT(open.Accepted(), 0);
}

// A module endpoint's credentials reach neither a submodule URL nor a submodule mirror; the
// relative submodule is still fetched from the module's host.
TEST_F(SubmodulesGitTest, RelativeSubmodulesGetNoStoredCredentials) {
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib\n"}}, "lib");
  const std::string m = Repo("m");
  CommitWithLinks(m, {}, {{"lib", "lib", "../lib"}}, {{"lib", lib_c}}, "m");
  const std::string endpoint = "https://user:s3cr3t@fixture.invalid/m.git";
  auto reg = Over({Module("m", endpoint)});
  const registry::Resolved r = Resolve(*reg, "m");
  log_.Clear();
  Status got = ExportTo(*reg, r, dir_ + "/ws/modules/m");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws/modules/m/lib/lib.txt"), "lib\n");
  EXPECT_THAT(log_.Lines(), Contains("fetching submodule lib from " + URL("lib") + " (" +
                                     lib_c.substr(0, 12) + ")"));
  // The submodule was fetched with the module's credentials: into a mirror of their own, which
  // only fetches with the same credentials use.
  const std::string mirror = gitcmd::MirrorPath(
      cache_, "submodule", "https://user:s3cr3t@fixture.invalid/lib.git", reg->Git);
  EXPECT_EQ(Read(mirror + "/HEAD").empty(), false);
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "submodule", URL("lib"))));
  EXPECT_THAT(Read(mirror + "/config"), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(Read(r.Mirror + "/config"), Not(HasSubstr("s3cr3t")));
}

// A module's .gitmodules is read on its own. An include (either section, in any case) names a
// file on the build host, here one that adds a submodule of a repository the module must never
// reach, or a FIFO that nobody writes and that blocks every read: each is refused at once,
// naming the module, and nothing is fetched.
TEST_F(SubmodulesGitTest, AGitmodulesIncludeIsRefusedAndNeverFollowed) {
  const std::string secret = Repo("secret");
  const std::string secret_c = Commit(secret, {{"secret.txt", "swordfish\n"}}, "secret");
  const std::string host_file = dir_ + "/host-gitmodules";
  WriteFiles(dir_, {{"host-gitmodules",
                     "[submodule \"lib\"]\n\tpath = lib\n\turl = " + URL("secret") + "\n"}});
  const std::string fifo = dir_ + "/blocking";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string section;
    std::string path;
    std::string key;
  } cases[] = {
      {"[include]", host_file, "include.path"},
      {"[IncludeIf \"gitdir:/\"]", host_file, "includeif.gitdir:/.path"},
      {"[INCLUDE]", fifo, "include.path"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + " " + c.path);
    const std::string name = fmt::format("m{}", n++);
    const std::string m = Repo(name);
    CommitWithLinks(m, {{".gitmodules", c.section + "\n\tpath = " + c.path + "\n"}}, {},
                    {{"lib", secret_c}}, name);
    auto reg = Over({Module(name, URL(name))});
    const registry::Resolved r = Resolve(*reg, name);
    const std::string dest = dir_ + "/ws/" + name;
    // The test's own bound: a read that follows the FIFO fails here rather than hanging.
    auto [ctx, stop] = WithTimeout(Context(), std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    Status got = Export(ctx, *reg, dest, r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(got.has_value());
    if (got.has_value()) continue;
    EXPECT_EQ(got.error().Text(),
              fmt::format("module {}: .gitmodules at {} includes another file ({}); the server "
                          "reads nothing outside a module's tree, so a .gitmodules with include "
                          "or includeIf sections is refused",
                          name, r.Commit.substr(0, 12), c.key));
    EXPECT_FALSE(Exists(dest + "/lib/secret.txt"));
  }
  // The repository that the host file names was never fetched.
  EXPECT_FALSE(Exists(cache_ + "/submodules")) << "a submodule mirror was made";
}

}  // namespace
}  // namespace cvn::source
