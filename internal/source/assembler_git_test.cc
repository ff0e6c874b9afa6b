// Workspace assembly against real local repositories: an engine repository, modules with
// submodules, failures at every step, clean-up and two jobs at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/mirror_cache.h"
#include "internal/source/assembler.h"
#include "internal/source/assembler_peer_test.h"
#include "internal/source/git_fixture_test.h"
#include "internal/source/preparer.h"

namespace cvn::source {
namespace {

namespace fs = std::filesystem;
using job::Workspace;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class AssemblerGitTest : public testing::SourceGitTest {
 protected:
  void SetUp() override {
    testing::SourceGitTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    engine_ = Repo("engine");
    Commit(engine_, {{"SConstruct", "# engine\n"}, {"core/core.txt", "old core\n"}}, "old");
    engine_c_ =
        Commit(engine_, {{"core/core.txt", "core\n"}, {"modules/SCsub", "# modules\n"}}, "4.3");
    Git({"-C", engine_, "tag", "4.3-stable"});

    lib_ = Repo("lib");
    lib_c_ = Commit(lib_, {{"lib.txt", "lib\n"}}, "lib");
    const std::string alpha = Repo("alpha");
    alpha_c_ = CommitWithLinks(
        alpha,
        {{"register_types.h",
          "void initialize_alpha_module();\nvoid uninitialize_alpha_module();\n"}},
        {{"lib", "thirdparty/lib", "../lib"}}, {{"thirdparty/lib", lib_c_}}, "alpha");
    // Ordinary links inside a module: a header shared between folders, and a registration
    // header that is itself a link.
    const std::string beta = Repo("beta");
    Link(beta, "register_types.h", "src/register_types.h");
    Commit(beta, {{"src/register_types.h", "void initialize_foo_module();\n"}}, "beta");
    const std::string gamma = Repo("gamma");
    Link(gamma, "include/gamma.h", "../src/gamma.h");
    Commit(
        gamma,
        {{"register_types.h", "void initialize_gamma_module();\n"}, {"src/gamma.h", "// gamma\n"}},
        "gamma");
    // Every link of this chain looks inside the module as text, yet on disk each one climbs a
    // level further, so that e is the directory above the work directory.
    Script(dir_ + "/host.h", "void initialize_host_module();\n");
    const std::string chain = Repo("chain");
    Link(chain, "a", ".");
    Link(chain, "b", "a/..");
    Link(chain, "c", "b/..");
    Link(chain, "d", "c/..");
    Link(chain, "e", "d/..");
    Link(chain, "register_types.h", "e/host.h");
    chain_c_ = Commit(chain, {}, "chain");

    catalog::Entry beta_e = Module("beta", URL("beta"));
    beta_e.Path = "modules/bar";
    catalog::Entry gamma_e = Module("gamma", URL("gamma"));
    gamma_e.Requires = {"alpha"};
    catalog::Entry escape = Module("escape", URL("gamma"));
    escape.Path = "modules/../../x";
    entries_ = {Module("alpha", URL("alpha")), beta_e, gamma_e, escape,
                Module("chain", URL("chain"))};

    work_ = dir_ + "/workspaces";
    base_ = NewAssembler(engine_, cache_, work_, Over(entries_));
    mirror_ = gitcmd::MirrorPath(cache_, "engine", engine_);
  }

  // The view for one job, as the version factory makes it.
  Assembler ForJob(testing::LineLog& log) { return base_.ForJob({"", 4, 3}, log.Writer()); }

  static spec::BuildSpec Spec(std::vector<std::string> modules, std::string ref = "4.3-stable") {
    spec::BuildSpec s;
    s.GodotRef = std::move(ref);
    for (std::string& m : modules) s.Modules.push_back({std::move(m), "", ""});
    return s;
  }

  // The worktrees the mirror records, other than the mirror itself; " (locked)" marks a locked
  // one.
  std::vector<std::string> Worktrees(const std::string& mirror) {
    std::vector<std::string> out;
    const std::string text = Git({"-C", mirror, "worktree", "list", "--porcelain"});
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(start, nl - start);
      start = nl + 1;
      if (line.starts_with("worktree ")) {
        out.push_back(line.substr(9));
      } else if (line.starts_with("locked") && !out.empty()) {
        out.back() += " (locked)";
      }
    }
    if (!out.empty()) out.erase(out.begin());  // the bare mirror itself
    return out;
  }

  static void Link(const std::string& repo, const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(repo + "/" + path).parent_path());
    fs::create_symlink(target, repo + "/" + path);
  }

  void Hook(const std::string& body) {
    const std::string hooks = mirror_ + "/hooks";
    fs::create_directories(hooks);
    Script(hooks + "/post-checkout", "#!/bin/sh\n" + body);
  }
  void NoHook() { fs::remove(mirror_ + "/hooks/post-checkout"); }

  std::string engine_, engine_c_, lib_, lib_c_, alpha_c_, chain_c_, work_, mirror_;
  std::vector<catalog::Entry> entries_;
  Assembler base_ = NewAssembler("", "", "");  // built in SetUp
};

TEST_F(AssemblerGitTest, PreparesAWorktreeWithModulesAndCleansItUp) {
  testing::LineLog log;
  Assembler job = ForJob(log);
  Result<Workspace> got = job.Prepare(Context(), "JOB1", Spec({"gamma"}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Workspace ws = *got;
  const std::string dir = work_ + "/JOB1";

  EXPECT_EQ(ws.Dir, dir);
  EXPECT_EQ(ws.GodotCommit, engine_c_);
  EXPECT_EQ(ws.Mirror, mirror_);
  ASSERT_EQ(ws.Modules.size(), 2u);
  EXPECT_EQ(ws.Modules[0].Name, "alpha");  // required by gamma, so grafted first
  EXPECT_EQ(ws.Modules[0].Commit, alpha_c_);
  EXPECT_EQ(ws.Modules[1].Name, "gamma");

  EXPECT_EQ(Read(dir + "/core/core.txt"), "core\n");
  EXPECT_EQ(Git({"-C", dir, "rev-parse", "HEAD"}), engine_c_);
  EXPECT_EQ(Read(dir + "/.git"), "gitdir: " + mirror_ + "/worktrees/JOB1\n");
  EXPECT_EQ(Read(dir + "/modules/alpha/thirdparty/lib/lib.txt"), "lib\n");
  EXPECT_FALSE(Exists(dir + "/modules/alpha/.git"));
  EXPECT_THAT(Read(dir + "/modules/gamma/register_types.h"), HasSubstr("initialize_gamma_module"));
  EXPECT_EQ(Read(dir + "/modules/gamma/include/gamma.h"), "// gamma\n");
  EXPECT_THAT(Worktrees(mirror_), ElementsAre(dir));

  const std::string c12 = engine_c_.substr(0, 12);
  EXPECT_THAT(log.Lines(),
              ElementsAre("cloning module alpha from " + URL("alpha"),
                          "cloning module gamma from " + URL("gamma"),
                          "cloning engine mirror from " + engine_ + " (several minutes, ~6 GB)",
                          "assembling workspace for 4.3-stable (" + c12 + ")",
                          "grafting alpha 1.0 (" + alpha_c_.substr(0, 12) + ") into modules/alpha",
                          "fetching submodule thirdparty/lib from " + URL("lib") + " (" +
                              lib_c_.substr(0, 12) + ")",
                          "cloning module alpha submodule thirdparty/lib from " + URL("lib"),
                          StartsWith("grafting gamma 1.0 (")));

  // The mirror is updated for every job, also for a commit it already holds.
  testing::LineLog log2;
  Assembler job2 = ForJob(log2);
  Result<Workspace> by_commit = job2.Prepare(Context(), "JOB2", Spec({}, engine_c_));
  ASSERT_TRUE(by_commit.has_value()) << by_commit.error().Text();
  EXPECT_THAT(by_commit->Modules, IsEmpty());
  EXPECT_THAT(log2.Lines(),
              ElementsAre("updating engine mirror",
                          "assembling workspace for " + engine_c_ + " (" + c12 + ")"));

  ASSERT_TRUE(job.Cleanup(ws).has_value());
  EXPECT_FALSE(Exists(dir));
  EXPECT_THAT(Worktrees(mirror_), ElementsAre(work_ + "/JOB2"));
  EXPECT_TRUE(job.Cleanup(ws).has_value());  // already gone

  // A directory removed behind the assembler's back: clean-up still prunes the record; a
  // workspace that names no mirror is removed from the engine mirror.
  fs::remove_all(work_ + "/JOB2");
  ASSERT_TRUE(job2.Cleanup(Workspace{work_ + "/JOB2", "", {}, ""}).has_value());
  EXPECT_THAT(Worktrees(mirror_), IsEmpty());
  EXPECT_TRUE(Exists(mirror_ + "/HEAD"));  // mirrors stay
}

// A live build of a version registered from another repository is made from that repository,
// in a mirror of its own; a version that names none is made from the configured one.
TEST_F(AssemblerGitTest, TheVersionsOwnRepositoryIsBuilt) {
  const std::string fork = Repo("fork");
  Commit(fork, {{"SConstruct", "# fork\n"}}, "fork");
  const std::string fork_c = Commit(fork, {{"core/core.txt", "fork core\n"}}, "fork 4.3");
  Git({"-C", fork, "tag", "4.3-stable"});

  job::PreparerFactory factory = NewSourcePreparerFactory(base_);
  testing::LineLog log;
  std::unique_ptr<job::Preparer> forked = factory({fork, 4, 3}, log.Writer());
  Result<Workspace> got = forked->Prepare(Context(), "FORK", Spec({}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->GodotCommit, fork_c);
  EXPECT_EQ(got->Mirror, gitcmd::MirrorPath(cache_, "engine", fork));
  EXPECT_EQ(Read(work_ + "/FORK/core/core.txt"), "fork core\n");
  EXPECT_THAT(log.Lines(),
              Contains("cloning engine mirror from " + fork + " (several minutes, ~6 GB)"));
  EXPECT_TRUE(forked->Cleanup(*got).has_value());

  std::unique_ptr<job::Preparer> plain = factory({"", 4, 3}, nullptr);
  got = plain->Prepare(Context(), "PLAIN", Spec({}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->GodotCommit, engine_c_);
  EXPECT_EQ(got->Mirror, mirror_);
  EXPECT_TRUE(plain->Cleanup(*got).has_value());
}

TEST_F(AssemblerGitTest, AFailureAtAnyStepLeavesNoWorktree) {
  struct Case {
    std::string step;
    std::function<void(Assembler&, spec::BuildSpec&)> setup;
    std::function<void(const std::string& err)> check;
  };
  const std::vector<Case> cases = {
      {"module resolution",
       [](Assembler&, spec::BuildSpec& s) {
         s.Modules = {{"nosuch", "", ""}};
       },
       [&](const std::string& err) {
         // Resolve's own error, unchanged.
         auto want = AssemblerPeer::Registry(base_)->Resolve(Context(), 4, 3, {{"nosuch", "", ""}});
         ASSERT_FALSE(want.has_value());
         EXPECT_EQ(err, want.error().Text());
         EXPECT_FALSE(Exists(mirror_));  // the engine mirror is not touched before modules
       }},
      {"engine clone",
       [&](Assembler& a, spec::BuildSpec&) {
         AssemblerPeer::SetGodotRepo(a, dir_ + "/missing.git");
       },
       [&](const std::string& err) {
         const std::string m = gitcmd::MirrorPath(cache_, "engine", dir_ + "/missing.git");
         EXPECT_EQ(err, "clone engine mirror: could not fetch from " + dir_ + "/missing.git");
         EXPECT_FALSE(Exists(m));
       }},
      {"engine ref", [](Assembler&, spec::BuildSpec& s) { s.GodotRef = "nosuch"; },
       [&](const std::string& err) {
         EXPECT_EQ(err,
                   "resolve godot ref \"nosuch\": the engine repository has no commit by that "
                   "name");
       }},
      {"work dir",
       [&](Assembler& a, spec::BuildSpec&) {
         Script(dir_ + "/file", "");
         AssemblerPeer::SetWorkDir(a, dir_ + "/file/workspaces");
       },
       [&](const std::string& err) {
         EXPECT_EQ(err, "create work dir: mkdir " + dir_ + "/file: not a directory");
       }},
      {"worktree add", [&](Assembler&, spec::BuildSpec&) { Hook("exit 1\n"); },
       [&](const std::string& err) {
         // git's command line, which names the server's directories, stays in the log.
         EXPECT_THAT(err, StartsWith("create worktree for 4.3-stable: exit status 1"));
         NoHook();
       }},
      {"graft, second of three modules",
       [](Assembler&, spec::BuildSpec& s) {
         s.Modules = {{"gamma", "", ""}, {"beta", "", ""}, {"alpha", "", ""}};
       },
       [&](const std::string& err) {
         EXPECT_EQ(err,
                   "module beta was grafted to modules/bar, but its register_types.h declares "
                   "initialize_foo_module; godot generates the module registration from the "
                   "directory name and would call initialize_bar_module, which does not exist. "
                   "set this module's path to \"modules/foo\"");
       }},
      {"graft of a module whose links climb out",
       [](Assembler&, spec::BuildSpec& s) {
         s.Modules = {{"chain", "", ""}};
       },
       [&](const std::string& err) {
         EXPECT_EQ(err, "export module chain at " + chain_c_.substr(0, 12) +
                            ": archive entry \"b\" is a symlink to \"a/..\", which escapes "
                            "modules/chain");
       }},
      {"graft outside the workspace",
       [](Assembler&, spec::BuildSpec& s) {
         s.Modules = {{"escape", "", ""}};
       },
       [&](const std::string& err) {
         EXPECT_EQ(err, "module escape would be grafted to ../x, outside the workspace");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    testing::LineLog log;
    Assembler job = ForJob(log);
    spec::BuildSpec spec = Spec({});
    c.setup(job, spec);
    Result<Workspace> got = job.Prepare(Context(), "JOB", spec);
    ASSERT_FALSE(got.has_value());
    c.check(got.error().Text());
    EXPECT_FALSE(Exists(work_ + "/JOB"));
    if (Exists(mirror_)) {
      EXPECT_THAT(Worktrees(mirror_), IsEmpty());
    }
  }
  EXPECT_FALSE(Exists(work_ + "/x"));
}

TEST_F(AssemblerGitTest, ACancelWhileTheWorktreeIsAddedLeavesNoWorktree) {
  testing::LineLog log;
  Assembler warm = ForJob(log);
  auto first = warm.Prepare(Context(), "WARM", Spec({}));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(warm.Cleanup(*first).has_value());
  const std::string marker = dir_ + "/checking-out";
  Hook("touch " + marker + "\nsleep 30\n");

  auto [ctx, cancel] = WithCancel(Context());
  Assembler job = ForJob(log);
  std::optional<Result<Workspace>> got;
  std::thread t([&] { got.emplace(job.Prepare(ctx, "JOB", Spec({}))); });
  for (int i = 0; i < 3000 && !Exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Exists(marker));
  cancel();
  t.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrCanceled)) << got->error().Text();
  EXPECT_THAT(got->error().Text(), StartsWith("create worktree for 4.3-stable: "));
  EXPECT_FALSE(Exists(work_ + "/JOB"));
  EXPECT_THAT(Worktrees(mirror_), IsEmpty());
}

// Every git command of preparation on a repository's content ends at modules.fetch_timeout,
// and the build's user reads the stop as the step and the limit: no git command line and no
// host path. A git first on PATH holds the one command of each row far past the limit (and then
// runs it, so a step without the limit succeeds late instead of failing).
TEST_F(AssemblerGitTest, EveryStepOnARepositorysContentStopsAtTheFetchLimitAndSaysSo) {
  const std::string real_git = Git({"--exec-path"}) + "/git";
  ASSERT_TRUE(Exists(real_git)) << real_git;
  const std::string wrapper_dir = dir_ + "/slow-git";
  fs::create_directories(wrapper_dir);
  gitcmd::testing::ScopedEnv path("PATH", wrapper_dir + ":" + std::string(::getenv("PATH")));
  auto reg = Over(entries_);
  reg->Git.FetchTimeout = std::chrono::seconds(3);
  gitcmd::Runner git;
  git.FetchTimeout = std::chrono::seconds(3);
  const Assembler base = NewAssembler(engine_, cache_, work_, reg, git);

  const std::string stop = ": the command took longer than 3s (modules.fetch_timeout)";
  struct Case {
    std::string step;
    std::string held;  // what the held command's arguments contain
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the engine tree's count", "ls-tree -r -t -l -z --full-tree " + engine_c_,
       "check the engine tree of 4.3-stable at " + engine_c_.substr(0, 12) + stop},
      {"the engine ref", "rev-parse --verify --end-of-options 4.3-stable^{commit}",
       "resolve godot ref \"4.3-stable\"" + stop},
      {"the module ref", "rev-parse --verify --end-of-options main^{commit}",
       "resolve alpha@main" + stop},
      {"the engine worktree", "worktree add --detach", "create worktree for 4.3-stable" + stop},
      {"the module's .gitmodules", alpha_c_ + ":.gitmodules",
       "read .gitmodules of module alpha at " + alpha_c_.substr(0, 12) + stop},
      {"a submodule's tree", "archive --format=tar " + lib_c_,
       "export module alpha submodule thirdparty/lib at " + lib_c_.substr(0, 12) + stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Script(wrapper_dir + "/git", "#!/bin/sh\ncase \" $* \" in\n  *\"" + c.held +
                                     "\"*) sleep 20 ;;\nesac\nexec " + real_git + " \"$@\"\n");
    testing::LineLog log;
    Assembler job = base.ForJob({"", 4, 3}, log.Writer());
    const auto start = std::chrono::steady_clock::now();
    Result<Workspace> got = job.Prepare(Context(), "JOB", Spec({"alpha"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    if (got.has_value()) {
      ADD_FAILURE() << "prepared past the limit";
      ASSERT_TRUE(job.Cleanup(*got).has_value());
      continue;
    }
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_NE(As<gitcmd::FetchStopped>(got.error()), nullptr);
    EXPECT_FALSE(Exists(work_ + "/JOB"));
  }
}

TEST_F(AssemblerGitTest, ARetriedJobReplacesWhatItsEarlierAttemptLeft) {
  testing::LineLog log;
  Assembler job = ForJob(log);
  auto warm = job.Prepare(Context(), "WARM", Spec({}));
  ASSERT_TRUE(warm.has_value()) << warm.error().Text();
  ASSERT_TRUE(job.Cleanup(*warm).has_value());
  const std::string dir = work_ + "/JOB";

  // An attempt killed while git added its worktree: git's record stays locked "initializing".
  Git({"-C", mirror_, "worktree", "add", "--detach", dir, "4.3-stable"});
  Git({"-C", mirror_, "worktree", "lock", "--reason", "initializing", dir});
  Script(dir + "/half-written", "");
  ASSERT_THAT(Worktrees(mirror_), ElementsAre(dir + " (locked)"));
  auto got = job.Prepare(Context(), "JOB", Spec({"alpha"}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(Exists(dir + "/half-written"));
  EXPECT_TRUE(Exists(dir + "/modules/alpha/thirdparty/lib/lib.txt"));
  EXPECT_THAT(Worktrees(mirror_), ElementsAre(dir));

  // An attempt that got its workspace and died before the build ended: a complete worktree with
  // a module in it.
  auto again = job.Prepare(Context(), "JOB", Spec({"alpha"}));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_THAT(Worktrees(mirror_), ElementsAre(dir));

  // A leftover directory that git does not know as a worktree.
  ASSERT_TRUE(job.Cleanup(*again).has_value());
  fs::create_directories(dir + "/modules/alpha");
  Script(dir + "/modules/alpha/stale", "");
  auto third = job.Prepare(Context(), "JOB", Spec({"alpha"}));
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_FALSE(Exists(dir + "/modules/alpha/stale"));
  EXPECT_THAT(Worktrees(mirror_), ElementsAre(dir));
}

// A retried job whose Prepare fails before it reaches the stale-workspace step (the queue does
// not clean up after a failed Prepare, and this may be the last attempt).
TEST_F(AssemblerGitTest, AnEarlyFailureOfARetriedJobStillRemovesWhatItsEarlierAttemptLeft) {
  testing::LineLog log;
  Assembler job = ForJob(log);
  const std::string dir = work_ + "/JOB";
  auto unresolvable =
      AssemblerPeer::Registry(base_)->Resolve(Context(), 4, 3, {{"nosuch", "", ""}});
  ASSERT_FALSE(unresolvable.has_value());
  struct Case {
    std::string step;
    spec::BuildSpec spec;
    std::string err_prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"module resolution", Spec({"nosuch"}), unresolvable.error().Text()},
           {"engine ref", Spec({}, "nosuch"), "resolve godot ref \"nosuch\": "},
       }) {
    SCOPED_TRACE(c.step);
    // The earlier attempt got its workspace and died before the build ended.
    auto earlier = job.Prepare(Context(), "JOB", Spec({"alpha"}));
    ASSERT_TRUE(earlier.has_value()) << earlier.error().Text();
    ASSERT_THAT(Worktrees(mirror_), ElementsAre(dir));
    auto got = job.Prepare(Context(), "JOB", c.spec);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.err_prefix));
    EXPECT_FALSE(Exists(dir));
    EXPECT_THAT(Worktrees(mirror_), IsEmpty());
  }
}

// From Prepare to Cleanup the build uses the engine mirror's worktree record: the bound on all
// mirrors may remove the mirror only once the workspace is cleaned up.
TEST_F(AssemblerGitTest, EngineMirrorStaysWhileAJobUsesIt) {
  const std::int64_t limit = 64 << 20;
  auto mirrors = std::make_shared<gitcmd::MirrorCache>(cache_, limit);
  gitcmd::Runner git;
  git.EngineMirrorMaxBytes = 8 << 20;
  Assembler base = NewAssembler(engine_, cache_, work_, Over(entries_), git, {}, mirrors);
  testing::LineLog log;
  Assembler job = base.ForJob({"", 4, 3}, log.Writer());
  Result<Workspace> ws = job.Prepare(Context(), "JOB1", Spec({}));
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  ASSERT_TRUE(Exists(mirror_ + "/HEAD"));

  // Another sync that needs the whole bound finds nothing it may remove.
  const std::string other = cache_ + "/modules/other.git";
  const gitcmd::MirrorLimit all{limit, "modules.mirror_max_bytes"};
  EXPECT_FALSE(mirrors->MakeRoom(other, all).has_value());
  EXPECT_TRUE(Exists(mirror_ + "/HEAD"));

  ASSERT_TRUE(job.Cleanup(*ws).has_value());
  Result<gitcmd::MirrorRoom> room = mirrors->MakeRoom(other, all);
  ASSERT_TRUE(room.has_value()) << room.error().Text();
  EXPECT_FALSE(Exists(mirror_));
}

// A build marks its engine mirror and its modules' mirrors used from the start of its
// preparation: the room that a clone of one of its modules needs is made by removing an idle
// mirror of no use to it, however old the build's own mirrors are.
TEST_F(AssemblerGitTest, ABuildNeverRemovesItsOwnMirrorsToMakeRoom) {
  testing::LineLog warm_log;
  Assembler warm = ForJob(warm_log);
  auto first = warm.Prepare(Context(), "WARM", Spec({}));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(warm.Cleanup(*first).has_value());
  const std::string gamma = gitcmd::MirrorPath(cache_, "module", URL("gamma"));
  Git({"clone", "-q", "--mirror", dir_ + "/gamma.git", gamma});
  Git({"-C", gamma, "remote", "set-url", "origin", URL("gamma")});
  const std::string other = cache_ + "/modules/0123456789abcdef.git";
  fs::create_directories(other);
  Script(other + "/pack", std::string(3 << 20, 'x'));
  auto age = [this](const std::string& path, int seconds) {
    Script(path + "/kept", "");
    const time_t at = ::time(nullptr) - seconds;
    const struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  age(mirror_, 1000);
  age(gamma, 900);
  age(other, 100);

  // Cloning alpha (which gamma requires, so it comes first) needs room for its bound: only by
  // removing one of the three, the two oldest being this build's.
  const std::int64_t module_bound = 2 << 20;
  const std::int64_t limit =
      module_bound + gitcmd::DiskUsage(mirror_) + gitcmd::DiskUsage(gamma) + (3 << 20) - 1;
  auto mirrors = std::make_shared<gitcmd::MirrorCache>(cache_, limit);
  std::shared_ptr<registry::Registry> reg = Over(entries_);
  reg->Git.MirrorMaxBytes = module_bound;
  reg->SetMirrorCache(mirrors);
  gitcmd::Runner git;
  git.EngineMirrorMaxBytes = gitcmd::DiskUsage(mirror_) + (1 << 20);
  Assembler base = NewAssembler(engine_, cache_, work_, reg, git, {}, mirrors);
  testing::LineLog log;
  Assembler job = base.ForJob({"", 4, 3}, log.Writer());
  Result<Workspace> ws = job.Prepare(Context(), "JOB1", Spec({"gamma"}));
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  EXPECT_FALSE(Exists(other));
  EXPECT_TRUE(Exists(mirror_ + "/kept"));
  EXPECT_TRUE(Exists(gamma + "/kept"));
  EXPECT_THAT(log.Lines(), Contains("updating engine mirror"));
  EXPECT_THAT(log.Lines(), Contains("cloning module alpha from " + URL("alpha")));
  EXPECT_THAT(log.Lines(), ::testing::Not(Contains(StartsWith("cloning module gamma"))));
  EXPECT_TRUE(job.Cleanup(*ws).has_value());
}

TEST_F(AssemblerGitTest, TwoJobsAtOnceShareTheMirrorLocks) {
  testing::LineLog warm_log;
  Assembler warm = ForJob(warm_log);
  auto first = warm.Prepare(Context(), "WARM", Spec({}));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(warm.Cleanup(*first).has_value());
  // Each worktree addition records when it starts and ends; without the engine lock the two
  // would overlap.
  const std::string events = dir_ + "/events";
  Hook("echo \"start $(basename \"$PWD\")\" >> " + events +
       "\nsleep 0.5\necho \"end $(basename \"$PWD\")\" >> " + events + "\n");

  catalog::Snapshot snap;
  snap.Repo = engine_;
  snap.Major = 4;
  snap.Minor = 3;
  snap.Entries = entries_;
  testing::LineLog log_a, log_b;
  Assembler a = ForJob(log_a);                            // live catalog
  Assembler b = base_.ForSnapshot(snap, log_b.Writer());  // frozen catalog
  std::optional<Result<Workspace>> got_a, got_b;
  std::thread ta([&] { got_a.emplace(a.Prepare(Context(), "JOBA", Spec({"alpha"}))); });
  std::thread tb([&] { got_b.emplace(b.Prepare(Context(), "JOBB", Spec({"alpha"}))); });
  ta.join();
  tb.join();
  ASSERT_TRUE(got_a->has_value()) << got_a->error().Text();
  ASSERT_TRUE(got_b->has_value()) << got_b->error().Text();

  const std::string ev = Read(events);
  const bool a_first = ev.starts_with("start JOBA");
  const std::string x = a_first ? "JOBA" : "JOBB", y = a_first ? "JOBB" : "JOBA";
  EXPECT_EQ(ev, "start " + x + "\nend " + x + "\nstart " + y + "\nend " + y + "\n");

  // The module and its submodule were cloned once, by whichever job came first; the other
  // waited for the mirror and used it.
  std::vector<std::string> all = log_a.Lines();
  for (const std::string& l : log_b.Lines()) all.push_back(l);
  auto count = [&](const std::string& prefix) {
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("cloning module alpha from "), 1);
  EXPECT_EQ(count("cloning module alpha submodule thirdparty/lib from "), 1);
  EXPECT_EQ(count("updating engine mirror"), 2);
  for (testing::LineLog* log : {&log_a, &log_b}) {
    const std::vector<std::string> lines = log->Lines();
    auto update = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("updating engine mirror");
    });
    auto assemble = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("assembling workspace for ");
    });
    EXPECT_LT(update, assemble);
  }
  for (const Workspace& ws : {**got_a, **got_b}) {
    EXPECT_EQ(Read(ws.Dir + "/modules/alpha/thirdparty/lib/lib.txt"), "lib\n");
  }
  EXPECT_THAT(Worktrees(mirror_),
              ::testing::UnorderedElementsAre(work_ + "/JOBA", work_ + "/JOBB"));
}

}  // namespace
}  // namespace cvn::source
