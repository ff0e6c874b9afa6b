// cvn-server: flags, start-up, serving and shut-down.
//
// `Run` parses the command line, creates the logger, loads the configuration, builds the
// long-lived components in a fixed order, starts the supervised tasks, waits for an interrupt or
// terminate signal or for the first task failure, and shuts down stage by stage, each stage with
// its own grace period; the comment above it lists the steps. `main` turns the outcome into the
// exit status: 0 after the version line or a signal-driven shut-down, 1 after a start-up failure
// or a task failure (logged at ERROR as "fatal"), 2 for a flag the parser refuses.
//
// Process lifetime: every component owns and joins its threads. When a shut-down stage misses its
// grace period, or a task failure ends the process without a drain, some threads may still be
// running; the process then ends on a controlled path (log flushed, `_Exit`) without destroying
// what those threads still use.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cmd/cvn-server/flags.h"
#include "cmd/cvn-server/shutdown.h"
#include "cmd/cvn-server/signals.h"
#include "cmd/cvn-server/supervisor.h"
#include "cmd/cvn-server/wiring.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpserver/server.h"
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

struct Outcome {
  Status status;
  // Threads of ours may still be running: the process must end without destroying what they use.
  bool abandoned = false;
};

// What the command line asks for.
struct Flags {
  std::string config_path = "configs/config.yaml";
  std::string addr;
  std::string level;
  bool version = false;
};

// Parses the command line; help ends the process with 0, a refused flag with 2.
Flags ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  FlagSet flags("cvn-server");
  flags.String("config", &f.config_path, "path to the config file");
  flags.String("addr", &f.addr, "listen address (overrides config)");
  flags.String("log-level", &f.level, "trace, debug, info, warn, or error (overrides config)");
  flags.Bool("version", &f.version, "print version and exit");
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
  return f;
}

// The logger, the configuration with the command-line overrides, and the log level; on success
// they are handed to `c`.
Status LoadConfig(const Flags& f, Components& c) {
  // The logger, at INFO until the configuration names the level.
  auto level = std::make_shared<logging::LevelVar>();
  logging::Logger log = logging::New(level);
  logging::SetDefault(log);

  Result<config::Config> loaded = config::Load(f.config_path);
  if (!loaded) return Wrap(loaded.error(), "load config");
  config::Config cfg = std::move(*loaded);

  // Command-line overrides: applied after validation and not validated again, except that the
  // level is parsed next.
  if (!f.addr.empty()) cfg.Addr = f.addr;
  if (!f.level.empty()) cfg.Logging.Level = f.level;

  Result<int> min_level = logging::ParseLevel(cfg.Logging.Level);
  if (!min_level) return min_level.error();
  level->Set(*min_level);

  c.cfg = std::move(cfg);
  c.log = log;
  return OkStatus();
}

// Raises the soft limit on open files to the hard limit. Each build holds descriptors while its
// sources are exported and git runs, and a service manager's default soft limit (often 1,024)
// is far below what the hard limit allows; running out would fail builds and clean-ups.
void RaiseOpenFileLimit(const logging::Logger& log) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warn("could not read the open-file limit", {{"error", ErrnoError("getrlimit", "")}});
    return;
  }
  if (lim.rlim_cur == lim.rlim_max) return;
  const rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warn("could not raise the open-file limit",
             {{"error", ErrnoError("setrlimit", "")}, {"soft", static_cast<std::int64_t>(was)}});
    return;
  }
  log.Info("raised the open-file limit", {{"from", static_cast<std::int64_t>(was)},
                                          {"to", static_cast<std::int64_t>(lim.rlim_max)}});
}

// Component wiring in two parts around the signal context: until the signals are captured,
// interrupt and terminate keep their default action.
Status WireComponents(Components& c, SignalCapture& signals, Deferred& deferred) {
  // The HTTP server record, the retired-variable checks, the anonymous deployment and the
  // in-process rate limiters.
  if (Status s = WireFront(c, deferred); !s) return s.error();

  if (Status s = signals.Start(); !s) return Wrap(s.error(), "capture signals");
  deferred.Add([&signals] { signals.Stop(); });

  // From the database to the build queue.
  return WireBack(c, signals.Ctx(), deferred);
}

// The supervised tasks besides the HTTP listener: the retention collector, the audit writer,
// the build queue.
void StartTasks(Supervisor& tasks, Components& c, const Context& signal_ctx,
                const Context& audit_ctx) {
  std::shared_ptr<retention::Collector> collector = NewRetentionCollector(c);
  tasks.Start(
      std::string(kTaskRetention),
      [&c, collector, ctx = signal_ctx] {
        LogRetentionSettings(c);
        return collector->Run(ctx);
      },
      Supervisor::IsCancellation);
  tasks.Start(std::string(kTaskAudit), [&c, ctx = audit_ctx] {
    c.auditor->Start(ctx);
    return OkStatus();
  });
  tasks.Start(
      std::string(kTaskQueue),
      [&c, ctx = signal_ctx] {
        c.log.Info("build queue started",
                   {{"workers", c.cfg.Build.Workers}, {"capacity", c.cfg.Build.QueueCapacity}});
        return c.queue->Start(ctx);
      },
      Supervisor::IsCancellation);
}

// Shut-down, in the order ShutdownStages fixes. Returns whether threads of ours may still be
// running.
bool ShutDown(Supervisor& tasks, Components& c, std::unique_ptr<httpserver::HttpServer>& server,
              const CancelFunc& cancel_base, const CancelFunc& cancel_audit) {
  const logging::Logger& log = c.log;
  log.Info("shutting down");
  const auto wait = [&tasks, &log](StopStage stage) {
    return [&tasks, &log, stage] { return WaitStages(tasks, std::span(&stage, 1), log); };
  };
  const std::vector<ShutdownStage> stages = ShutdownStages({
      .cancel_requests = cancel_base,
      .drain_http =
          [&server, &log] {
            if (Status drained = server->Shutdown(kHTTPDrainGrace); !drained) {
              log.Warn("the http server did not drain in time",
                       {{"error", drained.error()}, {"grace", Duration(kHTTPDrainGrace)}});
            }
            // The server's destructor joins its handler threads, however late they are.
            return true;
          },
      .wait_queue = wait({kTaskQueue, kQueueGrace,
                          "the build queue did not stop in time; some jobs may be left in flight"}),
      .wait_retention =
          wait({kTaskRetention, kRetentionGrace, "the retention collector did not stop in time"}),
      .end_audit = cancel_audit,
      .wait_audit = wait({kTaskAudit, kAuditGrace,
                          "the audit writer did not drain in time; some events may be lost"}),
  });
  const bool abandoned = !RunShutdown(stages);
  c.docker->Close();
  if (abandoned) {
    // Handler threads may still use what the server holds: leave it to the process's end.
    server.release();
  }
  return abandoned;
}

// The one numbered list of the process's steps (docs/architecture.md follows it); every other
// place names a step by its function:
//  1. ParseFlags: -config, -addr, -log-level, -version; a refused flag exits 2.
//  2. The version line, when asked for, before anything else exists.
//  3. LoadConfig: the logger at INFO as the process default, the configuration, the flag
//     overrides (not validated again), the log level; then RaiseOpenFileLimit.
//  4. WireComponents: WireFront, then the signal capture, then WireBack; every component
//     registers its clean-up with `deferred` as it is built.
//  5. The request base context and the audit writer's context.
//  6. StartHttpServer: the route table, then the listener.
//  7. StartTasks: the retention collector, the audit writer and the build queue, supervised.
//  8. Serving, until a signal or the first task failure.
//  9. ShutDown, in the stages ShutdownStages fixes.
// A step that fails ends start-up with its error; the clean-ups registered so far run.
Outcome Run(const std::vector<std::string>& args, Supervisor& tasks, Components& c) {
  const Flags flags = ParseFlags(args);

  // The version line: nothing else runs, not even the configuration loader.
  if (flags.version) {
    std::printf("cvn-server %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return {};
  }

  if (Status s = LoadConfig(flags, c); !s) return {s.error()};
  RaiseOpenFileLimit(c.log);

  // Declared before the clean-ups, which stop it.
  SignalCapture signals;
  Deferred deferred;
  if (Status s = WireComponents(c, signals, deferred); !s) return {s.error()};
  const Context& signal_ctx = signals.Ctx();

  // The request base context: every HTTP request derives from it. It is not a child of the
  // signal context; shut-down cancels it explicitly before the drain.
  auto [base_ctx, cancel_base] = WithCancel(Context());
  deferred.Add(cancel_base);

  // The audit writer's context ends only after the HTTP drain, so that the events of requests
  // finishing during the drain are still written; on a path without a drain it ends with the
  // request base context.
  auto [audit_ctx, cancel_audit] = WithCancel(Context());
  deferred.Add(cancel_audit);

  Result<std::unique_ptr<httpserver::HttpServer>> http =
      StartHttpServer(c, c.server.Bindings(), base_ctx);
  if (!http) return {http.error()};
  std::unique_ptr<httpserver::HttpServer> server = std::move(*http);
  // The HTTP listener is serving already.
  c.log.Info("listening", {{"addr", server->Addr()}, {"version", kVersion}});
  StartTasks(tasks, c, signal_ctx, audit_ctx);

  // Serve until a signal or the first task failure.
  if (Status failure = tasks.WaitFirstError(signal_ctx); !failure) {
    // The server is left as it is: the process ends without draining it.
    server.release();
    return {failure.error(), /*abandoned=*/true};
  }

  const bool abandoned = ShutDown(tasks, c, server, cancel_base, cancel_audit);
  return {OkStatus(), abandoned};
}

}  // namespace
}  // namespace cvn::cmd

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The supervisor outlives Run: on an abandoned path its threads may still be running, and it
  // is then never destroyed.
  auto* tasks = new cvn::cmd::Supervisor();
  // So do the components those threads use.
  auto* components = new cvn::cmd::Components();
  cvn::cmd::Outcome outcome = cvn::cmd::Run(args, *tasks, *components);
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
  delete components;
  return code;
}
