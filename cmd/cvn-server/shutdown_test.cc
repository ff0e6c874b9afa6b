#include "cmd/cvn-server/shutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"

namespace cvn::cmd {
namespace {

// The stages in their order, each seeing what the stages before it ended: requests end before
// the drain (a stream left waiting would hold it for its whole grace), and the audit writer's
// context is still live through the drain and the task waits (events of requests that finish
// while the server drains must still be written). A stage that leaves threads running does not
// stop the ones after it.
TEST(ShutdownTest, StagesRunInTheirOrder) {
  auto [requests, cancel_requests] = WithCancel(Context());
  auto [audit, cancel_audit] = WithCancel(Context());
  std::vector<std::string> ran;
  const auto step = [&](std::string name, bool ended) {
    return [&ran, &requests, &audit, name, ended] {
      ran.push_back(name + (requests.Done() ? " after requests" : "") +
                    (audit.Done() ? " after audit" : ""));
      return ended;
    };
  };
  const std::vector<ShutdownStage> stages = ShutdownStages({
      .cancel_requests = cancel_requests,
      .drain_http = step("http", true),
      .wait_queue = step("queue", false),
      .wait_retention = step("retention", true),
      .end_audit = cancel_audit,
      .wait_audit = step("audit", true),
  });

  EXPECT_FALSE(RunShutdown(stages)) << "the queue was left running";
  EXPECT_EQ(ran, (std::vector<std::string>{"http after requests", "queue after requests",
                                           "retention after requests",
                                           "audit after requests after audit"}));
  std::vector<std::string_view> names;
  for (const ShutdownStage& s : stages) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"requests", "http", "build queue",
                                                  "retention collector", "audit writer"}));

  const std::vector<ShutdownStage> fine = ShutdownStages({
      .cancel_requests = [] {},
      .drain_http = [] { return true; },
      .wait_queue = [] { return true; },
      .wait_retention = [] { return true; },
      .end_audit = [] {},
      .wait_audit = [] { return true; },
  });
  EXPECT_TRUE(RunShutdown(fine));
}

}  // namespace
}  // namespace cvn::cmd
