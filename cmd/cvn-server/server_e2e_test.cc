// Process-level tests: the real cvn-server binary, spawned with arguments, its exit status and
// its standard output and error read back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kBinary = CVN_BINARY_DIR "/cmd/cvn-server/cvn-server";

// A running child with its stdout and stderr collected by a reader thread.
class Child {
 public:
  explicit Child(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{kBinary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("CVN_")) continue;  // the test decides the server's settings
      env_s.emplace_back(kv);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kBinary, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }

  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits for exit; returns the exit status, or -signal, or -1000 on time-out.
  int Wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        if (reader_.joinable()) reader_.join();
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return -WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1000;
  }

  // Waits until the process has a handler installed for `signo` (it captures the signal).
  bool WaitCatching(int signo, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
          unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          if (mask & (1ULL << (signo - 1))) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void Signal(int signo) { kill(pid_, signo); }
  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  void Read(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
          continue;
        }
        std::lock_guard l(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string out_, err_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cvn-server-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteConfig(const std::string& text) {
    fs::path p = dir_ / "config.yaml";
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(ServerTest, VersionPrintsEvenWithBrokenConfig) {
  std::string bad = WriteConfig("build: [unclosed\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"},
                                        {"--version", "-config", bad},
                                        {"-config", bad, "-version=true"},
                                        {"-config=/no/such/file.yaml", "-version"}}) {
    Child c(args);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.Out(), "cvn-server v1.0.0\n");
  }
}

TEST_F(ServerTest, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_has;
  };
  for (const Case& c : {
           Case{{"--nope"}, 2, "flag provided but not defined: -nope"},
           Case{{"-addr"}, 2, "flag needs an argument: -addr"},
           Case{{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
           Case{{"-h"}, 0, "Usage of cvn-server:"},
           Case{{"--help"}, 0, "-log-level string"},
       }) {
    SCOPED_TRACE(c.args[0]);
    Child child(c.args);
    EXPECT_EQ(child.Wait(), c.status);
    EXPECT_NE(child.Err().find(c.err_has), std::string::npos) << child.Err();
    if (c.status == 2) {
      EXPECT_NE(child.Err().find("Usage of cvn-server:"), std::string::npos);
    }
  }
}

TEST_F(ServerTest, BadConfigIsFatal) {
  std::string bad = WriteConfig("build:\n  lease: 90\n");
  Child c({"-config", bad});
  EXPECT_EQ(c.Wait(), 1);
  std::string err = c.Err();
  EXPECT_NE(err.find("level=ERROR msg=fatal error=\"load config: parse " + bad), std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one fatal line and nothing else";
}

TEST_F(ServerTest, UnknownLogLevelFlagQuotesTheValue) {
  std::string cfg = WriteConfig("logging:\n  level: info\n");
  Child c({"-config", cfg, "-log-level", "verbose"});
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_NE(c.Err().find(
                "error=\"unknown log level \\\"verbose\\\": want trace, debug, info, warn, or error\""),
            std::string::npos)
      << c.Err();
}

TEST_F(ServerTest, TerminateOnIdleServerExitsCleanly) {
  std::string cfg = WriteConfig("logging:\n  level: warn\n");
  // The flag's level wins over the file's, blanks and case ignored.
  Child c({"-config", cfg, "-log-level", " DEBUG "});
  ASSERT_TRUE(c.WaitCatching(SIGTERM)) << c.Err();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  std::string err = c.Err();
  EXPECT_NE(err.find("level=INFO msg=\"shutting down\""), std::string::npos) << err;
  EXPECT_EQ(err.find("level=WARN"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=ERROR"), std::string::npos) << err;
}

TEST_F(ServerTest, SecondInterruptDuringShutdownChangesNothing) {
  Child c({"-config", WriteConfig("")});
  ASSERT_TRUE(c.WaitCatching(SIGINT)) << c.Err();
  c.Signal(SIGINT);
  c.Signal(SIGINT);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  std::string err = c.Err();
  std::size_t first = err.find("msg=\"shutting down\"");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("msg=\"shutting down\"", first + 1), std::string::npos)
      << "one shut-down only: " << err;
}

}  // namespace
