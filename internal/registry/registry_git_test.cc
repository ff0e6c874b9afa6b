// Mirror synchronisation and ref resolution against real local repositories.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/mirror_cache.h"
#include "internal/registry/git_fixture_test.h"
#include "internal/registry/registry.h"

namespace cvn::registry {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

catalog::Entry Module(const std::string& name, const std::string& endpoint,
                      const std::string& ref) {
  catalog::Entry e;
  e.Name = name;
  e.Endpoint = endpoint;
  e.Version = "1.0";
  e.Ref = ref;
  return e;
}

class RegistryGitTest : public testing::GitTest {
 protected:
  void SetUp() override {
    testing::GitTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    up_ = NewRepo("up");
    c1_ = Commit(up_, {{"register_types.h", "// m\n"}}, "first");
    Git({"-C", up_, "tag", "-a", "-m", "release", "v1"});
    Git({"-C", up_, "tag", "light"});
    Git({"-C", up_, "branch", "topic"});
    cache_ = dir_ + "/cache";
  }

  // A registry over a snapshot of the given entries for Godot 4.3.
  Registry Over(std::vector<catalog::Entry> entries, gitcmd::Runner git = {}) {
    catalog::Snapshot snap;
    snap.Major = 4;
    snap.Minor = 3;
    snap.Entries = std::move(entries);
    Registry r = Registry::New(std::make_shared<SnapshotCatalog>(snap), git, cache_);
    r.Log = [this](std::string_view text) { log_ += text; };
    return r;
  }

  Result<Resolved> ResolveOne(Registry& r, const std::string& name, const std::string& ref = "") {
    auto got = r.Resolve(Context(), 4, 3, {{name, "", ref}});
    if (!got.has_value()) return got.error();
    EXPECT_EQ(got->size(), 1u);
    return got->at(0);
  }

  std::string up_, c1_, cache_, log_;
};

TEST_F(RegistryGitTest, CloneUpdateAndResolveRefs) {
  Registry reg = Over({Module("m", up_, "v1")});
  const std::string mirror = gitcmd::MirrorPath(cache_, "module", up_);

  auto tag = ResolveOne(reg, "m");
  ASSERT_TRUE(tag.has_value()) << tag.error().Text();
  EXPECT_EQ(tag->Commit, c1_);  // the annotated tag is peeled to its commit
  EXPECT_EQ(tag->Ref, "v1");
  EXPECT_EQ(tag->Mirror, mirror);
  EXPECT_EQ(tag->Entry.Name, "m");
  EXPECT_TRUE(fs::exists(mirror + "/HEAD"));
  EXPECT_EQ(log_, "cloning module m from " + up_ + "\n");

  // A new upstream commit reaches the mirror through an update, not a second clone.
  const std::string c2 = Commit(up_, {{"b.txt", "b"}}, "second");
  log_.clear();
  auto branch = ResolveOne(reg, "m", "refs/heads/main");
  ASSERT_TRUE(branch.has_value()) << branch.error().Text();
  EXPECT_EQ(branch->Commit, c2);
  EXPECT_EQ(log_, "module m tracks branch main, resolved to " + c2 + " for this build\n");

  for (const auto& [ref, want] : std::vector<std::pair<std::string, std::string>>{
           {"light", c1_}, {"main", c2}, {c2.substr(0, 10), c2}, {c1_, c1_}}) {
    SCOPED_TRACE(ref);
    auto got = ResolveOne(reg, "m", ref);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Commit, want);
  }

  auto unknown = ResolveOne(reg, "m", "nosuch");
  ASSERT_FALSE(unknown.has_value());
  // git's command line and the mirror's path stay in the server's log.
  EXPECT_EQ(unknown.error().Text(),
            "resolve m@nosuch: the module's repository has no commit by that name");
}

TEST_F(RegistryGitTest, HeldCommitNeedsNoUpstream) {
  Registry reg = Over({Module("m", up_, "v1")});
  ASSERT_TRUE(ResolveOne(reg, "m").has_value());
  fs::rename(up_, dir_ + "/gone");

  auto pinned = ResolveOne(reg, "m", c1_);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Text();
  EXPECT_EQ(pinned->Commit, c1_);

  auto tag = ResolveOne(reg, "m", "v1");
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().Text(), "update mirror of module m: could not fetch from " + up_);
}

TEST_F(RegistryGitTest, DeletedBranchIsPrunedAndExplained) {
  Registry reg = Over({Module("m", up_, "v1")});
  ASSERT_TRUE(ResolveOne(reg, "m", "refs/heads/topic").has_value());
  Git({"-C", up_, "branch", "-D", "topic"});
  Git({"-C", up_, "tag", "-d", "light"});

  auto branch = ResolveOne(reg, "m", "refs/heads/topic");
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().Text(),
            "resolve m@refs/heads/topic: the module's repository has no commit by that name (the "
            "branch may have been renamed or deleted upstream)");
  auto tag = ResolveOne(reg, "m", "light");
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().Text(),
            "resolve m@light: the module's repository has no commit by that name");
}

TEST_F(RegistryGitTest, FirstFailureEndsResolveAndEarlierMirrorsStay) {
  const std::string missing = dir_ + "/nowhere";
  Registry reg =
      Over({Module("a", up_, "v1"), Module("b", missing, "v1"), Module("c", up_ + "/.git", "v1")});
  auto got = reg.Resolve(Context(), 4, 3, {{"c", "", ""}, {"b", "", ""}, {"a", "", ""}});
  ASSERT_FALSE(got.has_value());
  const std::string b_mirror = gitcmd::MirrorPath(cache_, "module", missing);
  EXPECT_EQ(got.error().Text(), "clone module b: could not fetch from " + missing);
  EXPECT_TRUE(fs::exists(gitcmd::MirrorPath(cache_, "module", up_) + "/HEAD"));
  EXPECT_FALSE(fs::exists(b_mirror));
  EXPECT_FALSE(fs::exists(gitcmd::MirrorPath(cache_, "module", up_ + "/.git")));
}

TEST_F(RegistryGitTest, RemoteLookingURLThroughInsteadOf) {
  RewriteToDir({"https://fixture.invalid/"});
  const std::string url = "https://fixture.invalid/up";
  Registry reg = Over({Module("m", url, "v1")});
  auto got = ResolveOne(reg, "m");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Commit, c1_);
  EXPECT_EQ(got->Mirror, gitcmd::MirrorPath(cache_, "module", url));
}

TEST_F(RegistryGitTest, SSHTransportUsesTheConfiguredKey) {
  // A stand-in ssh: records its arguments and runs the remote command locally.
  fs::create_directories(dir_ + "/bin");
  Script(dir_ + "/bin/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir_ +
                                "/ssh.log'\n"
                                "for last; do :; done\nexec sh -c \"$last\"\n");
  SetEnv("PATH", dir_ + "/bin:" + std::string(::getenv("PATH")));
  gitcmd::Runner git{dir_ + "/id", dir_ + "/known_hosts", false};
  Registry reg = Over({Module("m", "ssh://git@fixture" + up_, "v1")}, git);

  auto got = ResolveOne(reg, "m");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Commit, c1_);
  std::ifstream in(dir_ + "/ssh.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), StartsWith("-i\n" + dir_ +
                                    "/id\n-o\nIdentitiesOnly=yes\n-o\nBatchMode=yes\n"
                                    "-o\nStrictHostKeyChecking=yes\n-o\nUserKnownHostsFile=" +
                                    dir_ + "/known_hosts\n"));
  EXPECT_THAT(log.str(), HasSubstr("git@fixture\n"));
  EXPECT_THAT(log.str(), HasSubstr("git-upload-pack '" + up_ + "'"));
  // The user of an SSH URL counts as user information in messages.
  EXPECT_EQ(log_, "cloning module m from ssh://xxxxx@fixture" + up_ + "\n");
}

TEST_F(RegistryGitTest, CancelledCloneLeavesNoMirror) {
  fs::create_directories(dir_ + "/bin");
  Script(dir_ + "/bin/ssh", "#!/bin/sh\nexec sleep 30\n");
  SetEnv("PATH", dir_ + "/bin:" + std::string(::getenv("PATH")));
  const std::string url = "ssh://slow" + up_;
  const std::string mirror = gitcmd::MirrorPath(cache_, "module", url);
  Registry reg = Over({Module("m", url, "v1")});

  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&, cancel = cancel] {
    // Cancel once git has made the mirror directory and waits for the remote.
    for (int i = 0; i < 500 && !fs::exists(mirror); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = reg.Resolve(ctx, 4, 3, {{"m", "", ""}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_EQ(got.error().Text(), "clone module m: context canceled");
  EXPECT_FALSE(fs::exists(mirror));

  // The next attempt clones again from scratch.
  Script(dir_ + "/bin/ssh", "#!/bin/sh\nfor last; do :; done\nexec sh -c \"$last\"\n");
  auto again = reg.Resolve(Context(), 4, 3, {{"m", "", ""}});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->at(0).Commit, c1_);
}

TEST_F(RegistryGitTest, StaleLockFromAKilledUpdateIsRepaired) {
  Registry reg = Over({Module("m", up_, "v1")});
  ASSERT_TRUE(ResolveOne(reg, "m").has_value());
  const std::string mirror = gitcmd::MirrorPath(cache_, "module", up_);
  const std::string c2 = Commit(up_, {{"b.txt", "b"}}, "second");
  // What a git killed in the middle of updating refs/heads/main leaves behind.
  std::ofstream(mirror + "/refs/heads/main.lock") << c2 << "\n";

  auto got = ResolveOne(reg, "m", "refs/heads/main");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Commit, c2);
  EXPECT_FALSE(fs::exists(mirror + "/refs/heads/main.lock"));
}

TEST_F(RegistryGitTest, WithMirrorAlwaysSyncsThenCallsUnderTheLock) {
  Registry reg = Registry::New(nullptr, {}, cache_);
  const std::string mirror = gitcmd::MirrorPath(cache_, "module", up_);
  std::string seen;
  std::atomic<bool> other_got_it{false};
  std::jthread other;
  auto first = reg.WithMirror(Context(), up_, [&](const std::string& m) {
    seen = m;
    // Another task asking for this mirror waits until the callback has returned.
    other = std::jthread([&] {
      MirrorLock l = reg.WithCatalog(nullptr).lock(mirror);
      other_got_it = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(other_got_it);
    return OkStatus();
  });
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(seen, mirror);
  other.join();
  EXPECT_TRUE(other_got_it);

  const std::string c2 = Commit(up_, {{"b.txt", "b"}}, "second");
  cvn::Error mine("callback failed");
  auto second = reg.WithMirror(Context(), up_, [&](const std::string& m) -> Status {
    // Updated before the callback runs, never skipped.
    auto head = gitcmd::Runner{}.Run(Context(), {"-C", m, "rev-parse", "refs/heads/main"});
    EXPECT_EQ(head.value_or(""), c2);
    return mine;
  });
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(mine));

  bool called = false;
  auto failing = reg.WithMirror(Context(), dir_ + "/nowhere", [&](const std::string&) {
    called = true;
    return OkStatus();
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_THAT(failing.error().Text(), StartsWith("clone module " + dir_ + "/nowhere: "));
  EXPECT_FALSE(called);
}

// Credentials in an endpoint reach git at fetch time only: no mirror stores them, and a mirror
// that stored them before has them removed on its next sync.
TEST_F(RegistryGitTest, CredentialsStayOutOfMirrors) {
  RewriteToDir({"https://fixture.invalid/"});
  const std::string url = "https://user:s3cr3t@fixture.invalid/up";
  Registry reg = Over({Module("m", url, "v1")});
  const std::string mirror = gitcmd::MirrorPath(cache_, "module", url);
  auto stored = [&] {
    return gitcmd::Runner{}.Run(Context(), {"-C", mirror, "config", "remote.origin.url"});
  };

  ASSERT_TRUE(ResolveOne(reg, "m").has_value());
  EXPECT_EQ(stored().value_or(""), "https://fixture.invalid/up");
  EXPECT_THAT(ReadAll(mirror + "/config"), Not(HasSubstr("s3cr3t")));

  // A mirror cloned before credentials were kept out.
  ASSERT_TRUE(gitcmd::Runner{}
                  .Run(Context(), {"-C", mirror, "config", "remote.origin.url", url})
                  .has_value());
  ASSERT_TRUE(ResolveOne(reg, "m", "refs/heads/main").has_value());
  EXPECT_EQ(stored().value_or(""), "https://fixture.invalid/up");
  EXPECT_THAT(ReadAll(mirror + "/config"), Not(HasSubstr("s3cr3t")));
}

// A bound on a module mirror stops a repository that passes it; nothing of it stays.
TEST_F(RegistryGitTest, MirrorBoundRefusesABigRepository) {
  std::string noise(3 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string big = NewRepo("big");
  Commit(big, {{"noise.bin", noise}}, "incompressible");
  gitcmd::Runner git;
  git.MirrorMaxBytes = 1 << 20;
  Registry reg = Over({Module("m", big, "main")}, git);
  auto got = ResolveOne(reg, "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "clone module m: the mirror passed its limit of 1048576 bytes "
            "(modules.mirror_max_bytes)");
  EXPECT_FALSE(fs::exists(gitcmd::MirrorPath(cache_, "module", big)));

  // Within the bound, the same repository mirrors as before.
  git.MirrorMaxBytes = 64 << 20;
  Registry roomy = Over({Module("m", big, "main")}, git);
  EXPECT_TRUE(ResolveOne(roomy, "m").has_value());
}

// Trees that git itself would never write are refused when they arrive, and nothing of them is
// kept.
TEST_F(RegistryGitTest, ObjectChecksRefuseHostileTrees) {
  const std::string blob_file = dir_ + "/blob";
  std::ofstream(blob_file) << "x\n";
  const std::string blob_hex = Git({"hash-object", "--no-filters", blob_file});
  std::string blob;
  for (std::size_t i = 0; i + 1 < blob_hex.size(); i += 2) {
    blob.push_back(static_cast<char>(std::stoi(blob_hex.substr(i, 2), nullptr, 16)));
  }
  const struct {
    std::string name;
    std::vector<std::string> entries;  // file names of the root tree, in this order
    std::string id;
  } cases[] = {
      {"dotdot", {".."}, "hasDotdot"},
      {"dotgit", {".git"}, "hasDotgit"},
      {"slash", {"a/b"}, "fullPathname"},
      {"twice", {"same", "same"}, "duplicateEntries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string up = NewRepo("evil-" + c.name);
    std::string tree;
    for (const std::string& e : c.entries) tree += "100644 " + e + std::string(1, '\0') + blob;
    const std::string tree_file = dir_ + "/tree-" + c.name;
    std::ofstream(tree_file, std::ios::binary) << tree;
    Git({"-C", up, "hash-object", "-w", "--no-filters", blob_file});
    const std::string tree_id =
        Git({"-C", up, "hash-object", "-t", "tree", "--literally", "-w", tree_file});
    const std::string commit = Git({"-C", up, "commit-tree", tree_id, "-m", "evil"});
    Git({"-C", up, "update-ref", "refs/heads/main", commit});

    Registry reg = Over({Module("m", up, "main")});
    auto got = ResolveOne(reg, "m");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "clone module m: " + up +
                                      " holds objects that fail git's object checks (" + c.id +
                                      "); nothing of it was kept");
    EXPECT_FALSE(fs::exists(gitcmd::MirrorPath(cache_, "module", up)));
  }
}

// Sets the "last used" stamp of the mirror at `path` to `age` seconds ago.
void Age(const std::string& path, int age) {
  const time_t at = ::time(nullptr) - age;
  const struct timespec times[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t Used(const std::string& path) { return gitcmd::DiskUsage(path); }

// The bound on all mirrors removes the least recently used idle mirror to make room; a mirror
// whose lock a task holds, or that a job resolved and has not exported yet, stays however old.
// When removing every idle mirror would not make room, the clone is refused naming the setting,
// with nothing removed, until the holds go.
TEST_F(RegistryGitTest, BoundRemovesTheLeastRecentlyUsedIdleMirrorOnly) {
  std::map<std::string, std::string> repo = {{"a", up_}};
  for (const char* name : {"b", "c", "d"}) {
    repo[name] = NewRepo(name);
    Commit(repo[name], {{"f.txt", name}}, name);
  }
  gitcmd::Runner git;
  git.MirrorMaxBytes = 4 << 20;
  Registry reg = Over({Module("a", repo["a"], "main"), Module("b", repo["b"], "main"),
                       Module("c", repo["c"], "main"), Module("d", repo["d"], "main")},
                      git);
  std::map<std::string, std::string> mirror;
  for (const auto& [name, path] : repo) mirror[name] = gitcmd::MirrorPath(cache_, "module", path);
  ASSERT_TRUE(ResolveOne(reg, "a").has_value());
  ASSERT_TRUE(ResolveOne(reg, "b").has_value());
  std::vector<MirrorUse> uses;
  ASSERT_TRUE(reg.Resolve(Context(), 4, 3, {{"c", "", ""}}, &uses).has_value());
  ASSERT_EQ(uses.size(), 1u);
  Age(mirror["c"], 300);
  Age(mirror["b"], 200);
  Age(mirror["a"], 100);
  MirrorLock held = reg.lock(mirror["b"]);

  // Room for d's bound needs one of a, b and c to go: only a may.
  reg.SetMirrorCache(std::make_shared<gitcmd::MirrorCache>(
      cache_, git.MirrorMaxBytes + Used(mirror["a"]) + Used(mirror["b"]) + Used(mirror["c"]) - 1));
  Result<Resolved> d = ResolveOne(reg, "d");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_FALSE(fs::exists(mirror["a"]));
  for (const char* kept : {"b", "c", "d"}) EXPECT_TRUE(fs::exists(mirror[kept] + "/HEAD")) << kept;

  // No room beside b and c: a is refused, and d, idle, stays, since removing it would not make
  // room either.
  const std::int64_t limit = git.MirrorMaxBytes;
  reg.SetMirrorCache(std::make_shared<gitcmd::MirrorCache>(cache_, limit));
  Result<Resolved> a = ResolveOne(reg, "a");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(),
            fmt::format("clone module a: the mirrors would pass their limit of {} bytes "
                        "(modules.mirrors_max_bytes)",
                        limit));
  EXPECT_FALSE(fs::exists(mirror["a"]));
  EXPECT_TRUE(fs::exists(mirror["d"] + "/HEAD"));
  EXPECT_TRUE(fs::exists(mirror["b"] + "/HEAD"));
  EXPECT_TRUE(fs::exists(mirror["c"] + "/HEAD"));

  held.Unlock();
  uses.clear();
  a = ResolveOne(reg, "a");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_FALSE(fs::exists(mirror["b"]));
  EXPECT_FALSE(fs::exists(mirror["c"]));
  EXPECT_FALSE(fs::exists(mirror["d"]));
}

// A mirror that an earlier version kept under the digest of the URL as written is renamed to the
// normalised name and used as it is: nothing is cloned again. One that a job is reading stays
// where it is, and the repository is cloned under its new name instead.
TEST_F(RegistryGitTest, MirrorKeptUnderItsLegacyNameIsTakenOver) {
  const std::string endpoint = up_ + "/";
  const std::string legacy = gitcmd::LegacyMirrorPath(cache_, "module", endpoint);
  const std::string mirror = gitcmd::MirrorPath(cache_, "module", endpoint);
  ASSERT_NE(legacy, mirror);
  fs::create_directories(cache_ + "/modules");
  Git({"clone", "-q", "--mirror", up_, legacy});
  std::ofstream(legacy + "/kept-by-an-earlier-version") << "x";
  Registry reg = Over({Module("m", endpoint, c1_)});

  {
    MirrorUse reading = reg.use(legacy);
    Result<Resolved> beside = ResolveOne(reg, "m");
    ASSERT_TRUE(beside.has_value()) << beside.error().Text();
    EXPECT_EQ(beside->Mirror, mirror);
    EXPECT_TRUE(fs::exists(legacy + "/kept-by-an-earlier-version"));
    EXPECT_FALSE(fs::exists(mirror + "/kept-by-an-earlier-version"));
    EXPECT_THAT(log_, HasSubstr("cloning module m"));
  }
  fs::remove_all(mirror);
  log_.clear();

  Result<Resolved> got = ResolveOne(reg, "m");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Mirror, mirror);
  EXPECT_TRUE(fs::exists(mirror + "/kept-by-an-earlier-version"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_THAT(log_, Not(HasSubstr("cloning")));
}

// Two spellings of one repository share its mirror, and each update fetches from the spelling in
// hand, so that the configuration git gets for that spelling (its credentials) applies.
TEST_F(RegistryGitTest, SpellingsShareAMirrorAndFetchFromTheirOwn) {
  Registry reg = Over({Module("a", up_, "v1"), Module("b", up_ + "//", "v1")});
  Result<Resolved> a = ResolveOne(reg, "a");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  Result<Resolved> b = ResolveOne(reg, "b");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(a->Mirror, b->Mirror);
  EXPECT_EQ(Git({"-C", b->Mirror, "config", "remote.origin.url"}), up_ + "//");
  EXPECT_THAT(log_, HasSubstr("cloning module a"));
  EXPECT_THAT(log_, Not(HasSubstr("cloning module b")));
}

}  // namespace
}  // namespace cvn::registry
