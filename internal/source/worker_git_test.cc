// Preparation on a build queue's worker: a module whose repository makes preparation expensive
// must not hold the worker past a cancel. The queue runs over the in-memory store with one worker
// loop and the real assembler as its preparer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/job/queue.h"
#include "internal/job/queue_fakes_test.h"
#include "internal/source/assembler.h"
#include "internal/source/git_fixture_test.h"
#include "internal/source/preparer.h"

namespace cvn::source {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;

class WorkerGitTest : public testing::SourceGitTest {
 protected:
  void TearDown() override {
    stop_();
    if (loop_.joinable()) loop_.join();
    testing::SourceGitTest::TearDown();
  }

  // Starts a queue with one worker loop that prepares with `shared` and builds with a runner
  // that succeeds at once.
  void Start(Assembler shared) {
    store_ = std::make_shared<job::testing::MemStore>();
    job::QueueConfig c;
    c.PublicLogs = store_;
    c.Store = store_;
    c.Runner = std::make_shared<job::testing::FakeRunner>();
    c.NewPreparer = NewSourcePreparerFactory(shared);
    c.NewSnapshotPreparer = NewSourceSnapshotPreparerFactory(shared);
    c.Versions = [](const Context&, std::string_view) -> Result<job::EngineSource> {
      return job::EngineSource{"", 4, 3};
    };
    c.LogDir = dir_ + "/logs";
    c.WorkerID = "worker";
    c.Workers = 1;
    c.Lease = 10s;
    c.HeartbeatInterval = 50ms;
    c.PollInterval = 50ms;
    c.Log = capture_.Logger();
    Result<std::shared_ptr<job::Queue>> made = job::NewQueue(std::move(c));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    queue_ = *made;
    auto [ctx, stop] = WithCancel(Context());
    stop_ = stop;
    loop_ = std::jthread([q = queue_, ctx = ctx] {
      IgnoreError(q->Start(ctx), "the test looks at the jobs, not at how the queue stopped");
    });
  }

  std::string Submit(std::vector<std::string> modules) {
    spec::BuildSpec s = job::testing::ValidSpec();
    for (std::string& m : modules) s.Modules.push_back({std::move(m), "", ""});
    Result<job::Job> got = queue_->Submit(Context(), s, {});
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.has_value() ? got->ID : "";
  }

  std::shared_ptr<job::testing::MemStore> store_;
  std::shared_ptr<job::Queue> queue_;
  job::testing::LogCapture capture_;
  CancelFunc stop_;
  std::jthread loop_;
};

// The shape that once held a worker for minutes: a module with one real submodule and 400,000
// further .gitmodules sections (about 32 MB). Cancelled while it is prepared, it ends within
// seconds, refused or cancelled, and a plain build submitted with the cancel gets the worker.
// The cancel comes once git has printed the file, while the server reads what it printed.
TEST_F(WorkerGitTest, AModuleWithAHugeGitmodulesDoesNotHoldTheWorker) {
  const std::string engine = Repo("engine");
  Commit(engine, {{"SConstruct", "# engine\n"}}, "4.3");
  Git({"-C", engine, "tag", "4.3-stable"});
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib\n"}}, "lib");
  std::string gitmodules = "[submodule \"lib\"]\n\tpath = lib\n\turl = ../lib\n";
  for (int i = 0; i < 400000; ++i) {
    const std::string n = std::to_string(i);
    gitmodules += "[submodule \"n" + n + "\"]\n\tpath = p" + n + "\n\turl = " + URL("n" + n) + "\n";
  }
  const std::string big = Repo("big");
  const std::string big_c = CommitWithLinks(
      big, {{"register_types.h", "void initialize_big_module();\n"}, {".gitmodules", gitmodules}},
      {}, {{"lib", lib_c}}, "big");

  // The read of .gitmodules is marked when git has printed it: from there on the server's own
  // reading of it is what runs.
  const std::string real_git = Git({"--exec-path"}) + "/git";
  const std::string wrapper_dir = dir_ + "/marking-git";
  const std::string printed = dir_ + "/gitmodules-printed";
  fs::create_directories(wrapper_dir);
  Script(wrapper_dir + "/git", "#!/bin/sh\ncase \" $* \" in\n  *\":.gitmodules \"*) " + real_git +
                                   " \"$@\"; rc=$?; touch " + printed +
                                   "; exit $rc ;;\nesac\nexec " + real_git + " \"$@\"\n");
  gitcmd::testing::ScopedEnv path("PATH", wrapper_dir + ":" + std::string(::getenv("PATH")));

  Start(NewAssembler(engine, cache_, dir_ + "/workspaces", Over({Module("big", URL("big"))})));
  const std::string id = Submit({"big"});
  for (int i = 0; i < 12000 && !Exists(printed) && !store_->RowOf(id).job.Status.Terminal(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // git has exited by now; the server takes what it printed a moment later.
  std::this_thread::sleep_for(200ms);
  const auto canceled_at = std::chrono::steady_clock::now();
  // A preparation refused by then can no longer be cancelled; either way the worker is freed.
  IgnoreError(queue_->Cancel(Context(), id), "the job may already have failed");
  const std::string plain = Submit({});

  ASSERT_TRUE(store_->WaitStatus(plain, job::kStatusSucceeded, 60s))
      << "the first build is still " << store_->RowOf(id).job.Status.Text() << " after "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          canceled_at)
             .count()
      << "s";
  EXPECT_LT(std::chrono::steady_clock::now() - canceled_at, 20s);
  const job::Job stopped = store_->RowOf(id).job;
  EXPECT_THAT(stopped.Status.Text(), AnyOf("canceled", "failed"));
  EXPECT_THAT(stopped.Error,
              AnyOf("canceled", "module big: .gitmodules at " + big_c.substr(0, 12) +
                                    " has more than 256 submodule entries; at most 256 are "
                                    "read, four times the 64 submodules one module may pull in"));
}

}  // namespace
}  // namespace cvn::source
