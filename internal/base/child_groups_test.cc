#include "internal/base/child_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/process.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The members of `group` that have not exited (zombies left out).
std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> live;
  for (pid_t pid : ProcessGroupMembers(group)) {
    Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", 1024);
    if (!stat.has_value()) continue;
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
        (*stat)[close + 2] != 'X') {
      live.push_back(pid);
    }
  }
  return live;
}

// Waits until `group` has `n` live members, for at most 10 s.
bool WaitForMembers(pid_t group, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (LiveMembers(group).size() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A shell that leaves a sleeping child in its group, as git leaves its HTTPS helper, started with
// exactly `env`.
Result<Process> StartTree(const Context& ctx, std::vector<std::string> env) {
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "sleep 600 & wait"};
  env.emplace_back("PATH=/usr/bin:/bin");
  opts.env = std::move(env);
  return Process::Start(ctx, std::move(opts));
}

// A child of a recording run carries the run's marker and has a record named after its group for
// as long as it runs; the record goes with it, and the run's directory with the recording.
TEST(ChildGroupRecordsTest, RecordsEachChildsGroupWhileItRuns) {
  testsupport::TempDir tmp("cvn-child-groups");
  const std::string dir = tmp.path() + "/run/children";
  std::string run_dir;
  {
    Result<std::unique_ptr<ChildGroupRecords>> records = ChildGroupRecords::Start(dir);
    ASSERT_TRUE(records.has_value()) << records.error().Text();
    run_dir = (*records)->RunDir();
    EXPECT_EQ(run_dir, dir + "/" + (*records)->Run());
    EXPECT_EQ((*records)->Run().size(), 32u);
    EXPECT_FALSE(ChildGroupRecords::Start(dir).has_value());

    ProcessOptions opts;
    opts.argv = {"sh", "-c", "echo $$; ls \"$1\"; printenv CVN_PROCESS_RUN", "sh", run_dir};
    // A marker the caller passes cannot stand in for the run's own.
    opts.env = {"PATH=/usr/bin:/bin", "CVN_PROCESS_RUN=0123"};
    Result<ProcessOutput> out = RunProcess(Context(), std::move(opts));
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    std::istringstream lines(out->stdout_data);
    std::string pid, listed, marker;
    std::getline(lines, pid);
    std::getline(lines, listed);
    std::getline(lines, marker);
    EXPECT_EQ(listed, pid);
    EXPECT_EQ(marker, (*records)->Run());
    EXPECT_THAT(*ListDir(run_dir), IsEmpty());
  }
  EXPECT_FALSE(fs::exists(run_dir));

  // Without recording, a child gets exactly its environment.
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "printenv CVN_PROCESS_RUN; true"};
  opts.env = {"PATH=/usr/bin:/bin"};
  Result<ProcessOutput> out = RunProcess(Context(), std::move(opts));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->stdout_data, "");
}

// What a run that is over left is ended: every process of a recorded group that carries the run's
// marker. A process in a recorded group without that marker (a group id reused by something
// unrelated, or a child of another run) is left alone, and so is everything of a run that is
// still going.
TEST(EndLeftoverChildGroupsTest, EndsOnlyMarkedProcessesOfRunsThatAreOver) {
  testsupport::TempDir tmp("cvn-child-groups");
  const std::string dir = tmp.path();
  const std::string over = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(MkdirAll(dir + "/" + over).has_value());
  auto [ctx, cancel] = WithCancel(Context());

  Result<Process> left = StartTree(ctx, {"CVN_PROCESS_RUN=" + over});
  Result<Process> unrelated = StartTree(ctx, {});
  Result<Process> other_run = StartTree(ctx, {"CVN_PROCESS_RUN=" + other});
  ASSERT_TRUE(left.has_value() && unrelated.has_value() && other_run.has_value());
  for (const Process* p : {&*left, &*unrelated, &*other_run}) {
    ASSERT_TRUE(WaitForMembers(p->Pid(), 2));
    std::ofstream(dir + "/" + over + "/" + std::to_string(p->Pid()));
  }

  // A run still going: its lock is held, its children are its own.
  Result<std::unique_ptr<ChildGroupRecords>> live = ChildGroupRecords::Start(dir);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  Result<Process> running = StartTree(ctx, {});
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(WaitForMembers(running->Pid(), 2));
  const std::string running_record = (*live)->RunDir() + "/" + std::to_string(running->Pid());
  ASSERT_TRUE(fs::exists(running_record));

  Result<std::vector<LeftoverGroup>> ended = EndLeftoverChildGroups(dir);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  std::map<pid_t, int> by_group;
  for (const LeftoverGroup& g : *ended) {
    EXPECT_EQ(g.run, over);
    EXPECT_FALSE(g.error.has_value()) << g.error->Text();
    by_group[g.group] = g.ended;
  }
  EXPECT_EQ(by_group,
            (std::map<pid_t, int>{{left->Pid(), 2}, {unrelated->Pid(), 0}, {other_run->Pid(), 0}}));
  EXPECT_THAT(LiveMembers(left->Pid()), IsEmpty());
  EXPECT_EQ(LiveMembers(unrelated->Pid()).size(), 2u);
  EXPECT_EQ(LiveMembers(other_run->Pid()).size(), 2u);
  EXPECT_EQ(LiveMembers(running->Pid()).size(), 2u);
  EXPECT_TRUE(fs::exists(running_record));
  // The records of the run that is over went, and its directory with them.
  EXPECT_THAT(*ListDir(dir), ElementsAre((*live)->Run()));

  cancel();
}

// A directory of runs that was never made holds nothing to end.
TEST(EndLeftoverChildGroupsTest, AMissingDirectoryHoldsNothing) {
  testsupport::TempDir tmp("cvn-child-groups");
  Result<std::vector<LeftoverGroup>> ended = EndLeftoverChildGroups(tmp.path() + "/none");
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_THAT(*ended, IsEmpty());
}

}  // namespace
}  // namespace cvn
