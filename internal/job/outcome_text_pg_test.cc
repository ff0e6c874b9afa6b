// The outcome of a build is recorded in the real PostgreSQL store whatever its error text holds.
// Failure texts quote what git and the builder printed, which may hold a NUL byte or bytes that
// are not UTF-8; the store cannot take either, so the queue stores the text with each such byte
// replaced. Without that, the write of the outcome failed, the job stayed "preparing" until its
// lease lapsed, and then it ran a second time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "internal/job/queue.h"
#include "internal/job/queue_fakes_test.h"
#include "internal/store/pg_fixture_test.h"
#include "internal/store/postgres.h"

namespace cvn::job {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Fails every preparation with `text`, counting the calls.
class FailingPreparer final : public Preparer {
 public:
  FailingPreparer(std::string text, std::atomic<int>* calls)
      : text_(std::move(text)), calls_(calls) {}
  cvn::Status Cleanup(const Workspace&) override { return OkStatus(); }
  Result<Workspace> Prepare(const Context&, std::string_view, const spec::BuildSpec&) override {
    ++*calls_;
    return Error(text_);
  }

 private:
  std::string text_;
  std::atomic<int>* calls_;
};

class OutcomeTextPgTest : public store::testing::FreshDatabaseTest {};

TEST_F(OutcomeTextPgTest, AnErrorTextThatPostgreSQLCannotHoldIsRecordedOnce) {
  using namespace std::string_literals;
  auto opened = store::OpenWith(Context(), {.DSN = url_, .SkipBootstrap = true});
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<store::Postgres> db(std::move(*opened));

  const std::string text = "fetch submodule thirdparty/x: fatal: early EOF \0 after pack\xff\xc3"s;
  std::atomic<int> prepared{0};
  LogCapture log;
  QueueConfig c;
  c.Store = db;
  c.NewPreparer = [&](const EngineSource&, ProgressWriter) {
    return std::make_unique<FailingPreparer>(text, &prepared);
  };
  c.WorkerID = "test";
  // A short lease, so that a job left unrecorded would be claimed again within the test.
  c.Lease = 1s;
  c.HeartbeatInterval = 300ms;
  c.PollInterval = 100ms;
  c.Log = log.Logger();
  class NoRunner final : public Runner {
   public:
    Result<std::vector<artifact::Ref>> Build(const Context&, std::string_view, const Workspace&,
                                             const spec::BuildSpec&, Output&) override {
      return Error("no build runs in this test");
    }
  };
  c.Runner = std::make_shared<NoRunner>();
  auto queue = NewQueue(std::move(c));
  ASSERT_TRUE(queue) << queue.error().Text();
  auto [run_ctx, stop] = WithCancel(Context());
  std::jthread worker(
      [q = *queue, ctx = run_ctx] { IgnoreError(q->Start(ctx), "ends with the context's error"); });

  Result<Job> submitted = (*queue)->Submit(Context(), testing::ValidSpec(), {});
  ASSERT_TRUE(submitted) << submitted.error().Text();
  const std::string id = submitted->ID;
  Job got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto j = db->Get(Context(), id);
    ASSERT_TRUE(j) << j.error().Text();
    got = *j;
    if (got.Status.Terminal()) break;
    std::this_thread::sleep_for(50ms);
  }
  // Twice the lease: a job left unrecorded would have been claimed and prepared again by now.
  std::this_thread::sleep_for(2s);
  stop();
  worker.join();
  auto claims = db->Pool().QueryRow(Context(), "SELECT attempts FROM jobs WHERE id = $1", {id});
  ASSERT_TRUE(claims) << claims.error().Text();
  const std::int64_t attempts = claims->Get<std::int32_t>(0).value_or(-1);
  db->Close();

  EXPECT_EQ(got.Status, kStatusFailed);
  EXPECT_EQ(got.Error,
            "fetch submodule thirdparty/x: fatal: early EOF \xEF\xBF\xBD after "
            "pack\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_TRUE(log.With("could not record a job's outcome").empty());
}

}  // namespace
}  // namespace cvn::job
