// The first end-to-end build: a job submitted through the queue, its sources assembled from git
// (an engine worktree with two modules and a submodule fetched over git://), compiled by SCons
// in the local Debian builder image (scripts/builder-images.sh) on a real Docker Engine, its
// artifacts stored, and its workspace removed; with a real PostgreSQL store holding the catalog,
// the job (admitted anonymously for the catalog build, with the catalog frozen on it), its pins
// and its public progress. See e2e_fixture_test.h for the world it builds.
//
// Needs CVN_TEST_DATABASE_URL and CVN_TEST_DOCKER_HOST (scripts/services.sh) and git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/job/e2e_fixture_test.h"
#include "internal/runner/docker_errors.h"
#include "internal/runner/docker_runner_peer_test.h"
#include "internal/source/assembler_peer_test.h"
#include "internal/source/git_fixture_test.h"
#include "internal/spec/build_spec_test.h"
#include "internal/store/pg_fixture_test.h"

namespace cvn::job {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A fresh database for a fixture that is a git test first.
class FreshDatabase : public store::testing::FreshDatabaseTest {
 public:
  void Create() { SetUp(); }
  void Drop() { TearDown(); }
  const std::string& URL() const { return url_; }

 private:
  void TestBody() override {}
};

class PipelineE2ETest : public source::testing::SourceGitTest {
 protected:
  void SetUp() override {
    SourceGitTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    const char* host = std::getenv("CVN_TEST_DOCKER_HOST");
    if (host == nullptr || *host == '\0') {
      if (store::testing::ServicesRequired()) FAIL() << "CVN_TEST_DOCKER_HOST is not set";
      GTEST_SKIP() << "CVN_TEST_DOCKER_HOST is not set; start scripts/services.sh";
    }
    db_.Create();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pg = store::OpenWith(Context(), {.DSN = db_.URL(), .SkipBootstrap = true, .MaxConns = 8});
    ASSERT_TRUE(pg.has_value()) << pg.error().Text();
    pg_ = std::shared_ptr<store::Postgres>(std::move(*pg));

    fs::create_directories(dir_ + "/served");
    auto daemon = e2e::GitDaemon::Start(dir_ + "/served");
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
    const fs::path engine_src =
        fs::path(CVN_TESTDATA_DIR).parent_path().parent_path() / "runner/testdata/engine";
    auto repos = e2e::MakeRepos(
        [this](const std::vector<std::string>& args) -> Result<std::string> { return Git(args); },
        dir_, engine_src.string(), *daemon_);
    ASSERT_TRUE(repos.has_value()) << repos.error().Text();
    ASSERT_FALSE(HasFailure());
    repos_ = *repos;
    auto version = e2e::RegisterCatalog(Context(), *pg_, repos_.Engine, *daemon_);
    ASSERT_TRUE(version.has_value()) << version.error().Text();
    version_id_ = *version;

    auto stack = e2e::NewStack(Context(), pg_, host, dir_, repos_.Engine, cache_);
    ASSERT_TRUE(stack.has_value()) << stack.error().Text();
    stack_ = std::move(*stack);
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    ASSERT_TRUE(runner::DockerRunnerPeer::Client(*stack_.Docker)
                    .ImageInspect(ctx, "cvn/linux:latest")
                    .has_value())
        << "cvn/linux:latest is missing: run scripts/builder-images.sh";
    auto queue = NewQueue(stack_.Config);
    ASSERT_TRUE(queue.has_value()) << queue.error().Text();
    queue_ = *queue;
  }

  void TearDown() override {
    stop_();
    if (thread_.joinable()) thread_.join();
    queue_.reset();
    daemon_.reset();
    if (pg_) pg_->Close();
    db_.Drop();
    SourceGitTest::TearDown();
  }

  void Start() {
    auto [ctx, cancel] = WithCancel(Context());
    stop_ = cancel;
    thread_ = std::jthread([q = queue_, ctx = ctx] {
      IgnoreError(q->Start(ctx),
                  "the queue runs until the test cancels it; its ending is not tested here");
    });
  }

  static spec::BuildSpec Spec(std::vector<spec::ModuleRef> modules) {
    spec::BuildSpec s = spec::ValidBuildSpec();
    s.GodotRef = std::string(e2e::kEngineRef);
    s.Modules = std::move(modules);
    return s;
  }

  Job Finished(const std::string& id, std::chrono::milliseconds timeout = 10min) {
    auto job = e2e::WaitTerminal(Context(), *pg_, id, timeout);
    EXPECT_TRUE(job.has_value()) << job.error().Text() << "\n" << LogOf(id);
    return job.value_or(Job{});
  }

  std::string LogOf(const std::string& id) { return Read(dir_ + "/logs/" + id + ".log"); }

  // The worktrees the engine mirror records, other than the mirror itself.
  std::vector<std::string> Worktrees() {
    std::vector<std::string> out;
    const std::string text = Git({"-C", source::AssemblerPeer::MirrorPath(stack_.Assembler),
                                  "worktree", "list", "--porcelain"});
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(start, nl - start);
      if (line.starts_with("worktree ")) out.push_back(line.substr(9));
      start = nl + 1;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
  }

  FreshDatabase db_;
  std::shared_ptr<store::Postgres> pg_;
  std::unique_ptr<e2e::GitDaemon> daemon_;
  e2e::Repos repos_;
  std::int64_t version_id_ = 0;
  e2e::Stack stack_;
  std::shared_ptr<Queue> queue_;
  CancelFunc stop_;
  std::jthread thread_;
};

TEST_F(PipelineE2ETest, ACatalogBuildRunsFromSubmissionToStoredArtifacts) {
  Start();
  // A catalog build as an anonymous client submits it: against the revision of the catalog it
  // was shown, which admission freezes on the job.
  spec::BuildSpec s = Spec({{"beta", "", ""}});
  s.GodotVersionID = version_id_;
  auto shown = pg_->CatalogSnapshot(Context(), version_id_, repos_.Engine,
                                    store::Target{"linuxbsd", "x86_64", "standard"});
  ASSERT_TRUE(shown.has_value()) << shown.error().Text();
  s.CatalogRevision = shown->Revision();
  SubmitOptions anonymous;
  anonymous.Anonymous = AnonymousSubmission{.OwnerHash = Sha256Hex("e2e client"),
                                            .IP = "192.0.2.10",
                                            .IdempotencyKey = "e2e-catalog-build",
                                            .DefaultRepo = repos_.Engine,
                                            .Administrator = false};
  auto submitted = queue_->Submit(Context(), s, anonymous);
  ASSERT_TRUE(submitted.has_value()) << submitted.error().Text();
  const std::string id = submitted->ID;
  EXPECT_EQ(submitted->Status, kStatusQueued);
  EXPECT_EQ(submitted->OwnerHash, Sha256Hex("e2e client"));

  const Job done = Finished(id);
  ASSERT_EQ(done.Status, kStatusSucceeded) << done.Error << "\n" << LogOf(id);
  EXPECT_TRUE(done.Error.empty());
  EXPECT_TRUE(done.StartedAt.has_value());
  EXPECT_TRUE(done.FinishedAt.has_value());

  // Each stage saw its own status; packaging comes between the build and success, which the
  // publishing event marks.
  const e2e::Trace t = stack_.Recorder->Of(id);
  EXPECT_EQ(t.StatusAtPrepare, "preparing");
  EXPECT_EQ(t.StatusAtBuild, "building");
  EXPECT_EQ(t.Prepares, 1);
  EXPECT_EQ(t.Builds, 1);
  auto events = pg_->ReadPublicLogs(Context(), id, 0, 256);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  std::vector<std::string> kinds;
  for (const publiclog::Event& e : *events) kinds.push_back(e.Kind.Text());
  EXPECT_THAT(kinds,
              ElementsAre("preparing", "compiling", "compiler_output", "warning", "publishing"));

  // The workspace held the required module with its submodule and the selected module, as plain
  // files, beside the engine's own.
  EXPECT_EQ(t.Dir, dir_ + "/workspaces/" + id);
  EXPECT_THAT(t.ModuleFiles,
              ElementsAre("modules/.keep", "modules/alpha/.gitmodules", "modules/alpha/config.py",
                          "modules/alpha/register_types.h", "modules/alpha/thirdparty/lib/lib.h",
                          "modules/beta/register_types.h"));
  ASSERT_EQ(done.ResolvedModules.size(), 2u);
  EXPECT_EQ(done.ResolvedModules[0].Name, "alpha");
  EXPECT_EQ(done.ResolvedModules[0].Commit, repos_.AlphaCommit);
  EXPECT_EQ(done.ResolvedModules[0].Ref, "refs/tags/v1.0");
  EXPECT_EQ(done.ResolvedModules[0].DestPath, "modules/alpha");
  EXPECT_EQ(done.ResolvedModules[1].Name, "beta");
  EXPECT_EQ(done.ResolvedModules[1].Commit, repos_.BetaCommit);
  auto pins = pg_->SourcePins(Context(), id);
  ASSERT_TRUE(pins.has_value()) << pins.error().Text();
  ASSERT_TRUE(pins->has_value());
  EXPECT_EQ((*pins)->Engine, repos_.EngineCommit);
  EXPECT_EQ((*pins)->Modules.at("alpha"), repos_.AlphaCommit);
  EXPECT_EQ((*pins)->Modules.at("beta"), repos_.BetaCommit);

  // The stored artifact is the program SCons built with both modules enabled, and its record's
  // digest is that of the stored bytes.
  ASSERT_EQ(done.Artifacts.size(), 1u);
  const artifact::Ref& ref = done.Artifacts[0];
  EXPECT_EQ(ref.Name, "godot.linuxbsd.editor.x86_64");
  auto opened = stack_.Artifacts->Open(Context(), id, ref.Name);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto bytes = ReadAll(*opened->body);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  EXPECT_EQ(Sha256Hex(*bytes), ref.SHA256);
  EXPECT_EQ(static_cast<std::int64_t>(bytes->size()), ref.Size);
  const std::string program = dir_ + "/program";
  Script(program, *bytes);
  ProcessOptions run;
  run.argv = {program};
  auto ran = RunProcess(Context(), std::move(run));
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(ran->stdout_data, "stand-in godot linuxbsd editor x86_64 modules [alpha beta]\n");

  // The log holds the assembler's progress, SCons' output and the runner's own lines, in order.
  const std::string log = LogOf(id);
  const auto assembling = log.find(fmt::format("assembling workspace for {} ({})\n",
                                               e2e::kEngineRef, repos_.EngineCommit.substr(0, 12)));
  const auto alpha = log.find(fmt::format("grafting alpha 1.0 ({}) into modules/alpha\n",
                                          repos_.AlphaCommit.substr(0, 12)));
  const auto submodule =
      log.find(fmt::format("fetching submodule thirdparty/lib from {} ({})\n",
                           daemon_->URL("lib.git"), repos_.LibCommit.substr(0, 12)));
  const auto beta = log.find(
      fmt::format("grafting beta 1.0 ({}) into modules/beta\n", repos_.BetaCommit.substr(0, 12)));
  const auto scons = log.find("stand-in engine: platform=linuxbsd arch=x86_64 target=editor");
  const auto scons_done = log.find("scons: done building targets.\n");
  const auto collected = log.find(fmt::format(
      "collected godot.linuxbsd.editor.x86_64 ({} bytes, sha256:{})\n", ref.Size, ref.SHA256));
  for (auto pos : {assembling, alpha, submodule, beta, scons, scons_done, collected}) {
    ASSERT_NE(pos, std::string::npos) << log;
  }
  EXPECT_LT(assembling, alpha);
  EXPECT_LT(alpha, submodule);
  EXPECT_LT(submodule, beta);
  EXPECT_LT(beta, scons);
  EXPECT_LT(scons, scons_done);
  EXPECT_LT(scons_done, collected);

  // The workspace is removed once the build has ended; the mirrors stay.
  ASSERT_TRUE(stack_.Recorder->WaitCleanedUp(id, 60000ms));
  EXPECT_EQ(stack_.Recorder->Of(id).Cleanups, 1);
  EXPECT_FALSE(Exists(t.Dir));
  EXPECT_THAT(Worktrees(), IsEmpty());
  EXPECT_TRUE(Exists(source::AssemblerPeer::MirrorPath(stack_.Assembler) + "/HEAD"));
}

TEST_F(PipelineE2ETest, AModulePinnedToAMissingRefFailsTheBuild) {
  Start();
  auto submitted = queue_->Submit(Context(), Spec({{"alpha", "", "no-such-ref"}}), SubmitOptions{});
  ASSERT_TRUE(submitted.has_value()) << submitted.error().Text();
  const std::string id = submitted->ID;

  const Job done = Finished(id);
  ASSERT_EQ(done.Status, kStatusFailed) << LogOf(id);
  // git's own text, with the mirror's host path and command line, stays in the server's log.
  EXPECT_EQ(done.Error,
            "resolve alpha@no-such-ref: the module's repository has no commit by that name");
  EXPECT_THAT(LogOf(id), HasSubstr("cvn: build failed: " + done.Error));
  const e2e::Trace t = stack_.Recorder->Of(id);
  EXPECT_EQ(t.StatusAtPrepare, "preparing");
  EXPECT_EQ(t.Builds, 0);
  EXPECT_EQ(t.Cleanups, 0);
  EXPECT_FALSE(Exists(dir_ + "/workspaces/" + id));
  EXPECT_TRUE(done.Artifacts.empty());
}

TEST_F(PipelineE2ETest, ACancelMidBuildLeavesNoContainerAndNoWorktree) {
  Start();
  spec::BuildSpec s = Spec({{"beta", "", ""}});
  s.ExtraSCons = {"stand_in_sleep=300"};
  auto submitted = queue_->Submit(Context(), s, SubmitOptions{});
  ASSERT_TRUE(submitted.has_value()) << submitted.error().Text();
  const std::string id = submitted->ID;

  // SCons runs in its container once the stand-in says it sleeps.
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  while (LogOf(id).find("stand-in engine: sleeping") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_THAT(LogOf(id), HasSubstr("stand-in engine: sleeping"));
  const e2e::Trace running = stack_.Recorder->Of(id);
  ASSERT_FALSE(running.Dir.empty());
  EXPECT_TRUE(Exists(running.Dir + "/modules/alpha/thirdparty/lib/lib.h"));
  ASSERT_TRUE(queue_->Cancel(Context(), id).has_value());

  const Job done = Finished(id, 2min);
  EXPECT_EQ(done.Status, kStatusCanceled) << LogOf(id);
  EXPECT_EQ(done.Error, "canceled");
  EXPECT_TRUE(done.Artifacts.empty());
  EXPECT_EQ(runner::WaitContainerGone(*stack_.Docker, runner::containerName(id)), "");
  // The outcome is recorded after the workspace was removed.
  EXPECT_EQ(stack_.Recorder->Of(id).Cleanups, 1);
  EXPECT_FALSE(Exists(running.Dir));
  EXPECT_THAT(Worktrees(), IsEmpty());
}

}  // namespace
}  // namespace cvn::job
