// The server's supervised background tasks.
//
// Each task runs on a thread of its own. A task that ends with an error other than the ordinary
// end of its work (the caller says which errors are ordinary, such as a cancelled context)
// reports it once to a first-error latch; the main loop waits for a signal or that first error.
// Every task has a done signal that shut-down waits on with a grace period.
//
// Threads are joined when the supervisor is destroyed, so destroy it only once every task has
// ended (WaitDone returned true for each, or the process ends without destroying it).
//
// Start is called from the start-up thread; WaitDone, WaitFirstError and WaitStages from the main
// loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/logging/logger.h"

namespace cvn::cmd {

// Names of the tasks whose ends shut-down waits for.
inline constexpr std::string_view kTaskQueue = "build queue";
inline constexpr std::string_view kTaskRetention = "retention collector";
inline constexpr std::string_view kTaskAudit = "audit writer";

class Supervisor {
 public:
  using Body = std::function<Status()>;
  // Whether an error is the ordinary end of the task's work rather than a failure.
  using OrdinaryEnd = std::function<bool(const Error&)>;

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  void Start(std::string name, Body body, OrdinaryEnd ordinary = nullptr);

  // Waits until `ctx` is done (success) or a task reports a failure (that error).
  Status WaitFirstError(const Context& ctx) const;

  // Waits at most `grace` for the named task to end; true when it has ended or was never started.
  bool WaitDone(std::string_view name, std::chrono::steady_clock::duration grace) const;

  // "context canceled", recognised through wrapping: the ordinary end of the queue and the
  // retention collector.
  static bool IsCancellation(const Error& err);

 private:
  struct Task {
    Notification done;
    std::jthread thread;
  };
  FirstError failures_;
  std::map<std::string, std::unique_ptr<Task>, std::less<>> tasks_;
};

// One shut-down stage: the task waited for, its grace period, and the warning logged when the
// task misses it.
struct StopStage {
  std::string_view task;
  Duration grace;
  std::string_view warning;
};

// Waits for the stages' tasks one after another, each for its own grace period, which starts only
// when the previous stage has finished. A task that misses its grace period is logged at WARN with
// the stage's warning and `grace`, and is not waited for again. Returns false when any task was
// left running.
bool WaitStages(const Supervisor& tasks, std::span<const StopStage> stages,
                const logging::Logger& log);

}  // namespace cvn::cmd
