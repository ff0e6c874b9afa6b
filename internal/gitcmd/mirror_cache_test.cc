#include "internal/gitcmd/mirror_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::gitcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

TEST(NormalisedAddressTest, Table) {
  const struct {
    std::string_view url, want;
  } cases[] = {
      // One repository, many spellings.
      {"https://github.com/godotengine/godot.git", "https://github.com/godotengine/godot"},
      {"https://github.com/godotengine/godot", "https://github.com/godotengine/godot"},
      {"HTTPS://GitHub.COM/godotengine/godot", "https://github.com/godotengine/godot"},
      {"https://github.com:443/godotengine/godot/", "https://github.com/godotengine/godot"},
      {"https://github.com:000443//godotengine//godot.git/",
       "https://github.com/godotengine/godot"},
      {"https://user:token@github.com/godotengine/godot.git",
       "https://github.com/godotengine/godot"},
      // Path case is the server's to tell apart; only one ".git" goes.
      {"https://github.com/GodotEngine/Godot", "https://github.com/GodotEngine/Godot"},
      {"https://example.org/x.git.git", "https://example.org/x.git"},
      {"https://example.org/", "https://example.org"},
      // Ports: leading zeros go, another port stays, and a default is per scheme.
      {"https://example.org:08443/x", "https://example.org:8443/x"},
      {"git://Example.org:9418/a/b.git", "git://example.org/a/b"},
      {"git://example.org:22/a", "git://example.org:22/a"},
      {"ssh://example.org:9418/a", "ssh://example.org:9418/a"},
      // ssh and the scp-like form.
      {"ssh://git@github.com:22/org/repo.git", "ssh://github.com/org/repo"},
      {"SSH://git@github.com/org/repo", "ssh://github.com/org/repo"},
      {"git@github.com:org/repo.git", "ssh://github.com/org/repo"},
      {"git@GitHub.com:/org//repo/", "ssh://github.com/org/repo"},
      // IPv6 hosts keep their brackets.
      {"https://[::1]:443/x.git", "https://[::1]/x"},
      {"git://[::1]:9419/x", "git://[::1]:9419/x"},
      {"git@[FD00:0:0:0:0:0:0:1]:x", "ssh://[fd00:0:0:0:0:0:0:1]/x"},
      // Percent-encoding and dot segments: six spellings of one path, as the server reads it.
      {"https://example.org/pub/leaf.git", "https://example.org/pub/leaf"},
      {"https://example.org/pub/%6ceaf.git", "https://example.org/pub/leaf"},
      {"https://example.org/pub/%6Ceaf.git", "https://example.org/pub/leaf"},
      {"https://example.org/pub/./leaf.git", "https://example.org/pub/leaf"},
      {"https://example.org/x/../pub/leaf.git", "https://example.org/pub/leaf"},
      {"https://example.org/pub/l%65af.git", "https://example.org/pub/leaf"},
      {"ssh://git@example.org/pub/%6c%65af.git", "ssh://example.org/pub/leaf"},
      // Every unreserved character the same, encoded or not: "~", "-", "_" and ".".
      {"https://example.org/%7Euser/lib.git", "https://example.org/~user/lib"},
      {"https://example.org/~user/lib", "https://example.org/~user/lib"},
      {"https://example.org/%7euser/lib", "https://example.org/~user/lib"},
      {"https://example.org/my%2Dlib%5Fx%2Egit", "https://example.org/my-lib_x"},
      {"https://example.org/my-lib_x", "https://example.org/my-lib_x"},
      // Other encodings stay encoded, in upper case; a "%" without two hex digits stays as is.
      {"https://example.org/pub/a%2fb.git", "https://example.org/pub/a%2Fb"},
      {"https://example.org/caf%c3%a9", "https://example.org/caf%C3%A9"},
      {"https://example.org/a%zz/b%4/c%", "https://example.org/a%zz/b%4/c%"},
      // Dot segments, decoded ones too, stop at the root; "?" ends the path.
      {"https://example.org/../../pub/leaf", "https://example.org/pub/leaf"},
      {"https://example.org/pub/%2E%2E/leaf/.", "https://example.org/leaf"},
      {"https://example.org/pub/leaf/..", "https://example.org/pub"},
      {"https://example.org/a/./b.git?x=%6c/../", "https://example.org/a/b?x=%6c/../"},
      // The scp-like form decodes nothing: its "%" is a character of the path.
      {"git@example.org:pub/%6ceaf.git", "ssh://example.org/pub/%256ceaf"},
      {"git@example.org:pub/./x/../leaf.git", "ssh://example.org/pub/leaf"},
      {"git@example.org:a?b#c", "ssh://example.org/a%3Fb%23c"},
      // Local repositories lose only what cannot name another directory.
      {"/srv/git//repo.git/", "/srv/git/repo.git"},
      {"/srv/git/repo", "/srv/git/repo"},
      {"FILE:///srv//repo/", "file:///srv/repo"},
      {"/srv/%6c/./x/../y", "/srv/%6c/./x/../y"},
      {"file:///srv/%6c/./y", "file:///srv/%6c/./y"},
      // What cannot be read stays as written.
      {"https://example.org:0/x", "https://example.org:0/x"},
      {"https://example.org:99999/x", "https://example.org:99999/x"},
      {"relative/path", "relative/path"},
      {"ext::sh -c touch% /tmp/x", "ext::sh -c touch% /tmp/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(NormalisedAddress(c.url), c.want);
  }
}

TEST(LegacyMirrorPathTest, DigestOfTheURLAsWritten) {
  const std::string url = "https://example.com/org/mod.git";
  EXPECT_EQ(LegacyMirrorPath("/data//cache/", "submodule", url),
            "/data/cache/submodules/" + Sha256Hex(url).substr(0, 16) + ".git");
  EXPECT_NE(LegacyMirrorPath("/c", "module", url), MirrorPath("/c", "module", url));
}

// A lock table that finds the paths a test marks busy never idle, records what it was asked and
// keeps track of the holds it gave out.
class FakeHolds : public MirrorHolds {
 public:
  std::unique_ptr<Hold> HoldIdle(const std::string& path) override {
    asked.push_back(path);
    if (busy.contains(path) || held.contains(path)) return nullptr;
    held.insert(path);
    return std::make_unique<FakeHold>(this, path);
  }
  std::set<std::string> busy;
  std::set<std::string> held;
  std::vector<std::string> asked;

 private:
  struct FakeHold : Hold {
    FakeHold(FakeHolds* owner, std::string path) : owner(owner), path(std::move(path)) {}
    ~FakeHold() override { owner->held.erase(path); }
    FakeHolds* owner;
    std::string path;
  };
};

class MirrorCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path() + "/cache"; }

  // A mirror of that kind holding `bytes` of data, last used `age` seconds ago; returns its path.
  std::string Mirror(const std::string& kind, const std::string& name, std::size_t bytes, int age) {
    const std::string path = MirrorPathIn(kind, name);
    fs::create_directories(path);
    std::ofstream(path + "/HEAD") << "ref: refs/heads/main\n";
    std::ofstream(path + "/pack", std::ios::binary) << std::string(bytes, 'x');
    const struct timespec times[2] = {{now_ - age, 0}, {now_ - age, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  std::string MirrorPathIn(const std::string& kind, const std::string& name) {
    std::string dir = kind == "module" ? "modules" : kind == "submodule" ? "submodules" : kind;
    return root_ + "/" + dir + "/" + name + ".git";
  }
  static bool Exists(const std::string& path) { return fs::exists(path); }

  testsupport::TempDir tmp_{"cvn-mirror-cache"};
  std::string root_;
  const time_t now_ = ::time(nullptr);
};

// The oldest idle mirrors go first, and only as many as the sync needs; a busy one is skipped
// however old it is, and so is the mirror being synced.
TEST_F(MirrorCacheTest, RemovesLeastRecentlyUsedIdleMirrorsUntilTheSyncFits) {
  const std::string held = Mirror("engine", "held", 64 << 10, 400);
  const std::string oldest_idle = Mirror("module", "old", 64 << 10, 300);
  const std::string newer = Mirror("submodule", "newer", 64 << 10, 200);
  const std::string newest = Mirror("module", "newest", 64 << 10, 100);
  const std::string self = Mirror("module", "self", 64 << 10, 500);
  auto engine = std::make_shared<FakeHolds>();
  engine->busy = {held};
  auto modules = std::make_shared<FakeHolds>();
  const std::int64_t bound = 1 << 20;
  const std::int64_t total = DiskUsage(held) + DiskUsage(newer) + DiskUsage(newest) + bound;
  MirrorCache cache(root_, total);
  cache.AddHolds("engine", engine);
  cache.AddHolds("module", modules);
  cache.AddHolds("submodule", modules);

  Result<MirrorRoom> room = cache.MakeRoom(self, MirrorLimit{bound, "modules.mirror_max_bytes"});
  ASSERT_TRUE(room.has_value()) << room.error().Text();
  EXPECT_EQ(room->Limit().MaxBytes, bound);
  EXPECT_EQ(room->Limit().Setting, "modules.mirror_max_bytes");
  EXPECT_TRUE(Exists(held));
  EXPECT_FALSE(Exists(oldest_idle));
  EXPECT_TRUE(Exists(newer));
  EXPECT_TRUE(Exists(newest));
  EXPECT_TRUE(Exists(self));
  EXPECT_EQ(engine->asked, std::vector<std::string>{held});
  EXPECT_EQ(modules->asked, std::vector<std::string>{oldest_idle});
}

TEST_F(MirrorCacheTest, RefusesNamingTheSettingWhenRemovalsCannotMakeRoom) {
  const std::string busy = Mirror("module", "busy", 256 << 10, 300);
  const std::string idle = Mirror("module", "idle", 8 << 10, 200);
  const std::string unknown_kind = Mirror("engine", "no-table", 8 << 10, 400);
  auto holds = std::make_shared<FakeHolds>();
  holds->busy = {busy};
  const std::int64_t bound = 1 << 20;
  MirrorCache cache(root_, bound + 100 * 1024);
  cache.AddHolds("module", holds);

  Result<MirrorRoom> room = cache.MakeRoom(MirrorPathIn("module", "new"), MirrorLimit{bound, "x"});
  ASSERT_FALSE(room.has_value());
  EXPECT_EQ(room.error().Text(), fmt::format("the mirrors would pass their limit of {} bytes "
                                             "(modules.mirrors_max_bytes)",
                                             bound + 100 * 1024));
  EXPECT_TRUE(Exists(busy));
  // A mirror whose kind has no lock table is never taken for idle.
  EXPECT_TRUE(Exists(unknown_kind));
  // Idle, but removing it would not have been enough: it stays, and is held no longer.
  EXPECT_TRUE(Exists(idle));
  EXPECT_EQ(holds->asked, (std::vector<std::string>{busy, idle}));
  EXPECT_THAT(holds->held, IsEmpty());

  // Worded as the sync's own errors: a mirror still to be cloned.
  MirrorWording wording;
  wording.Update = "update mirror of module m";
  wording.Clone = "clone module m";
  Result<MirrorRoom> worded =
      MakeMirrorRoom(&cache, MirrorPathIn("module", "new"), MirrorLimit{bound, "x"}, wording);
  ASSERT_FALSE(worded.has_value());
  EXPECT_EQ(worded.error().Text(), "clone module m: " + room.error().Text());
  Result<MirrorRoom> existing =
      MakeMirrorRoom(&cache, unknown_kind, MirrorLimit{bound, "x"}, wording);
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().Text(), "update mirror of module m: " + room.error().Text());
}

// A sync in progress counts at its bound until its room goes, whatever it has written so far.
TEST_F(MirrorCacheTest, SyncsInProgressCountAtTheirBound) {
  const std::int64_t bound = 1 << 20;
  MirrorCache cache(root_, 2 * bound - 1);
  const MirrorLimit limit{bound, "modules.mirror_max_bytes"};
  Result<MirrorRoom> first = cache.MakeRoom(MirrorPathIn("module", "a"), limit);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(cache.MakeRoom(MirrorPathIn("module", "b"), limit).has_value());
  { MirrorRoom gone = std::move(*first); }
  EXPECT_TRUE(cache.MakeRoom(MirrorPathIn("module", "b"), limit).has_value());
}

// An update reserves what its mirror may still grow by, the mirror's use counting already; a
// clone reserves the whole bound.
TEST_F(MirrorCacheTest, AnUpdateReservesItsHeadroomAndACloneTheWholeBound) {
  const std::string busy = Mirror("module", "busy", 512 << 10, 100);
  const std::string existing = Mirror("engine", "existing", 256 << 10, 200);
  auto holds = std::make_shared<FakeHolds>();
  holds->busy = {busy};
  const std::int64_t bound = 1 << 20;
  // Room for the existing mirror to grow to its bound beside the busy one, and no more.
  MirrorCache cache(root_, DiskUsage(busy) + bound);
  cache.AddHolds("module", holds);
  cache.AddHolds("engine", holds);
  const MirrorLimit limit{bound, "modules.engine_mirror_max_bytes"};

  {
    Result<MirrorRoom> update = cache.MakeRoom(existing, limit);
    ASSERT_TRUE(update.has_value()) << update.error().Text();
    // The fetch is still watched against the mirror's whole bound.
    EXPECT_EQ(update->Limit().MaxBytes, bound);
    EXPECT_TRUE(Exists(existing));
    // While it runs, the mirror counts at its bound: not a byte more fits.
    EXPECT_FALSE(
        cache.MakeRoom(MirrorPathIn("module", "small"), MirrorLimit{4096, "x"}).has_value());
  }
  {
    Result<MirrorRoom> small =
        cache.MakeRoom(MirrorPathIn("module", "small"), MirrorLimit{4096, "x"});
    ASSERT_TRUE(small.has_value()) << small.error().Text();
    EXPECT_TRUE(Exists(existing));
  }

  // A mirror still to be cloned needs its whole bound: the idle one makes way.
  Result<MirrorRoom> clone = cache.MakeRoom(MirrorPathIn("module", "new"), limit);
  ASSERT_TRUE(clone.has_value()) << clone.error().Text();
  EXPECT_FALSE(Exists(existing));
  EXPECT_TRUE(Exists(busy));
}

// A clone runs under a temporary name beside its mirror's. The bound counts it with its mirror,
// within that mirror's room, and never takes it for an idle mirror, however old it looks; what
// interrupted clones left beside idle mirrors goes, beside busy ones it stays.
TEST_F(MirrorCacheTest, CloneTemporariesCountWithTheirMirrorAndAreNeverTakenForMirrors) {
  const std::int64_t bound = 1 << 20;
  const std::string old = Mirror("module", "old", 64 << 10, 300);
  const std::string cloning = MirrorPathIn("module", "cloning");
  auto holds = std::make_shared<FakeHolds>();
  holds->busy = {cloning};
  MirrorCache cache(root_, bound + DiskUsage(old) + 2048);
  cache.AddHolds("module", holds);
  const std::string temp = cloning + ".cloning-0011aabb";
  {
    Result<MirrorRoom> clone = cache.MakeRoom(cloning, MirrorLimit{bound, "x"});
    ASSERT_TRUE(clone.has_value()) << clone.error().Text();
    // The clone in progress, older than anything else here.
    fs::create_directories(temp);
    std::ofstream(temp + "/pack", std::ios::binary) << std::string(512 << 10, 'x');
    const struct timespec times[2] = {{now_ - 1000, 0}, {now_ - 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);

    Result<MirrorRoom> small =
        cache.MakeRoom(MirrorPathIn("module", "small"), MirrorLimit{4096, "x"});
    ASSERT_TRUE(small.has_value()) << small.error().Text();
    EXPECT_TRUE(Exists(temp)) << "a clone in progress was removed as an idle mirror";
    EXPECT_FALSE(Exists(old));
    for (const std::string& asked : holds->asked) EXPECT_NE(asked, temp);
  }

  // Leftovers of interrupted clones: beside an idle mirror (or a name that only the leftover
  // stands for) and beside the mirror being synced they go, beside a busy one they stay.
  const std::string idle = Mirror("module", "idle", 4096, 10) + ".cloning-00000001";
  const std::string orphan = MirrorPathIn("module", "orphan") + ".cloning-00000002";
  const std::string own = MirrorPathIn("module", "own") + ".cloning-00000003";
  for (const std::string& dir : {idle, orphan, own}) fs::create_directories(dir);
  Result<MirrorRoom> room = cache.MakeRoom(MirrorPathIn("module", "own"), MirrorLimit{4096, "x"});
  ASSERT_TRUE(room.has_value()) << room.error().Text();
  EXPECT_FALSE(Exists(idle));
  EXPECT_FALSE(Exists(orphan));
  EXPECT_FALSE(Exists(own));
  EXPECT_TRUE(Exists(temp));
  EXPECT_TRUE(Exists(MirrorPathIn("module", "idle")));
}

// The clone temporary of a mirror being synced belongs to that sync, even where the lock table
// would call the mirror idle: making room for another mirror, and removing an idle mirror beside
// it to do so, leaves it. Once that sync's room is gone, it is a leftover like any other.
TEST_F(MirrorCacheTest, MakingRoomLeavesTheCloneTemporariesOfAnotherSync) {
  const std::int64_t bound = 1 << 20;
  const std::string old = Mirror("module", "old", 64 << 10, 300);
  const std::string syncing = Mirror("module", "syncing", 4096, 200);
  auto holds = std::make_shared<FakeHolds>();  // finds every mirror idle
  MirrorCache cache(root_, 2 * bound + 2 * DiskUsage(syncing) + (16 << 10));
  cache.AddHolds("module", holds);
  const MirrorLimit limit{bound, "x"};
  const std::string temp = syncing + ".cloning-00c0ffee";
  const std::string other = MirrorPathIn("module", "other");
  {
    Result<MirrorRoom> sync = cache.MakeRoom(syncing, limit);
    ASSERT_TRUE(sync.has_value()) << sync.error().Text();
    fs::create_directories(temp);
    std::ofstream(temp + "/pack", std::ios::binary) << std::string(8 << 10, 'x');

    Result<MirrorRoom> room = cache.MakeRoom(other, limit);
    ASSERT_TRUE(room.has_value()) << room.error().Text();
    EXPECT_FALSE(Exists(old)) << "no room was needed: the test shows nothing";
    EXPECT_TRUE(Exists(temp)) << "the clone of a mirror being synced was removed";
    EXPECT_TRUE(Exists(syncing));
  }
  Result<MirrorRoom> again = cache.MakeRoom(other, limit);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(Exists(temp));
  EXPECT_TRUE(Exists(syncing));
}

TEST_F(MirrorCacheTest, UnboundedMirrorsTakeTheTotalAsTheirBound) {
  const std::string big = Mirror("module", "big", 256 << 10, 100);
  auto holds = std::make_shared<FakeHolds>();
  {
    MirrorCache cache(root_, 4 << 20);
    cache.AddHolds("module", holds);
    Result<MirrorRoom> room = cache.MakeRoom(MirrorPathIn("module", "x"), MirrorLimit{0, "y"});
    ASSERT_TRUE(room.has_value()) << room.error().Text();
    EXPECT_EQ(room->Limit().MaxBytes, 4 << 20);
    EXPECT_EQ(room->Limit().Setting, "modules.mirrors_max_bytes");
    // The whole total is this sync's to use: everything idle went.
    EXPECT_FALSE(Exists(big));
  }
  // No total: nothing is counted or removed, and the mirror's own bound stands.
  Mirror("module", "big", 256 << 10, 100);
  MirrorCache unbounded(root_, 0);
  unbounded.AddHolds("module", holds);
  Result<MirrorRoom> room = unbounded.MakeRoom(MirrorPathIn("module", "x"), MirrorLimit{5, "y"});
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->Limit().MaxBytes, 5);
  EXPECT_TRUE(Exists(big));
}

}  // namespace
}  // namespace cvn::gitcmd
