// The order in which the server stops after the signal.
//
// Shut-down is a list of named stages run one after another, each stopping one thing within its
// own grace period. The order is fixed here, not at the call site, because each stage relies on
// the one before it:
//   1. "requests": the request base context ends, so that long-lived requests (a log stream
//      waiting on a queued build) return instead of holding the drain for its whole grace;
//   2. "http": the HTTP server drains;
//   3. "build queue", 4. "retention collector": their tasks, which stop at the signal, are waited
//      for;
//   5. "audit writer": its context ends only now, so the events of requests that finished during
//      the drain are still written, and its final write is waited for.
// Start-up gives the function of each stage (ShutdownSteps); the stages themselves log what
// missed its grace period.
//
// Thread-safety: built and run by the main thread.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace cvn::cmd {

// One stage: its name, and the function that stops it. The function returns false when it left
// threads of ours running (its task missed its grace period), so that the process must end
// without destroying what they use.
struct ShutdownStage {
  std::string_view name;
  std::function<bool()> stop;
};

// What start-up hands to shut-down: the pieces the stages are made of.
struct ShutdownSteps {
  std::function<void()> cancel_requests;  // ends the request base context
  std::function<bool()> drain_http;       // drains the HTTP server within its grace
  std::function<bool()> wait_queue;       // waits for the build queue task
  std::function<bool()> wait_retention;   // waits for the retention collector task
  std::function<void()> end_audit;        // ends the audit writer's context
  std::function<bool()> wait_audit;       // waits for the audit writer task's final write
};

// The stages of `steps` in their fixed order (see the file comment).
std::vector<ShutdownStage> ShutdownStages(ShutdownSteps steps);

// Runs every stage in order, also after one that left threads running. Returns false when any
// stage did.
bool RunShutdown(std::span<const ShutdownStage> stages);

}  // namespace cvn::cmd
