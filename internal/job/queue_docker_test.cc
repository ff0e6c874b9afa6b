// The build queue's reliability against the real services: PostgreSQL (CVN_TEST_DATABASE_URL, a
// fresh database per test), a Docker Engine (CVN_TEST_DOCKER_HOST) with the local builder images
// of scripts/builder-images.sh, and the stand-in engine tree, laid out per job by a preparer of
// the test's own. Several queue instances on one database stand for several server processes;
// one of them runs in a real process of its own (cvn_queue_test_worker) so that it can be killed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/artifact/fs_store.h"
#include "internal/base/process.h"
#include "internal/job/queue.h"
#include "internal/job/queue_fakes_test.h"
#include "internal/job/stand_in_preparer_test.h"
#include "internal/runner/docker_errors.h"
#include "internal/runner/docker_runner_peer_test.h"
#include "internal/runner/runner.h"
#include "internal/store/pg_cluster_test.h"
#include "internal/store/pg_fixture_test.h"
#include "internal/store/postgres.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::job {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::StandInPreparer;
using SteadyClock = std::chrono::steady_clock;

// Builds under the vfs storage driver copy the whole builder image per container: generous.
constexpr auto kBuildWait = 240s;
// The server's shut-down waits this long for the build queue to stop.
constexpr auto kStopGrace = 60s;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Polls `fn` every 100 ms until it holds or `timeout` has passed.
bool Eventually(const std::function<bool()>& fn, SteadyClock::duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (!fn()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

spec::BuildSpec Spec(std::vector<std::string> extra = {}) {
  spec::BuildSpec s = testing::ValidSpec();
  s.ExtraSCons = std::move(extra);
  return s;
}

// The real runner, counting the builds it was asked for per job; it removes earlier attempts
// when the runner it wraps does.
class CountingRunner final : public job::Runner, public EarlierAttemptRemover {
 public:
  explicit CountingRunner(std::shared_ptr<job::Runner> inner) : inner_(std::move(inner)) {}

  cvn::Status RemoveEarlierAttempts(const Context& ctx, std::string_view job_id,
                                    Output& out) override {
    auto* remover = dynamic_cast<EarlierAttemptRemover*>(inner_.get());
    return remover != nullptr ? remover->RemoveEarlierAttempts(ctx, job_id, out) : OkStatus();
  }

  Result<std::vector<artifact::Ref>> Build(const Context& ctx, std::string_view job_id,
                                           const Workspace& workspace, const spec::BuildSpec& spec,
                                           Output& out) override {
    {
      std::lock_guard lock(mu_);
      builds_[std::string(job_id)]++;
    }
    return inner_->Build(ctx, job_id, workspace, spec, out);
  }

  std::map<std::string, int> Builds() const {
    std::lock_guard lock(mu_);
    return builds_;
  }

 private:
  std::shared_ptr<job::Runner> inner_;
  mutable std::mutex mu_;
  std::map<std::string, int> builds_;
};

// The stand-in preparer, first telling `before` which job it prepares.
class WatchedPreparer final : public Preparer {
 public:
  WatchedPreparer(std::unique_ptr<Preparer> inner, std::function<void(std::string_view)> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}

  cvn::Status Cleanup(const Workspace& workspace) override { return inner_->Cleanup(workspace); }
  Result<Workspace> Prepare(const Context& ctx, std::string_view job_id,
                            const spec::BuildSpec& spec) override {
    if (before_) before_(job_id);
    return inner_->Prepare(ctx, job_id, spec);
  }

 private:
  std::unique_ptr<Preparer> inner_;
  std::function<void(std::string_view)> before_;
};

// One queue over its own store (its own pool), as one server process has.
struct Instance {
  std::shared_ptr<store::Postgres> db;
  std::shared_ptr<CountingRunner> runner;
  std::unique_ptr<LogCapture> log;
  std::shared_ptr<Queue> queue;
  std::string logs;  // the queue's log directory

  std::jthread thread;
  CancelFunc stop;
  cvn::Status result;

  bool Running() const { return thread.joinable(); }
  void Run() {
    auto [ctx, cancel] = WithCancel(Context());
    stop = cancel;
    thread = std::jthread([this, ctx = ctx] { result = queue->Start(ctx); });
  }
  // Stops the queue; returns what Start returned.
  cvn::Status Stop() {
    if (thread.joinable()) {
      stop();
      thread.join();
    }
    return result;
  }
  std::string LogText(const std::string& id) const {
    return ReadFile(fs::path(logs) / (id + ".log"));
  }
};

class QueueDockerTest : public store::testing::FreshDatabaseTest {
 protected:
  void SetUp() override {
    const char* host = std::getenv("CVN_TEST_DOCKER_HOST");
    if (host == nullptr || *host == '\0') {
      if (store::testing::ServicesRequired()) {
        FAIL() << "CVN_TEST_DOCKER_HOST is not set (start scripts/services.sh)";
      }
      GTEST_SKIP() << "CVN_TEST_DOCKER_HOST is not set; start scripts/services.sh";
    }
    docker_host_ = host;
    FreshDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    root_ = tmp_dir_.path();
    work_ = root_ + "/work";
    artifacts_ = root_ + "/artifacts";
    fs::create_directories(work_);
    fs::create_directories(artifacts_);

    runner::Options options = DockerOptions();
    options.Log = docker_log_.Logger();
    auto docker = runner::NewDockerRunner(Context(), std::move(options));
    ASSERT_TRUE(docker.has_value()) << docker.error().Text();
    docker_ = *docker;
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    ASSERT_TRUE(runner::DockerRunnerPeer::Client(*docker_)
                    .ImageInspect(ctx, "cvn/linux:latest")
                    .has_value())
        << "cvn/linux:latest is missing: run scripts/builder-images.sh";
  }

  runner::Options DockerOptions() const {
    runner::Options o;
    o.Host = docker_host_;
    o.ImagePrefix = "cvn/";
    o.ImageTag = "latest";
    o.Jobs = 1;
    o.Store = artifact::NewFSStore(artifacts_);
    o.WorkspaceMount = std::string(runner::kWorkspaceMountBind);
    return o;
  }

  void TearDown() override {
    for (auto& i : instances_) {
      IgnoreError(i->Stop(), "a test that cares about stopping checks it itself");
    }
    for (auto& i : instances_) {
      if (i->db) i->db->Close();
    }
    instances_.clear();
    if (docker_) docker_->Close();
    FreshDatabaseTest::TearDown();
  }

  std::shared_ptr<store::Postgres> OpenStore(const std::string& url) {
    auto pg = store::OpenWith(Context(), {.DSN = url, .SkipBootstrap = true, .MaxConns = 8});
    EXPECT_TRUE(pg.has_value()) << pg.error().Text();
    return pg.has_value() ? std::shared_ptr<store::Postgres>(std::move(*pg)) : nullptr;
  }

  // A queue instance named `worker` with `workers` loops, a short lease by default, heartbeats
  // every second and fast polling, over a store of its own on `url` (the test's database when
  // empty), building with `docker` (the test's runner when null); not started.
  Instance& NewInstance(const std::string& worker, int workers, Duration lease = 3s,
                        std::string url = "", std::shared_ptr<job::Runner> docker = nullptr) {
    auto inst = std::make_unique<Instance>();
    inst->db = OpenStore(url.empty() ? url_ : url);
    inst->runner = std::make_shared<CountingRunner>(docker ? docker : docker_);
    inst->log = std::make_unique<LogCapture>();
    inst->logs = root_ + "/logs-" + worker;
    QueueConfig c;
    c.PublicLogs = inst->db;
    c.Store = inst->db;
    c.Runner = inst->runner;
    c.NewPreparer = [work = work_, before = before_prepare_](const EngineSource&,
                                                             ProgressWriter log) {
      return std::make_unique<WatchedPreparer>(
          std::make_unique<StandInPreparer>(work, CVN_STAND_IN_ENGINE_DIR, 0s, std::move(log)),
          before);
    };
    c.LogDir = inst->logs;
    c.WorkerID = worker;
    c.Lease = lease;
    c.HeartbeatInterval = 1s;
    c.PollInterval = 200ms;
    c.Workers = workers;
    c.Log = inst->log->Logger();
    auto q = NewQueue(std::move(c));
    EXPECT_TRUE(q.has_value()) << q.error().Text();
    if (q.has_value()) inst->queue = *q;
    instances_.push_back(std::move(inst));
    return *instances_.back();
  }

  static std::string Submit(Instance& i, const spec::BuildSpec& spec) {
    Result<Job> job = i.queue->Submit(Context(), spec, {});
    EXPECT_TRUE(job.has_value()) << job.error().Text();
    return job.has_value() ? job->ID : "";
  }

  static Job Get(store::Postgres& db, const std::string& id) {
    Result<Job> j = db.Get(Context(), id);
    EXPECT_TRUE(j.has_value()) << j.error().Text();
    return j.value_or(Job{});
  }
  static bool WaitStatus(store::Postgres& db, const std::string& id,
                         const std::function<bool(const Status&)>& pred,
                         SteadyClock::duration timeout = kBuildWait) {
    return Eventually(
        [&] {
          Result<Job> j = db.Get(Context(), id);
          return j.has_value() && pred(j->Status);
        },
        timeout);
  }
  static bool WaitTerminal(store::Postgres& db, const std::string& id) {
    return WaitStatus(db, id, [](const Status& s) { return s.Terminal(); });
  }
  // The claims the job has had and the worker named on its row ("" when none).
  static std::pair<int, std::string> Claims(store::Postgres& db, const std::string& id) {
    auto row = db.Pool().QueryRow(
        Context(), "SELECT attempts, COALESCE(worker_id, '') FROM jobs WHERE id = $1", {id});
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    if (!row.has_value()) return {-1, ""};
    return {row->Get<std::int32_t>(0).value_or(-1), row->Get<std::string>(1).value_or("?")};
  }

  // Whether the build container of the job exists on the daemon.
  bool ContainerExists(const std::string& id) {
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    cvn::Status st =
        runner::DockerRunnerPeer::Client(*docker_).ContainerInspect(ctx, runner::containerName(id));
    if (st.has_value()) return true;
    EXPECT_TRUE(runner::IsNotFound(st.error())) << st.error().Text();
    return false;
  }
  // Whether the job's container is gone, waiting for a removal still under way.
  bool ContainerRemoved(const std::string& id) {
    std::string wrong = runner::WaitContainerGone(*docker_, runner::containerName(id));
    EXPECT_EQ(wrong, "");
    return wrong.empty();
  }
  // Waits until the job's container runs SCons and its log (in `logs`) shows `line`.
  bool WaitBuilding(store::Postgres& db, const std::string& id, const std::string& logs,
                    std::string_view line) {
    return WaitStatus(db, id, [](const Status& s) { return s == kStatusBuilding; }) &&
           Eventually(
               [&] {
                 return ReadFile(fs::path(logs) / (id + ".log")).find(line) != std::string::npos;
               },
               kBuildWait) &&
           ContainerExists(id);
  }

  std::string docker_host_;
  testsupport::TempDir tmp_dir_{"cvn-queue-docker"};
  std::string root_;
  std::string work_;
  std::string artifacts_;
  LogCapture docker_log_;  // the server log lines of docker_
  std::shared_ptr<runner::DockerRunner> docker_;
  std::vector<std::unique_ptr<Instance>> instances_;
  // Called with the job id whenever a preparer of an instance made afterwards starts preparing.
  std::function<void(std::string_view)> before_prepare_;
};

TEST_F(QueueDockerTest, TwoInstancesBuildEveryJobExactlyOnce) {
  Instance& a = NewInstance("queue-a", 2);
  Instance& b = NewInstance("queue-b", 2);
  ASSERT_TRUE(a.queue && b.queue);
  a.Run();
  b.Run();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(Submit(i % 2 == 0 ? a : b, Spec()));

  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(WaitTerminal(*a.db, id));
  }
  std::map<std::string, int> built_by_a = a.runner->Builds();
  std::map<std::string, int> built_by_b = b.runner->Builds();
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    Job j = Get(*a.db, id);
    EXPECT_EQ(j.Status, kStatusSucceeded) << j.Error << "\n" << a.LogText(id) << b.LogText(id);
    EXPECT_EQ(j.Error, "");
    ASSERT_EQ(j.Artifacts.size(), 1u);
    EXPECT_EQ(j.Artifacts[0].Name, "godot.linuxbsd.editor.x86_64");
    EXPECT_TRUE(fs::exists(fs::path(artifacts_) / id / "godot.linuxbsd.editor.x86_64"));
    EXPECT_EQ(Claims(*a.db, id).first, 1);
    EXPECT_EQ(built_by_a[id] + built_by_b[id], 1);
    EXPECT_TRUE(ContainerRemoved(id)) << a.LogText(id) << b.LogText(id);
  }
  // Both instances took part: neither sat idle while the other worked through the queue.
  EXPECT_GT(built_by_a.size(), 0u);
  EXPECT_GT(built_by_b.size(), 0u);
  EXPECT_TRUE(a.log->With("could not claim a job").empty());
  EXPECT_TRUE(b.log->With("could not claim a job").empty());
}

// A server process killed mid-build: its job comes back through the lease and is built once
// more, by the other instance. The container the dead run left compiling in the job's workspace
// is gone, as the engine reports, before the next attempt's preparer lays the workspace out
// again, and the other instance's log names it.
TEST_F(QueueDockerTest, AKilledWorkersJobIsBuiltAgainByTheOtherInstance) {
  std::mutex seen_mu;
  std::vector<std::string> seen_at_prepare;  // per call: the job's containers the engine lists
  before_prepare_ = [&](std::string_view job_id) {
    auto [ctx, cancel] = WithTimeout(Context(), 30s);
    auto listed = runner::DockerRunnerPeer::Client(*docker_).ContainerList(
        ctx, fmt::format("{}={}", runner::kJobLabel, job_id));
    std::string names;
    if (!listed.has_value()) names = "<" + listed.error().Text() + ">";
    for (const runner::ContainerSummary& c :
         listed.has_value() ? *listed : std::vector<runner::ContainerSummary>{}) {
      names += c.Name + " ";
    }
    std::lock_guard lock(seen_mu);
    seen_at_prepare.push_back(names);
  };
  Instance& b = NewInstance("queue-b", 1);
  ASSERT_TRUE(b.queue);
  const std::string worker_logs = root_ + "/logs-dead";
  std::mutex out_mu;
  std::string worker_out;
  ProcessOptions opts;
  opts.argv = {CVN_QUEUE_TEST_WORKER,
               "--database=" + url_,
               "--docker-host=" + docker_host_,
               std::string("--engine=") + CVN_STAND_IN_ENGINE_DIR,
               "--work=" + work_,
               "--artifacts=" + artifacts_,
               "--logs=" + worker_logs,
               "--worker-id=dead",
               "--lease=3s",
               "--poll=100ms",
               "--hold=300"};
  opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  opts.merge_stderr = true;
  opts.on_output = [&](OutputStream, std::string_view chunk) {
    std::lock_guard lock(out_mu);
    worker_out.append(chunk);
  };
  auto output = [&] {
    std::lock_guard lock(out_mu);
    return worker_out;
  };
  auto worker = Process::Start(Context(), std::move(opts));
  ASSERT_TRUE(worker.has_value()) << worker.error().Text();

  // Submitted through the instance that is not running yet, so only the worker process claims.
  const std::string id = Submit(b, Spec());
  ASSERT_TRUE(WaitBuilding(*b.db, id, worker_logs, "stand-in engine: holding 300s")) << output();
  EXPECT_EQ(Claims(*b.db, id), std::make_pair(1, std::string("dead/1")));

  ASSERT_EQ(::kill(worker->Pid(), SIGKILL), 0);
  auto ended = worker->Wait();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Text(), "signal: killed");
  // The dead run's container goes on without it.
  EXPECT_TRUE(ContainerExists(id));
  EXPECT_EQ(Get(*b.db, id).Status, kStatusBuilding);

  b.Run();
  ASSERT_TRUE(WaitTerminal(*b.db, id));
  Job j = Get(*b.db, id);
  const std::string log = b.LogText(id);
  EXPECT_EQ(j.Status, kStatusSucceeded) << j.Error << "\n" << log;
  EXPECT_EQ(Claims(*b.db, id).first, 2);
  EXPECT_EQ(b.runner->Builds()[id], 1);
  ASSERT_EQ(j.Artifacts.size(), 1u);
  EXPECT_EQ(j.Artifacts[0].Name, "godot.linuxbsd.editor.x86_64");
  EXPECT_FALSE(b.log->With("returned jobs to the queue after their leases lapsed").empty());
  EXPECT_THAT(log,
              HasSubstr(fmt::format("removing a build container left by an earlier attempt: {}\n",
                                    runner::containerName(id))));
  {
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(seen_at_prepare, std::vector<std::string>{""});
  }
  const std::vector<std::string> removed =
      docker_log_.With("removed a container left by an earlier attempt");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_THAT(removed[0], HasSubstr(fmt::format("job={} container={} instance=", id,
                                                runner::containerName(id))));
  EXPECT_TRUE(ContainerRemoved(id));
}

// A heartbeat that sees the cancel request stops renewing the lease, so the lease must outlast the
// build's wind-down (the forced removal of the container): with a lease of a few seconds the
// reaper would record the job "canceled after execution lease expired" and refuse the worker's
// own outcome.
TEST_F(QueueDockerTest, ACancelDuringBuildingStopsTheContainer) {
  Instance& a = NewInstance("queue-a", 2, 60s);
  // Another process, which does not run the job: its cancel reaches the build through the
  // running instance's next heartbeat.
  Instance& other = NewInstance("queue-c", 1);
  ASSERT_TRUE(a.queue && other.queue);
  a.Run();
  const std::string here = Submit(a, Spec({"stand_in_sleep=300"}));
  const std::string elsewhere = Submit(a, Spec({"stand_in_sleep=300"}));
  for (const std::string& id : {here, elsewhere}) {
    ASSERT_TRUE(WaitBuilding(*a.db, id, a.logs, "stand-in engine: sleeping 300s")) << id;
  }

  const auto canceled_at = SteadyClock::now();
  cvn::Status st = a.queue->Cancel(Context(), here);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  st = other.queue->Cancel(Context(), elsewhere);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  for (const std::string& id : {here, elsewhere}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(WaitTerminal(*a.db, id));
    ASSERT_TRUE(Eventually([&] { return a.queue->Logs(id) == nullptr; }, kBuildWait));
    Job j = Get(*a.db, id);
    EXPECT_EQ(j.Status, kStatusCanceled);
    EXPECT_EQ(j.Error, "canceled");
    EXPECT_TRUE(j.Artifacts.empty());
    EXPECT_EQ(LastLine(a.LogText(id)), "cvn: build canceled");
    EXPECT_TRUE(ContainerRemoved(id));
  }
  // The container's 300 s sleep was cut short: both ended well within it.
  EXPECT_LT(SteadyClock::now() - canceled_at, 60s);
  EXPECT_EQ(a.log->With("build canceled").size(), 2u);
}

// A build stopped at its disk limit fails with the limit's error, and what it wrote goes with its
// workspace and its container.
TEST_F(QueueDockerTest, ABuildPastItsDiskLimitFailsNamingItAndLeavesNothing) {
  runner::Options o = DockerOptions();
  o.DiskLimit = 64 << 20;
  auto limited = runner::NewDockerRunner(Context(), std::move(o));
  ASSERT_TRUE(limited.has_value()) << limited.error().Text();
  Instance& a = NewInstance("queue-limits", 1, 60s, "", *limited);
  ASSERT_TRUE(a.queue);
  a.Run();
  const std::string id = Submit(a, Spec({"stand_in_fill=96"}));
  ASSERT_TRUE(WaitTerminal(*a.db, id));
  ASSERT_TRUE(Eventually([&] { return a.queue->Logs(id) == nullptr; }, kBuildWait));
  Job j = Get(*a.db, id);
  EXPECT_EQ(j.Status, kStatusFailed);
  EXPECT_THAT(j.Error, ::testing::MatchesRegex(
                           "build stopped: it takes .* of disk, past the per-build disk limit of "
                           "64 MiB \\(build\\.disk_limit\\)"));
  EXPECT_EQ(LastLine(a.LogText(id)), "cvn: build failed: " + j.Error);
  EXPECT_THAT(a.LogText(id), HasSubstr("stand-in engine: wrote 96 MiB"));
  EXPECT_TRUE(ContainerRemoved(id));
  EXPECT_FALSE(fs::exists(fs::path(work_) / id));
  (*limited)->Close();
}

TEST_F(QueueDockerTest, StoppingTheQueueRecordsTheBuildFailedWithinTheGrace) {
  Instance& a = NewInstance("queue-a", 1, 60s);
  ASSERT_TRUE(a.queue);
  a.Run();
  const std::string id = Submit(a, Spec({"stand_in_sleep=300"}));
  ASSERT_TRUE(WaitBuilding(*a.db, id, a.logs, "stand-in engine: sleeping 300s"));

  const auto stopped_at = SteadyClock::now();
  cvn::Status result = a.Stop();
  EXPECT_LT(SteadyClock::now() - stopped_at, kStopGrace);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error().Text();

  // Recorded before Start returned: no waiting here.
  Job j = Get(*a.db, id);
  EXPECT_EQ(j.Status, kStatusFailed);
  EXPECT_EQ(j.Error, "context canceled");
  EXPECT_TRUE(j.FinishedAt.has_value());
  EXPECT_EQ(LastLine(a.LogText(id)), "cvn: build failed: context canceled");
  EXPECT_TRUE(ContainerRemoved(id));
}

// The database goes away while the workers wait for work and comes back: the same queue claims
// again, found by polling (the job is submitted by another process, so no wake-up helps).
TEST_F(QueueDockerTest, IdleWorkersResumeClaimingAfterAPostgresRestart) {
  if (store::testing::PgBinDir().empty()) {
    if (store::testing::ServicesRequired()) FAIL() << "postgresql server binaries not found";
    GTEST_SKIP() << "postgresql server binaries not found (install postgresql)";
  }
  store::testing::Cluster cluster;
  cvn::Status st = cluster.Init();
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  Instance& a = NewInstance("queue-a", 2, 3s, cluster.URL());
  Instance& submitter = NewInstance("queue-s", 1, 3s, cluster.URL());
  ASSERT_TRUE(a.queue && submitter.queue);
  a.Run();
  std::this_thread::sleep_for(500ms);  // the loops have polled and wait

  st = cluster.Stop();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_TRUE(a.log->WaitFor("could not claim a job", 10s));
  st = cluster.Start();
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  const std::string id = Submit(submitter, Spec());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitTerminal(*a.db, id));
  Job j = Get(*a.db, id);
  EXPECT_EQ(j.Status, kStatusSucceeded) << j.Error << "\n" << a.LogText(id);
  EXPECT_EQ(Claims(*a.db, id).first, 1);
  EXPECT_EQ(a.runner->Builds()[id], 1);
  EXPECT_TRUE(a.Running());
}

}  // namespace
}  // namespace cvn::job
