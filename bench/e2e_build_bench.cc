// End-to-end build time: from Queue::Submit to the job's recorded success, for the end-to-end
// fixture of internal/job/e2e_fixture_test.h (the stand-in engine tagged 4.3-stable; module beta,
// which requires alpha, whose tree pins the submodule thirdparty/lib; module endpoints and the
// submodule served by `git daemon` on loopback), through the real store, assembler, Docker
// runner and file artifact store. The time is split, per build, into
//   prepare_s    submission to the return of Prepare: claim, module resolution (module mirrors),
//                engine mirror update, worktree, grafts with the submodule;
//   build_s      Prepare's return to the runner's return: the job's resolution and status writes,
//                the SCons container run, and the copy-out and storing of the artifact;
//   packaging_s  the runner's return to the recorded success: the packaging and success writes;
//   total_s      the sum, which is also the benchmark's (manual) time.
// BM_E2EBuild/warm keeps one mirror cache (engine, module and submodule mirrors) across builds,
// filled by an untimed first build; BM_E2EBuild/cold gives every build a new, empty cache
// directory, so every mirror is cloned again.
//
// The builds are live-catalog builds of linuxbsd/x86_64/editor with module beta selected, in the
// real builder image cvn/linux:latest (Debian with SCons and g++), which compiles the stand-in
// engine's small program: the compile is real, and small, so build_s is mostly the container's
// start and removal. (A catalog-snapshot build adds one snapshot read and one pin write.)
//
//   set -a; . <services env>; set +a   # CVN_TEST_DATABASE_URL and CVN_TEST_DOCKER_HOST
//   build/<release dir>/bench/e2e_build_bench
//
// Needs the services of scripts/services.sh, the images of scripts/builder-images.sh and git.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_git.h"
#include "internal/job/e2e_fixture_test.h"
#include "internal/store/postgres.h"

namespace {

namespace fs = std::filesystem;
namespace e2e = cvn::job::e2e;
using cvn::Context;
using cvn::Result;
using namespace std::chrono_literals;

double Seconds(cvn::Time from, cvn::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The fixture's repositories, catalog and database, made once per process.
class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }
  const std::string& Error() const { return error_; }
  const std::string& Root() const { return root_; }
  const std::string& DockerHost() const { return docker_host_; }
  const std::shared_ptr<cvn::store::Postgres>& Pg() const { return pg_; }
  const e2e::Repos& Repos() const { return repos_; }

  ~World() {
    pg_.reset();
    db_.reset();
    daemon_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

 private:
  World() {
    docker_host_ = Env("CVN_TEST_DOCKER_HOST");
    const std::string server = Env("CVN_TEST_DATABASE_URL");
    if (docker_host_.empty() || server.empty()) {
      error_ = "set CVN_TEST_DATABASE_URL and CVN_TEST_DOCKER_HOST (scripts/services.sh)";
      return;
    }
    // git's own configuration stays out, for the fixture and for the server's git alike.
    root_ = cvn::bench::GitHome("/tmp/cvn-e2e-bench-XXXXXX");

    auto db = cvn::bench::BenchDatabase::Create("cvn_e2e_bench_");
    if (!db) {
      error_ = db.error().Text();
      return;
    }
    db_ = std::move(*db);
    auto pg = db_->Open(8);
    if (!pg) {
      error_ = pg.error().Text();
      return;
    }
    pg_ = std::move(*pg);

    fs::create_directories(root_ + "/served");
    auto daemon = e2e::GitDaemon::Start(root_ + "/served");
    if (!daemon) {
      error_ = daemon.error().Text();
      return;
    }
    daemon_ = std::move(*daemon);
    const fs::path engine = fs::path(__FILE__).parent_path() / "../internal/runner/testdata/engine";
    auto repos = e2e::MakeRepos([this](const std::vector<std::string>& args) { return Git(args); },
                                root_, fs::weakly_canonical(engine).string(), *daemon_);
    if (!repos) {
      error_ = repos.error().Text();
      return;
    }
    repos_ = *repos;
    auto version = e2e::RegisterCatalog(Context(), *pg_, repos_.Engine, *daemon_);
    if (!version) error_ = version.error().Text();
  }

  Result<std::string> Git(const std::vector<std::string>& args) const {
    return cvn::bench::FixtureGit(root_, args);
  }

  std::string error_;
  std::string root_;
  std::string docker_host_;
  std::unique_ptr<cvn::bench::BenchDatabase> db_;
  std::shared_ptr<cvn::store::Postgres> pg_;
  std::unique_ptr<e2e::GitDaemon> daemon_;
  e2e::Repos repos_;
};

// A running queue over a stack whose mirror cache is `cache_dir`.
class RunningQueue {
 public:
  static Result<std::unique_ptr<RunningQueue>> Start(World& w, const std::string& root,
                                                     const std::string& cache_dir) {
    auto quiet = cvn::logging::NewWithWriter(
        std::make_shared<cvn::logging::LevelVar>(cvn::logging::kLevelWarn),
        [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
    CVN_ASSIGN_OR_RETURN(e2e::Stack stack, e2e::NewStack(Context(), w.Pg(), w.DockerHost(), root,
                                                         w.Repos().Engine, cache_dir, quiet));
    CVN_ASSIGN_OR_RETURN(std::shared_ptr<cvn::job::Queue> queue, cvn::job::NewQueue(stack.Config));
    auto q = std::unique_ptr<RunningQueue>(new RunningQueue(std::move(stack), std::move(queue)));
    return q;
  }
  ~RunningQueue() {
    cancel_();
    thread_.join();
  }

  // One build from submission to success; the stage times in seconds.
  struct Times {
    double prepare = 0, build = 0, packaging = 0, total = 0;
  };
  Result<Times> Build(World& w) {
    cvn::spec::BuildSpec s;
    s.GodotRef = std::string(e2e::kEngineRef);
    s.Platform = "linuxbsd";
    s.Arch = "x86_64";
    s.Target = "editor";
    s.Modules = {{"beta", "", ""}};
    const cvn::Time submitted = std::chrono::system_clock::now();
    CVN_ASSIGN_OR_RETURN(cvn::job::Job job, queue_->Submit(Context(), s, {}));
    CVN_ASSIGN_OR_RETURN(cvn::job::Job done, e2e::WaitTerminal(Context(), *w.Pg(), job.ID, 10min));
    if (done.Status != cvn::job::kStatusSucceeded) {
      return cvn::Error("build " + done.Status.Text() + ": " + done.Error);
    }
    // The next build starts on a removed workspace, as builds one after another do.
    if (!stack_.Recorder->WaitCleanedUp(job.ID, 60000ms)) return cvn::Error("no clean-up");
    const e2e::Trace t = stack_.Recorder->Of(job.ID);
    Times out;
    out.prepare = Seconds(submitted, t.Prepared);
    out.build = Seconds(t.Prepared, t.Built);
    out.packaging = Seconds(t.Built, *done.FinishedAt);
    out.total = Seconds(submitted, *done.FinishedAt);
    return out;
  }

 private:
  RunningQueue(e2e::Stack stack, std::shared_ptr<cvn::job::Queue> queue)
      : stack_(std::move(stack)), queue_(std::move(queue)) {
    auto [ctx, cancel] = cvn::WithCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([q = queue_, ctx = ctx] {
      IgnoreError(q->Start(ctx),
                  "the queue runs until the bench cancels it; its ending is not measured");
    });
  }

  e2e::Stack stack_;
  std::shared_ptr<cvn::job::Queue> queue_;
  cvn::CancelFunc cancel_;
  std::thread thread_;
};

void BM_E2EBuild(benchmark::State& state, bool warm) {
  World& w = World::Get();
  if (!w.Error().empty()) {
    state.SkipWithError(w.Error().c_str());
    return;
  }
  static int runs = 0;
  const std::string root = w.Root() + "/" + (warm ? "warm" : "cold") + std::to_string(++runs);
  std::unique_ptr<RunningQueue> queue;
  if (warm) {
    auto q = RunningQueue::Start(w, root, root + "/cache");
    if (!q) {
      state.SkipWithError(q.error().Text().c_str());
      return;
    }
    queue = std::move(*q);
    if (auto first = queue->Build(w); !first) {
      state.SkipWithError(first.error().Text().c_str());
      return;
    }
  }
  RunningQueue::Times sum;
  int n = 0;
  for (auto _ : state) {
    if (!warm) {
      // A queue over a new, empty cache directory; made outside the measured span.
      queue.reset();
      auto q = RunningQueue::Start(w, root, root + "/cache" + std::to_string(n));
      if (!q) {
        state.SkipWithError(q.error().Text().c_str());
        return;
      }
      queue = std::move(*q);
    }
    auto t = queue->Build(w);
    if (!t) {
      state.SkipWithError(t.error().Text().c_str());
      return;
    }
    state.SetIterationTime(t->total);
    sum.prepare += t->prepare;
    sum.build += t->build;
    sum.packaging += t->packaging;
    sum.total += t->total;
    ++n;
  }
  if (n == 0) return;
  state.counters["prepare_s"] = sum.prepare / n;
  state.counters["build_s"] = sum.build / n;
  state.counters["packaging_s"] = sum.packaging / n;
  state.counters["total_s"] = sum.total / n;
}

BENCHMARK_CAPTURE(BM_E2EBuild, warm, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_E2EBuild, cold, false)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
