#include "internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

ProcessOptions Sh(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  o.env = kEnv;
  return o;
}

// True when not even a zombie of the process `pid` is left (it was reaped).
bool Reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The processes of group `pgid` that are still alive (zombies excluded), from /proc.
std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after its last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') {
      live.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return live;
}

// Nothing of the group `pgid` runs any more: the leader (our child) is reaped, and every other
// member is dead. A killed grandchild is reaped by init, not by us, so its zombie may linger a
// while; SIGKILL also takes a moment to land, hence the bounded wait for that state.
bool GroupGone(pid_t pgid) {
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!LiveMembers(pgid).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return Reaped(pgid);
}

using testsupport::TempDir;

// The server stand-in of the parent-death test: this test binary run again with
// CVN_PROCESS_TEST_SERVER set to "start" or "run". It starts a long child through the API
// (Process::Start or RunProcess), which writes its pid into the file CVN_PROCESS_TEST_PIDFILE,
// and waits for it until the test kills this process.
constexpr const char* kServerMode = "CVN_PROCESS_TEST_SERVER";
constexpr const char* kPidFile = "CVN_PROCESS_TEST_PIDFILE";

[[noreturn]] void RunAsServer(std::string_view mode) {
  ProcessOptions o = Sh("echo $$ > \"$1\".tmp && mv \"$1\".tmp \"$1\" && exec sleep 300");
  o.argv.push_back("sh");
  o.argv.push_back(std::getenv(kPidFile));
  if (mode == "start") {
    // Made on a thread that ends at once: the child must still live as long as this process.
    std::optional<Process> proc;
    std::thread([&] {
      auto started = Process::Start(Context(), o);
      if (started.has_value()) proc.emplace(std::move(*started));
    }).join();
    if (proc) IgnoreError(proc->Wait(), "killed with this process");
  } else {
    IgnoreError(RunProcess(Context(), o), "killed with this process");
  }
  ::_exit(1);
}

const bool kRunAsServer = [] {
  if (const char* mode = std::getenv(kServerMode)) RunAsServer(mode);
  return false;
}();

TEST(ProcessTest, CapturesOutputAndReportsExitStatus) {
  auto ok = RunProcess(Context(), Sh("printf out; printf err >&2"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->stdout_data, "out");
  EXPECT_EQ(ok->stderr_data, "err");
  EXPECT_TRUE(ok->status.Success());

  auto failed = RunProcess(Context(), Sh("printf partial; echo 'fatal: bad ref' >&2; exit 3"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "exit status 3");
  const ExitError* exit = As<ExitError>(failed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->output.status.code, 3);
  EXPECT_EQ(exit->output.stdout_data, "partial");
  EXPECT_EQ(exit->output.stderr_data, "fatal: bad ref\n");

  auto killed = RunProcess(Context(), Sh("kill -SEGV $$"));
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(killed.error().Text().starts_with("signal: segmentation fault"))
      << killed.error().Text();
  ASSERT_NE(As<ExitError>(killed.error()), nullptr);
  EXPECT_EQ(As<ExitError>(killed.error())->output.status.signal, SIGSEGV);
}

TEST(ProcessTest, ExitStatusText) {
  struct Row {
    ExitStatus status;
    const char* want;
  };
  const Row rows[] = {
      {{0, 0, false}, "exit status 0"},
      {{128, 0, false}, "exit status 128"},
      {{-1, SIGKILL, false}, "signal: killed"},
      {{-1, SIGTERM, false}, "signal: terminated"},
      {{-1, SIGPIPE, false}, "signal: broken pipe"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, 40, false}, "signal: signal 40"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.status.Text(), row.want);
  }
}

TEST(ProcessTest, StartFailures) {
  TempDir tmp;
  fs::path plain = fs::path(tmp.path()) / "not-executable";
  std::ofstream(plain) << "data\n";
  struct Row {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
    const Error* is;
  };
  const Row rows[] = {
      {{"/no/such/prog"}, "", "fork/exec /no/such/prog: no such file or directory", &ErrNotExist},
      {{"no-such-prog-cvn"},
       "",
       "exec: \"no-such-prog-cvn\": executable file not found in $PATH",
       &ErrExecutableNotFound},
      {{"true"}, "/no/such/dir", "chdir /no/such/dir: no such file or directory", &ErrNotExist},
      {{plain.string()}, "", "fork/exec " + plain.string() + ": permission denied", nullptr},
      {{}, "", "exec: no command", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    ProcessOptions o;
    o.argv = row.argv;
    o.env = kEnv;
    o.dir = row.dir;
    auto r = RunProcess(Context(), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), row.want);
    if (row.is) {
      EXPECT_TRUE(Is(r.error(), *row.is));
    }
    EXPECT_EQ(As<ExitError>(r.error()), nullptr);
  }
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenOneLastEntryWins) {
  ProcessOptions o;
  o.argv = {"env"};
  o.env = {"PATH=/usr/bin:/bin", "A=1", "B=two words", "A=3"};
  auto r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "PATH=/usr/bin:/bin\nB=two words\nA=3\n");

  o.env = {};
  o.argv = {"/usr/bin/env"};
  r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "") << "nothing inherited";
}

TEST(ProcessTest, LooksUpBareNamesInTheChildsPath) {
  TempDir tmp;
  fs::path bin = fs::path(tmp.path()) / "bin";
  fs::create_directory(bin);
  fs::path tool = bin / "cvn-tool";
  std::ofstream(tool) << "#!/bin/sh\necho \"tool in $PWD\"\n";
  fs::permissions(tool, fs::perms::owner_all);

  ProcessOptions o;
  o.argv = {"cvn-tool"};
  o.env = {"PATH=/nowhere::relative:" + bin.string()};
  o.dir = fs::path(tmp.path()).string();
  auto r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "tool in " + fs::path(tmp.path()).string() + "\n");

  // Relative PATH entries are never searched, even when the working directory holds the tool.
  o.env = {"PATH=bin:."};
  r = RunProcess(Context(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrExecutableNotFound));

  // A name with a slash is used as it stands, relative to the working directory.
  o.argv = {"./bin/cvn-tool"};
  r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

TEST(ProcessTest, ChildHasOwnGroupDefaultSignalsAndNoStrayDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(stray, 3);
  // Signal state the child must not inherit: an ignored SIGPIPE and a blocked SIGUSR1.
  struct sigaction ign = {}, old_pipe = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  // The shell reads its own signal state with built-ins, before it starts any command: while it
  // starts one, the shell blocks signals for a moment itself.
  auto r = RunProcess(Context(), Sh("echo $$; while IFS= read -r l; do case $l in SigBlk*|SigIgn*) "
                                    "echo \"$l\";; esac; done < /proc/$$/status; "
                                    "cut -d' ' -f5 /proc/$$/stat; ls /proc/$$/fd"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(stray);

  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::istringstream lines(r->stdout_data);
  std::string pid, pgid, ign_line, blk_line, fds, fd;
  std::getline(lines, pid);
  std::getline(lines, blk_line);
  std::getline(lines, ign_line);
  std::getline(lines, pgid);
  while (std::getline(lines, fd)) fds += fd + " ";
  EXPECT_EQ(pid, pgid) << "the child leads its own process group";
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
  EXPECT_EQ(ign_line, "SigIgn:\t0000000000000000");
  EXPECT_EQ(blk_line, "SigBlk:\t0000000000000000");
  EXPECT_EQ(fds, "0 1 2 ") << "only the standard descriptors reach the child";
}

TEST(ProcessTest, FeedsStdinCapsOutputAndMergesStreams) {
  // More input than a pipe holds, echoed back: input and output must be pumped together.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ProcessOptions o;
  o.argv = {"cat"};
  o.env = kEnv;
  o.stdin_data = big;
  auto r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->stdout_data == big);

  // A child that never reads its input must not hurt us (no SIGPIPE) or hang.
  o.argv = {"true"};
  r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // Output beyond the cap is dropped and flagged; the stream callback still sees all of it.
  std::size_t streamed = 0;
  o = Sh("head -c 200000 /dev/zero; echo oops >&2");
  o.max_output = 1000;
  o.on_output = [&](OutputStream s, std::string_view chunk) {
    if (s == OutputStream::kStdout) streamed += chunk.size();
  };
  r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->stdout_data.size(), 1000u);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_data, "oops\n");
  EXPECT_FALSE(r->stderr_truncated);
  EXPECT_EQ(streamed, 200000u);

  o = Sh("echo a; echo b >&2; echo c");
  o.merge_stderr = true;
  r = RunProcess(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "a\nb\nc\n");
  EXPECT_EQ(r->stderr_data, "");
}

TEST(ProcessTest, ContextEndKillsTheWholeGroup) {
  struct Row {
    const char* name;
    bool deadline;
    const Error* want;
  };
  const Row rows[] = {
      {"cancel", false, &ErrCanceled},
      {"deadline", true, &ErrDeadlineExceeded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The deadline leaves the shell time to start even on a loaded machine.
    auto [parent, cancel] = WithCancel(Context());
    auto [ctx, release] = WithTimeout(parent, row.deadline ? 3s : 1h);
    Notification started;
    std::atomic<pid_t> pgid{0};
    ProcessOptions o = Sh("sleep 100 & echo $$; sleep 100");
    o.on_output = [&](OutputStream, std::string_view chunk) {
      pid_t pid = 0;
      std::from_chars(chunk.data(), chunk.data() + chunk.size(), pid);
      pgid = pid;
      started.Notify();
    };
    std::optional<Result<ProcessOutput>> result;
    Notification finished;
    std::jthread runner([&, ctx = ctx] {
      result.emplace(RunProcess(ctx, o));
      finished.Notify();
    });
    // The background sleep exists once the pid has been printed.
    ASSERT_TRUE(started.WaitForNotificationWithTimeout(10s));
    ASSERT_GT(pgid.load(), 0);
    EXPECT_GE(LiveMembers(pgid).size(), 2u) << "sh and the background sleep";
    if (!row.deadline) cancel();
    ASSERT_TRUE(finished.WaitForNotificationWithTimeout(10s)) << "the kill must end Run";
    runner.join();
    ASSERT_FALSE(result->has_value());
    const Error& err = result->error();
    EXPECT_EQ(err.Text(), "signal: killed");
    EXPECT_TRUE(Is(err, *row.want));
    ASSERT_NE(As<ExitError>(err), nullptr);
    EXPECT_EQ(As<ExitError>(err)->output.status.signal, SIGKILL);
    EXPECT_TRUE(GroupGone(pgid)) << "nothing of the group runs, and our child is reaped";
  }

  auto [done, cancel] = WithCancel(Context());
  cancel();
  TempDir tmp;
  auto r = RunProcess(done, Sh("touch " + (fs::path(tmp.path()) / "ran").string()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "ran")) << "an ended context starts nothing";
}

TEST(ProcessTest, LeftoversInTheGroupAreKilledWhenTheProgramExits) {
  // The background sleep holds the output pipe open; without the clean-up Run would wait for it.
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  auto r = RunProcess(ctx, Sh("sleep 100 & echo $$"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  pid_t pgid = std::stoi(r->stdout_data);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(ProcessTest, KillGraceSendsTermFirst) {
  struct Row {
    const char* script;
    const char* want;
  };
  const Row rows[] = {
      // Reacts to SIGTERM within the grace: its own exit status is reported.
      {"trap 'echo term >&2; exit 7' TERM; echo ready; while :; do sleep 0.01; done",
       "exit status 7"},
      // Ignores SIGTERM: SIGKILL after the grace.
      {"trap '' TERM; echo ready; while :; do sleep 0.01; done", "signal: killed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    auto [ctx, cancel] = WithCancel(Context());
    ProcessOptions o = Sh(row.script);
    o.kill_grace = 200ms;
    o.on_output = [&, cancel = cancel](OutputStream s, std::string_view chunk) {
      if (s == OutputStream::kStdout && chunk.find("ready") != std::string_view::npos) cancel();
    };
    auto r = RunProcess(ctx, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), row.want);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
}

TEST(ProcessTest, StartStreamsStdoutThroughAPipe) {
  ProcessOptions o = Sh("echo note >&2; head -c 300000 /dev/zero | tr '\\0' 'z'");
  o.stdout_pipe = true;
  auto p = Process::Start(Context(), o);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_GE(p->StdoutFd(), 0);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::read(p->StdoutFd(), buf, sizeof buf)) > 0;) got.append(buf, n);
  auto r = p->Wait();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(got, std::string(300000, 'z'));
  EXPECT_EQ(r->stdout_data, "");
  EXPECT_EQ(r->stderr_data, "note\n");

  auto again = p->Wait();
  EXPECT_FALSE(again.has_value());

  o.stdout_pipe = true;
  auto refused = RunProcess(Context(), o);
  EXPECT_FALSE(refused.has_value());
}

TEST(ProcessTest, DroppingAStartedProcessKillsAndReapsIt) {
  pid_t pid;
  {
    auto p = Process::Start(Context(), Sh("sleep 100"));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    pid = p->Pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(Reaped(pid));
  }
  EXPECT_TRUE(Reaped(pid)) << "killed and reaped, so not even a zombie answers";
}

// The pid written into `path` by a child, once it is there.
std::optional<pid_t> ReadPidFile(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
  }
  return std::nullopt;
}

// A server killed with SIGKILL cannot kill its children; the kernel does, through the
// parent-death signal. This test process adopts the orphans (a subreaper), so it sees the child's
// end by reaping it.
TEST(ProcessTest, ChildrenEndWhenTheServerIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  for (std::string mode : {"start", "run"}) {
    SCOPED_TRACE(mode);
    const std::string pid_file = dir.path() + "/" + mode + ".pid";
    ProcessOptions o;
    o.argv = {"/proc/self/exe"};
    o.env = {"PATH=/usr/bin:/bin", std::string(kServerMode) + "=" + mode,
             std::string(kPidFile) + "=" + pid_file};
    auto server = Process::Start(Context(), o);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    std::optional<pid_t> child = ReadPidFile(pid_file);
    ASSERT_TRUE(child.has_value()) << "the stand-in server started no child";
    ASSERT_EQ(::kill(server->Pid(), SIGKILL), 0);
    IgnoreError(server->Wait(), "killed on purpose");

    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      ended = ::waitpid(*child, nullptr, WNOHANG) == *child;
    }
    EXPECT_TRUE(ended) << "the child of a killed server runs on";
    if (!ended) {
      ::kill(*child, SIGKILL);
      ::waitpid(*child, nullptr, 0);
    }
  }
}

// The parent-death signal follows the thread that made the child: a Process started on a thread
// that ends before the child must run to its own end.
TEST(ProcessTest, StartingThreadMayEndBeforeTheChild) {
  std::optional<Process> proc;
  std::thread([&] {
    auto started = Process::Start(Context(), Sh("sleep 0.3; echo done"));
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    proc.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(proc.has_value());
  auto out = proc->Wait();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->stdout_data, "done\n");
}

TEST(ProcessTest, ManyThreadsRunAtOnce) {
  constexpr int kThreads = 8, kRuns = 15;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRuns; ++i) {
          std::string word = std::to_string(t) + "-" + std::to_string(i);
          ProcessOptions o;
          o.argv = {"sh", "-c", "echo \"$1\"; echo \"$1\" >&2", "sh", word};
          o.env = kEnv;
          auto r = RunProcess(Context(), o);
          if (r && r->stdout_data == word + "\n" && r->stderr_data == word + "\n") good++;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kRuns);
}

TEST(ProcessTest, WrapProcessErrorAddsTrimmedStderr) {
  auto [gone, cancel] = WithCancel(Context());
  struct Row {
    ProcessOptions opts;
    Context ctx;
    std::string want;
  };
  ProcessOptions missing;
  missing.argv = {"/no/such/git"};
  std::vector<Row> rows = {
      {Sh("echo '  fatal: repository not found' >&2; echo >&2; exit 128"), Context(),
       "git fetch origin: exit status 128: fatal: repository not found"},
      {Sh("printf ' \\n\\t' >&2; exit 1"), Context(), "git fetch origin: exit status 1"},
      {missing, Context(), "git fetch origin: fork/exec /no/such/git: no such file or directory"},
      {Sh("echo 'partial' >&2; kill -KILL $$"), Context(),
       "git fetch origin: signal: killed: partial"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    auto r = RunProcess(row.ctx, row.opts);
    ASSERT_FALSE(r.has_value());
    Error wrapped = WrapProcessError(r.error(), "git fetch origin");
    EXPECT_EQ(wrapped.Text(), row.want);
    ASSERT_NE(wrapped.Cause(), nullptr);
    EXPECT_TRUE(wrapped.Cause()->SameAs(r.error())) << "the process error stays recognisable";
  }
  cancel();
  auto r = RunProcess(gone, Sh("true"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(WrapProcessError(r.error(), "git fetch"), ErrCanceled));
}

}  // namespace
}  // namespace cvn
