// A mirror's clone through the real git client: what a clone that did not finish leaves, whether
// the server stopped it or died under it, is never used as a mirror, and the next sync clones
// afresh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/remote_fixture_test.h"
#include "internal/gitcmd/runner.h"

namespace cvn::gitcmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Listener;

const MirrorWording kWording{
    .Updating = "",
    .Cloning = "cloning module m",
    .Update = "update mirror of module m",
    .Stat = "stat mirror of module m",
    .CreateDir = "create module cache dir",
    .Clone = "clone module m",
};

Status Sync(const Context& ctx, const std::string& url, const std::string& mirror) {
  const Runner git;
  const RunFunc run = [git](const Context& c, const std::vector<std::string>& args) {
    return git.Run(c, args);
  };
  return SyncMirror(ctx, url, mirror, kWording, MirrorLimit{}, run, {});
}

// The server stand-in of the kill test: this test binary run again with CVN_MIRROR_TEST_SERVER
// set to "<url> <mirror>" syncs that mirror until the test kills it.
const bool kRunAsServer = [] {
  const char* task = std::getenv("CVN_MIRROR_TEST_SERVER");
  if (task == nullptr) return false;
  std::istringstream words(task);
  std::string url, mirror;
  words >> url >> mirror;
  IgnoreError(Sync(Context(), url, mirror), "killed with this process");
  ::_exit(1);
}();

// The entries of `dir`, by name.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// The children of process `pid`, made by any of its threads, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

class MirrorCloneGitTest : public testing::GitTest {};

// The server is killed while git clones a mirror from a server that trickles: git ends with it
// (this test process adopts the orphans, so it sees that by reaping them), the mirror's name
// never holds the half-made clone, and the next sync clones afresh.
TEST_F(MirrorCloneGitTest, AKilledServersCloneEndsAndLeavesNoMirror) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::optional<Listener> trickle;
  trickle.emplace(Listener::kTrickle, 100ms);
  const std::string url = "git://127.0.0.1:" + std::to_string(trickle->Port()) + "/slow.git";
  const std::string modules = dir_ + "/cache/modules";
  const std::string mirror = modules + "/0123456789abcdef.git";
  ProcessOptions o;
  o.argv = {"/proc/self/exe"};
  o.env = Environ();
  o.env.push_back("CVN_MIRROR_TEST_SERVER=" + url + " " + mirror);
  auto server = Process::Start(Context(), o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();

  // Wait until git is connected and has made its repository.
  std::vector<pid_t> git;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (git.empty() || trickle->Accepted() == 0 || Entries(modules).empty()) &&
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    git = ChildrenOf(server->Pid());
  }
  ASSERT_EQ(git.size(), 1u) << "the stand-in server runs no git";
  ASSERT_GE(trickle->Accepted(), 1);
  EXPECT_FALSE(fs::exists(mirror + "/HEAD")) << "a clone in progress looks like a mirror";

  ASSERT_EQ(::kill(server->Pid(), SIGKILL), 0);
  IgnoreError(server->Wait(), "killed on purpose");
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    ended = ::waitpid(git[0], nullptr, WNOHANG) == git[0];
  }
  EXPECT_TRUE(ended) << "git runs on after the server was killed";
  if (!ended) {
    ::kill(git[0], SIGKILL);
    ::waitpid(git[0], nullptr, 0);
  }
  EXPECT_FALSE(fs::exists(mirror + "/HEAD")) << "the killed clone is left as a mirror";
  trickle.reset();  // a sync that took the half-made clone for a mirror would fetch from it

  const std::string repo = NewRepo("repo");
  const std::string commit = Commit(repo, {{"a.txt", "a\n"}}, "first");
  Status synced = Sync(Context(), repo, mirror);
  ASSERT_TRUE(synced.has_value()) << synced.error().Text();
  EXPECT_EQ(Git({"-C", mirror, "rev-parse", "main"}), commit);
  EXPECT_EQ(Entries(modules), std::vector<std::string>{"0123456789abcdef.git"})
      << "what the killed clone left is removed";
}

// A clone stopped by its context leaves nothing, under the mirror's name or beside it.
TEST_F(MirrorCloneGitTest, ACancelledCloneLeavesNothing) {
  Listener trickle(Listener::kTrickle, 100ms);
  const std::string url = "git://127.0.0.1:" + std::to_string(trickle.Port()) + "/slow.git";
  const std::string modules = dir_ + "/cache/modules";
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&, cancel = cancel] {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         (trickle.Accepted() == 0 || Entries(modules).empty()) &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  Status got = Sync(ctx, url, modules + "/m.git");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "clone module m: context canceled");
  EXPECT_TRUE(Entries(modules).empty());
}

// What lies under a mirror's name is updated only when it is a whole mirror. A clone temporary
// left beside it goes; an earlier version's clone that did not finish (a HEAD, no refs, no mark;
// here not even a remote, so an update would fetch nothing and "succeed") is cloned afresh, and
// so is a directory without a HEAD; a whole mirror without the mark is updated in place.
TEST_F(MirrorCloneGitTest, OnlyAWholeMirrorIsUpdatedAndLeftoversGo) {
  const std::string repo = NewRepo("repo");
  const std::string commit = Commit(repo, {{"a.txt", "a\n"}}, "first");
  const std::string modules = dir_ + "/cache/modules";
  struct Case {
    std::string name;
    std::function<void(const std::string& mirror)> make;
    bool updated_in_place;
  };
  const Case cases[] = {
      {"leftover beside", [](const std::string&) {}, false},
      {"unfinished clone",
       [this](const std::string& mirror) {
         Git({"init", "-q", "--bare", mirror});
       },
       false},
      {"no HEAD", [](const std::string& mirror) { fs::create_directories(mirror + "/objects"); },
       false},
      {"whole, unmarked",
       [&](const std::string& mirror) {
         Git({"clone", "-q", "--mirror", repo, mirror});
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "m" + std::to_string(n++) + ".git";
    const std::string mirror = modules + "/" + name;
    fs::create_directories(mirror + ".cloning-0badc0de/objects");
    c.make(mirror);
    if (fs::exists(mirror)) std::ofstream(mirror + "/kept-by-update") << "x";

    Status synced = Sync(Context(), repo, mirror);
    ASSERT_TRUE(synced.has_value()) << synced.error().Text();
    EXPECT_EQ(Git({"-C", mirror, "rev-parse", "main"}), commit);
    EXPECT_TRUE(IsScopedMirror(mirror));
    EXPECT_EQ(fs::exists(mirror + "/kept-by-update"), c.updated_in_place);
    EXPECT_FALSE(fs::exists(mirror + ".cloning-0badc0de"));
  }
  EXPECT_EQ(Entries(modules).size(), std::size(cases));
}

}  // namespace
}  // namespace cvn::gitcmd
