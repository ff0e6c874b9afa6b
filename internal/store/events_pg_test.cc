// Public progress events, the expiry queries and the collector lock against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/jobs_fixture_test.h"
#include "internal/store/locks.h"

namespace cvn::store {
namespace {

using std::chrono::seconds;
using testing::JobsPgTest;
using testing::kCreated;
using testing::Micros;

constexpr Duration kLease = seconds(90);

class EventsPgTest : public JobsPgTest {
 protected:
  std::vector<publiclog::Event> Read(const std::string& id, std::int64_t after = 0,
                                     int limit = 256) {
    auto events = pg_->ReadPublicLogs(Context(), id, after, limit);
    EXPECT_TRUE(events) << events.error().Text();
    return events ? *events : std::vector<publiclog::Event>{};
  }
  void Append(const job::Job& run, const publiclog::Kind& kind) {
    auto st = pg_->AppendPublicLog(Context(), run.ID, run.WorkerID, run.Attempts, kind);
    EXPECT_TRUE(st) << kind.Text() << ": " << st.error().Text();
  }
};

publiclog::Event Ev(std::int64_t seq, int attempt, const publiclog::Kind& kind) {
  return publiclog::Event{.Sequence = seq, .Attempt = attempt, .Kind = kind};
}

TEST_F(EventsPgTest, EventsAreNumberedPerJobAcrossAttemptsOncePerKind) {
  Add(NewJob(1));
  Add(NewJob(2));
  job::Job run = MustClaim(*pg_, "w1");
  job::Job other = MustClaim(*pg_, "w1");
  Append(run, publiclog::kKindPreparing);
  Append(run, publiclog::kKindCompiling);
  Append(run, publiclog::kKindCompiling);  // stored once per attempt
  Append(other, publiclog::kKindPreparing);
  Append(run, publiclog::kKindWarning);

  Lapse(run.ID);
  ASSERT_EQ(pg_->ReclaimExpired(Context(), 3, "gone").value().Requeued, 1);
  job::Job retry = MustClaim(*pg_, "w1");
  ASSERT_EQ(retry.Attempts, 2);
  Append(retry, publiclog::kKindCompiling);  // a later attempt records the kind again

  EXPECT_THAT(Read(run.ID), ::testing::ElementsAre(Ev(1, 1, publiclog::kKindPreparing),
                                                   Ev(2, 1, publiclog::kKindCompiling),
                                                   Ev(3, 1, publiclog::kKindWarning),
                                                   Ev(4, 2, publiclog::kKindCompiling)));
  EXPECT_THAT(Read(other.ID), ::testing::ElementsAre(Ev(1, 1, publiclog::kKindPreparing)));
  EXPECT_THAT(Read(run.ID, 2, 1), ::testing::ElementsAre(Ev(3, 1, publiclog::kKindWarning)));
  EXPECT_TRUE(Read(run.ID, 4).empty());
}

TEST_F(EventsPgTest, AppendRefusals) {
  struct Case {
    const char* name;
    const char* worker;
    int attempt;       // 0: the claim's
    const char* kind;  // nullptr: compiling
    const char* setup;
    const char* error;  // nullptr: the no-rows error
  };
  const Case cases[] = {
      {"unknown kind", "w1", 0, "debug", nullptr, "invalid public log kind"},
      {"empty kind", "w1", 0, "", nullptr, "invalid public log kind"},
      {"another worker", "w2", 0, nullptr, nullptr, nullptr},
      {"an earlier attempt", "w1", 1, nullptr, "UPDATE jobs SET attempts = 2 WHERE id = $1",
       nullptr},
      {"lease lapsed, not yet reclaimed", "w1", 0, nullptr,
       "UPDATE jobs SET lease_until = now() - interval '1 second' WHERE id = $1", nullptr},
      {"job queued", "w1", 0, nullptr, "UPDATE jobs SET status = 'queued' WHERE id = $1", nullptr},
      {"job finished", "w1", 0, nullptr, "UPDATE jobs SET status = 'succeeded' WHERE id = $1",
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add(NewJob(++n));
    job::Job run = MustClaim(*pg_, "w1");
    if (c.setup != nullptr) Sql(c.setup, {run.ID});
    publiclog::Kind kind = c.kind != nullptr ? publiclog::Kind(c.kind) : publiclog::kKindCompiling;
    auto st = pg_->AppendPublicLog(Context(), run.ID, c.worker,
                                   c.attempt != 0 ? c.attempt : run.Attempts, kind);
    ASSERT_FALSE(st);
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      EXPECT_TRUE(Is(st.error(), ErrNoRows)) << st.error().Text();
      EXPECT_EQ(st.error().Text(), ErrNoRows.Text());  // unwrapped
    }
    EXPECT_TRUE(Read(run.ID).empty());
  }
  // Each refusal rolled back and let go of the row lock: the holder appends at once.
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  Add(NewJob(++n));
  job::Job run = MustClaim(*pg_, "w1");
  EXPECT_TRUE(pg_->AppendPublicLog(ctx, run.ID, "w1", 1, publiclog::kKindPublishing));
}

TEST_F(EventsPgTest, ReadBounds) {
  Add(NewJob(1));
  // 300 events, one per attempt, written directly.
  Sql("INSERT INTO public_log_events (job_id, sequence, attempt, kind) "
      "SELECT $1, g, g, 'compiling' FROM generate_series(1, 300) g",
      {ID(1)});
  auto page = Read(ID(1), 0, 256);
  ASSERT_EQ(page.size(), 256u);
  EXPECT_EQ(page.front().Sequence, 1);
  EXPECT_EQ(page.back().Sequence, 256);
  EXPECT_EQ(Read(ID(1), 256, 256).size(), 44u);

  const struct {
    std::int64_t after;
    int limit;
  } bad[] = {{0, 0}, {0, 257}, {-1, 10}, {0, -1}};
  for (const auto& b : bad) {
    auto events = pg_->ReadPublicLogs(Context(), ID(1), b.after, b.limit);
    ASSERT_FALSE(events) << b.after << " " << b.limit;
    EXPECT_EQ(events.error().Text(), "invalid public log cursor or limit");
  }

  auto none = pg_->ReadPublicLogs(Context(), "01JQNOEVENTS", 0, 10);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

// ---- Expiry ----

TEST_F(EventsPgTest, DueForExpiry) {
  const Time now = Micros(1767400000000000);
  auto add = [&](int n, const job::Status& status, std::optional<Time> expires) {
    job::Job j = NewJob(n);
    j.Status = status;
    j.ExpiresAt = expires;
    Add(j);
  };
  add(1, job::kStatusSucceeded, now - seconds(10));
  add(2, job::kStatusSucceeded, now);  // exactly due
  add(3, job::kStatusSucceeded, now - seconds(20));
  add(4, job::kStatusSucceeded, now + seconds(1));
  add(5, job::kStatusSucceeded, std::nullopt);
  add(6, job::kStatusFailed, now - seconds(30));
  add(7, job::kStatusExpired, now - seconds(30));

  auto due = pg_->DueForExpiry(Context(), now, 10);
  ASSERT_TRUE(due) << due.error().Text();
  std::vector<std::string> ids;
  for (const auto& j : *due) ids.push_back(j.ID);
  EXPECT_THAT(ids, ::testing::ElementsAre(ID(3), ID(1), ID(2)));
  EXPECT_EQ((*due)[0].ExpiresAt, now - seconds(20));

  due = pg_->DueForExpiry(Context(), now, 2);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 2u);

  for (int n = 100; n < 210; ++n) add(n, job::kStatusSucceeded, now - seconds(1));
  for (int limit : {0, -1}) {
    due = pg_->DueForExpiry(Context(), now, limit);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->size(), 100u) << limit;
  }
}

TEST_F(EventsPgTest, MarkExpiredMovesOnlySucceededJobs) {
  const Time finished = Micros(1767323999000000);
  const Time expires = Micros(1767400000000000);
  int n = 0;
  for (const auto& status :
       {job::kStatusSucceeded, job::kStatusExpired, job::kStatusFailed, job::kStatusBuilding}) {
    job::Job j = NewJob(++n);
    j.Status = status;
    j.FinishedAt = finished;
    j.ExpiresAt = expires;
    Add(j);
  }
  auto changed = pg_->MarkExpired(Context(), ID(1), kCreated);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  auto got = pg_->Get(Context(), ID(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, job::kStatusExpired);
  EXPECT_EQ(got->FinishedAt, finished);  // the time argument is not stored
  EXPECT_EQ(got->ExpiresAt, expires);

  for (const std::string& id : {ID(1), ID(2), ID(3), ID(4), std::string("01JQMISSING")}) {
    changed = pg_->MarkExpired(Context(), id, kCreated);
    ASSERT_TRUE(changed) << changed.error().Text();
    EXPECT_FALSE(*changed) << id;
  }
  EXPECT_EQ(StatusOf(ID(3)), "failed");
  EXPECT_EQ(StatusOf(ID(4)), "building");
}

// ---- Collector lock ----

bool LockFree(Pool pool) {
  auto conn = pool.Acquire(Context());
  if (!conn) return false;
  auto row = conn->QueryRow(Context(), "SELECT pg_try_advisory_lock($1)", {kCollectorLockKey});
  bool got = row && row->Get<bool>(0).value_or(false);
  if (got) {
    IgnoreError(conn->Exec(Context(), "SELECT pg_advisory_unlock($1)", {kCollectorLockKey}),
                "a lock kept by a failed unlock shows in the next check");
  }
  return got;
}

TEST_F(EventsPgTest, CollectorLockAdmitsOneHolderAcrossProcesses) {
  auto other = Open();
  ASSERT_NE(other, nullptr);
  bool ran = false, inner_ran = true, other_ran = true;
  bool inner_called = false;
  auto st = pg_->WithGCLock(
      Context(),
      [&](const Context&) -> Status {
        // Another process, and another task of this one, are both refused meanwhile.
        CVN_RETURN_IF_ERROR(other->WithGCLock(
            Context(),
            [&](const Context&) -> Status {
              inner_called = true;
              return OkStatus();
            },
            &other_ran));
        return pg_->WithGCLock(
            Context(),
            [&](const Context&) -> Status {
              inner_called = true;
              return OkStatus();
            },
            &inner_ran);
      },
      &ran);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(other_ran);
  EXPECT_FALSE(inner_ran);
  EXPECT_FALSE(inner_called);
  EXPECT_TRUE(LockFree(pg_->Pool()));

  // Now the other process gets it.
  st = other->WithGCLock(
      Context(), [](const Context&) { return OkStatus(); }, &other_ran);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(other_ran);
  other->Close();
}

TEST_F(EventsPgTest, CollectorLockHeldElsewhereSkipsTheWork) {
  auto holder = pg_->Pool().Acquire(Context());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(Context(), "SELECT pg_advisory_lock($1)", {kCollectorLockKey}));
  bool ran = true, called = false;
  auto st = pg_->WithGCLock(
      Context(),
      [&](const Context&) {
        called = true;
        return OkStatus();
      },
      &ran);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(called);
  ASSERT_TRUE(holder->Exec(Context(), "SELECT pg_advisory_unlock($1)", {kCollectorLockKey}));
}

TEST_F(EventsPgTest, FailingWorkStillReleasesTheCollectorLock) {
  bool ran = false;
  auto st = pg_->WithGCLock(
      Context(), [](const Context&) -> Status { return Error("pass failed"); }, &ran);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ran);
  EXPECT_EQ(st.error().Text(), "pass failed");
  // A fresh pool is another session, so the lock is seen as another process would see it.
  Pool third = testing::PoolFor(url_, 1);
  EXPECT_TRUE(LockFree(third));
  third.Close();
}

TEST_F(EventsPgTest, CollectorLockGivenBackWhenTheCallerIsCanceled) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  auto st = pg_->WithGCLock(
      ctx,
      [&](const Context&) -> Status {
        cancel();  // the caller gives up while the pass runs
        return OkStatus();
      },
      &ran);
  EXPECT_TRUE(st);
  EXPECT_TRUE(ran);
  Pool third = testing::PoolFor(url_, 1);
  EXPECT_TRUE(LockFree(third));
  third.Close();
}

}  // namespace
}  // namespace cvn::store
