/*
 * Runs each named task body on its own thread, latches failures and signals the end of each task.
 * Start puts the Task in the map before its thread runs, and the waiting calls read only the latch
 * and the done signals.
 */
#include "cmd/cvn-server/supervisor.h"

namespace cvn::cmd {

Supervisor::~Supervisor() {
  for (auto& [name, task] : tasks_) {
    if (task->thread.joinable()) task->thread.join();
  }
}

void Supervisor::Start(std::string name, Body body, OrdinaryEnd ordinary) {
  auto task = std::make_unique<Task>();
  // The map owns the Task through a unique_ptr, so this address stays valid for the thread.
  Task* t = task.get();
  tasks_.emplace(std::move(name), std::move(task));
  t->thread = std::jthread([this, t, body = std::move(body), ordinary = std::move(ordinary)] {
    Status s = body();
    // Set before Notify, so whoever sees the task done can already see its failure.
    if (!s && !(ordinary && ordinary(s.error()))) failures_.Set(s.error());
    t->done.Notify();
  });
}

Status Supervisor::WaitFirstError(const Context& ctx) const { return failures_.Wait(ctx); }

bool Supervisor::WaitDone(std::string_view name, std::chrono::steady_clock::duration grace) const {
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return true;
  return it->second->done.WaitForNotificationWithTimeout(grace);
}

bool WaitStages(const Supervisor& tasks, std::span<const StopStage> stages,
                const logging::Logger& log) {
  bool all_ended = true;
  for (const StopStage& stage : stages) {
    if (!tasks.WaitDone(stage.task, stage.grace)) {
      log.Warn(stage.warning, {{"grace", stage.grace}});
      all_ended = false;
    }
  }
  return all_ended;
}

bool Supervisor::IsCancellation(const Error& err) { return Is(err, ErrCanceled); }

}  // namespace cvn::cmd
