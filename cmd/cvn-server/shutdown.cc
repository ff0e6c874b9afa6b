/*
 * Packs the stop functions from start-up into named stages, then calls them in turn and folds
 * their results into one bool.
 */
#include "cmd/cvn-server/shutdown.h"

#include <utility>

#include "cmd/cvn-server/supervisor.h"

namespace cvn::cmd {

std::vector<ShutdownStage> ShutdownStages(ShutdownSteps steps) {
  std::vector<ShutdownStage> stages;
  // Cancelling returns nothing and waits for nothing, so this stage always reports true; threads
  // still running show up in later stages.
  stages.push_back({"requests", [cancel = std::move(steps.cancel_requests)] {
                      cancel();
                      return true;
                    }});
  stages.push_back({"http", std::move(steps.drain_http)});
  stages.push_back({kTaskQueue, std::move(steps.wait_queue)});
  stages.push_back({kTaskRetention, std::move(steps.wait_retention)});
  stages.push_back(
      {kTaskAudit, [end = std::move(steps.end_audit), wait = std::move(steps.wait_audit)] {
         // Must precede the wait, which is for the final write that follows the context's end.
         end();
         return wait();
       }});
  return stages;
}

bool RunShutdown(std::span<const ShutdownStage> stages) {
  bool all_ended = true;
  for (const ShutdownStage& stage : stages) {
    // No early return: if only the third of five stages returns false, the last two still run and
    // the result is false. An empty span gives true.
    if (!stage.stop()) all_ended = false;
  }
  return all_ended;
}

}  // namespace cvn::cmd
