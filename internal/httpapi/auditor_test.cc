#include "internal/httpapi/auditor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;

// A sink that records each batch, can fail chosen batches, and can hold a write until released.
class FakeSink : public AuditSink {
 public:
  Status AppendAudit(const Context& ctx, const std::vector<store::AuditEvent>& events) override {
    std::unique_lock lock(mu_);
    const int n = calls_++;
    deadlines_.push_back(ctx.Deadline().has_value());
    cancelled_.push_back(ctx.Done());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (n == fail_call) return Error("database is down");
    batches_.push_back(events);
    cv_.notify_all();
    return OkStatus();
  }

  // Waits until `n` batches were written.
  bool WaitBatches(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return batches_.size() >= n; });
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return calls_ >= n; });
  }
  std::vector<std::vector<store::AuditEvent>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> sizes;
    for (const auto& b : batches_) sizes.push_back(b.size());
    return sizes;
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  std::vector<bool> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  std::vector<bool> Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  int fail_call = -1;  // the call (from 0) that fails

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool hold_ = false;
  std::vector<std::vector<store::AuditEvent>> batches_;
  std::vector<bool> deadlines_;
  std::vector<bool> cancelled_;
};

store::AuditEvent Event(int i) {
  store::AuditEvent ev;
  ev.Action = "build.submit";
  ev.Subject = "job-" + std::to_string(i);
  return ev;
}

// Runs an auditor's Start on its own thread; Stop ends the context and joins.
struct Running {
  explicit Running(Auditor& a) : auditor(a) {
    auto [c, cancel_fn] = WithCancel(Context());
    ctx = c;
    cancel = cancel_fn;
    thread = std::jthread([this] { auditor.Start(ctx); });
  }
  void Stop() {
    cancel();
    thread.join();
  }
  Auditor& auditor;
  Context ctx;
  CancelFunc cancel;
  std::jthread thread;
};

TEST(Auditor, FullBatchWrittenAtOnce) {
  FakeSink sink;
  LogLines logs;
  // A long interval: the first batch can only come from reaching 256 events.
  Auditor a(&sink, logs.Logger(), 1h);
  Running run(a);
  for (int i = 0; i < 300; ++i) a.Append(Event(i));
  ASSERT_TRUE(sink.WaitBatches(1));
  EXPECT_EQ(sink.Sizes(), std::vector<std::size_t>{256});
  run.Stop();
  ASSERT_EQ(sink.Sizes(), (std::vector<std::size_t>{256, 44}));
  // Queue order is kept across batches.
  const auto batches = sink.Batches();
  EXPECT_EQ(batches[0][0].Subject, "job-0");
  EXPECT_EQ(batches[0][255].Subject, "job-255");
  EXPECT_EQ(batches[1][0].Subject, "job-256");
  EXPECT_EQ(batches[1][43].Subject, "job-299");
  EXPECT_EQ(a.Dropped(), 0);
  EXPECT_TRUE(a.Finished());
}

TEST(Auditor, TickFlushesAPartialBatch) {
  FakeSink sink;
  Auditor a(&sink, logging::Logger(), 300ms);
  // Queued before the writer starts, so that all three are taken long before the first tick
  // (appended one by one, a tick could fall between them).
  for (int i = 0; i < 3; ++i) a.Append(Event(i));
  Running run(a);
  ASSERT_TRUE(sink.WaitBatches(1));
  EXPECT_EQ(sink.Sizes(), std::vector<std::size_t>{3});
  // Every write has its own deadline and is not cut short by the stop signal.
  EXPECT_EQ(sink.Deadlines(), std::vector<bool>{true});
  run.Stop();
  EXPECT_EQ(sink.Sizes(), std::vector<std::size_t>{3});  // nothing left: no empty write
}

TEST(Auditor, FullQueueDropsCountsAndWarns) {
  FakeSink sink;
  LogLines logs;
  Auditor a(&sink, logs.Logger(), 1h);
  // Not started: nothing drains the queue.
  for (std::size_t i = 0; i < kAuditQueueCapacity; ++i) a.Append(Event(static_cast<int>(i)));
  EXPECT_EQ(a.Dropped(), 0);
  const auto start = std::chrono::steady_clock::now();
  a.Append(Event(-1));
  a.Append(Event(-2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(a.Dropped(), 2);
  EXPECT_EQ(logs.Count("dropped an audit event: the buffer is full"), 2);
  EXPECT_EQ(logs.Count("subject=job--1"), 1);

  // Stopping writes all 4096 queued events in one final write and reports the drops.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  a.Start(ctx);
  EXPECT_EQ(sink.Sizes(), std::vector<std::size_t>{kAuditQueueCapacity});
  EXPECT_EQ(logs.Count("audit events were dropped because the buffer was full"), 1);
  EXPECT_EQ(logs.Count("count=2"), 1);
}

TEST(Auditor, FailedBatchIsLostLaterOnesWritten) {
  FakeSink sink;
  sink.fail_call = 0;
  LogLines logs;
  Auditor a(&sink, logs.Logger(), 1h);
  Running run(a);
  for (int i = 0; i < 256; ++i) a.Append(Event(i));
  ASSERT_TRUE(sink.WaitCalls(1));
  for (int i = 256; i < 512; ++i) a.Append(Event(i));
  ASSERT_TRUE(sink.WaitBatches(1));
  run.Stop();
  const auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].front().Subject, "job-256");
  EXPECT_EQ(logs.Count("could not write audit events"), 1);
  EXPECT_EQ(logs.Count("count=256"), 1);
}

TEST(Auditor, EventsAppendedUntilTheStopAreWritten) {
  // The owner stops the writer after the HTTP drain: a request finishing during the drain
  // appends while a write is under way, and its event still reaches the store.
  FakeSink sink;
  Auditor a(&sink, logging::Logger(), 10ms);
  Running run(a);
  sink.Hold(true);
  a.Append(Event(0));
  ASSERT_TRUE(sink.WaitCalls(1));  // the tick's write is under way and held
  for (int i = 1; i <= 300; ++i) a.Append(Event(i));
  std::jthread stopper([&] { run.Stop(); });
  std::this_thread::sleep_for(20ms);  // let the stop signal arrive while the write is held
  sink.Hold(false);
  stopper.join();
  const auto batches = sink.Batches();
  std::size_t total = 0;
  for (const auto& b : batches) total += b.size();
  EXPECT_EQ(total, 301u);
  // The write under way when the stop arrived was not cancelled by it.
  EXPECT_FALSE(sink.Cancelled().front());
  EXPECT_EQ(batches.front().front().Subject, "job-0");
  EXPECT_EQ(batches.back().back().Subject, "job-300");
}

TEST(Auditor, NoSinkDiscardsQuietly) {
  LogLines logs;
  Auditor a(nullptr, logs.Logger(), 1h);
  a.Append(Event(1));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  a.Start(ctx);
  EXPECT_TRUE(a.Finished());
  EXPECT_EQ(logs.Count("level=ERROR"), 0);
}

TEST(ServerAudit, RecordsTokenActorAndPeer) {
  FakeSink sink;
  LogLines logs;
  Auditor a(&sink, logs.Logger(), 1h);
  Server s;
  s.Log = logs.Logger();
  s.Audit = &a;

  Request r = testing::NewRequest("POST", "/api/v1/admin/modules");
  r.RemoteAddr = "[2001:db8::5]:1234";
  store::Token token;
  token.ID = 42;
  token.Name = "ci";
  r.ctx = WithAdminActor(WithToken(Context(), token), "alice");
  const auto before = std::chrono::system_clock::now();
  s.audit(r, "catalog.write", "module/alpha", {{"path", "modules/alpha"}}, 200);

  Request bare = testing::NewRequest("DELETE", "/api/v1/session");
  s.audit(bare, "session.delete", "", {}, 204);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  a.Start(ctx);
  const auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  const store::AuditEvent& ev = batches[0][0];
  EXPECT_EQ(ev.TokenID, 42);
  EXPECT_EQ(ev.TokenName, "ci");
  EXPECT_EQ(ev.Action, "catalog.write");
  EXPECT_EQ(ev.Subject, "module/alpha");
  EXPECT_EQ(ev.Detail.at("admin_actor"), "alice");
  EXPECT_EQ(ev.Detail.at("path"), "modules/alpha");
  EXPECT_EQ(ev.RemoteIP, "2001:db8::5");
  EXPECT_EQ(ev.Status, 200);
  EXPECT_GE(ev.At, before);

  const store::AuditEvent& anon = batches[0][1];
  EXPECT_FALSE(anon.TokenID.has_value());
  EXPECT_TRUE(anon.Detail.empty());
  EXPECT_EQ(anon.RemoteIP, "192.0.2.7");
  EXPECT_EQ(logs.Count("msg=audit action=catalog.write subject=module/alpha token_id=42 token=ci "
                       "status=200"),
            1);
  EXPECT_EQ(logs.Count("msg=audit action=session.delete subject=\"\" token_id=\"\""), 1);
}

}  // namespace
}  // namespace cvn::httpapi
