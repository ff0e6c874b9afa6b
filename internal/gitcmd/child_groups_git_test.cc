// What git leaves running when the server dies mid-fetch, and how the next start ends it, through
// the real git client: a stand-in server (cvn_child_spawner) records its children's groups, runs
// "git ls-remote" against an HTTPS server that never answers, and is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/child_groups.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/testsupport/https_git_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::gitcmd {
namespace {

using namespace std::chrono_literals;

// The members of `group` that have not exited, by pid, with their command names
// (/proc/<pid>/comm).
std::map<pid_t, std::string> LiveMembers(pid_t group) {
  std::map<pid_t, std::string> out;
  for (pid_t pid : ProcessGroupMembers(group)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Result<std::string> stat = ReadFile(proc + "/stat", 1024);
    Result<std::string> comm = ReadFile(proc + "/comm", 64);
    if (!stat.has_value() || !comm.has_value()) continue;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z') {
      continue;
    }
    out[pid] = std::string(TrimAsciiSpace(*comm));
  }
  return out;
}

// Waits for `done` for at most `limit`.
template <typename F>
bool WaitFor(F done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// git's HTTPS helper waits on a server that has not answered yet and never writes to git, so it
// outlives a server killed with SIGKILL (git itself goes with the server). The next start ends
// it, and only it: the record names its group, and its environment carries the dead run's mark.
TEST(ChildGroupsGitTest, AStartEndsTheHttpsHelperThatADeadServerLeft) {
  testsupport::TempDir tmp("cvn-child-groups-git");
  const testsupport::LoopbackCertificate cert = testsupport::MakeLoopbackCertificate(tmp.path());
  testsupport::SilentHttpsServer silent(cert);
  const std::string records = tmp.path() + "/run/children";

  auto [ctx, kill_spawner] = WithCancel(Context());
  std::string run_dir;  // written by the spawner's output callback before `printed`
  bool seen = false;
  Notification printed;
  ProcessOptions opts;
  opts.argv = {CVN_CHILD_SPAWNER, records, "ls-remote", "--", silent.Endpoint() + "/mod.git"};
  opts.env = Environ();
  opts.env.push_back("GIT_SSL_CAINFO=" + cert.cert_file);
  opts.on_output = [&](OutputStream stream, std::string_view chunk) {
    if (stream != OutputStream::kStdout || seen) return;
    seen = true;
    run_dir = std::string(TrimAsciiSpace(chunk));
    printed.Notify();
  };
  Result<Process> spawner = Process::Start(ctx, std::move(opts));
  ASSERT_TRUE(spawner.has_value()) << spawner.error().Text();
  ASSERT_TRUE(printed.WaitForNotificationWithTimeout(30s));
  // The helper has sent its request: it waits for the answer now.
  ASSERT_TRUE(WaitFor([&] { return silent.Requests() >= 1; }));
  Result<std::vector<std::string>> recorded = ListDir(run_dir);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().Text();
  ASSERT_EQ(recorded->size(), 1u);
  // git leads the group.
  const pid_t group = std::stoi(recorded->front());

  // The server dies. git goes with it; what it started stays: "git remote-https", which waits
  // for the helper, and the helper itself.
  kill_spawner();
  Result<ProcessOutput> killed = spawner->Wait();
  ASSERT_FALSE(killed.has_value());
  ASSERT_TRUE(WaitFor([&] { return !LiveMembers(group).contains(group); }))
      << "git did not end with the server";
  std::this_thread::sleep_for(1s);
  const std::map<pid_t, std::string> left = LiveMembers(group);
  ASSERT_FALSE(left.empty()) << "nothing outlived the server";
  bool helper = false;
  for (const auto& [pid, command] : left) helper |= command.starts_with("git-remote-http");
  EXPECT_TRUE(helper);

  // The next start ends it.
  Result<std::vector<LeftoverGroup>> ended = EndLeftoverChildGroups(records);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].group, group);
  EXPECT_EQ((*ended)[0].ended, static_cast<int>(left.size()));
  EXPECT_FALSE((*ended)[0].error.has_value());
  EXPECT_TRUE(LiveMembers(group).empty());
  Result<std::vector<std::string>> runs = ListDir(records);
  ASSERT_TRUE(runs.has_value());
  EXPECT_TRUE(runs->empty());
}

}  // namespace
}  // namespace cvn::gitcmd
