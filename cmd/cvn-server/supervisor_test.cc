#include "cmd/cvn-server/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace cvn::cmd {
namespace {

using namespace std::chrono_literals;

// A stage whose task misses its grace period is logged and skipped; the stages after it are still
// waited for, each with a grace period of its own that starts when the previous stage has ended.
TEST(WaitStagesTest, AMissedGraceWarnsAndTheLaterStagesFollow) {
  Notification release_stuck;
  Notification quick_may_end;
  {
    Supervisor tasks;
    tasks.Start("stuck", [&] {
      release_stuck.WaitForNotification();
      return OkStatus();
    });
    // Ends only once the first stage has given up, so it is waited for after that stage.
    tasks.Start("late but in time", [&] {
      quick_may_end.WaitForNotification();
      return OkStatus();
    });
    tasks.Start("also stuck", [&] {
      release_stuck.WaitForNotification();
      return OkStatus();
    });

    std::ostringstream out;
    logging::Logger log = logging::NewWithStream(nullptr, &out);
    const StopStage stages[] = {
        {"stuck", 200ms, "the first task did not stop in time"},
        {"late but in time", 2s, "the second task did not stop in time"},
        {"also stuck", 300ms, "the third task did not stop in time"},
        {"never started", 1ms, "a task that never ran"},
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread ender([&] {
      // The second stage's timer starts after the first one's 200 ms have run out.
      std::this_thread::sleep_for(400ms);
      quick_may_end.Notify();
    });
    EXPECT_FALSE(WaitStages(tasks, stages, log));
    const auto took = std::chrono::steady_clock::now() - start;
    ender.join();
    EXPECT_GE(took, 400ms + 300ms) << "the third stage waits its own grace after the second";
    EXPECT_LT(took, 2s);

    const std::string text = out.str();
    const std::size_t first =
        text.find("level=WARN msg=\"the first task did not stop in time\" grace=200ms\n");
    const std::size_t third =
        text.find("level=WARN msg=\"the third task did not stop in time\" grace=300ms\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(third, std::string::npos) << text;
    EXPECT_LT(first, third) << text;
    EXPECT_EQ(text.find("second task"), std::string::npos) << text;
    EXPECT_EQ(text.find("never ran"), std::string::npos) << text;

    release_stuck.Notify();  // the supervisor joins its threads on destruction
  }
  // Every task ended: nothing is reported left behind.
  Supervisor idle;
  idle.Start("done", [] { return OkStatus(); });
  std::ostringstream out;
  const StopStage stage[] = {{"done", 1s, "not in time"}};
  EXPECT_TRUE(WaitStages(idle, stage, logging::NewWithStream(nullptr, &out)));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace cvn::cmd
