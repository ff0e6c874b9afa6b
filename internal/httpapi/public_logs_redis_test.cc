// The public progress stream through a real HTTP server, with its stream leases in a real Redis:
// paging, resuming, closing sentences, the lease limit per address, bans, stalled readers, and
// the lease given back on every way out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/httpapi/abuse.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/sse_client_test.h"
#include "internal/httpserver/server.h"
#include "internal/human/hash.h"
#include "internal/human/redis_state.h"
#include "internal/job/errors.h"
#include "internal/redis/redis_fixture_test.h"

namespace cvn::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::ProcessThreads;
using testing::SSEClient;
namespace rt = redis::testing;

// Indexed by sequence number modulo 6, both when FakeEvents makes an event and when Record()
// builds the expected text, so the two agree: event 1 takes kKindCompiling, event 6 wraps round to
// kKindPreparing.
const std::array<publiclog::Kind, 6> kKinds = {
    publiclog::kKindPreparing, publiclog::kKindCompiling, publiclog::kKindCompilerOutput,
    publiclog::kKindWarning,   publiclog::kKindError,     publiclog::kKindPublishing};

// Events numbered 1..count, kinds in turn; `bad_at` gets a kind without a message.
class FakeEvents final : public publiclog::Store {
 public:
  Status AppendPublicLog(const Context&, std::string_view, std::string_view, int,
                         const publiclog::Kind&) override {
    return Error("read-only");
  }
  // Builds the page on demand from `after` + 1 up to `count`, cut at `limit`. With count 600 and
  // the handler's page size of 256, cursors 0, 256 and 512 give 256, 256 and 88 events; a cursor
  // at or past `count` gives an empty page.
  Result<std::vector<publiclog::Event>> ReadPublicLogs(const Context&, std::string_view,
                                                       std::int64_t after, int limit) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a read that fails is listed too.
    reads.push_back(after);
    if (fail) return Error("connection refused");
    std::vector<publiclog::Event> out;
    for (std::int64_t seq = after + 1; seq <= count && out.size() < std::size_t(limit); ++seq) {
      publiclog::Event e;
      e.Sequence = seq;
      e.Attempt = 1;
      e.Kind = seq == bad_at ? publiclog::Kind("gossip") : kKinds[seq % kKinds.size()];
      out.push_back(e);
    }
    return out;
  }
  std::vector<std::int64_t> Reads() {
    std::lock_guard lock(mu);
    return reads;
  }

  std::mutex mu;
  std::int64_t count = 0;    // protected by mu
  std::int64_t bad_at = -1;  // protected by mu
  bool fail = false;         // protected by mu
  std::vector<std::int64_t> reads;
};

// Knows one build, J1, whose status a test moves while streams are polling it.
class FakeJobs final : public JobReader {
 public:
  Result<job::Job> Get(const Context& ctx, std::string_view id) override {
    // Tested before the lock is taken, so a stalled call does not hold up Set() or other readers;
    // that is why the flag is atomic.
    if (stall) {
      // A store that does not answer: the call lasts as long as its context lets it.
      ctx.WaitFor(10s);
      // Any error but ErrJobNotFound makes FindBuild answer 503; that one gives 404.
      return Error("the store did not answer");
    }
    std::lock_guard lock(mu);
    if (id != "J1") return job::ErrJobNotFound;
    job::Job j;
    j.ID = "J1";
    j.Status = status;
    return j;
  }
  Result<std::vector<job::Job>> List(const Context&, const job::ListFilter&) override {
    return std::vector<job::Job>{};
  }
  void Set(job::Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }
  std::mutex mu;
  job::Status status = job::kStatusBuilding;
  std::atomic<bool> stall{false};
};

class FakeGuard final : public AbuseGuard {
 public:
  Status Report(const Context&, std::string_view, std::string_view) override { return {}; }
  // RenewLease asks this after it has renewed the lease, so a ban set during a stream shows at the
  // next renewal, not at the next poll.
  Result<bool> CheckSubject(const Context&, std::string_view) override { return banned.load(); }
  Result<std::vector<enforcement::Ban>> List(const Context&) override {
    return std::vector<enforcement::Ban>{};
  }
  Status Unblock(const Context&, std::string_view, std::string_view) override { return {}; }
  std::atomic<bool> banned{false};
};

// The bytes WritePage sends for one event of FakeEvents, whose attempt is fixed at 1. Record(2),
// for example, carries id 2 and the message of kKinds[2].
std::string Record(std::int64_t seq) {
  return fmt::format("id: {}\ndata: Attempt 1: {}\n\n", seq, kKinds[seq % kKinds.size()].Message());
}

// Spelled out again because the handler's constant is local to its own source file; a change to
// the text there has to be made here as well.
constexpr std::string_view kUnavailable =
    "event: unavailable\ndata: Public logs temporarily unavailable.\n\n";
// The handler's sentence as a whole record, sent before the closing sentence when the cursor is
// still 0 at the end of the build.
constexpr std::string_view kNote =
    "data: No public progress was recorded. Historical detailed logs remain administrative.\n\n";

// Runs handlePublicBuildLogs behind a real server, with fakes for jobs, events and bans and with
// Redis for the leases. The server's threads use s_ and the fakes while the test thread steers
// them, so a test sets the timings in s_.Streams before it opens a stream.
class PublicLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = rt::TestRedis();
    if (!c) {
      // Without Redis the test is skipped, unless the environment insists on its services, when it
      // fails. Both macros return from SetUp, and TearDown still runs, which is why it checks
      // http_ and client_ for null.
      if (rt::RequireServices()) FAIL() << c.error().Text();
      GTEST_SKIP() << c.error().Text();
    }
    client_ = *c;
    prefix_ = rt::UniquePrefix();
    leases_.Client = client_;
    leases_.Prefix = prefix_ + "human:";
    s_.Jobs = &jobs_;
    s_.PublicLogs = &events_;
    s_.LogLeases = &leases_;
    s_.Abuse = &guard_;
    // Short intervals keep the tests quick: a new event is seen after about 20 ms, a ban or a lost
    // lease after about 200 ms, and a blocked write is given up after 500 ms.
    s_.Streams.Poll = 20ms;
    s_.Streams.Renew = 200ms;
    s_.Streams.WriteTimeout = 500ms;
    httpserver::HttpServerOptions options;
    options.addr = "127.0.0.1:0";
    auto server = httpserver::HttpServer::Start(
        options,
        [this](ResponseWriter& w, Request& r) {
          // No router stands in front of the handler, so the path value it reads is set here; the
          // build is J1 whatever the URL says.
          r.PathValues["id"] = "J1";
          s_.handlePublicBuildLogs(w, r);
        },
        Context());
    ASSERT_TRUE(server) << server.error().Text();
    http_ = std::move(*server);
  }
  // The server goes first, since its handlers use the leases and the fakes; the keys are deleted
  // once no stream can still be working on them.
  void TearDown() override {
    if (http_) {
      IgnoreError(http_->Shutdown(2s), "a test that cares about draining checks it itself");
    }
    http_.reset();
    if (client_) rt::DeleteKeys(*client_, prefix_);
  }

  // Sends the request and returns without reading the answer. `headers` holds whole raw header
  // lines, each with its own CRLF.
  std::unique_ptr<SSEClient> Open(std::string_view headers = "", int rcvbuf = 0,
                                  std::string_view method = "GET") {
    auto c = std::make_unique<SSEClient>(http_->Addr(), rcvbuf);
    c->Send(method, "/api/v1/builds/J1/logs", headers);
    return c;
  }
  // Leases held by the loopback address.
  long long Leases() {
    // The handler names its subject by the same hash of the client's address. Redis reports 0 for
    // a key that does not exist, so an address without leases needs no special case, and the -1
    // for a failed call matches no count a test waits for.
    auto r = client_->Do(Context(),
                         {"ZCARD", leases_.Prefix + "log-stream:" + human::Hash("127.0.0.1")});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->integer : -1;
  }
  // Polls for about 5 seconds. The lease is released on the server's thread after the client has
  // seen the last byte or closed, so a single look right after that could come too early.
  bool LeasesDropTo(long long n) {
    for (int i = 0; i < 250; ++i) {
      if (Leases() == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::shared_ptr<redis::Client> client_;
  std::string prefix_;
  human::Redis leases_;
  FakeJobs jobs_;
  FakeEvents events_;
  FakeGuard guard_;
  Server s_;
  std::unique_ptr<httpserver::HttpServer> http_;
};

// 600 events make pages of 256, 256 and 88. A full page is followed by the next read at once, and
// the short third page meets a terminal status, so the stream closes without a single wait. One 2
// s poll would break the 1.5 s bound.
TEST_F(PublicLogsTest, ABacklogIsReadInFullPagesWithoutWaiting) {
  events_.count = 600;
  jobs_.Set(job::kStatusFailed);
  s_.Streams.Poll = 2s;  // a wait between pages would show
  const auto start = std::chrono::steady_clock::now();
  auto c = Open();
  ASSERT_EQ(c->ReadHead(), 200);
  ASSERT_TRUE(c->WaitFor(kSSEEnd));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(c->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(c->Header("Cache-Control"), "no-store");
  EXPECT_EQ(c->Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(c->Header("Connection"), "");
  std::string want;
  for (int seq = 1; seq <= 600; ++seq) want += Record(seq);
  want += "data: Build failed. Detailed diagnostics are available to administrators.\n\n";
  want += kSSEEnd;
  EXPECT_EQ(c->body, want);
  EXPECT_EQ(events_.Reads(), (std::vector<std::int64_t>{0, 256, 512}));
  c->Close();
  EXPECT_TRUE(LeasesDropTo(0));
}

// The builds are already finished, so each stream sends its page and closes. The note about
// missing progress depends on the cursor, not on what was sent: a resume at 3 of 3 sends no events
// but has cursor 3, so the note is left out.
TEST_F(PublicLogsTest, ClosingRecordsAndResuming) {
  struct Case {
    std::string name;
    std::int64_t count;
    job::Status status;
    std::string headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no events", 0, job::kStatusSucceeded, "",
       std::string(kNote) + "data: Build succeeded.\n\n" + std::string(kSSEEnd)},
      {"resumed after the last event", 3, job::kStatusCanceled, "Last-Event-ID: 3\r\n",
       "data: Build canceled.\n\n" + std::string(kSSEEnd)},
      {"resumed in the middle", 3, job::kStatusExpired, "Last-Event-ID: 1\r\n",
       Record(2) + Record(3) + "data: Build artifacts have expired.\n\n" + std::string(kSSEEnd)},
      {"an empty cursor starts at the beginning", 1, job::kStatusSucceeded, "Last-Event-ID: \r\n",
       Record(1) + "data: Build succeeded.\n\n" + std::string(kSSEEnd)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_.count = tc.count;
    jobs_.Set(tc.status);
    auto c = Open(tc.headers);
    ASSERT_EQ(c->ReadHead(), 200);
    ASSERT_TRUE(c->WaitFor(kSSEEnd));
    EXPECT_EQ(c->body, tc.body);
  }
}

// Calls the handler directly with a recorder, which lets each case choose the build id and the
// client address. Cases differ from a good request in one point, so the refusal can be traced to
// that check.
TEST_F(PublicLogsTest, RefusalsBeforeTheStream) {
  struct Case {
    std::string name;
    std::string cursor;
    bool no_leases = false;
    std::string id = "J1";
    std::string remote = "192.0.2.7:4000";
    int status;
    std::string error;
  };
  // The digits-only test refuses "-1", which would otherwise parse as a number.
  // 9223372036854775808 passes that test but is one more than the largest signed 64-bit integer,
  // so the conversion fails.
  const std::vector<Case> cases = {
      {"negative cursor", "-1", false, "J1", "192.0.2.7:4000", 400, "invalid log cursor"},
      {"text cursor", "abc", false, "J1", "192.0.2.7:4000", 400, "invalid log cursor"},
      {"signed cursor", "+5", false, "J1", "192.0.2.7:4000", 400, "invalid log cursor"},
      {"cursor past 64 bits", "9223372036854775808", false, "J1", "192.0.2.7:4000", 400,
       "invalid log cursor"},
      {"no lease service", "", true, "J1", "192.0.2.7:4000", 503, "public logs are unavailable"},
      {"unknown build", "", false, "J9", "192.0.2.7:4000", 404, "no such build"},
      {"no client address", "", false, "J1", "", 400, "invalid client address"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy, so that taking the lease service away in one case leaves the next cases and the
    // fixture's server as they were.
    Server s = s_;
    if (tc.no_leases) s.LogLeases = nullptr;
    Request r = testing::NewRequest("GET", "/api/v1/builds/" + tc.id + "/logs");
    r.PathValues["id"] = tc.id;
    r.RemoteAddr = tc.remote;
    r.Headers.Set("Last-Event-ID", tc.cursor);
    testing::ResponseRecorder w;
    s.handlePublicBuildLogs(w, r);
    EXPECT_EQ(w.StatusCode(), tc.status);
    EXPECT_EQ(w.body, "{\"error\":\"" + tc.error + "\"}\n");
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  }
  EXPECT_EQ(Leases(), 0);
}

TEST_F(PublicLogsTest, FourStreamsPerAddress) {
  std::vector<std::unique_ptr<SSEClient>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(Open());
    ASSERT_EQ(open.back()->ReadHead(), 200);
  }
  auto refused = Open();
  ASSERT_EQ(refused->ReadHead(), 429);
  EXPECT_EQ(refused->Header("Retry-After"), "10");
  EXPECT_EQ(refused->Header("Cache-Control"), "no-store");
  // Still four: the refused request added no lease of its own.
  EXPECT_EQ(Leases(), 4);

  open.front()->Close();  // a client that leaves gives its lease back
  // Waited for before the next request, which would get 429 if it arrived while the old lease was
  // still held.
  ASSERT_TRUE(LeasesDropTo(3));
  auto again = Open();
  ASSERT_EQ(again->ReadHead(), 200);
  // The build ends: every stream closes with the end record and gives its lease back.
  events_.count = 1;
  jobs_.Set(job::kStatusSucceeded);
  // Starts at 1 because the first client was closed above.
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(open[i]->WaitFor(kSSEEnd));
  EXPECT_TRUE(again->WaitFor(kSSEEnd));
  EXPECT_TRUE(LeasesDropTo(0));
}

// With the configured intervals (a waiting stream writes only every 10 s): a stream whose client
// leaves gives its lease back at once, whether or not its request declared a body that was never
// read; a HEAD request gets the stream's headers and holds no lease, no thread and, once closed,
// no connection.
TEST_F(PublicLogsTest, AClientThatLeavesGivesItsLeaseBackAtOnce) {
  // Puts back the default timings in place of the fixture's short ones. With those, the next write
  // or renewal would end an abandoned stream soon anyway, and a prompt release would prove little.
  s_.Streams = StreamTimings{};
  for (const std::string_view body : {"", "Content-Length: 100000\r\n"}) {
    SCOPED_TRACE(body.empty() ? "GET" : "GET with an unread body");
    std::vector<std::unique_ptr<SSEClient>> viewers;
    for (int i = 0; i < 4; ++i) {
      viewers.push_back(Open(body));
      ASSERT_EQ(viewers.back()->ReadHead(), 200);
    }
    // The fifth request shows that all four leases are taken; its client is destroyed at the end
    // of the statement.
    ASSERT_EQ(Open()->ReadHead(), 429);
    viewers.clear();
    const auto left = std::chrono::steady_clock::now();
    // The four new streams share one limit of 2 s counted from the moment the old clients left. A
    // 429 is retried because the server may still be noticing the closed connections; any other
    // status ends the loop and is checked.
    for (int i = 0; i < 4; ++i) {
      std::unique_ptr<SSEClient> next;
      int status;
      do {
        next = Open(body);
        status = next->ReadHead();
      } while (status == 429 && std::chrono::steady_clock::now() - left < 2s);
      EXPECT_EQ(status, 200) << i;
      viewers.push_back(std::move(next));
    }
    viewers.clear();
    ASSERT_TRUE(LeasesDropTo(0));
    // Waits up to about 5 s for the connection count to reach zero, so that the next round and the
    // HEAD part, which expects exactly 40, start from none.
    for (int i = 0; i < 250 && http_->Connections() != 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(http_->Connections(), 0u);
  }
  {
    SCOPED_TRACE("HEAD");
    // The streams before left idle threads behind; the HEAD requests may use those.
    const std::size_t threads = ProcessThreads();
    std::vector<std::unique_ptr<SSEClient>> heads;
    // Forty is ten times the number of streams one address may hold, so these requests would be
    // refused if each took a lease and kept it.
    for (int i = 0; i < 40; ++i) {
      heads.push_back(Open("", 0, "HEAD"));
      ASSERT_EQ(heads.back()->ReadHead(), 200) << i;
      EXPECT_EQ(heads.back()->Header("Content-Type"), "text/event-stream");
      EXPECT_EQ(heads.back()->Header("Cache-Control"), "no-store");
      EXPECT_EQ(heads.back()->Header("Content-Length"), "");
    }
    EXPECT_EQ(Leases(), 0);
    // The connections stay open after the answers, until the clients are destroyed below.
    EXPECT_EQ(http_->Connections(), 40u);
    heads.clear();
    for (int i = 0; i < 100 && http_->Connections() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(http_->Connections(), 0u);
    EXPECT_LE(ProcessThreads(), threads + 2);
  }
}

// The first read of the job is bounded like every other call of the stream.
TEST_F(PublicLogsTest, AStoreThatDoesNotAnswerIsGivenUpAfterTheCallTimeout) {
  // The fake would wait 10 s, but the context FindBuild passes ends sooner and wakes it. The time
  // bounds below check both sides: the call waits for its timeout of about 3 s, and goes no
  // further.
  jobs_.stall = true;
  Server s = s_;
  s.Streams = StreamTimings{};
  Request r = testing::NewRequest("GET", "/api/v1/builds/J1/logs");
  r.PathValues["id"] = "J1";
  testing::ResponseRecorder w;
  const auto start = std::chrono::steady_clock::now();
  s.handlePublicBuildLogs(w, r);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.Get("Retry-After"), "5");
  EXPECT_EQ(w.body, "{\"error\":\"public logs are unavailable\"}\n");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(Leases(), 0);
}

// Each case lets the stream send two events of an unfinished build, then spoils one thing it
// depends on. The ban and the lost lease are found by RenewLease, the store failure by ReadPage,
// and the malformed event by WritePage; each ends the stream with the same record.
TEST_F(PublicLogsTest, StreamsEndWithUnavailable) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"a ban while waiting", [&] { guard_.banned = true; }},
      {"a lost lease",
       [&] {
         const std::string lease = leases_.Prefix + "log-stream:" + human::Hash("127.0.0.1");
         IgnoreError(client_->Do(Context(), {"DEL", lease}),
                     "a failed delete leaves the lease held; the stream going on fails the case");
       }},
      {"a store failure",
       [&] {
         std::lock_guard l(events_.mu);
         events_.fail = true;
       }},
      {"a malformed event",
       [&] {
         std::lock_guard l(events_.mu);
         // Both change under one lock, so no read can see event 3 with an ordinary kind.
         events_.count = 3, events_.bad_at = 3;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every condition is put back first, since the cases share one fixture and the previous one
    // has left its damage behind.
    guard_.banned = false;
    {
      std::lock_guard l(events_.mu);
      events_.fail = false;
      events_.count = 2;
      events_.bad_at = -1;
    }
    jobs_.Set(job::kStatusBuilding);
    auto c = Open();
    ASSERT_EQ(c->ReadHead(), 200);
    // Spoiling starts after both events have arrived, so the stream is past its backlog and the
    // failure meets it while polling.
    ASSERT_TRUE(c->WaitFor(Record(2)));
    tc.spoil();
    ASSERT_TRUE(c->WaitFor(kUnavailable, 3s));
    EXPECT_TRUE(c->body.ends_with(kUnavailable)) << c->body;
    // An end record would tell the client the build had finished, while it is still building.
    EXPECT_EQ(c->body.find("event: end"), std::string::npos);
    c->Close();
    EXPECT_TRUE(LeasesDropTo(0));
  }
}

// A client that stays connected but stops reading must not keep its lease. Once the socket buffers
// are full, a write passes its 500 ms deadline and fails, StreamEvents returns, and the scope
// guard releases the lease.
TEST_F(PublicLogsTest, AStalledReaderLosesItsStreamAndLease) {
  {
    std::lock_guard l(events_.mu);
    events_.count = 200000;  // about 20 MB of records: more than the sockets hold
  }
  // A small receive buffer makes the server's writes block sooner.
  auto c = Open("", /*rcvbuf=*/4096);
  ASSERT_EQ(c->ReadHead(), 200);
  EXPECT_EQ(Leases(), 1);
  // Nothing more is read: a write misses its deadline and the stream ends.
  EXPECT_TRUE(LeasesDropTo(0));
}

}  // namespace
}  // namespace cvn::httpapi
