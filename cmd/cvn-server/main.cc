// cvn-server: flags, start-up, serving and shut-down.
//
// `Run` parses the command line, creates the logger, loads the configuration, builds the
// long-lived components in a fixed order, starts the supervised tasks, waits for an interrupt or
// terminate signal or for the first task failure, and shuts down stage by stage, each stage with
// its own grace period. `main` turns the outcome into the exit status: 0 after the version line
// or a signal-driven shut-down, 1 after a start-up failure or a task failure (logged at ERROR as
// "fatal"), 2 for a flag the parser refuses.
//
// Process lifetime: every component owns and joins its threads. When a shut-down stage misses its
// grace period, or a task failure ends the process without a drain, some threads may still be
// running; the process then ends on a controlled path (log flushed, `_Exit`) without destroying
// what those threads still use.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/cvn-server/flags.h"
#include "cmd/cvn-server/signals.h"
#include "cmd/cvn-server/supervisor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/logging/level.h"
#include "internal/logging/logger.h"

#ifndef CVN_VERSION
#define CVN_VERSION "v1.0.0"
#endif

namespace cvn::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = CVN_VERSION;

// Grace periods of the shut-down stages, run one after another.
constexpr auto kHTTPDrainGrace = 15s;
constexpr auto kQueueGrace = 60s;
constexpr auto kRetentionGrace = 30s;
constexpr auto kAuditGrace = 10s;

// Clean-ups registered as start-up reaches them and run last-registered-first when Run returns,
// on every path.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    while (!fns_.empty()) {
      std::function<void()> fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

struct Outcome {
  Status status;
  // Threads of ours may still be running: the process must end without destroying what they use.
  bool abandoned = false;
};

Outcome Run(const std::vector<std::string>& args, Supervisor& tasks) {
  // 1. Flags.
  std::string config_path = "configs/config.yaml";
  std::string addr_flag;
  std::string level_flag;
  bool version = false;
  FlagSet flags("cvn-server");
  flags.String("config", &config_path, "path to the config file");
  flags.String("addr", &addr_flag, "listen address (overrides config)");
  flags.String("log-level", &level_flag, "trace, debug, info, warn, or error (overrides config)");
  flags.Bool("version", &version, "print version and exit");
  FlagSet::ParseResult parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), flags.Usage().c_str());
      std::exit(2);
  }

  // 2. The version line: nothing else runs, not even the configuration loader.
  if (version) {
    std::printf("cvn-server %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return {};
  }

  // 3. The logger, at INFO until the configuration names the level.
  auto level = std::make_shared<logging::LevelVar>();
  logging::Logger log = logging::New(level);
  logging::SetDefault(log);

  // 4. The configuration.
  Result<config::Config> loaded = config::Load(config_path);
  if (!loaded) return {Wrap(loaded.error(), "load config")};
  config::Config cfg = std::move(*loaded);

  // 5. Command-line overrides: applied after validation and not validated again, except that the
  // level is parsed next.
  if (!addr_flag.empty()) cfg.Addr = addr_flag;
  if (!level_flag.empty()) cfg.Logging.Level = level_flag;

  // 6. The log level.
  Result<int> min_level = logging::ParseLevel(cfg.Logging.Level);
  if (!min_level) return {min_level.error()};
  level->Set(*min_level);

  Deferred deferred;

  // 7. Component wiring, first part: the HTTP server record, the retired-variable checks, the
  // anonymous-deployment set-up and the in-process rate limiters slot in here.

  // 8. The signal context. Until here interrupt and terminate keep their default action.
  SignalCapture signals;
  if (Status s = signals.Start(); !s) return {Wrap(s.error(), "capture signals")};
  deferred.Add([&signals] { signals.Stop(); });
  const Context& signal_ctx = signals.Ctx();

  // 9. Component wiring, second part: database and store, ban guard, admission purge, audit
  // writer, last-use flusher, git runner and module registry, forge client and discoverer,
  // artifact store, readiness probe, Docker runner, build-log directory, source assembler and
  // build queue slot in here, each registering its clean-up with `deferred`.

  // 10. The request base context: every HTTP request derives from it. It is not a child of the
  // signal context; shut-down cancels it explicitly before the drain.
  auto [base_ctx, cancel_base] = WithCancel(Context());
  deferred.Add(cancel_base);

  // 11–12. The HTTP server and the supervised tasks, in this order: the HTTP listener, the
  // retention collector, the audit writer, the build queue. Each task is started with
  // tasks.Start(...) on the signal context (the listener serves requests on base_ctx).

  // 13. Serve until a signal or the first task failure.
  if (std::optional<Error> failure = tasks.WaitFirstError(signal_ctx)) {
    return {*failure, /*abandoned=*/true};
  }

  // Shut-down.
  log.Info("shutting down");
  cancel_base();
  bool abandoned = false;
  // The HTTP drain (kHTTPDrainGrace) slots in here; on failure it logs WARN "the http server did
  // not drain in time" with error and grace.
  (void)kHTTPDrainGrace;
  struct Stage {
    std::string_view task;
    std::chrono::seconds grace;
    std::string_view warning;
  };
  for (const Stage& stage : {
           Stage{kTaskQueue, kQueueGrace,
                 "the build queue did not stop in time; some jobs may be left in flight"},
           Stage{kTaskRetention, kRetentionGrace, "the retention collector did not stop in time"},
           Stage{kTaskAudit, kAuditGrace,
                 "the audit writer did not drain in time; some events may be lost"},
       }) {
    if (!tasks.WaitDone(stage.task, stage.grace)) {
      log.Warn(stage.warning, {{"grace", Duration(stage.grace)}});
      abandoned = true;
    }
  }
  // Closing the Docker client's idle connections slots in here.
  return {OkStatus(), abandoned};
}

}  // namespace
}  // namespace cvn::cmd

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The supervisor outlives Run: on an abandoned path its threads may still be running, and it
  // is then never destroyed.
  auto* tasks = new cvn::cmd::Supervisor();
  cvn::cmd::Outcome outcome = cvn::cmd::Run(args, *tasks);
  int code = 0;
  if (!outcome.status) {
    cvn::logging::Default().Error("fatal", {{"error", outcome.status.error()}});
    code = 1;
  }
  if (outcome.abandoned) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  delete tasks;
  return code;
}
