// The full build log stream through a real HTTP server: live follow, replay, waiting, keep-alives,
// the stream cap, and the release of everything a stream holds when it ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/sse_client_test.h"
#include "internal/httpserver/server.h"
#include "internal/job/errors.h"

namespace cvn::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::ProcessThreads;
using testing::SSEClient;

class FakeQueue final : public BuildQueue {
 public:
  Status Cancel(const Context&, std::string_view) override { return Error("not here"); }
  Result<std::unique_ptr<ReadCloser>> LogFile(std::string_view id) override {
    if (fail_open) return Error("open log file for job x: permission denied");
    return logs.Open(id);
  }
  std::shared_ptr<job::LogBuffer> Logs(std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = live.find(std::string(id));
    return it == live.end() ? nullptr : it->second;
  }
  Result<job::Job> Submit(const Context&, const spec::BuildSpec&,
                          const job::SubmitOptions&) override {
    return Error("not here");
  }

  void SetLive(const std::string& id, std::shared_ptr<job::LogBuffer> buf) {
    std::lock_guard lock(mu);
    if (buf) {
      live[id] = std::move(buf);
    } else {
      live.erase(id);
    }
  }

  job::LogStore logs;
  bool fail_open = false;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<job::LogBuffer>> live;
};

class FakeJobs final : public JobReader {
 public:
  Result<job::Job> Get(const Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = status.find(std::string(id));
    if (it == status.end()) return job::ErrJobNotFound;
    if (it->second.empty()) return Error("connection refused");
    job::Job j;
    j.ID = std::string(id);
    j.Status = it->second;
    return j;
  }
  Result<std::vector<job::Job>> List(const Context&, const job::ListFilter&) override {
    return std::vector<job::Job>{};
  }
  void Set(const std::string& id, job::Status s) {
    std::lock_guard lock(mu);
    status[id] = std::move(s);
  }

  std::mutex mu;
  std::map<std::string, job::Status> status;
};

constexpr std::int64_t kTokenID = 7;

class BuildLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cvn-build-logs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    queue_.logs.Dir = dir_.string();
    s_.Queue = &queue_;
    s_.Jobs = &jobs_;
    s_.Streams.KeepAlive = 300ms;
    s_.Streams.Poll = 20ms;
    s_.Streams.WriteTimeout = 1s;
    RateLimiter::Settings limits;
    limits.per_ip_rps = 1000;
    limits.per_ip_burst = 1000;
    limits.per_token_rps = 1000;
    limits.per_token_burst = 1000;
    limits.max_streams_per_token = 2;
    s_.limits = std::make_shared<RateLimiter>(limits);
    RouteBindings b = s_.Bindings();
    b.guards["token"] = [](HandlerFunc next) -> HandlerFunc {
      return [next](ResponseWriter& w, Request& r) {
        store::Token t;
        t.ID = kTokenID;
        r.ctx = WithToken(r.ctx, t);
        next(w, r);
      };
    };
    httpserver::HttpServerOptions options;
    options.addr = "127.0.0.1:0";
    auto server = httpserver::HttpServer::Start(options, s_.HandlerWith(b).value(), Context());
    ASSERT_TRUE(server) << server.error().Text();
    http_ = std::move(*server);
  }
  void TearDown() override {
    if (http_) {
      IgnoreError(http_->Shutdown(2s), "a test that cares about draining checks it itself");
    }
    http_.reset();
    std::filesystem::remove_all(dir_);
  }

  void WriteLog(const std::string& id, const std::string& text) {
    std::ofstream(dir_ / (id + ".log"), std::ios::binary) << text;
  }

  // Opens the stream of `id` and reads its head.
  std::unique_ptr<SSEClient> Open(const std::string& id, int rcvbuf = 0,
                                  std::string_view method = "GET", std::string_view headers = "") {
    auto c = std::make_unique<SSEClient>(http_->Addr(), rcvbuf);
    c->Send(method, "/api/v1/builds/" + id + "/logs", headers);
    return c;
  }

  // Waits until `pred` holds, up to 5 s.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 250; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // Every stream has let go of what it held: the stream slots, the buffer's subscriptions
  // (a subscription keeps the buffer alive), and the connections.
  void ExpectReleased(const std::shared_ptr<job::LogBuffer>& buf) {
    EXPECT_TRUE(Eventually([&] { return s_.limits->streams.open(kTokenID) == 0; }));
    if (buf) {
      // Ours, the queue's, and none more.
      const long owners = queue_.Logs("J1") == buf ? 3 : 1;
      EXPECT_TRUE(Eventually([&] { return buf.use_count() <= owners; })) << buf.use_count();
    }
    EXPECT_TRUE(Eventually([&] { return http_->Connections() == 0; }));
  }

  std::filesystem::path dir_;
  FakeQueue queue_;
  FakeJobs jobs_;
  Server s_;
  std::unique_ptr<httpserver::HttpServer> http_;
};

TEST_F(BuildLogsTest, LiveFollowSendsTheTailThenNewLinesThenTheEnd) {
  jobs_.Set("J1", job::kStatusBuilding);
  auto buf = job::NewLogBuffer(3);
  buf->Append("dropped from the tail");
  buf->Append("one\rtwo\nthree");  // framing: CR removed, LF a blank
  buf->Append("b");
  buf->Append("");
  queue_.SetLive("J1", buf);

  auto c = Open("J1");
  ASSERT_EQ(c->ReadHead(), 200);
  EXPECT_EQ(c->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(c->Header("Cache-Control"), "no-cache");
  // "Connection" is the HTTP server's to write: keep-alive is the default of HTTP/1.1.
  EXPECT_EQ(c->Header("X-Accel-Buffering"), "no");
  ASSERT_TRUE(c->WaitFor("data: \n\n"));
  EXPECT_EQ(c->body, "data: onetwo three\n\ndata: b\n\ndata: \n\n");
  EXPECT_EQ(s_.limits->streams.open(kTokenID), 1);

  buf->Write("c\r\nd\n");
  ASSERT_TRUE(c->WaitFor("data: d\n\n"));
  buf->Write("tail without a line feed");
  buf->Close();
  ASSERT_TRUE(c->WaitClosed());
  EXPECT_TRUE(c->ended);
  EXPECT_EQ(c->body,
            "data: onetwo three\n\ndata: b\n\ndata: \n\ndata: c\n\ndata: d\n\n"
            "data: tail without a line feed\n\nevent: end\ndata: \n\n");
  queue_.SetLive("J1", nullptr);
  ExpectReleased(buf);
}

// The events of live lines are framed once and shared by the viewers of a build: each viewer
// still gets every event whole and unchanged, whatever line ends or length the line had.
TEST_F(BuildLogsTest, ViewersOfOneBuildGetTheSameEvents) {
  jobs_.Set("J1", job::kStatusBuilding);
  auto buf = job::NewLogBuffer(3);
  queue_.SetLive("J1", buf);
  auto a = Open("J1"), b = Open("J1");
  ASSERT_EQ(a->ReadHead(), 200);
  ASSERT_EQ(b->ReadHead(), 200);
  // Both follow the buffer once both have its first line (live, or in the tail they got).
  buf->Append("ready");
  ASSERT_TRUE(a->WaitFor("data: ready\n\n"));
  ASSERT_TRUE(b->WaitFor("data: ready\n\n"));

  const std::string long_line(50000, 'y');
  buf->Append("x\ry");
  buf->Write("p\nq\r\n");
  buf->Append(long_line);
  buf->Append("after");
  buf->Close();
  ASSERT_TRUE(a->WaitClosed());
  ASSERT_TRUE(b->WaitClosed());
  const std::string want = "data: ready\n\ndata: xy\n\ndata: p\n\ndata: q\n\ndata: " + long_line +
                           "\n\ndata: after\n\nevent: end\ndata: \n\n";
  EXPECT_EQ(a->body, want);
  EXPECT_EQ(b->body, want);
  queue_.SetLive("J1", nullptr);
  ExpectReleased(buf);
}

TEST_F(BuildLogsTest, KeepAlivesComeOnlyAfterSilence) {
  jobs_.Set("J1", job::kStatusBuilding);
  auto buf = job::NewLogBuffer(0);
  queue_.SetLive("J1", buf);
  auto c = Open("J1");
  ASSERT_EQ(c->ReadHead(), 200);

  // A steady flow of lines, faster than the keep-alive interval: no keep-alive.
  for (int i = 0; i < 12; ++i) {
    buf->Append("line " + std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(c->WaitFor("data: line 11\n\n"));
  EXPECT_EQ(c->body.find(": keepalive"), std::string::npos) << c->body;

  // Silence: one keep-alive per interval.
  c->body.clear();
  c->ReadFor(800ms);
  EXPECT_GE(c->body.find(": keepalive\n\n"), 0u);
  const auto count = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = c->body.find(": keepalive\n\n", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  EXPECT_GE(count(), 2u) << c->body;
  EXPECT_LE(count(), 3u) << c->body;
  buf->Close();
  ASSERT_TRUE(c->WaitClosed());
}

TEST_F(BuildLogsTest, DisconnectReleasesEverything) {
  jobs_.Set("J1", job::kStatusBuilding);
  auto buf = job::NewLogBuffer(0);
  buf->Append("a");
  queue_.SetLive("J1", buf);
  {
    auto live = Open("J1");
    ASSERT_EQ(live->ReadHead(), 200);
    ASSERT_TRUE(live->WaitFor("data: a\n\n"));
    jobs_.Set("J2", job::kStatusQueued);  // a waiting stream
    auto waiting = Open("J2");
    ASSERT_EQ(waiting->ReadHead(), 200);
    EXPECT_EQ(s_.limits->streams.open(kTokenID), 2);
  }
  // The viewer must notice without any further line from the build.
  ExpectReleased(buf);
  buf->Append("b");  // nobody is left to take it
  buf->Close();
}

// With the configured intervals (a waiting stream writes nothing for 20 s): a stream whose client
// leaves gives its slot back at once, whether it waits or follows the build live, and whether or
// not its request declared a body that was never read; a HEAD request gets the stream's headers
// and holds no slot, no thread and, once closed, no connection.
TEST_F(BuildLogsTest, AClientThatLeavesFreesItsSlotAtOnce) {
  s_.Streams = StreamTimings{};
  jobs_.Set("J1", job::kStatusBuilding);
  auto buf = job::NewLogBuffer(0);
  queue_.SetLive("J1", buf);
  jobs_.Set("J2", job::kStatusQueued);
  for (const std::string id : {"J2", "J1"}) {
    SCOPED_TRACE(id == "J1" ? "live" : "waiting");
    for (const std::string_view body : {"", "Content-Length: 100000\r\n"}) {
      SCOPED_TRACE(body.empty() ? "GET" : "GET with an unread body");
      std::vector<std::unique_ptr<SSEClient>> viewers;
      for (int i = 0; i < 2; ++i) {
        viewers.push_back(Open(id, 0, "GET", body));
        ASSERT_EQ(viewers.back()->ReadHead(), 200);
      }
      ASSERT_EQ(Open(id)->ReadHead(), 429);
      viewers.clear();
      const auto left = std::chrono::steady_clock::now();
      for (int i = 0; i < 2; ++i) {
        std::unique_ptr<SSEClient> next;
        int status;
        do {
          next = Open(id, 0, "GET", body);
          status = next->ReadHead();
        } while (status == 429 && std::chrono::steady_clock::now() - left < 2s);
        EXPECT_EQ(status, 200) << i;
        viewers.push_back(std::move(next));
      }
      viewers.clear();
      ASSERT_TRUE(Eventually([&] { return s_.limits->streams.open(kTokenID) == 0; }));
      ASSERT_TRUE(Eventually([&] { return http_->Connections() == 0; }));
    }
    {
      SCOPED_TRACE("HEAD");
      // The streams before left idle threads behind; the HEAD requests may use those.
      const std::size_t threads = ProcessThreads();
      std::vector<std::unique_ptr<SSEClient>> heads;
      for (int i = 0; i < 40; ++i) {
        heads.push_back(Open(id, 0, "HEAD"));
        ASSERT_EQ(heads.back()->ReadHead(), 200) << i;
        EXPECT_EQ(heads.back()->Header("Content-Type"), "text/event-stream");
        EXPECT_EQ(heads.back()->Header("Content-Length"), "");
      }
      EXPECT_EQ(s_.limits->streams.open(kTokenID), 0);
      EXPECT_EQ(http_->Connections(), 40u);
      heads.clear();
      EXPECT_TRUE(Eventually([&] { return http_->Connections() == 0; }));
      EXPECT_LE(ProcessThreads(), threads + 2);
    }
  }
  buf->Close();
  queue_.SetLive("J1", nullptr);
  ExpectReleased(buf);
}

TEST_F(BuildLogsTest, ReplaysAFinishedBuild) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no log file
    std::string events;
  };
  const std::string too_long(1 << 20, 'x');
  const std::string longest(1 << 19, 'y');
  const std::vector<Case> cases = {
      {"lines with CR LF and a last line without LF", "a\r\nb\r\r\n\nc\r",
       "data: a\n\ndata: b\n\ndata: \n\ndata: c\n\n"},
      {"no log file", std::nullopt, ""},
      {"an empty log", "", ""},
      {"a long line is kept whole", longest + "\nz\n", "data: " + longest + "\n\ndata: z\n\n"},
      {"a line over 1 MiB ends the replay", "before\n" + too_long + "\nafter\n",
       "data: before\n\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    jobs_.Set("J3", job::kStatusSucceeded);
    std::filesystem::remove(dir_ / "J3.log");
    if (tc.file) WriteLog("J3", *tc.file);
    auto c = Open("J3");
    ASSERT_EQ(c->ReadHead(), 200);
    ASSERT_TRUE(c->WaitFor(kSSEEnd, 10s));
    EXPECT_EQ(c->body, tc.events + std::string(kSSEEnd));
    c->Close();
  }
  ExpectReleased(nullptr);
}

TEST_F(BuildLogsTest, AQueuedBuildIsFollowedOnceItStartsOrEnds) {
  // Starts in this process: keep-alives while waiting, then the live lines.
  jobs_.Set("J1", job::kStatusQueued);
  auto c = Open("J1");
  ASSERT_EQ(c->ReadHead(), 200);
  ASSERT_TRUE(c->WaitFor(": keepalive\n\n"));
  auto buf = job::NewLogBuffer(0);
  buf->Append("started");
  queue_.SetLive("J1", buf);
  jobs_.Set("J1", job::kStatusBuilding);
  ASSERT_TRUE(c->WaitFor("data: started\n\n"));
  buf->Append("more");
  buf->Close();
  ASSERT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->body.substr(c->body.find("data: ")),
            "data: started\n\ndata: more\n\nevent: end\ndata: \n\n");

  // Ends elsewhere: its stored log is replayed once the status is terminal.
  jobs_.Set("J4", job::kStatusQueued);
  auto d = Open("J4");
  ASSERT_EQ(d->ReadHead(), 200);
  std::this_thread::sleep_for(100ms);
  WriteLog("J4", "built elsewhere\n");
  jobs_.Set("J4", job::kStatusFailed);
  ASSERT_TRUE(d->WaitFor(kSSEEnd));
  EXPECT_EQ(d->body, "data: built elsewhere\n\nevent: end\ndata: \n\n");

  // The store fails while waiting: only the end event.
  jobs_.Set("J5", job::kStatusQueued);
  auto e = Open("J5");
  ASSERT_EQ(e->ReadHead(), 200);
  jobs_.Set("J5", job::Status());
  ASSERT_TRUE(e->WaitFor(kSSEEnd));
  EXPECT_EQ(e->body, std::string(kSSEEnd));
  d->Close();
  e->Close();
  queue_.SetLive("J1", nullptr);
  ExpectReleased(buf);
}

TEST_F(BuildLogsTest, StreamCapPerToken) {
  jobs_.Set("J1", job::kStatusBuilding);
  auto buf = job::NewLogBuffer(0);
  queue_.SetLive("J1", buf);
  auto a = Open("J1");
  auto b = Open("J1");
  ASSERT_EQ(a->ReadHead(), 200);
  ASSERT_EQ(b->ReadHead(), 200);
  auto refused = Open("J1");
  ASSERT_EQ(refused->ReadHead(), 429);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  refused->WaitFor("}");
  EXPECT_NE(refused->body.find("too many requests"), std::string::npos);
  refused->Close();

  a->Close();  // its slot comes back
  ASSERT_TRUE(Eventually([&] { return s_.limits->streams.open(kTokenID) == 1; }));
  auto again = Open("J1");
  ASSERT_EQ(again->ReadHead(), 200);
  buf->Close();
  ASSERT_TRUE(again->WaitClosed());
  ASSERT_TRUE(b->WaitClosed());
  queue_.SetLive("J1", nullptr);
  ExpectReleased(buf);
}

TEST_F(BuildLogsTest, AStalledReaderIsDroppedAfterTheWriteDeadline) {
  jobs_.Set("J1", job::kStatusBuilding);
  auto buf = job::NewLogBuffer(0);
  queue_.SetLive("J1", buf);
  auto c = Open("J1", /*rcvbuf=*/4096);
  ASSERT_EQ(c->ReadHead(), 200);
  // The client reads nothing more; the build goes on writing and is never held up.
  const std::string line(16 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() - start < 10s) {
    for (int i = 0; i < 64; ++i) buf->Append(line);
    std::this_thread::sleep_for(20ms);
    dropped = s_.limits->streams.open(kTokenID) == 0;
  }
  EXPECT_TRUE(dropped);
  buf->Close();
  queue_.SetLive("J1", nullptr);
  c->Close();
  ExpectReleased(buf);
}

TEST_F(BuildLogsTest, RefusalsComeAsJSONBeforeAnyStreamHeader) {
  jobs_.Set("J1", job::kStatusBuilding);
  jobs_.Set("JE", job::Status());  // the store fails
  struct Case {
    std::string name, id;
    bool no_queue = false, fail_open = false;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no build queue", "J1", true, false, 503, "this server does not run builds"},
      {"unknown build", "JX", false, false, 404, "no such build"},
      {"job store failure", "JE", false, false, 500, "could not read the job store"},
      {"log file unreadable", "J1", false, true, 500, "could not read the build log"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server s = s_;
    FakeQueue q;
    q.logs.Dir = dir_.string();
    q.fail_open = tc.fail_open;
    s.Queue = tc.no_queue ? nullptr : &q;
    Request r = testing::NewRequest("GET", "/api/v1/builds/" + tc.id + "/logs");
    r.PathValues["id"] = tc.id;
    testing::ResponseRecorder w;
    s.handleBuildLogs(w, r);
    EXPECT_EQ(w.StatusCode(), tc.status);
    EXPECT_EQ(w.body, "{\"error\":\"" + tc.error + "\"}\n");
    EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

}  // namespace
}  // namespace cvn::httpapi
