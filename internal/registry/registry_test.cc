// Registry steps with git stood in for: which commands run, in what order, under which lock.
#include "internal/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/gitcmd/mirror.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Records every git call; answers rev-parse with kCommit and everything else with "".
struct FakeGit {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::function<Result<std::string>(const std::vector<std::string>&)> answer;

  gitcmd::RunFunc Func() {
    return [this](const Context&, const std::vector<std::string>& args) -> Result<std::string> {
      {
        std::lock_guard lock(mu);
        calls.push_back(args);
      }
      if (answer) return answer(args);
      for (const std::string& a : args) {
        if (a == "rev-parse") return kCommit;
      }
      return std::string();
    };
  }
  // The git sub-command of each call ("cat-file", "remote", "clone", ...).
  std::vector<std::string> Verbs() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c[0] == "-C" ? c[2] : c[0]);
    return out;
  }
};

Selection Sel(const std::string& name, const std::string& ref) {
  Selection s;
  s.Entry.Name = name;
  s.Entry.Endpoint = "https://example.com/" + name + ".git";
  s.Ref = ref;
  return s;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = tmp_dir_.path();
    reg_ = Registry::New(nullptr, gitcmd::Runner{}, cache_);
    reg_.Log = [this](std::string_view text) { log_ += text; };
  }

  // Makes the mirror of `name` look cloned by this version (marked with its credential scope),
  // or, with `scoped` false, by an earlier one (whose clone finished: it holds a ref).
  std::string FakeMirror(const std::string& name, bool scoped = true) {
    std::string m = gitcmd::MirrorPath(cache_, "module", "https://example.com/" + name + ".git");
    fs::create_directories(m);
    std::ofstream(m + "/HEAD") << "ref: refs/heads/main\n";
    std::ofstream(m + "/packed-refs") << kCommit << " refs/heads/main\n";
    if (scoped) std::ofstream(m + "/" + std::string(gitcmd::kScopeMarker));
    return m;
  }

  testsupport::TempDir tmp_dir_{"cvn-registry"};
  std::string cache_;
  std::string log_;
  Registry reg_;
};

TEST_F(RegistryTest, FullCommitHeldByTheMirrorSkipsTheNetwork) {
  std::string mirror = FakeMirror("m");
  FakeGit git;
  auto got = reg_.resolveOneWith(Context(), git.Func(), Sel("m", kCommit));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(git.Verbs(), ElementsAre("cat-file", "rev-parse"));
  EXPECT_EQ(git.calls[0],
            (std::vector<std::string>{"-C", mirror, "cat-file", "-e", kCommit + "^{commit}"}));
  EXPECT_EQ(git.calls[1], (std::vector<std::string>{"-C", mirror, "rev-parse", "--verify",
                                                    "--end-of-options", kCommit + "^{commit}"}));
  EXPECT_EQ(*got, (Resolved{Sel("m", kCommit).Entry, kCommit, kCommit, mirror}));
}

// A mirror kept by an earlier version may hold what another fetch's credentials brought in: it
// answers for no commit before the repository answered this fetch.
TEST_F(RegistryTest, AMirrorWithoutItsScopeMarkUpdatesFirst) {
  FakeMirror("m", /*scoped=*/false);
  FakeGit git;
  auto got = reg_.resolveOneWith(Context(), git.Func(), Sel("m", kCommit));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(git.Verbs(), ElementsAre("remote", "rev-parse"));
}

// Until an update with this fetch's rights has succeeded: while the repository refuses, every
// resolve asks it again and fails, and none is answered from what the mirror holds.
TEST_F(RegistryTest, AMirrorWithoutItsScopeMarkServesNothingWhileUpdatesFail) {
  const std::string mirror = FakeMirror("m", /*scoped=*/false);
  FakeGit git;
  git.answer = [](const std::vector<std::string>& args) -> Result<std::string> {
    if (args[2] == "remote") return cvn::Error("git remote update: exit status 1");
    return kCommit;
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto got = reg_.resolveOneWith(Context(), git.Func(), Sel("m", kCommit));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "update mirror of module m: could not fetch from https://example.com/m.git");
  }
  EXPECT_THAT(git.Verbs(), ElementsAre("remote", "remote"));
  EXPECT_FALSE(gitcmd::IsScopedMirror(mirror));
}

TEST_F(RegistryTest, EveryOtherRefUpdatesFirst) {
  FakeMirror("m");
  std::string upper = kCommit;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string ref;
    std::vector<std::string> verbs;
  } cases[] = {
      {upper, {"remote", "rev-parse"}},
      {kCommit.substr(0, 12), {"remote", "rev-parse"}},
      {"v1.0", {"remote", "rev-parse"}},
      {"refs/heads/main", {"remote", "rev-parse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    FakeGit git;
    ASSERT_TRUE(reg_.resolveOneWith(Context(), git.Func(), Sel("m", c.ref)).has_value());
    EXPECT_EQ(git.Verbs(), c.verbs);
  }
  // A full id the mirror lacks is fetched.
  FakeGit lacking;
  lacking.answer = [](const std::vector<std::string>& args) -> Result<std::string> {
    if (args[2] == "cat-file") return cvn::Error("git cat-file: exit status 1");
    return kCommit;
  };
  ASSERT_TRUE(reg_.resolveOneWith(Context(), lacking.Func(), Sel("m", kCommit)).has_value());
  EXPECT_THAT(lacking.Verbs(), ElementsAre("cat-file", "remote", "rev-parse"));
}

TEST_F(RegistryTest, ResolveFailureTexts) {
  FakeMirror("m");
  FakeGit git;
  git.answer = [](const std::vector<std::string>& args) -> Result<std::string> {
    if (args[2] == "rev-parse") return cvn::Error("git rev-parse: exit status 128");
    return std::string();
  };
  auto branch = reg_.resolveOneWith(Context(), git.Func(), Sel("m", "refs/heads/gone"));
  ASSERT_FALSE(branch.has_value());
  // git's text (which names the mirror's path) stays in the chain and the server's log.
  EXPECT_EQ(branch.error().Text(),
            "resolve m@refs/heads/gone: the module's repository has no commit by that name (the "
            "branch may have been renamed or deleted upstream)");
  auto tag = reg_.resolveOneWith(Context(), git.Func(), Sel("m", "v9"));
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().Text(), "resolve m@v9: the module's repository has no commit by that name");
  // A branch that resolves is announced on the progress writer.
  FakeGit ok;
  ASSERT_TRUE(reg_.resolveOneWith(Context(), ok.Func(), Sel("m", "refs/heads/dev")).has_value());
  EXPECT_EQ(log_, "module m tracks branch dev, resolved to " + kCommit + " for this build\n");
}

TEST_F(RegistryTest, CloneFailureLeavesNothingBehind) {
  const std::string endpoint = "https://user:tok@example.com/m.git";
  std::string mirror = gitcmd::MirrorPath(cache_, "module", endpoint);
  FakeGit git;
  git.answer = [&](const std::vector<std::string>& args) -> Result<std::string> {
    // The clone goes to a temporary name beside the mirror's.
    EXPECT_TRUE(args.back().starts_with(mirror + ".cloning-")) << args.back();
    fs::create_directories(args.back() + "/objects");  // what a clone leaves when it dies halfway
    // The credentials never reach the command line, nor the URL the mirror stores.
    EXPECT_EQ(args, (std::vector<std::string>{"clone", "--mirror", "--no-local", "--",
                                              "https://example.com/m.git", args.back()}));
    return cvn::Error("git clone --mirror -- https://example.com/m.git " + args.back() +
                      ": signal: killed");
  };
  auto got =
      gitcmd::SyncMirror(Context(), endpoint, mirror, ModuleMirrorWording(endpoint, endpoint),
                         ModuleMirrorLimit(reg_.Git), git.Func(), reg_.Log);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "clone module https://xxxxx@example.com/m.git: could not fetch from "
            "https://xxxxx@example.com/m.git");
  EXPECT_TRUE(fs::is_directory(cache_ + "/modules"));
  EXPECT_TRUE(fs::is_empty(cache_ + "/modules"));
  EXPECT_EQ(log_,
            "cloning module https://xxxxx@example.com/m.git from "
            "https://xxxxx@example.com/m.git\n");
}

TEST_F(RegistryTest, UpdateRepairsStaleLocksAndReportsFailures) {
  std::string mirror = FakeMirror("m");
  std::ofstream(mirror + "/packed-refs.lock") << "";
  FakeGit git;
  git.answer = [&](const std::vector<std::string>&) -> Result<std::string> {
    EXPECT_FALSE(fs::exists(mirror + "/packed-refs.lock"));
    return cvn::Error("git remote update --prune: exit status 1");
  };
  auto got = gitcmd::SyncMirror(Context(), "https://example.com/m.git", mirror,
                                ModuleMirrorWording("m", "https://example.com/m.git"),
                                ModuleMirrorLimit(reg_.Git), git.Func(), reg_.Log);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "update mirror of module m: could not fetch from https://example.com/m.git");
  EXPECT_THAT(git.Verbs(), ElementsAre("remote"));
  EXPECT_TRUE(fs::exists(mirror + "/HEAD"));  // a failed update never removes a mirror

  // A mirror path that cannot be examined.
  std::string blocked = cache_ + "/modules/file.git";
  std::ofstream(blocked) << "";
  auto stat = gitcmd::SyncMirror(Context(), "e", blocked, ModuleMirrorWording("m", "e"),
                                 ModuleMirrorLimit(reg_.Git), git.Func(), reg_.Log);
  ASSERT_FALSE(stat.has_value());
  EXPECT_EQ(stat.error().Text(), "stat mirror of module m: cannot examine the mirror");
}

TEST_F(RegistryTest, ResolveChecksInOrder) {
  catalog::Snapshot snap;
  snap.Major = 4;
  snap.Minor = 3;
  catalog::Entry e;
  e.Name = "m";
  e.Endpoint = "https://example.com/m.git";
  e.Version = "1";
  e.Ref = "v1";
  snap.Entries = {e};
  Registry no_cache = Registry::New(std::make_shared<SnapshotCatalog>(snap), {}, "");

  auto empty = no_cache.Resolve(Context(), 4, 3, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto unknown = no_cache.Resolve(Context(), 4, 3, {{"x", "", ""}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), catalog::ErrModuleNotOffered));
  auto need_cache = no_cache.Resolve(Context(), 4, 3, {{"m", "", ""}});
  ASSERT_FALSE(need_cache.has_value());
  EXPECT_EQ(need_cache.error().Text(), "registry: CacheDir is required to resolve modules");

  auto no_dir = Registry().WithMirror(Context(), "", [](const std::string&) { return OkStatus(); });
  EXPECT_EQ(no_dir.error().Text(), "registry: CacheDir is required to mirror a module");
  auto no_endpoint = reg_.WithMirror(Context(), "", [](const std::string&) { return OkStatus(); });
  EXPECT_EQ(no_endpoint.error().Text(), "registry: no endpoint to mirror");
}

TEST_F(RegistryTest, CopiesShareTheOwnersLocks) {
  Registry copy = reg_.WithCatalog(nullptr);
  Registry copy_of_copy = copy.WithCatalog(nullptr);
  EXPECT_EQ(copy.CacheDir, reg_.CacheDir);
  ASSERT_TRUE(copy.Log);

  MirrorLock held = reg_.lock("/m");
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    MirrorLock l = copy_of_copy.lock("/m");
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  // Another path is free meanwhile.
  MirrorLock other = copy.lock("/other");
  EXPECT_TRUE(other.Held());
  held.Unlock();
  waiter.join();
  EXPECT_TRUE(got);
  // A separate registry has a table of its own.
  Registry separate = Registry::New(nullptr, {}, cache_);
  MirrorLock again = reg_.lock("/m");
  EXPECT_TRUE(separate.lock("/m").Held());
}

TEST_F(RegistryTest, SameModuleSerialisesDifferentModulesRunInParallel) {
  FakeMirror("a");
  FakeMirror("b");
  // Each update blocks until released; we count how many run at once.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, entered = 0;
  bool release = false;
  FakeGit git;
  git.answer = [&](const std::vector<std::string>& args) -> Result<std::string> {
    if (args[2] != "remote") return kCommit;
    std::unique_lock lock(mu);
    ++entered;
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    --running;
    return std::string();
  };
  auto run_two = [&](const std::string& first, const std::string& second) {
    running = peak = entered = 0;
    release = false;
    std::jthread t1([&] {
      IgnoreError(reg_.resolveOneWith(Context(), git.Func(), Sel(first, "v1")),
                  "the test counts concurrent runs, not their results");
    });
    std::jthread t2([&] {
      IgnoreError(reg_.resolveOneWith(Context(), git.Func(), Sel(second, "v1")),
                  "the test counts concurrent runs, not their results");
    });
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered >= 1; });
      // Give the other task time to enter if it can.
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return entered >= 2; });
      release = true;
    }
    cv.notify_all();
  };
  run_two("a", "a");
  EXPECT_EQ(peak, 1);
  run_two("a", "b");
  EXPECT_EQ(peak, 2);
}

}  // namespace
}  // namespace cvn::registry
