// Process-level tests: the real cvn-server binary, spawned with arguments, its exit status and
// its standard output and error read back.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/runner.h"
#include "internal/httpapi/sse_client_test.h"
#include "internal/job/e2e_fixture_test.h"
#include "internal/store/pg_fixture_test.h"
#include "internal/store/postgres.h"
#include "internal/testsupport/hostile_git_test.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using cvn::httpapi::testing::SSEClient;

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
  int Wait(std::chrono::milliseconds limit = 90s) {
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

  // Waits until standard error holds `text`; false on time-out or when the process has ended
  // without writing it.
  bool WaitErr(std::string_view text, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      if (kill(pid_, 0) != 0) return Err().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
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

  std::string WriteConfig(const std::string& text, const std::string& name = "config.yaml") {
    fs::path p = dir_ / name;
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

// git speaks only the transports a repository value may name, so an engine repository on
// another one is refused at start-up, not at every build.
TEST_F(ServerTest, EngineRepositoryOnAnotherTransportIsFatal) {
  std::string cfg = WriteConfig("godot_repo: http://git.example.com/godot.git\n");
  Child c({"-config", cfg});
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_NE(c.Err().find("error=\"godot_repo \\\"http://git.example.com/godot.git\\\" is not a "
                         "git repository URL (https://, ssh://, git://, user@host:path, file:// "
                         "or an absolute path)\""),
            std::string::npos)
      << c.Err();
}

TEST_F(ServerTest, UnknownLogLevelFlagQuotesTheValue) {
  std::string cfg = WriteConfig("logging:\n  level: info\n");
  Child c({"-config", cfg, "-log-level", "verbose"});
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_NE(
      c.Err().find(
          "error=\"unknown log level \\\"verbose\\\": want trace, debug, info, warn, or error\""),
      std::string::npos)
      << c.Err();
}

// The services of scripts/services.sh, from the environment. A test that needs one it does not
// have skips, or fails when CVN_TEST_REQUIRE_SERVICES=1.
struct Services {
  std::string database = Env("CVN_TEST_DATABASE_URL");
  std::string docker = Env("CVN_TEST_DOCKER_HOST");
  std::string redis = Env("CVN_TEST_REDIS_URL");
  std::string s3 = Env("CVN_TEST_S3_ENDPOINT");

  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
  }
};

#define REQUIRE_SERVICE(value, name)                                                   \
  do {                                                                                 \
    if ((value).empty()) {                                                             \
      if (cvn::store::testing::ServicesRequired()) FAIL() << name " is not set";       \
      GTEST_SKIP() << name " is not set; start the services with scripts/services.sh"; \
    }                                                                                  \
  } while (0)

// One HTTP exchange with the server; status 0 when it could not be made.
struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines of the response head

  // The value of the first header called `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const {
    for (const std::string& h : headers) {
      const std::size_t colon = h.find(':');
      if (colon != name.size()) continue;
      if (!std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        continue;
      }
      std::size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      return h.substr(v);
    }
    return "";
  }
};

Reply Call(const std::string& method, const std::string& url,
           const std::vector<std::string>& headers = {}, const std::string& body = "") {
  Reply r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
        std::string line(p, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
      });
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

Reply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
  return Call("GET", url, headers);
}

// The value of `key=` in the first line of `log` that holds `marker`, up to the next blank.
std::string LogAttr(const std::string& log, std::string_view marker, std::string_view key) {
  std::size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  std::size_t line_end = log.find('\n', at);
  std::string line = log.substr(log.rfind('\n', at) + 1, line_end - log.rfind('\n', at) - 1);
  std::string needle = " " + std::string(key) + "=";
  std::size_t k = line.find(needle);
  if (k == std::string::npos) return "";
  k += needle.size();
  return line.substr(k, line.find(' ', k) - k);
}

// Lines of `log` that are at `level`.
int CountLevel(const std::string& log, std::string_view level) {
  int n = 0;
  for (std::size_t at = log.find(level); at != std::string::npos; at = log.find(level, at + 1)) ++n;
  return n;
}

// A fresh database per test on the PostgreSQL of the services.
class LiveServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    REQUIRE_SERVICE(services_.database, "CVN_TEST_DATABASE_URL");
    REQUIRE_SERVICE(services_.docker, "CVN_TEST_DOCKER_HOST");
    admin_ = cvn::store::testing::AdminPool(services_.database);
    ASSERT_TRUE(admin_);
    db_name_ = "cvn_server_e2e_" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
    auto st = admin_.Exec(cvn::Context(), "CREATE DATABASE " + db_name_ + " TEMPLATE template0");
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    db_url_ = cvn::store::testing::DatabaseURL(services_.database, db_name_);
  }
  void TearDown() override {
    if (admin_ && !db_name_.empty()) {
      auto st =
          admin_.Exec(cvn::Context(), "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      admin_.Close();
    }
    ServerTest::TearDown();
  }

  // A token deployment on this machine's services: fs artifacts and bind-mounted workspaces
  // under the test's directory, any free loopback port. `extra` is appended to the file; `docker`
  // and `artifacts` replace the daemon address and the artifacts section.
  std::string Config(const std::string& extra = "", std::string docker = "",
                     const std::string& artifacts = "artifacts:\n  backend: fs\n",
                     const std::string& name = "config.yaml", const std::string& build = "",
                     const std::string& data = "data") {
    if (docker.empty()) docker = services_.docker;
    fs::path p = dir_ / name;
    std::ofstream(p) << "addr: \"127.0.0.1:0\"\n"
                     << "data_dir: " << (dir_ / data).string() << "\n"
                     << "database:\n  dsn: \"" << db_url_ << "\"\n"
                     << "docker:\n  host: \"" << docker << "\"\n"
                     << artifacts << "build:\n  workspace_mount: bind\n  poll_interval: 1s\n"
                     << build << extra;
    return p.string();
  }

  // Waits for the "listening" line and returns the server's base URL.
  std::string BaseURL(Child& c) {
    if (!c.WaitErr("msg=listening")) return "";
    return "http://" + LogAttr(c.Err(), "msg=listening", "addr");
  }

  Services services_;
  cvn::store::Pool admin_;
  std::string db_name_;
  std::string db_url_;
  static inline int counter_ = 0;
};

// Every start-up failure ends the process with one ERROR "fatal" line holding the step's own
// text, and exit status 1.
TEST_F(LiveServerTest, StartupFailuresAreFatal) {
  // A port that is taken for as long as the case runs.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken_addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    std::string fatal;
  };
  std::vector<Case> cases = {
      {"no database",
       WriteConfig("data_dir: " + (dir_ / "d").string() + "\n", "nodb.yaml"),
       {},
       "no database is configured: set database.dsn or database.host in the config file, or "
       "CVN_DATABASE_DSN"},
      {"database unreachable",
       WriteConfig("database:\n  dsn: \"postgres://postgres@127.0.0.1:1/x?sslmode=disable\"\n",
                   "deaddb.yaml"),
       {},
       "connect to database at "},
      {"no docker daemon",
       Config("", "unix:///nonexistent/docker.sock", "artifacts:\n  backend: fs\n",
              "nodocker.yaml"),
       {},
       "docker daemon at unix:///nonexistent/docker.sock: "},
      {"port in use", Config(), {"-addr", taken_addr}, "listen tcp " + taken_addr + ": "},
  };
  if (!services_.s3.empty()) {
    cases.push_back(
        {"bucket missing",
         Config("", "",
                "artifacts:\n  backend: s3\n  s3:\n    endpoint: " + services_.s3 +
                    "\n    bucket: no-such-bucket\n    access_key_id: S3RVER\n"
                    "    secret_access_key: S3RVER\n",
                "nobucket.yaml"),
         {},
         "artifact bucket \\\"no-such-bucket\\\" at " + services_.s3 + " is unreachable: "});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"-config", tc.config};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Child c(args);
    EXPECT_EQ(c.Wait(60s), 1) << c.Err();
    std::string err = c.Err();
    EXPECT_EQ(CountLevel(err, "level=ERROR"), 1) << err;
    EXPECT_NE(err.find("level=ERROR msg=fatal error=\"" + tc.fatal), std::string::npos) << err;
  }
  close(taken);
}

// A token deployment comes up, reports ready, and stops in order on a terminate signal; a second
// signal during the shut-down changes nothing.
TEST_F(LiveServerTest, ServesThenShutsDownInOrder) {
  Child c({"-config", Config("logging:\n  build_output_file: false\n")});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();
  EXPECT_EQ(Get(base + "/healthz").status, 200);
  Reply ready = Get(base + "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body << c.Err();
  EXPECT_EQ(ready.body, "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(c.WaitErr("msg=\"build queue started\"")) << c.Err();
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "artifacts"));
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "logs")) << "made whatever build_output_file says";

  c.Signal(SIGTERM);
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
  std::string err = c.Err();
  // Start-up and shut-down lines in their order.
  std::size_t at = 0;
  for (std::string_view line : {
           "msg=\"connected to the catalog database\"",
           "msg=\"artifact store ready\" backend=fs",
           "msg=\"logging.build_output_file is off;",
           "msg=\"connected to docker daemon\"",
           "msg=listening",
           "msg=\"artifact retention is off; artifacts are kept forever\"",
           "msg=\"shutting down\"",
       }) {
    std::size_t next = err.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << " after offset " << at << ":\n" << err;
    if (next != std::string::npos) at = next;
  }
  EXPECT_NE(err.find("msg=\"build queue started\" workers=1 capacity=100"), std::string::npos)
      << err;
  EXPECT_EQ(CountLevel(err, "build_output_file is off"), 1) << err;
  EXPECT_EQ(CountLevel(err, "msg=\"shutting down\""), 1) << err;
  EXPECT_EQ(CountLevel(err, "level=ERROR"), 0) << err;
  EXPECT_EQ(LogAttr(err, "msg=listening", "version"), "v1.0.0");
}

// What the children of a run that died left running is ended when the server starts, before it
// serves: a process of a recorded group that carries that run's mark goes, an unmarked process
// whose group a record names stays. A clean exit leaves no records of its own run.
TEST_F(LiveServerTest, AStartEndsWhatAnEarlierRunsChildrenLeft) {
  const std::string run = "00112233445566778899aabbccddeeff";
  const fs::path records = dir_ / "data" / "run" / "children";
  fs::create_directories(records / run);
  auto [ctx, cancel] = cvn::WithCancel(cvn::Context());
  auto start = [&ctx](std::vector<std::string> env) {
    cvn::ProcessOptions opts;
    opts.argv = {"sleep", "600"};
    env.emplace_back("PATH=/usr/bin:/bin");
    opts.env = std::move(env);
    return cvn::Process::Start(ctx, std::move(opts));
  };
  cvn::Result<cvn::Process> left = start({"CVN_PROCESS_RUN=" + run});
  cvn::Result<cvn::Process> unrelated = start({});
  ASSERT_TRUE(left.has_value() && unrelated.has_value());
  std::ofstream(records / run / std::to_string(left->Pid()));
  std::ofstream(records / run / std::to_string(unrelated->Pid()));

  Child c({"-config", Config("logging:\n  build_output_file: false\n")});
  ASSERT_FALSE(BaseURL(c).empty()) << c.Err();
  // Gone (reaped by its Process) or a zombie by the time the server listens.
  const auto exited = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    return !std::getline(in, stat) || stat.find(") Z ") != std::string::npos;
  };
  ASSERT_TRUE(exited(left->Pid())) << c.Err();
  cvn::Result<cvn::ProcessOutput> ended = left->Wait();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Text(), "signal: killed");
  EXPECT_EQ(::kill(unrelated->Pid(), 0), 0);
  const std::string err = c.Err();
  EXPECT_EQ(LogAttr(err, "msg=\"ended processes an earlier run left running\"", "group"),
            std::to_string(left->Pid()))
      << err;
  EXPECT_EQ(LogAttr(err, "msg=\"ended processes an earlier run left running\"", "processes"), "1");
  EXPECT_LT(err.find("ended processes an earlier run left running"), err.find("msg=listening"));
  EXPECT_FALSE(fs::exists(records / run));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
  EXPECT_TRUE(fs::is_empty(records));
  cancel();
}

// Sends `request` to the server at `base` ("http://ip:port") and closes the connection at once,
// without reading the answer.
void SendAndClose(const std::string& base, const std::string& request) {
  const std::string addr = base.substr(base.find("//") + 2);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  close(fd);
}

// A client that hangs up right after sending ends its request's context while the handler still
// reads the catalog (and, with a Bearer token, looks the token up). That is the client's doing:
// no ERROR line and no 5xx in the log, one INFO line per request that noticed.
TEST_F(LiveServerTest, ClientsThatHangUpAreNotServerErrors) {
  Child c(
      {"-config", Config("logging:\n  build_output_file: false\nrate_limit:\n  enabled: false\n")});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();
  for (const std::string auth : {"", "Authorization: Bearer not-a-token\r\n"}) {
    for (int i = 0; i < 20; ++i) {
      SendAndClose(base, "GET /api/v1/godot-versions HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
    }
  }
  // The server goes on serving; the requests before have been handled by the time it stops.
  EXPECT_EQ(Get(base + "/api/v1/godot-versions").status, 200);
  std::this_thread::sleep_for(1s);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
  const std::string err = c.Err();
  EXPECT_EQ(CountLevel(err, "level=ERROR"), 0) << err;
  const int left = CountLevel(err, "msg=\"client left\" method=GET path=/api/v1/godot-versions");
  EXPECT_GE(left, 1) << err;
  EXPECT_LE(left, 40) << err;
}

// An anonymous deployment meters a request and counts its refusal toward a strike whether or
// not its client stays for the answer: clients that hang up right after sending, at about 20
// requests a second under a limit of 1 a second with a burst of 3, get their address banned
// for an hour all the same.
TEST_F(LiveServerTest, AnonymousRefusalsCountWhenClientsHangUp) {
  REQUIRE_SERVICE(services_.redis, "CVN_TEST_REDIS_URL");
  Child c({"-config",
           Config("rate_limit:\n  enabled: false\ncaptcha:\n  enabled: true\n"
                  "  key: \"" +
                  std::string(64, 'c') + "\"\nredis:\n  url: \"" + services_.redis + "\"\n")},
          {"CVN_HUMAN_TRUSTED_PROXIES=127.0.0.0/8 ::1/128", "CVN_ADMIN_GROUP=admins",
           "CVN_PUBLIC_ORIGIN=https://builds.example", "CVN_PUBLIC_REQUEST_RPS=1",
           "CVN_PUBLIC_REQUEST_BURST=3"});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();
  // An address of this run only: bans in the shared Redis outlive the test.
  const std::string ip = "198.19." + std::to_string(getpid() % 250) + ".7";
  for (int i = 0; i < 40; ++i) {
    SendAndClose(base,
                 "GET /api/v1/godot-versions HTTP/1.1\r\nHost: x\r\nX-Real-IP: " + ip + "\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  Reply banned;
  for (int i = 0; i < 50; ++i) {
    banned = Get(base + "/api/v1/godot-versions", {"X-Real-IP: " + ip});
    const std::string retry = banned.Header("Retry-After");
    if (banned.status == 429 && !retry.empty() && std::stol(retry) > 3000) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(banned.status, 429) << banned.body << c.Err();
  const std::string retry = banned.Header("Retry-After");
  EXPECT_GT(retry.empty() ? 0 : std::stol(retry), 3500) << "not banned for an hour";
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
  EXPECT_EQ(CountLevel(c.Err(), "level=ERROR"), 0) << c.Err();
}

// The repositories of the stand-in engine build: engine 4.3 in a local repository, modules alpha
// (with a submodule) and beta (requires alpha) served by git's daemon. The catalog is entered by
// each test through the admin API (SeedCatalog).
class BuildServerTest : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    fs::create_directories(dir_ / "served");
    auto daemon = cvn::job::e2e::GitDaemon::Start((dir_ / "served").string());
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
    cvn::gitcmd::Runner git;
    auto repos = cvn::job::e2e::MakeRepos(
        [&git](const std::vector<std::string>& args) { return git.Run(cvn::Context(), args); },
        dir_.string(), CVN_SOURCE_DIR "/internal/runner/testdata/engine", *daemon_);
    ASSERT_TRUE(repos.has_value()) << repos.error().Text();
    repos_ = *repos;
  }

  // Engine version 4.3 (ref 4.3-stable) and modules alpha and beta (version 1.0 at tag v1.0, for
  // Godot 4.0 and later; beta requires alpha), entered with the admin API. `headers`
  // authenticate an administrator.
  void SeedCatalog(const std::string& base, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    auto post = [&](const std::string& path, const nlohmann::json& body) {
      Reply r = Call("POST", base + path, headers, body.dump());
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    };
    post("/api/v1/admin/godot-versions", {{"name", "4.3 stable"},
                                          {"ref", "4.3-stable"},
                                          {"repo", repos_.Engine},
                                          {"major", 4},
                                          {"minor", 3},
                                          {"is_default", true}});
    for (const std::string name : {"alpha", "beta"}) {
      post("/api/v1/admin/modules", {{"name", name},
                                     {"endpoint", daemon_->URL(name + ".git")},
                                     {"description", "the " + name + " module"}});
      nlohmann::json version = {{"version", "1.0"},
                                {"ref", "refs/tags/v1.0"},
                                {"min_godot_major", 4},
                                {"min_godot_minor", 0}};
      if (name == "beta") version["requires"] = nlohmann::json::array({"alpha"});
      post("/api/v1/admin/modules/" + name + "/versions", version);
    }
  }

  nlohmann::json GetBuild(const std::string& base, const std::string& id,
                          const std::vector<std::string>& headers) {
    Reply r = Get(base + "/api/v1/builds/" + id, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json::object();
  }

  // A build's record, once `done` holds for it (or the time is up).
  nlohmann::json WaitBuild(const std::string& base, const std::string& id,
                           const std::function<bool(const nlohmann::json&)>& done,
                           std::chrono::seconds limit = 300s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json view;
    while (std::chrono::steady_clock::now() < deadline) {
      Reply r = Get(base + "/api/v1/builds/" + id, {auth_});
      if (r.status == 200) {
        view = nlohmann::json::parse(r.body);
        if (done(view)) return view;
      }
      std::this_thread::sleep_for(200ms);
    }
    return view;
  }

  std::string Submit(const std::string& base, const nlohmann::json& spec) {
    Reply r = Call("POST", base + "/api/v1/builds", {auth_, "Content-Type: application/json"},
                   spec.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return "";
    return nlohmann::json::parse(r.body).value("id", "");
  }

  // The log stream of a build, opened with `headers` ("Name: value\r\n" lines); null unless it
  // answered 200.
  static std::unique_ptr<SSEClient> OpenLog(const std::string& base, const std::string& id,
                                            const std::string& headers) {
    auto stream = std::make_unique<SSEClient>(base.substr(std::string_view("http://").size()));
    if (!stream->connected()) return nullptr;
    stream->Get("/api/v1/builds/" + id + "/logs", headers);
    const int status = stream->ReadHead();
    EXPECT_EQ(status, 200) << stream->head << stream->body;
    if (status != 200) return nullptr;
    return stream;
  }

  // Every artifact of a finished build downloads with the size and digest the build recorded.
  void ExpectArtifacts(const std::string& base, const nlohmann::json& view,
                       const std::vector<std::string>& headers) {
    ASSERT_FALSE(view["artifacts"].empty()) << view.dump();
    for (const nlohmann::json& a : view["artifacts"]) {
      const std::string name = a.value("name", "");
      SCOPED_TRACE(name);
      Reply file =
          Get(base + "/api/v1/builds/" + view.value("id", "") + "/artifacts/" + name, headers);
      ASSERT_EQ(file.status, 200) << file.body;
      EXPECT_EQ(file.body.size(), a.value("size", 0u));
      EXPECT_EQ(cvn::Sha256Hex(file.body), a.value("sha256", "")) << "the recorded digest";
    }
  }

  std::unique_ptr<cvn::job::e2e::GitDaemon> daemon_;
  cvn::job::e2e::Repos repos_;
  const std::string token_ = std::string(64, '7');
  const std::string auth_ = "Authorization: Bearer " + token_;
};

constexpr std::string_view kEndEvent = "event: end\ndata: \n\n";

// A token deployment through HTTP alone: the bootstrap admin token enters the catalog, submits a
// build that selects beta (which requires alpha) and follows its log to the end; every artifact
// downloads with the digest the build recorded. A second build is cancelled while its log shows
// it building, and both are listed. A terminate signal while a third build runs and its log is
// followed, and a fourth waits queued with its log followed too, stops the server in order: both
// streams end, the running build is recorded failed, every stage ends within its grace, exit 0.
TEST_F(BuildServerTest, TokenDeploymentBuildsCancelsAndShutsDown) {
  Child c({"-config", Config("godot_repo: " + repos_.Engine + "\nrate_limit:\n  enabled: false\n")},
          {"CVN_ADMIN_BOOTSTRAP_TOKEN=" + token_});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();
  ASSERT_NO_FATAL_FAILURE(SeedCatalog(base, {auth_}));
  const std::string log_auth = auth_ + "\r\n";

  const nlohmann::json spec = {{"godot_ref", "4.3-stable"},
                               {"platform", "linuxbsd"},
                               {"arch", "x86_64"},
                               {"target", "editor"},
                               {"modules", {{{"name", "beta"}}}}};
  const std::string built = Submit(base, spec);
  ASSERT_FALSE(built.empty());
  nlohmann::json slow = spec;
  slow.erase("modules");
  slow["extra_scons"] = {"stand_in_sleep=300"};
  const std::string cancelled = Submit(base, slow);
  ASSERT_FALSE(cancelled.empty());

  // Opened while the build may still be queued: the stream waits for it and follows it live.
  std::unique_ptr<SSEClient> log = OpenLog(base, built, log_auth);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->WaitFor(kEndEvent, 300000ms)) << log->body << c.Err();
  EXPECT_NE(log->body.find("data: stand-in engine: platform=linuxbsd arch=x86_64 target=editor"),
            std::string::npos)
      << log->body;
  nlohmann::json view = GetBuild(base, built, {auth_});
  ASSERT_EQ(view.value("status", ""), "succeeded") << view.dump() << c.Err();
  EXPECT_NE(view.dump().find("\"alpha\""), std::string::npos)
      << "the required module is resolved with beta: " << view.dump();
  ExpectArtifacts(base, view, {auth_});

  // The single worker takes the slow build next; it is cancelled once its log shows it building.
  log = OpenLog(base, cancelled, log_auth);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->WaitFor("stand-in engine: sleeping", 120000ms)) << log->body << c.Err();
  Reply cancel = Call("POST", base + "/api/v1/builds/" + cancelled + "/cancel", {auth_});
  EXPECT_EQ(cancel.status / 100, 2) << cancel.body;
  ASSERT_TRUE(log->WaitFor(kEndEvent, 60000ms)) << log->body << c.Err();
  EXPECT_NE(log->body.find("data: cvn: build canceled\n"), std::string::npos) << log->body;
  EXPECT_EQ(GetBuild(base, cancelled, {auth_}).value("status", ""), "canceled");

  Reply list = Get(base + "/api/v1/builds", {auth_});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(built), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(cancelled), std::string::npos) << list.body;

  // Shut-down while a build runs and its log stream is open.
  const std::string cut = Submit(base, slow);
  ASSERT_FALSE(cut.empty());
  log = OpenLog(base, cut, log_auth);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->WaitFor("stand-in engine: sleeping", 120000ms)) << log->body << c.Err();
  // A build queued behind it, whose stream waits for a start that never comes: only the end of
  // the request base context lets that stream go before the drain's grace runs out.
  const std::string waiting = Submit(base, slow);
  ASSERT_FALSE(waiting.empty());
  std::unique_ptr<SSEClient> waiting_log = OpenLog(base, waiting, log_auth);
  ASSERT_NE(waiting_log, nullptr);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
  EXPECT_TRUE(log->WaitClosed(1000ms)) << "the stream ended with the server: " << log->body;
  EXPECT_TRUE(waiting_log->WaitClosed(1000ms)) << waiting_log->body;
  const std::string err = c.Err();
  const std::size_t down = err.find("msg=\"shutting down\"");
  const std::size_t failed =
      err.find("level=ERROR msg=\"build failed\" job=" + cut + " error=\"context canceled\"");
  EXPECT_NE(down, std::string::npos) << err;
  EXPECT_NE(failed, std::string::npos) << err;
  EXPECT_LT(down, failed) << err;
  EXPECT_EQ(CountLevel(err, "level=ERROR"), 1) << "only the build cut short: " << err;
  EXPECT_EQ(err.find("in time"), std::string::npos) << "every stage within its grace: " << err;
}

// A version registered from a repository other than godot_repo is built from its own
// repository: the configured one holds another commit under the same tag.
TEST_F(BuildServerTest, AVersionIsBuiltFromItsOwnRepository) {
  const std::string configured = (dir_ / "configured").string();
  cvn::gitcmd::Runner git;
  auto run = [&git](const std::vector<std::string>& args) {
    auto out = git.Run(cvn::Context(), args);
    EXPECT_TRUE(out.has_value()) << out.error().Text();
    return out.value_or("");
  };
  run({"clone", "-q", repos_.Engine, configured});
  std::ofstream(configured + "/other.txt") << "other\n";
  run({"-C", configured, "add", "-A"});
  run(cvn::job::e2e::CommitArgs(configured, "other"));
  run({"-C", configured, "tag", "-f", "4.3-stable"});
  const std::string other = run({"-C", configured, "rev-parse", "HEAD"});
  ASSERT_NE(other, repos_.EngineCommit);

  Child c({"-config", Config("godot_repo: " + configured + "\nrate_limit:\n  enabled: false\n")},
          {"CVN_ADMIN_BOOTSTRAP_TOKEN=" + token_});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();
  ASSERT_NO_FATAL_FAILURE(SeedCatalog(base, {auth_}));  // 4.3 stable from repos_.Engine
  const std::string id = Submit(base, {{"godot_ref", "4.3-stable"},
                                       {"platform", "linuxbsd"},
                                       {"arch", "x86_64"},
                                       {"target", "editor"}});
  ASSERT_FALSE(id.empty());
  std::unique_ptr<SSEClient> log = OpenLog(base, id, auth_ + "\r\n");
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->WaitFor(kEndEvent, 300000ms)) << log->body << c.Err();
  EXPECT_NE(log->body.find("assembling workspace for 4.3-stable (" +
                           repos_.EngineCommit.substr(0, 12) + ")"),
            std::string::npos)
      << log->body;
  EXPECT_EQ(GetBuild(base, id, {auth_}).value("status", ""), "succeeded") << c.Err();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
}

// Hostile sources through HTTP alone: an engine version whose tree has "modules" as a link to a
// host directory, and a module holding a committed 10 GB sparse file. Both builds fail with the
// error that names what stopped them; nothing reaches the host directory, no workspace stays, and
// the sparse file is never written.
TEST_F(BuildServerTest, HostileSourcesAreRefused) {
  cvn::gitcmd::Runner git;
  auto run = [&git](const std::vector<std::string>& args) {
    auto out = git.Run(cvn::Context(), args);
    EXPECT_TRUE(out.has_value()) << out.error().Text();
    return out.value_or("");
  };
  const fs::path host = dir_ / "host";
  fs::create_directories(host);
  const std::string link_engine = (dir_ / "link-engine").string();
  run({"clone", "-q", repos_.Engine, link_engine});
  fs::remove_all(link_engine + "/modules");
  fs::create_symlink(host, link_engine + "/modules");
  run({"-C", link_engine, "add", "-A"});
  run(cvn::job::e2e::CommitArgs(link_engine, "modules elsewhere"));
  run({"-C", link_engine, "tag", "4.2-stable"});

  const std::string sparse = repos_.Served + "/sparse.git";
  run({"init", "-q", "-b", "main", sparse});
  std::ofstream(sparse + "/register_types.h") << cvn::job::e2e::RegisterTypes("sparse");
  run({"-C", sparse, "add", "-A"});
  ASSERT_TRUE(cvn::testsupport::WriteSparseBlob(sparse + "/.git"));
  run({"-C", sparse, "update-index", "--add", "--cacheinfo",
       "100644," + std::string(cvn::testsupport::kSparseBlob) + ",big.bin"});
  run(cvn::job::e2e::CommitArgs(sparse, "sparse"));
  run({"-C", sparse, "tag", "v1.0"});
  // The server's mirror of it, as a fetch would have left it: fetching 10 GB of zeros through the
  // daemon is not what this test is about.
  const std::string endpoint = daemon_->URL("sparse.git");
  const std::string mirror =
      cvn::gitcmd::MirrorPath((dir_ / "data" / "cache").string(), "module", endpoint);
  fs::create_directories(fs::path(mirror).parent_path());
  run({"clone", "-q", "--mirror", sparse, mirror});
  run({"-C", mirror, "remote", "set-url", "origin", endpoint});

  Child c({"-config", Config("godot_repo: " + repos_.Engine + "\nrate_limit:\n  enabled: false\n")},
          {"CVN_ADMIN_BOOTSTRAP_TOKEN=" + token_});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();
  ASSERT_NO_FATAL_FAILURE(SeedCatalog(base, {auth_}));
  const std::vector<std::string> json = {auth_, "Content-Type: application/json"};
  Reply version = Call("POST", base + "/api/v1/admin/godot-versions", json,
                       nlohmann::json{{"name", "4.2 stable"},
                                      {"ref", "4.2-stable"},
                                      {"repo", link_engine},
                                      {"major", 4},
                                      {"minor", 2}}
                           .dump());
  ASSERT_EQ(version.status, 200) << version.body;
  Reply module = Call("POST", base + "/api/v1/admin/modules", json,
                      nlohmann::json{{"name", "sparse"}, {"endpoint", endpoint}}.dump());
  ASSERT_EQ(module.status, 200) << module.body;
  Reply module_version = Call("POST", base + "/api/v1/admin/modules/sparse/versions", json,
                              nlohmann::json{{"version", "1.0"},
                                             {"ref", "refs/tags/v1.0"},
                                             {"min_godot_major", 4},
                                             {"min_godot_minor", 0}}
                                  .dump());
  ASSERT_EQ(module_version.status, 200) << module_version.body;

  struct Case {
    std::string label;
    std::string ref;
    std::string module;
    std::string error;
  } cases[] = {
      {"engine modules is a link to a host directory", "4.2-stable", "alpha",
       "module alpha would be grafted to modules/alpha, but modules in the workspace is a symbolic "
       "link; a module is never written through a link"},
      {"a 10 GB sparse file in a module", "4.3-stable", "sparse",
       "\"modules/sparse/big.bin\" (10000000000 bytes) would take the build's sources past "
       "4294967296 bytes, the limit set by modules.export_max_bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const auto start = std::chrono::steady_clock::now();
    const std::string id = Submit(base, {{"godot_ref", k.ref},
                                         {"platform", "linuxbsd"},
                                         {"arch", "x86_64"},
                                         {"target", "editor"},
                                         {"modules", {{{"name", k.module}}}}});
    ASSERT_FALSE(id.empty());
    nlohmann::json view = WaitBuild(base, id, [](const nlohmann::json& v) {
      const std::string status = v.value("status", "");
      return status == "failed" || status == "succeeded";
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(view.value("status", ""), "failed") << view.dump() << c.Err();
    EXPECT_NE(view.value("error", "").find(k.error), std::string::npos) << view.dump();
    EXPECT_LT(took, 120s);
    std::printf("%s: refused after %.1f s\n", k.label.c_str(),
                std::chrono::duration<double>(took).count());
  }
  EXPECT_TRUE(fs::is_empty(host));
  // Clean-up ran: no workspace is left, and the engine mirrors forgot them.
  const fs::path work = dir_ / "data" / "workspaces";
  EXPECT_TRUE(!fs::exists(work) || fs::is_empty(work));
  for (const auto& m : fs::directory_iterator(dir_ / "data" / "cache" / "engine")) {
    EXPECT_FALSE(fs::exists(m.path() / "worktrees") && !fs::is_empty(m.path() / "worktrees"))
        << m.path();
  }
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
}

// An anonymous deployment (no challenge, real Redis) through HTTP alone, as browsers behind the
// trusted proxy see it: a ticket and a mint give a session; a submission needs it, an
// Idempotency-Key and the catalog revision; a replay answers the first job and a changed request
// under the same key is refused; one address has one outstanding build; the owner follows the
// public progress (never the build's own output) and downloads the artifacts; another browser's
// build is cancelled by its owner, not by someone else; the request limit refuses a flood.
TEST_F(BuildServerTest, AnonymousDeploymentVerifiesAdmitsAndStreams) {
  REQUIRE_SERVICE(services_.redis, "CVN_TEST_REDIS_URL");
  const std::string origin = "https://builds.example";
  Child c(
      {"-config",
       Config("godot_repo: " + repos_.Engine +
              "\nrate_limit:\n  enabled: false\ncaptcha:\n  enabled: true\n"
              "  key: \"" +
              std::string(64, 'c') + "\"\nredis:\n  url: \"" + services_.redis + "\"\n")},
      {"CVN_HUMAN_TRUSTED_PROXIES=127.0.0.0/8 ::1/128", "CVN_ADMIN_GROUP=admins",
       "CVN_PUBLIC_ORIGIN=" + origin, "CVN_PUBLIC_REQUEST_RPS=1", "CVN_PUBLIC_REQUEST_BURST=30"});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();

  // Addresses of this run only: limits and leases in the shared Redis outlive the test.
  const std::string net = "198.18." + std::to_string(getpid() % 250) + ".";
  ASSERT_NO_FATAL_FAILURE(SeedCatalog(base, {"Remote-User: ops", "Remote-Groups: admins",
                                             "Origin: " + origin, "X-Real-IP: " + net + "9"}));

  // A browser behind the proxy: its address, and the cookies the server gave it.
  struct Browser {
    std::string ip;
    std::string origin;
    std::map<std::string, std::string> cookies;

    std::vector<std::string> Headers() const {
      std::vector<std::string> h = {"X-Real-IP: " + ip, "Origin: " + origin,
                                    "Content-Type: application/json"};
      std::string jar;
      for (const auto& [name, value] : cookies) {
        jar += (jar.empty() ? "" : "; ") + name + "=" + value;
      }
      if (!jar.empty()) h.push_back("Cookie: " + jar);
      return h;
    }
    Reply Do(const std::string& method, const std::string& url, const std::string& body = "",
             std::vector<std::string> extra = {}) {
      std::vector<std::string> h = Headers();
      h.insert(h.end(), extra.begin(), extra.end());
      Reply r = Call(method, url, h, body);
      for (const std::string& line : r.headers) {
        if (line.rfind("Set-Cookie: ", 0) != 0 && line.rfind("set-cookie: ", 0) != 0) continue;
        const std::string pair = line.substr(12, line.find(';') - 12);
        const std::string name = pair.substr(0, pair.find('='));
        const std::string value = pair.substr(pair.find('=') + 1);
        EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
        EXPECT_NE(line.find("; HttpOnly"), std::string::npos) << line;
        if (value.empty()) {
          cookies.erase(name);
        } else {
          cookies[name] = value;
        }
      }
      return r;
    }
    // Ticket, then mint: a verified session.
    void Verify(const std::string& base) {
      Reply ticket = Do("GET", base + "/api/v1/verify/ticket");
      ASSERT_EQ(ticket.status, 200) << ticket.body;
      ASSERT_EQ(cookies.count("__Host-cvn-device"), 1u) << ticket.body;
      const nlohmann::json t = nlohmann::json::parse(ticket.body);
      Reply mint = Do("POST", base + "/api/v1/verify/mint",
                      nlohmann::json{{"ticket", t.value("ticket", "")}}.dump());
      ASSERT_EQ(mint.status, 200) << mint.body;
      EXPECT_EQ(cookies.count("__Host-cvn-access"), 1u);
      EXPECT_EQ(cookies.count("__Secure-cvn-refresh"), 1u);
      Reply session = Do("GET", base + "/api/v1/human-session");
      EXPECT_EQ(nlohmann::json::parse(session.body).value("verified", false), true) << session.body;
    }
  };
  Browser alice{net + "1", origin, {}};
  Browser bob{net + "2", origin, {}};

  // The engine version and the catalog revision a browser submits with: the snapshot of the
  // target exactly as submission reads it, so with the runtime named.
  Reply versions = alice.Do("GET", base + "/api/v1/godot-versions");
  ASSERT_EQ(versions.status, 200) << versions.body;
  const std::int64_t version_id =
      nlohmann::json::parse(versions.body)["versions"].at(0).value("id", std::int64_t{0});
  Reply catalog = alice.Do("GET", base + "/api/v1/catalog/" + std::to_string(version_id) +
                                      "?platform=linuxbsd&arch=x86_64&runtime=standard");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  const nlohmann::json spec = {
      {"godot_version_id", version_id},
      {"catalog_revision", nlohmann::json::parse(catalog.body).value("revision", "")},
      {"platform", "linuxbsd"},
      {"arch", "x86_64"},
      {"target", "editor"},
      {"modules", {{{"name", "beta"}}}}};
  const std::string key = "alice-first-build-" + std::to_string(getpid());
  const std::string builds = base + "/api/v1/builds";

  Reply unverified = alice.Do("POST", builds, spec.dump(), {"Idempotency-Key: " + key});
  EXPECT_EQ(unverified.status, 403) << unverified.body;
  ASSERT_NO_FATAL_FAILURE(alice.Verify(base));
  ASSERT_NO_FATAL_FAILURE(bob.Verify(base));

  Reply no_key = alice.Do("POST", builds, spec.dump());
  EXPECT_EQ(no_key.status, 400) << no_key.body;
  Reply first = alice.Do("POST", builds, spec.dump(), {"Idempotency-Key: " + key});
  ASSERT_EQ(first.status, 202) << first.body << c.Err();
  const std::string built = nlohmann::json::parse(first.body).value("id", "");
  Reply replay = alice.Do("POST", builds, spec.dump(), {"Idempotency-Key: " + key});
  EXPECT_EQ(replay.status, 202) << replay.body;
  EXPECT_EQ(nlohmann::json::parse(replay.body).value("id", ""), built);
  nlohmann::json other = spec;
  other["target"] = "template_release";
  Reply conflict = alice.Do("POST", builds, other.dump(), {"Idempotency-Key: " + key});
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_NE(conflict.body.find("idempotency key was used for a different build"), std::string::npos)
      << conflict.body;
  Reply second = alice.Do("POST", builds, spec.dump(), {"Idempotency-Key: " + key + "-2"});
  EXPECT_EQ(second.status, 429) << second.body;
  EXPECT_EQ(second.Header("Retry-After"), "60") << "the outstanding-build limit's delay";

  // Bob's build waits behind Alice's on the single worker; only its owner may cancel it.
  nlohmann::json plain = spec;
  plain.erase("modules");
  Reply bobs = bob.Do("POST", builds, plain.dump(),
                      {"Idempotency-Key: bob-first-build-" + std::to_string(getpid())});
  ASSERT_EQ(bobs.status, 202) << bobs.body;
  const std::string cancelled = nlohmann::json::parse(bobs.body).value("id", "");
  Reply not_owner = alice.Do("POST", builds + "/" + cancelled + "/cancel");
  EXPECT_EQ(not_owner.status, 401) << "the admin guard's refusal: " << not_owner.body;
  Reply owner = bob.Do("POST", builds + "/" + cancelled + "/cancel");
  EXPECT_EQ(owner.status / 100, 2) << owner.body;

  // Alice follows her build's public progress to the end.
  std::unique_ptr<SSEClient> progress = OpenLog(base, built, "X-Real-IP: " + alice.ip + "\r\n");
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(progress->WaitFor(kEndEvent, 300000ms)) << progress->body << c.Err();
  const std::string& events = progress->body;
  EXPECT_NE(events.find("data: Attempt 1: Preparing source and selected modules.\n"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("data: Attempt 1: Compiling the selected configuration.\n"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("data: Build succeeded.\n\n" + std::string(kEndEvent)), std::string::npos)
      << events;
  EXPECT_EQ(events.find("stand-in engine"), std::string::npos) << "no build output: " << events;
  nlohmann::json view = GetBuild(base, built, alice.Headers());
  EXPECT_EQ(view.value("status", ""), "succeeded") << view.dump();
  ExpectArtifacts(base, view, alice.Headers());

  EXPECT_EQ(GetBuild(base, cancelled, bob.Headers()).value("status", ""), "canceled");
  progress = OpenLog(base, cancelled, "X-Real-IP: " + bob.ip + "\r\n");
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(progress->WaitFor(kEndEvent, 30000ms)) << progress->body;
  EXPECT_NE(progress->body.find("data: Build canceled.\n"), std::string::npos) << progress->body;

  // A replay after the build has finished still answers the first job.
  replay = alice.Do("POST", builds, spec.dump(), {"Idempotency-Key: " + key});
  EXPECT_EQ(replay.status, 202) << replay.body;
  EXPECT_EQ(nlohmann::json::parse(replay.body).value("id", ""), built);

  // A flood from one address meets the request limit (burst 30); other addresses do not.
  Browser flood{net + "3", origin, {}};
  Reply limited;
  for (int i = 0; i < 40 && limited.status != 429; ++i) {
    limited = flood.Do("GET", base + "/api/v1/godot-versions");
  }
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_FALSE(limited.Header("Retry-After").empty());
  EXPECT_EQ(alice.Do("GET", base + "/api/v1/godot-versions").status, 200);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
  EXPECT_EQ(CountLevel(c.Err(), "level=ERROR"), 0) << c.Err();
}
// Two processes share one database and one Docker daemon: every build runs once, and the build of
// a process killed mid-way is finished by the other once its lease has lapsed.
TEST_F(BuildServerTest, TwoProcessesShareTheQueue) {
  const std::string extra = "godot_repo: " + repos_.Engine + "\nrate_limit:\n  enabled: false\n";
  const std::string build = "  lease: 4s\n  max_attempts: 3\n";
  // One worker in the process that dies, so only the slow build is running there when it does.
  Child a({"-config", Config(extra, "", "artifacts:\n  backend: fs\n", "a.yaml",
                             build + "  workers: 1\n", "a")},
          {"CVN_ADMIN_BOOTSTRAP_TOKEN=" + token_});
  std::string base_a = BaseURL(a);
  ASSERT_FALSE(base_a.empty()) << a.Err();
  ASSERT_NO_FATAL_FAILURE(SeedCatalog(base_a, {auth_}));

  nlohmann::json spec = {{"godot_ref", "4.3-stable"},
                         {"platform", "linuxbsd"},
                         {"arch", "x86_64"},
                         {"target", "editor"}};
  nlohmann::json slow = spec;
  slow["extra_scons"] = {"stand_in_sleep=20"};
  const std::string killed = Submit(base_a, slow);
  ASSERT_FALSE(killed.empty());
  nlohmann::json view = WaitBuild(
      base_a, killed, [](const nlohmann::json& v) { return v.value("status", "") == "building"; });
  ASSERT_EQ(view.value("status", ""), "building") << view.dump() << a.Err();

  Child b({"-config", Config(extra, "", "artifacts:\n  backend: fs\n", "b.yaml",
                             build + "  workers: 2\n", "b")});
  std::string base_b = BaseURL(b);
  ASSERT_FALSE(base_b.empty()) << b.Err();
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    nlohmann::json quick = spec;
    quick["extra_scons"] = {"cvn_e2e_build=" + std::to_string(i)};
    ids.push_back(Submit(i % 2 == 0 ? base_a : base_b, quick));
    ASSERT_FALSE(ids.back().empty());
  }
  a.Signal(SIGKILL);
  EXPECT_EQ(a.Wait(), -SIGKILL);
  ids.push_back(killed);

  for (const std::string& id : ids) {
    view = WaitBuild(base_b, id, [](const nlohmann::json& v) {
      const std::string st = v.value("status", "");
      return st == "succeeded" || st == "failed" || st == "canceled";
    });
    EXPECT_EQ(view.value("status", ""), "succeeded") << id << view.dump();
  }
  // Claims, counted from both processes' logs: one per build, and one more for the build whose
  // process died.
  const std::string logs = a.Err() + b.Err();
  for (const std::string& id : ids) {
    EXPECT_EQ(CountLevel(logs, "msg=\"build claimed\" job=" + id), id == killed ? 2 : 1) << id;
  }
  EXPECT_EQ(CountLevel(b.Err(), "msg=\"build claimed\" job=" + killed), 1) << b.Err();
  EXPECT_NE(b.Err().find("returned jobs to the queue after their leases lapsed"), std::string::npos)
      << b.Err();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(90s), 0) << b.Err();
}

// Readiness follows the database: 503 once it is gone, and the server keeps serving.
TEST_F(LiveServerTest, ReadinessFailsWhenTheDatabaseGoes) {
  Child c({"-config", Config()});
  std::string base = BaseURL(c);
  ASSERT_FALSE(base.empty()) << c.Err();
  ASSERT_EQ(Get(base + "/readyz").status, 200) << c.Err();
  auto st = admin_.Exec(cvn::Context(), "DROP DATABASE " + db_name_ + " WITH (FORCE)");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  db_name_.clear();
  Reply r = Get(base + "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"status\":\"unavailable\"}\n");
  EXPECT_TRUE(c.WaitErr("msg=\"readiness check failed\" error=\"catalog database: ")) << c.Err();
  EXPECT_EQ(Get(base + "/healthz").status, 200);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(90s), 0) << c.Err();
}

// The anonymous-deployment variables are checked before anything is connected; each bad value
// stops start-up with its own message.
TEST_F(ServerTest, AnonymousDeploymentVariables) {
  const std::string key(64, 'a');
  std::string cfg = WriteConfig("captcha:\n  enabled: true\n  key: \"" + key + "\"\n");
  const std::vector<std::string> good = {"CVN_HUMAN_TRUSTED_PROXIES=10.0.0.0/8 fd00::/8",
                                         "CVN_ADMIN_GROUP=admins",
                                         "CVN_PUBLIC_ORIGIN=https://builds.example"};
  struct Case {
    std::string name;
    std::vector<std::string> env;  // replaces the good value of the same variable
    std::string fatal;
  };
  const std::string origin = "CVN_PUBLIC_ORIGIN must be an HTTPS origin without a path";
  for (const Case& tc : {
           Case{"no proxies",
                {"CVN_HUMAN_TRUSTED_PROXIES= "},
                "CVN_HUMAN_TRUSTED_PROXIES is required"},
           Case{"no admin group",
                {"CVN_ADMIN_GROUP=  "},
                "CVN_ADMIN_GROUP is required for anonymous deployments"},
           Case{"trailing slash", {"CVN_PUBLIC_ORIGIN=https://builds.example/"}, origin},
           Case{"path", {"CVN_PUBLIC_ORIGIN=https://builds.example/app"}, origin},
           Case{"query", {"CVN_PUBLIC_ORIGIN=https://builds.example?x=1"}, origin},
           Case{"empty query", {"CVN_PUBLIC_ORIGIN=https://builds.example?"}, origin},
           Case{"http", {"CVN_PUBLIC_ORIGIN=http://builds.example"}, origin},
           Case{"user", {"CVN_PUBLIC_ORIGIN=https://u@builds.example"}, origin},
           Case{"no redis", {}, "no redis is configured"},
       }) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> env;
    for (const std::string& g : good) {
      bool replaced = false;
      for (const std::string& e : tc.env) {
        if (e.substr(0, e.find('=')) == g.substr(0, g.find('='))) replaced = true;
      }
      if (!replaced) env.push_back(g);
    }
    env.insert(env.end(), tc.env.begin(), tc.env.end());
    Child c({"-config", cfg}, env);
    EXPECT_EQ(c.Wait(), 1) << c.Err();
    EXPECT_NE(c.Err().find("level=ERROR msg=fatal error=\"" + tc.fatal), std::string::npos)
        << c.Err();
  }
}

// With Redis reachable, the limits and proxy ranges are checked after the connection: a limit out
// of range or a bare proxy address stops start-up naming what is wrong.
TEST_F(ServerTest, AnonymousDeploymentLimitsAndProxies) {
  Services services;
  REQUIRE_SERVICE(services.redis, "CVN_TEST_REDIS_URL");
  const std::string key(64, 'a');
  std::string cfg = WriteConfig("captcha:\n  enabled: true\n  key: \"" + key +
                                "\"\nredis:\n  url: \"" + services.redis + "\"\n");
  const std::vector<std::string> base = {"CVN_ADMIN_GROUP=admins",
                                         "CVN_PUBLIC_ORIGIN=https://builds.example"};
  struct Case {
    std::vector<std::string> env;
    std::string fatal;
  };
  for (const Case& tc : {
           Case{{"CVN_HUMAN_TRUSTED_PROXIES=10.0.0.0/8", "CVN_PUBLIC_REQUEST_RPS=0"},
                "CVN_PUBLIC_REQUEST_RPS must be an integer between 1 and 100000"},
           Case{{"CVN_HUMAN_TRUSTED_PROXIES=10.0.0.0/8", "CVN_PUBLIC_REQUEST_BURST=100001"},
                "CVN_PUBLIC_REQUEST_BURST must be an integer between 1 and 100000"},
           Case{{"CVN_HUMAN_TRUSTED_PROXIES=10.0.0.0/8", "CVN_DOWNLOAD_REQUESTS_PER_MINUTE="},
                "CVN_DOWNLOAD_REQUESTS_PER_MINUTE must be an integer between 1 and 100000"},
           Case{{"CVN_HUMAN_TRUSTED_PROXIES=10.0.0.0/8 10.0.0.1"}, "invalid trusted proxy range: "},
           // Everything of the anonymous set-up passes; the database is the next requirement.
           Case{{"CVN_HUMAN_TRUSTED_PROXIES=10.0.0.0/8\t::1/128", "CVN_PUBLIC_REQUEST_RPS=+20"},
                "no database is configured"},
       }) {
    SCOPED_TRACE(tc.env.back());
    std::vector<std::string> env = base;
    env.insert(env.end(), tc.env.begin(), tc.env.end());
    Child c({"-config", cfg}, env);
    EXPECT_EQ(c.Wait(), 1) << c.Err();
    EXPECT_NE(c.Err().find("level=ERROR msg=fatal error=\"" + tc.fatal), std::string::npos)
        << c.Err();
    EXPECT_NE(c.Err().find("no challenge is configured; a sealed ticket alone mints a session."),
              std::string::npos)
        << c.Err();
  }
}

// A Redis that does not answer stops an anonymous deployment, naming Redis without its password;
// a token deployment never connects to the Redis it is given.
TEST_F(ServerTest, RedisOnlyForAnonymousDeployments) {
  const std::string key(64, 'a');
  const std::string redis = "redis:\n  url: \"redis://:sekrit@127.0.0.1:1/0\"\n";
  {
    Child c({"-config", WriteConfig("captcha:\n  enabled: true\n  key: \"" + key + "\"\n" + redis)},
            {"CVN_HUMAN_TRUSTED_PROXIES=10.0.0.0/8", "CVN_ADMIN_GROUP=admins",
             "CVN_PUBLIC_ORIGIN=https://builds.example"});
    EXPECT_EQ(c.Wait(), 1) << c.Err();
    EXPECT_NE(c.Err().find("error=\"verification Redis at redis 127.0.0.1:1 db=0 unavailable: "),
              std::string::npos)
        << c.Err();
    EXPECT_EQ(c.Err().find("sekrit"), std::string::npos) << c.Err();
  }
  {
    // Bad anonymous variables are not even read.
    Child c({"-config", WriteConfig(redis)},
            {"CVN_PUBLIC_ORIGIN=http://x/", "CVN_PUBLIC_REQUEST_RPS=0"});
    EXPECT_EQ(c.Wait(), 1) << c.Err();
    EXPECT_NE(c.Err().find("error=\"no database is configured"), std::string::npos) << c.Err();
  }
}
}  // namespace
