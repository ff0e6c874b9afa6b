// A build queue in a process of its own, for the queue's docker tests: they start it, let it
// claim a job, and kill it mid-build to see what another process does with the job afterwards.
//
// Usage (every flag required except --hold and --logs):
//   cvn_queue_test_worker --database=<url> --docker-host=<host> --engine=<stand-in tree>
//     --work=<dir> --artifacts=<dir> --worker-id=<id> --lease=<duration> --poll=<duration>
//     [--hold=<seconds>] [--logs=<dir>]
// It opens the store on the database (schema already there), builds with the Docker runner
// (bind-mounted workspaces, builder images cvn/...:latest) and the stand-in preparer, runs one
// worker loop, and stops cleanly on SIGTERM or SIGINT. Its log goes to standard error.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/artifact/fs_store.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/job/queue.h"
#include "internal/job/stand_in_preparer_test.h"
#include "internal/runner/runner.h"
#include "internal/store/postgres.h"

namespace {

using namespace cvn;

int Fail(const std::string& what) {
  std::fprintf(stderr, "queue worker: %s\n", what.c_str());
  return 2;
}

int Run(std::map<std::string, std::string> flags) {
  for (const char* required :
       {"database", "docker-host", "engine", "work", "artifacts", "worker-id", "lease", "poll"}) {
    if (flags[required].empty()) return Fail(fmt::format("--{} is required", required));
  }
  auto lease = ParseDuration(flags["lease"]);
  auto poll = ParseDuration(flags["poll"]);
  if (!lease || !poll) return Fail("--lease and --poll take durations");
  const std::chrono::seconds hold(flags["hold"].empty() ? 0 : std::stoi(flags["hold"]));

  // SIGTERM and SIGINT end the queue's context; every thread made from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto [ctx, stop] = WithCancel(Context());
  std::jthread waiter([&signals, stop = stop] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop();
  });

  auto pg = store::OpenWith(ctx, {.DSN = flags["database"], .SkipBootstrap = true, .MaxConns = 4});
  if (!pg) return Fail(pg.error().Text());
  std::shared_ptr<store::Postgres> db(std::move(*pg));

  runner::Options options;
  options.Host = flags["docker-host"];
  options.ImagePrefix = "cvn/";
  options.ImageTag = "latest";
  options.Jobs = 1;
  options.WorkspaceMount = std::string(runner::kWorkspaceMountBind);
  options.Store = artifact::NewFSStore(flags["artifacts"]);
  auto docker = runner::NewDockerRunner(ctx, options);
  if (!docker) return Fail(docker.error().Text());

  job::QueueConfig config;
  config.PublicLogs = db;
  config.Store = db;
  config.Runner = *docker;
  config.NewPreparer = [work = flags["work"], engine = flags["engine"], hold](
                           const job::EngineSource&, job::ProgressWriter log) {
    return std::make_unique<job::testing::StandInPreparer>(work, engine, hold, std::move(log));
  };
  config.LogDir = flags["logs"];
  config.WorkerID = flags["worker-id"];
  config.Lease = *lease;
  config.PollInterval = *poll;
  config.Workers = 1;
  auto queue = job::NewQueue(std::move(config));
  if (!queue) return Fail(queue.error().Text());

  std::fprintf(stderr, "queue worker: running as %s\n", flags["worker-id"].c_str());
  cvn::Status stopped = (*queue)->Start(ctx);
  (*docker)->Close();
  db->Close();
  kill(getpid(), SIGTERM);  // lets the signal thread return if the queue stopped on its own
  return stopped.has_value() || Is(stopped.error(), ErrCanceled) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) return Fail("bad argument " + arg);
    flags[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  return Run(std::move(flags));
}
