// Job rows and the durable queue against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/store/jobrows.h"
#include "internal/store/jobs_fixture_test.h"

namespace cvn::store {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::JobsPgTest;
using testing::kCreated;
using testing::LinuxSpec;
using testing::Micros;

// Equal to the lease MustClaim asks for. It is long compared with a test, so leases end when a
// test moves them and not on their own.
constexpr Duration kLease = seconds(90);

// Keeps the order of the listing, so comparisons on the result check the sorting as well.
std::vector<std::string> IDs(const std::vector<job::Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.ID);
  return out;
}

// A listing filter with the fields `set` fills.
template <typename Fn>
job::ListFilter F(Fn set) {
  job::ListFilter f;
  set(f);
  return f;
}

// Adds a suite name to the fixture and nothing else. A test starts with an empty jobs table, which
// is why some statements below can do without a WHERE clause.
class JobRowsPgTest : public JobsPgTest {};

// Fills the columns that Create writes and Get reads, with times that are not whole seconds, so a
// dropped column or a rounded time breaks the final comparison.
TEST_F(JobRowsPgTest, WrittenJobReadsBackEqual) {
  job::Job j = NewJob(1);
  j.Spec.Modules = {{"foo", "1.0.0", ""}};
  j.Spec.Options = spec::Options{{"opt", true}};
  j.Status = job::kStatusSucceeded;
  j.Artifacts = {{.JobID = j.ID,
                  .Name = "godot.linuxbsd.editor.x86_64",
                  .Size = 123,
                  .SHA256 = std::string(64, 'a'),
                  .CreatedAt = Micros(1767323100000001)}};
  j.ResolvedModules = {{.Name = "foo",
                        .Version = "1.0.0",
                        .Endpoint = "https://example.org/foo.git",
                        .Ref = "v1.0.0",
                        .Commit = std::string(40, 'b'),
                        .DestPath = "modules/foo"}};
  j.Error = "";
  j.TokenID = 7;
  // Goes in before the job, so that token_id 7 names a stored token when the row is inserted.
  Sql("INSERT INTO api_tokens (id, name, token_hash) VALUES (7, 't', '\\x00')");
  j.StartedAt = Micros(1767323050000000);
  j.FinishedAt = Micros(1767323099999999);
  j.ExpiresAt = Micros(1767409445000000);
  Add(j);

  auto got = pg_->Get(Context(), j.ID);
  ASSERT_TRUE(got) << got.error().Text();
  // Compares whole jobs. WorkerID and Attempts are unset on both sides, since the job was not
  // claimed and Get does not read them.
  EXPECT_EQ(*got, j);

  // Empty lists are stored as [] and read back as no list.
  job::Job bare = NewJob(2);
  Add(bare);
  // The two columns are joined as text, so "[][]" means each holds an empty array and not null.
  EXPECT_EQ(Scalar<std::string>("SELECT artifacts::text || resolved_modules::text FROM jobs "
                                "WHERE id = $1",
                                {bare.ID}),
            "[][]");
  got = pg_->Get(Context(), bare.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, bare);
  // The JSON form of a job without artifacts leaves the member out altogether.
  EXPECT_EQ(job::ToJsonString(*got).find("artifacts"), std::string::npos);
}

TEST_F(JobRowsPgTest, SpecLeavesDefaultRuntimeAndPrecisionOut) {
  Add(NewJob(1));
  // The ? operator asks whether a jsonb object has a top-level member. The COALESCE defaults in
  // ListQueryFor depend on such specs being read as "standard" and "single".
  EXPECT_FALSE(Scalar<bool>("SELECT spec ? 'runtime' OR spec ? 'precision' FROM jobs"));
}

TEST_F(JobRowsPgTest, GetMissingJob) {
  auto got = pg_->Get(Context(), "01JQNOPE");
  ASSERT_FALSE(got);
  // Identity and text are checked separately, because callers branch on the first and people read
  // the second.
  EXPECT_TRUE(Is(got.error(), job::ErrJobNotFound));
  EXPECT_EQ(got.error().Text(), "job not found: 01JQNOPE");
}

TEST_F(JobRowsPgTest, UndecodableRowIsAnError) {
  Add(NewJob(1));
  // This is valid JSON, so the column accepts it; the string where a size belongs fails later,
  // when the row is decoded.
  Sql("UPDATE jobs SET artifacts = '[{\"size\": \"big\"}]'");
  auto got = pg_->Get(Context(), ID(1));
  ASSERT_FALSE(got);
  // The id appears twice, once from Get's wrapping and once from hydrateJob's. Just the prefix is
  // compared, since the decoder's own message follows it.
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith(fmt::format(
                                      "get job {0}: decode artifacts for job {0}: ", ID(1))));
}

// ---- Claim ----

TEST_F(JobRowsPgTest, ClaimTakesLowestClaimableIDAndLeasesIt) {
  // Inserted out of id order, the newest claimable job first, and claimed through connections
  // that may not use an index, so the rows come in the table's own order unless the statement
  // orders them.
  for (int n : {5, 3, 1, 2, 4}) Add(NewJob(n));
  // Sets the flag by hand because RequestCancel would also change the status. Job 2 stays queued
  // here, so the flag alone must keep it from being claimed.
  Sql("UPDATE jobs SET cancel_requested_at = now() WHERE id = $1", {ID(2)});
  AddExecutionAttempt(ID(3), /*finished=*/true);  // any execution attempt blocks the claim
  // The settings travel in the connection URL, where %20 stands for a space and %3D for an equals
  // sign, so they apply to a connection from its start. The separator depends on whether the URL
  // already has a query part.
  auto no_index = OpenWith(
      Context(), {.DSN = url_ + (url_.find('?') == std::string::npos ? "?" : "&") +
                         "options=-c%20enable_indexscan%3Doff%20-c%20enable_bitmapscan%3Doff",
                  .MaxConns = 2});
  ASSERT_TRUE(no_index) << no_index.error().Text();
  Postgres& pg = **no_index;

  // Jobs 2 and 3 are blocked, which leaves 1, 4 and 5 to be claimed in that order, although 5 was
  // inserted first.
  job::Job first = MustClaim(pg, "w1");
  EXPECT_EQ(first.ID, ID(1));
  EXPECT_EQ(first.Status, job::kStatusPreparing);
  EXPECT_EQ(first.WorkerID, "w1");
  EXPECT_EQ(first.Attempts, 1);
  EXPECT_TRUE(first.StartedAt.has_value());
  // Empty because a claim does not read the owner hash column.
  EXPECT_EQ(first.OwnerHash, "");
  EXPECT_EQ(first.Spec, LinuxSpec());
  // MustClaim asks for 90 seconds. The check runs later than the claim, so at most 90 remain, and
  // the lower bound of 80 allows ten seconds for a slow machine.
  EXPECT_TRUE(
      Scalar<bool>("SELECT lease_until > now() + interval '80 seconds' AND "
                   "lease_until <= now() + interval '90 seconds' AND "
                   "heartbeat_at IS NOT NULL FROM jobs WHERE id = $1",
                   {ID(1)}));

  EXPECT_EQ(MustClaim(pg, "w1").ID, ID(4));
  EXPECT_EQ(MustClaim(pg, "w2").ID, ID(5));
  // Two jobs are still queued but neither is claimable, so this is a success without a job.
  auto none = pg.Claim(Context(), "w1", kLease);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  // A claim passes over blocked jobs without changing them.
  EXPECT_EQ(StatusOf(ID(2)), "queued");
  EXPECT_EQ(StatusOf(ID(3)), "queued");
  // The fixture's TearDown closes pg_ alone, so a store opened within a test is closed there.
  pg.Close();
}

TEST_F(JobRowsPgTest, ClaimSkipsRowsLockedByAnotherClaimer) {
  Add(NewJob(1));
  Add(NewJob(2));
  // Another claimer's transaction holds job 1 locked and has not finished.
  auto other = pg_->Pool().Begin(Context());
  ASSERT_TRUE(other) << other.error().Text();
  // The row lock lasts until this transaction ends. The claims below run on other connections of
  // the same pool.
  ASSERT_TRUE(other->Exec(Context(), "SELECT 1 FROM jobs WHERE id = $1 FOR UPDATE", {ID(1)}));

  // The deadline turns waiting for the lock into an error, so a blocked claim fails the test and
  // does not hang it.
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  auto claimed = pg_->Claim(ctx, "w2", kLease);
  ASSERT_TRUE(claimed) << claimed.error().Text();  // a wait would have hit the deadline
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->ID, ID(2));

  // With the only remaining job locked, a claim finds nothing rather than waiting.
  auto [ctx2, cancel2] = WithTimeout(Context(), seconds(5));
  claimed = pg_->Claim(ctx2, "w2", kLease);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  EXPECT_FALSE(claimed->has_value());
  // Releases the lock without having changed the row, so job 1 is claimable again and the next
  // claim must find it.
  ASSERT_TRUE(other->Rollback(Context()));
  EXPECT_EQ(MustClaim(*pg_, "w2").ID, ID(1));
}

// Eight threads over two connection pools drain one queue, so what keeps them apart must lie in
// the database and not in a process.
TEST_F(JobRowsPgTest, ConcurrentClaimersAcrossTwoStoresNeverShareAJob) {
  constexpr int kJobs = 300;
  constexpr int kLoops = 8;
  for (int n = 1; n <= kJobs; ++n) Add(NewJob(n));
  auto second = Open();
  ASSERT_NE(second, nullptr);

  std::mutex mu;
  std::map<std::string, int> claims;  // protected by mu
  std::atomic<bool> failed{false};
  // Holds the threads until eight have arrived, so that their claims overlap from the first one.
  std::barrier start(kLoops);
  std::vector<std::jthread> loops;
  for (int i = 0; i < kLoops; ++i) {
    Postgres* pg = i % 2 == 0 ? pg_.get() : second.get();
    // `pg` and `i` are copied because they change or end with the iteration. The rest is captured
    // by reference and outlives the threads, which are joined further down.
    loops.emplace_back([&, pg, i] {
      start.arrive_and_wait();
      for (;;) {
        // Loops on the same store share a worker id, four to each, so the claims must stay
        // distinct without help from the id.
        auto claimed = pg->Claim(Context(), fmt::format("w{}", i % 2), kLease);
        if (!claimed) {
          // An ASSERT here would leave only the lambda, so a failure is recorded and checked after
          // the join.
          failed = true;
          return;
        }
        // No jobs are added during the run, so an empty claim ends the loop. If another loop still
        // has a row locked at that moment, that loop goes on to claim it, and the total remains
        // 300.
        if (!claimed->has_value()) return;
        std::lock_guard lock(mu);
        ++claims[(*claimed)->ID];
      }
    });
  }
  // Destroying a jthread joins it. This must come before the second store closes and before
  // `claims` is read without the mutex.
  loops.clear();
  second->Close();
  EXPECT_FALSE(failed);
  // The size shows that no job was missed, and the counts of 1 below show that none was claimed
  // twice.
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;
}

// ---- Heartbeat, reaper, stale runs ----

TEST_F(JobRowsPgTest, HeartbeatExtendsTheHoldersLease) {
  Add(NewJob(1));
  job::Job run = MustClaim(*pg_, "w1");
  // A nearly spent lease and a null heartbeat make both of the heartbeat's writes visible.
  Sql("UPDATE jobs SET lease_until = now() + interval '1 second', heartbeat_at = NULL");

  // 600 seconds is far more than the lease had left, so a result above 590 can come only from this
  // call.
  auto hb = pg_->Heartbeat(Context(), run.ID, "w1", seconds(600));
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_TRUE(hb->Held);
  EXPECT_FALSE(hb->CancelRequested);
  EXPECT_TRUE(
      Scalar<bool>("SELECT lease_until > now() + interval '590 seconds' AND "
                   "heartbeat_at IS NOT NULL FROM jobs"));

  // The job is preparing, so the request sets the flag and leaves the status to the holder.
  ASSERT_TRUE(pg_->RequestCancel(Context(), run.ID).value());
  hb = pg_->Heartbeat(Context(), run.ID, "w1", kLease);
  ASSERT_TRUE(hb) << hb.error().Text();
  // A cancel request does not take the lease away: the holder keeps it while it winds the run
  // down.
  EXPECT_TRUE(hb->Held);
  EXPECT_TRUE(hb->CancelRequested);

  // Another worker matches no row, so it gets false for the cancel flag too, although the request
  // is on record.
  hb = pg_->Heartbeat(Context(), run.ID, "w2", kLease);
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_FALSE(hb->Held);
  EXPECT_FALSE(hb->CancelRequested);
}

TEST_F(JobRowsPgTest, LapsedLeaseIsRequeuedThenFailedAtTheAttemptLimit) {
  Add(NewJob(1));
  Add(NewJob(2));  // a live lease is left alone
  job::Job run1 = MustClaim(*pg_, "w1");
  // Claims job 2, whose lease is not lapsed and must survive both passes of the reaper.
  MustClaim(*pg_, "w1");
  Lapse(run1.ID);

  // One attempt so far and a maximum of 2: 1 < 2, so the job goes back to the queue.
  auto r = pg_->ReclaimExpired(Context(), 2, "interrupted by a server restart");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Requeued, 1);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_EQ(StatusOf(ID(2)), "preparing");
  auto back = pg_->Get(Context(), run1.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, job::kStatusQueued);
  EXPECT_EQ(back->StartedAt, run1.StartedAt);
  EXPECT_FALSE(back->FinishedAt.has_value());
  // The worker and lease are cleared but the attempt count stays, and that is what makes the next
  // lapse final.
  EXPECT_TRUE(
      Scalar<bool>("SELECT worker_id IS NULL AND lease_until IS NULL AND attempts = 1 "
                   "FROM jobs WHERE id = $1",
                   {run1.ID}));

  job::Job run2 = MustClaim(*pg_, "w2");
  EXPECT_EQ(run2.ID, run1.ID);
  EXPECT_EQ(run2.Attempts, 2);
  EXPECT_EQ(run2.StartedAt, run1.StartedAt);  // the first claim's start survives
  Lapse(run2.ID);
  // The second claim raised the count to 2, and 2 < 2 is false, so this time the job fails with
  // the given reason.
  r = pg_->ReclaimExpired(Context(), 2, "interrupted by a server restart");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Requeued, 0);
  EXPECT_EQ(r->Failed, 1);
  back = pg_->Get(Context(), run1.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, job::kStatusFailed);
  EXPECT_EQ(back->Error, "interrupted by a server restart");
  EXPECT_TRUE(back->FinishedAt.has_value());
}

// One lapsed job per case, after a single claim, so its attempt count is 1 when the limit is
// applied.
TEST_F(JobRowsPgTest, ReclaimRules) {
  struct Case {
    const char* name;
    int max;
    bool cancel;
    const char* status;
    const char* error;
    std::int64_t requeued, failed;
  };
  // Maxima of 0 and -3 count as 1, and 1 < 1 is false, so the job fails; with 3 it is requeued.
  // The canceled case has room for another attempt yet is not requeued, and it counts in neither
  // total.
  const Case cases[] = {
      {"max 0 counts as 1", 0, false, "failed", "gone", 0, 1},
      {"negative max", -3, false, "failed", "gone", 0, 1},
      {"below the maximum", 3, false, "queued", "", 1, 0},
      {"cancel requested wins", 3, true, "canceled", "canceled after execution lease expired", 0,
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Add(NewJob(n));
    job::Job run = MustClaim(*pg_, "w");
    if (c.cancel) {
      ASSERT_TRUE(pg_->RequestCancel(Context(), run.ID).value());
    }
    Lapse(run.ID);
    auto r = pg_->ReclaimExpired(Context(), c.max, "gone");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Requeued, c.requeued);
    EXPECT_EQ(r->Failed, c.failed);
    auto j = pg_->Get(Context(), run.ID);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Status.Text(), c.status);
    EXPECT_EQ(j->Error, c.error);
    // Failed and canceled jobs have ended and carry a finish time; a requeued job must not.
    EXPECT_EQ(j->FinishedAt.has_value(), std::string(c.status) != "queued");
    // Leave nothing claimable or reclaimable behind for the next case.
    Sql("UPDATE jobs SET status = 'failed', lease_until = NULL");
  }
}

// A run that lost its lease tries to write at two moments: after the reaper freed the job, and
// after a new claim took it.
TEST_F(JobRowsPgTest, StaleRunWritesAreRefusedAfterTheJobWasClaimedAgain) {
  // Well-formed pins, so the refusal further down comes from the lease and not from the check on
  // the pins.
  catalog::SourcePins pins{.Engine = std::string(40, 'e'), .Modules = {}};
  struct Case {
    const char* name;
    const char* second_worker;  // the same process's id, or another process's
  };
  // In the first case the worker id still matches, and the attempt, 1 against 2, is all that tells
  // the runs apart. In the second both differ.
  const Case cases[] = {{"another loop, same worker id", "w1"}, {"another process", "w2"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job of the previous case is left building under a live lease, so it can be neither
    // claimed nor reclaimed here.
    Add(NewJob(++n));
    job::Job stale = MustClaim(*pg_, "w1");
    Lapse(stale.ID);
    ASSERT_EQ(pg_->ReclaimExpired(Context(), 3, "gone").value().Requeued, 1);

    // Between the reaper and the next claim the stale run holds nothing either.
    job::Job write = stale;
    ASSERT_TRUE(write.SetStatus(job::kStatusBuilding, kCreated));
    auto st = pg_->Update(Context(), write);
    ASSERT_FALSE(st);
    // The reaper set worker_id to null, so "w1" matches nothing. The job still exists, which makes
    // this a lost lease and not a missing job.
    EXPECT_TRUE(Is(st.error(), job::ErrLeaseLost));

    job::Job fresh = MustClaim(*pg_, c.second_worker);
    ASSERT_EQ(fresh.ID, stale.ID);
    ASSERT_EQ(fresh.Attempts, 2);

    // Starts again from the stale claim, so the write names attempt 1 while the row is at attempt
    // 2.
    write = stale;
    write.Status = job::kStatusFailed;
    write.Error = "stale outcome";
    write.FinishedAt = kCreated;
    st = pg_->Update(Context(), write);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), job::ErrLeaseLost));
    EXPECT_EQ(st.error().Text(), "this worker no longer holds the job's lease: job " + stale.ID);
    auto pin = pg_->PinBuildSources(Context(), stale.ID, "w1", stale.Attempts, pins);
    ASSERT_FALSE(pin);
    EXPECT_TRUE(Is(pin.error(), job::ErrLeaseLost));

    // The status and error are still those of the new claim: the refused writes left no trace.
    EXPECT_EQ(StatusOf(stale.ID), "preparing");
    EXPECT_EQ(Scalar<std::string>("SELECT error FROM jobs WHERE id = $1", {stale.ID}), "");

    // The current run still writes.
    write = fresh;
    ASSERT_TRUE(write.SetStatus(job::kStatusBuilding, kCreated));
    st = pg_->Update(Context(), write);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(StatusOf(stale.ID), "building");
  }
}

// ---- Update ----

TEST_F(JobRowsPgTest, UpdateWritesOutcomeColumnsOnly) {
  Add(NewJob(1));
  job::Job run = MustClaim(*pg_, "w1");
  // Puts a value in cancel_requested_at, so the last check can show that Update does not clear it.
  ASSERT_TRUE(pg_->RequestCancel(Context(), run.ID).value());
  run.Status = job::kStatusSucceeded;
  run.Artifacts = {
      {.JobID = run.ID, .Name = "a.zip", .Size = 1, .SHA256 = "", .CreatedAt = kCreated}};
  run.FinishedAt = Micros(1767323999000000);
  run.ExpiresAt = Micros(1767400000000000);
  run.CacheKey = "changed";  // not an outcome column: stays as stored
  auto st = pg_->Update(Context(), run);
  ASSERT_TRUE(st) << st.error().Text();

  auto got = pg_->Get(Context(), run.ID);
  ASSERT_TRUE(got);
  // Read back through Get, so these values come from the row and not from the record that was
  // written.
  EXPECT_EQ(got->Status, job::kStatusSucceeded);
  EXPECT_EQ(got->Artifacts, run.Artifacts);
  EXPECT_EQ(got->FinishedAt, run.FinishedAt);
  EXPECT_EQ(got->ExpiresAt, run.ExpiresAt);
  EXPECT_EQ(got->CacheKey, spec::CacheKey(LinuxSpec()));
  // The lease protocol's columns keep the last claim's values.
  EXPECT_TRUE(
      Scalar<bool>("SELECT worker_id = 'w1' AND lease_until IS NOT NULL AND "
                   "attempts = 1 AND cancel_requested_at IS NOT NULL FROM jobs"));
}

TEST_F(JobRowsPgTest, UpdateRefusals) {
  Add(NewJob(1));
  Add(NewJob(2));
  // Takes job 1, the lower id, and leaves job 2 queued for the unguarded writes.
  job::Job held = MustClaim(*pg_, "w1");

  // Without a worker id the write is not guarded.
  auto unguarded = pg_->Get(Context(), ID(2));
  ASSERT_TRUE(unguarded);
  // Get does not read the worker, so the record has an empty WorkerID and Update applies no guard.
  unguarded->Error = "set by an unguarded write";
  auto st = pg_->Update(Context(), *unguarded);
  EXPECT_TRUE(st) << st.error().Text();

  EXPECT_EQ(held.ID, ID(1));
  // Naming a worker is not enough for a lost lease: the job must exist too, as the second case
  // shows.
  const struct {
    const char* name;
    std::string id, worker;
    bool lease_lost;
    std::string text;
  } cases[] = {
      {"missing job, no worker", "01JQMISSING", "", false, "job not found: 01JQMISSING"},
      {"missing job, a worker", "01JQMISSING", "w1", false, "job not found: 01JQMISSING"},
      {"held by another worker", ID(1), "w2", true,
       "this worker no longer holds the job's lease: job " + ID(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A template for the write and not added to the table; its id is replaced by the one under
    // test.
    job::Job j = NewJob(9);
    j.ID = c.id;
    j.WorkerID = c.worker;
    // The same attempt as the claim on job 1, so the last case is refused because of the worker
    // alone.
    j.Attempts = 1;
    st = pg_->Update(Context(), j);
    ASSERT_FALSE(st);
    // The two identities exclude each other here: a refusal is either a lost lease or a missing
    // job.
    EXPECT_EQ(Is(st.error(), job::ErrLeaseLost), c.lease_lost);
    EXPECT_EQ(Is(st.error(), job::ErrJobNotFound), !c.lease_lost);
    EXPECT_EQ(st.error().Text(), c.text);
  }

  // An unfinished execution attempt blocks every write; a finished one does not.
  AddExecutionAttempt(ID(2), /*finished=*/false);
  st = pg_->Update(Context(), *unguarded);
  ASSERT_FALSE(st);
  // Without a worker, Update does not ask why no row matched, so the blocked write is reported as
  // job not found although job 2 exists.
  EXPECT_TRUE(Is(st.error(), job::ErrJobNotFound));
  // An outcome marks the attempt as finished, and the same record can then be written.
  Sql("UPDATE execution_attempts SET outcome = 'failed', finished_at = now()");
  EXPECT_TRUE(pg_->Update(Context(), *unguarded));
}

// ---- Cancel ----

TEST_F(JobRowsPgTest, RequestCancel) {
  struct Case {
    const char* name;
    const char* status;
    bool unfinished_execution;
    bool changed;
    const char* after;
  };
  // A request is accepted for queued, preparing and building jobs. Packaging is accepted only
  // under an unfinished execution attempt, so that status appears twice with opposite results.
  const Case cases[] = {
      {"queued", "queued", false, true, "canceled"},
      {"preparing", "preparing", false, true, "preparing"},
      {"building", "building", false, true, "building"},
      {"packaging", "packaging", false, false, "packaging"},
      {"packaging under an execution", "packaging", true, true, "packaging"},
      {"succeeded", "succeeded", false, false, "succeeded"},
      {"canceled", "canceled", false, false, "canceled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job::Job j = NewJob(++n);
    // The status goes straight into the insert, so these rows have no worker or lease; the request
    // does not look at either.
    j.Status = job::Status(c.status);
    Add(j);
    if (c.unfinished_execution) AddExecutionAttempt(j.ID, false);
    auto changed = pg_->RequestCancel(Context(), j.ID);
    ASSERT_TRUE(changed) << changed.error().Text();
    EXPECT_EQ(*changed, c.changed);
    auto got = pg_->Get(Context(), j.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status.Text(), c.after);
    // The flag must agree with the return value: a refused request leaves no time behind.
    EXPECT_EQ(
        Scalar<bool>("SELECT cancel_requested_at IS NOT NULL FROM jobs WHERE id = $1", {j.ID}),
        c.changed);
    // Only the queued job is ended by the request itself; the others keep an empty error and no
    // finish time.
    if (std::string(c.name) == "queued") {
      EXPECT_EQ(got->Error, "canceled before it started");
      EXPECT_TRUE(got->FinishedAt.has_value());
    } else {
      EXPECT_EQ(got->Error, "");
      EXPECT_FALSE(got->FinishedAt.has_value());
    }
  }
  // An unknown id is a plain false and not an error, the same answer as for a finished job.
  auto missing = pg_->RequestCancel(Context(), "01JQMISSING");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(JobRowsPgTest, CanceledQueuedJobIsNeverClaimed) {
  Add(NewJob(1));
  // The request moves the job to canceled, so it leaves the queue before a worker can see it.
  ASSERT_TRUE(pg_->RequestCancel(Context(), ID(1)).value());
  auto claimed = pg_->Claim(Context(), "w1", kLease);
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->has_value());
}

// ---- Admission ----

TEST_F(JobRowsPgTest, CreateIfRoomCountsJobsOfTheNewStatus) {
  for (int n = 1; n <= 3; ++n) Add(NewJob(n));
  // Three queued jobs fill a capacity of 3, so this is refused without an error.
  auto stored = pg_->CreateIfRoom(Context(), NewJob(10), 3);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_FALSE(*stored);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM jobs"), 3);

  // Preparing jobs do not count against the queue.
  MustClaim(*pg_, "w");
  // Claims take the lowest id: job 1 above, then 2 and 3 here as 4 and 5 are added. Five jobs are
  // stored but only 4 and 5 are queued, which leaves room for one more under a capacity of 3.
  for (int n = 4; n <= 5; ++n) {
    Add(NewJob(n));
    MustClaim(*pg_, "w");
  }
  stored = pg_->CreateIfRoom(Context(), NewJob(10), 3);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(*stored);
  auto got = pg_->Get(Context(), ID(10));
  ASSERT_TRUE(got);
  // The admitted row must equal the submitted job, as one stored through Create would.
  EXPECT_EQ(*got, NewJob(10));

  // A capacity of zero or less admits nothing; it does not mean unlimited.
  for (int capacity : {0, -1}) {
    stored = pg_->CreateIfRoom(Context(), NewJob(11), capacity);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << capacity;
  }
}

TEST_F(JobRowsPgTest, ConcurrentAdmissionsNeverExceedTheCapacity) {
  constexpr int kSubmitters = 12;
  constexpr int kCapacity = 5;
  // The lock is taken in PostgreSQL, so submitters on two separate pools must still queue behind
  // each other.
  auto second = Open();
  ASSERT_NE(second, nullptr);
  std::atomic<int> admitted{0}, failed{0};
  std::barrier start(kSubmitters);
  {
    // Leaving this block joins the threads, so the counters and the table are final when they are
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSubmitters; ++i) {
      Postgres* pg = i % 2 == 0 ? pg_.get() : second.get();
      threads.emplace_back([&, pg, i] {
        start.arrive_and_wait();
        // Ids run from 100 to 111, so a refusal is due to the capacity and not to a duplicate.
        auto stored = pg->CreateIfRoom(Context(), NewJob(100 + i), kCapacity);
        if (!stored) {
          ++failed;
        } else if (*stored) {
          ++admitted;
        }
      });
    }
  }
  second->Close();
  // The seven submissions beyond the capacity get false, so an error here would be a real failure.
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(admitted, kCapacity);
  // Counts the rows themselves, in case the return values and the table disagree.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM jobs"), kCapacity);
}

TEST_F(JobRowsPgTest, FailedAdmissionReleasesTheLock) {
  Add(NewJob(1));
  // The capacity of 10 leaves room, so the duplicate id is what makes the insert fail, after the
  // lock was taken.
  auto dup = pg_->CreateIfRoom(Context(), NewJob(1), 10);  // the same id again
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Text(), ::testing::StartsWith("create job " + ID(1) + ": "));
  // The cause survives the wrapping, so a caller can recognise a duplicate by identity.
  EXPECT_TRUE(Is(dup.error(), ErrUniqueViolation));
  // The admission lock is free again: another admission goes through at once.
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  // If the failed transaction still held the lock, this call would wait for it and run into the
  // deadline.
  auto stored = pg_->CreateIfRoom(ctx, NewJob(2), 10);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(*stored);
}

TEST_F(JobRowsPgTest, QueuedCount) {
  for (int n = 1; n <= 3; ++n) Add(NewJob(n));
  MustClaim(*pg_, "w");
  // The claimed job is preparing, so two of the three remain in the count.
  EXPECT_EQ(pg_->QueuedCount(Context()).value(), 2);
}

// ---- Source pins ----

TEST_F(JobRowsPgTest, SourcePinsAreWrittenOnce) {
  const catalog::SourcePins pins{.Engine = std::string(40, 'a'),
                                 .Modules = {{"foo", std::string(64, 'b')}}};
  catalog::SourcePins other = pins;
  // Differs from `pins` in one module's commit, the smallest change the comparison must notice.
  other.Modules["foo"] = std::string(64, 'c');

  Add(NewJob(1));
  auto none = pg_->SourcePins(Context(), ID(1));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  auto missing = pg_->SourcePins(Context(), "01JQMISSING");
  ASSERT_FALSE(missing);
  // This reader passes on the database's own "no rows" identity, where Get would answer with
  // job::ErrJobNotFound.
  EXPECT_TRUE(Is(missing.error(), ErrNoRows));

  job::Job run = MustClaim(*pg_, "w1");
  EXPECT_TRUE(pg_->PinBuildSources(Context(), run.ID, "w1", 1, pins));
  EXPECT_TRUE(pg_->PinBuildSources(Context(), run.ID, "w1", 1, pins));  // the same again
  // The worker, attempt and lease are still right, so the different pins alone cause this refusal,
  // which is reported as a lost lease all the same.
  auto st = pg_->PinBuildSources(Context(), run.ID, "w1", 1, other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), job::ErrLeaseLost));
  EXPECT_EQ(st.error().Text(), job::ErrLeaseLost.Text());  // unwrapped
  auto read = pg_->SourcePins(Context(), run.ID);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, pins);

  // A later attempt may repeat the first pins but not change them.
  Lapse(run.ID);
  // The reaper does not touch source_pins, so the next attempt meets the pins of the first.
  ASSERT_EQ(pg_->ReclaimExpired(Context(), 3, "gone").value().Requeued, 1);
  job::Job retry = MustClaim(*pg_, "w1");
  EXPECT_TRUE(pg_->PinBuildSources(Context(), retry.ID, "w1", 2, pins));
  EXPECT_FALSE(pg_->PinBuildSources(Context(), retry.ID, "w1", 2, other));

  // Invalid pins are refused before any database work.
  catalog::SourcePins bad{.Engine = "main", .Modules = {}};
  st = pg_->PinBuildSources(Context(), retry.ID, "w1", 2, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid engine commit");

  // Stored pins that fail the check are read back with the check's error and the pins.
  Sql("UPDATE jobs SET source_pins = $2::jsonb WHERE id = $1",
      {retry.ID, R"({"engine": ")" + std::string(40, 'a') + R"(", "modules": {"foo": "x"}})"});
  auto invalid = pg_->SourcePins(Context(), retry.ID);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid module commit");
  // The error carries the decoded pins as its payload, so a caller can inspect what was stored
  // even though the check refused it.
  const catalog::SourcePins* carried = As<catalog::SourcePins>(invalid.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(*carried,
            (catalog::SourcePins{.Engine = std::string(40, 'a'), .Modules = {{"foo", "x"}}}));
}

TEST_F(JobRowsPgTest, PinningNeedsTheLiveLeaseOfAPreparingRun) {
  const catalog::SourcePins pins{.Engine = std::string(40, 'a'), .Modules = {}};
  struct Case {
    const char* name;
    const char* worker;
    int attempt;
    const char* setup;  // applied to the row after the claim
  };
  // Each case breaks one condition of the statement and keeps the others. The last has the right
  // worker and attempt and has not been reaped, so the lease time alone refuses it.
  const Case cases[] = {
      {"another worker", "w2", 1, nullptr},
      {"another attempt", "w1", 2, nullptr},
      {"status left preparing", "w1", 1, "UPDATE jobs SET status = 'building' WHERE id = $1"},
      {"lease lapsed, not reclaimed", "w1", 1,
       "UPDATE jobs SET lease_until = now() - interval '1 second' WHERE id = $1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add(NewJob(++n));
    // Jobs of earlier cases are no longer queued, so the claim takes the one just added.
    job::Job run = MustClaim(*pg_, "w1");
    if (c.setup != nullptr) Sql(c.setup, {run.ID});
    auto st = pg_->PinBuildSources(Context(), run.ID, c.worker, c.attempt, pins);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), job::ErrLeaseLost));
    // A refused call must leave the column null, or later pins would be compared with a value that
    // was never accepted.
    EXPECT_TRUE(Scalar<bool>("SELECT source_pins IS NULL FROM jobs WHERE id = $1", {run.ID}));
  }
  // The stored object always has its modules member.
  Add(NewJob(++n));
  job::Job run = MustClaim(*pg_, "w1");
  ASSERT_TRUE(pg_->PinBuildSources(Context(), run.ID, "w1", 1, pins));
  // ->> gives an empty object as the text "{}", while a missing member would come back as null.
  EXPECT_EQ(Scalar<std::string>("SELECT source_pins->>'modules' FROM jobs WHERE id = $1", {run.ID}),
            "{}");
}

// ---- List ----

class JobListPgTest : public JobsPgTest {
 protected:
  // Stores four jobs that differ in the filtered fields: 1 has the default spec, 2 another runtime
  // and precision and two modules, 3 another platform and one module, 4 another architecture,
  // target and ref. After the updates, 1 and 3 are queued, 2 succeeded and 4 failed.
  void SetUp() override {
    JobsPgTest::SetUp();
    // The return in the parent's SetUp ends only that call, so the check is repeated before pg_ is
    // used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto with = [](int n, auto edit) {
      job::Job j = NewJob(n);
      edit(j.Spec);
      // NewJob computed the key from the unedited spec, so it is computed again after the edit.
      j.CacheKey = spec::CacheKey(j.Spec);
      return j;
    };
    Add(with(1, [](spec::BuildSpec&) {}));
    Add(with(2, [](spec::BuildSpec& s) {
      s.Runtime = "mono";
      s.Precision = "double";
      s.Modules = {{"foo", "1.0", ""}, {"bar", "", "main"}};
    }));
    Add(with(3, [](spec::BuildSpec& s) {
      s.Platform = "windows";
      // Names the defaults outright where jobs 1 and 4 leave them unset; the runtime and precision
      // filters must find all three.
      s.Runtime = "standard";
      s.Precision = "single";
      s.Modules = {{"foo", "", ""}};
    }));
    Add(with(4, [](spec::BuildSpec& s) {
      s.Arch = "arm64";
      s.Target = "template_release";
      s.GodotRef = "4.2-stable";
    }));
    Sql("UPDATE jobs SET status = 'succeeded' WHERE id = $1", {ID(2)});
    Sql("UPDATE jobs SET status = 'failed', owner_hash = repeat('a', 64) WHERE id = $1", {ID(4)});
  }

  // Keeps the order List returned. A failed listing is recorded and gives an empty result, so the
  // caller's comparison still runs.
  std::vector<std::string> ListIDs(const job::ListFilter& f) {
    auto jobs = pg_->List(Context(), f);
    EXPECT_TRUE(jobs) << jobs.error().Text();
    return jobs ? IDs(*jobs) : std::vector<std::string>{};
  }
};

TEST_F(JobListPgTest, Filters) {
  struct Case {
    const char* name;
    job::ListFilter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no filter: all, newest first", F([](auto&) {}), {ID(4), ID(3), ID(2), ID(1)}},
      {"statuses",
       F([](auto& f) {
         f.Status = {job::kStatusSucceeded, job::kStatusFailed};
       }),
       {ID(4), ID(2)}},
      {"before is exclusive", F([](auto& f) { f.Before = ID(3); }), {ID(2), ID(1)}},
      {"limit", F([](auto& f) { f.Limit = 2; }), {ID(4), ID(3)}},
      {"platform", F([](auto& f) { f.Platform = "windows"; }), {ID(3)}},
      {"arch", F([](auto& f) { f.Arch = "arm64"; }), {ID(4)}},
      {"target", F([](auto& f) { f.Target = "template_release"; }), {ID(4)}},
      {"godot ref", F([](auto& f) { f.GodotRef = "4.2-stable"; }), {ID(4)}},
      {"runtime standard matches a spec without runtime",
       F([](auto& f) { f.Runtime = "standard"; }),
       {ID(4), ID(3), ID(1)}},
      {"runtime mono", F([](auto& f) { f.Runtime = "mono"; }), {ID(2)}},
      {"precision single matches a spec without precision",
       F([](auto& f) { f.Precision = "single"; }),
       {ID(4), ID(3), ID(1)}},
      {"precision double", F([](auto& f) { f.Precision = "double"; }), {ID(2)}},
      {"one module", F([](auto& f) { f.Modules = {"foo"}; }), {ID(3), ID(2)}},
      {"every module must be listed",
       F([](auto& f) {
         // Job 2 lists foo before bar; containment does not depend on the order. Job 3 has foo
         // alone and is left out.
         f.Modules = {"bar", "foo"};
       }),
       {ID(2)}},
      {"an unknown module",
       F([](auto& f) {
         // Jobs 2 and 3 have foo, but no job has baz, so the whole condition fails.
         f.Modules = {"foo", "baz"};
       }),
       {}},
      {"cache key", F([](auto& f) { f.CacheKey = spec::CacheKey(LinuxSpec()); }), {ID(1)}},
      {"owner hash", F([](auto& f) { f.OwnerHash = std::string(64, 'a'); }), {ID(4)}},
      {"combined",
       F([](auto& f) {
         // Before removes job 4, the status removes job 2, and job 1 has no module foo, which
         // leaves job 3.
         f.Status = {job::kStatusQueued};
         f.Before = ID(4);
         f.Runtime = "standard";
         f.Modules = {"foo"};
       }),
       {ID(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares in order, so a right set in the wrong order fails as well.
    EXPECT_THAT(ListIDs(c.filter), ElementsAreArray(c.want));
  }
}

TEST_F(JobListPgTest, TokenIDListsTheBuildsOfThatToken) {
  auto token = pg_->CreateToken(Context(), "web user", false);
  ASSERT_TRUE(token) << token.error().Text();
  // Gives the token to jobs 1 and 3, leaving job 2 between them without one.
  Sql("UPDATE jobs SET token_id = $1 WHERE id IN ($2, $3)", {token->ID, ID(1), ID(3)});
  EXPECT_THAT(ListIDs(F([&](auto& f) { f.TokenID = token->ID; })), ElementsAre(ID(3), ID(1)));
  EXPECT_THAT(ListIDs(F([&](auto& f) { f.TokenID = token->ID + 1; })), ElementsAre());
}

// The version a build was built from: recorded beside a token build, named in an anonymous
// build's spec; two versions of one ref are told apart.
TEST_F(JobListPgTest, GodotVersionIDListsTheBuildsOfThatVersion) {
  // Job 1 records version 5 in the column, while jobs 2 and 3 get theirs inside the spec, so both
  // arms of the COALESCE are used.
  Sql("UPDATE jobs SET godot_version_id = 5 WHERE id = $1", {ID(1)});
  Sql("UPDATE jobs SET spec = jsonb_set(spec, '{godot_version_id}', '6') WHERE id = $1", {ID(2)});
  Sql("UPDATE jobs SET spec = jsonb_set(spec, '{godot_version_id}', '5') WHERE id = $1", {ID(3)});
  // Finds job 1 through the column and job 3 through its spec.
  EXPECT_THAT(ListIDs(F([](auto& f) { f.GodotVersionID = 5; })), ElementsAre(ID(3), ID(1)));
  EXPECT_THAT(ListIDs(F([](auto& f) {
                // Jobs 1 to 3 share this ref, so the version alone singles out job 2.
                f.GodotVersionID = 6;
                f.GodotRef = "4.3-stable";
              })),
              ElementsAre(ID(2)));
  EXPECT_THAT(ListIDs(F([](auto& f) { f.GodotVersionID = 7; })), ElementsAre());
}

TEST_F(JobListPgTest, LimitDefaultsTo50AndHasNoCeiling) {
  // Sixty more jobs on top of the four from SetUp make 64, enough to go past the default of 50.
  for (int n = 10; n < 70; ++n) Add(NewJob(n));
  for (int limit : {0, -5})
    EXPECT_EQ(ListIDs(F([limit](auto& f) { f.Limit = limit; })).size(), 50u) << limit;
  // All 64 come back, so a large limit is not cut down.
  EXPECT_EQ(ListIDs(F([](auto& f) { f.Limit = 10000; })).size(), 64u);
}

// The listing's conditions must be the index expressions verbatim, or the planner cannot use
// the indexes; with sequential scans off, each facet's plan names its index.
TEST_F(JobListPgTest, FacetConditionsUseTheirIndexes) {
  struct Case {
    job::ListFilter filter;
    const char* index;
  };
  // The value "x" need not match a row, since only the plan is examined.
  const Case cases[] = {
      {F([](auto& f) { f.Platform = "x"; }), "jobs_spec_platform_idx"},
      {F([](auto& f) { f.Arch = "x"; }), "jobs_spec_arch_idx"},
      {F([](auto& f) { f.Target = "x"; }), "jobs_spec_target_idx"},
      {F([](auto& f) { f.GodotRef = "x"; }), "jobs_spec_godot_ref_idx"},
      {F([](auto& f) { f.Runtime = "x"; }), "jobs_spec_runtime_idx"},
      {F([](auto& f) { f.Precision = "x"; }), "jobs_spec_precision_idx"},
      {F([](auto& f) { f.Modules = {"x"}; }), "jobs_spec_modules_idx"},
      {F([](auto& f) { f.CacheKey = "x"; }), "jobs_cache_key_idx"},
      {F([](auto& f) { f.OwnerHash = "x"; }), "jobs_owner_hash_idx"},
  };
  // SET changes one session, so the settings and the EXPLAIN statements must share a connection;
  // going through the pool could put them on different ones.
  auto conn = pg_->Pool().Acquire(Context());
  ASSERT_TRUE(conn) << conn.error().Text();
  // On a table this small the planner would otherwise prefer a sequential scan, even where an
  // index fits.
  ASSERT_TRUE(conn->Exec(Context(), "SET enable_seqscan = off"));
  // Has the statement planned for the actual parameter values and not as a generic plan.
  ASSERT_TRUE(conn->Exec(Context(), "SET plan_cache_mode = force_custom_plan"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Takes the text from the function List uses, so a changed spelling there shows up in this
    // plan.
    auto q = ListQueryFor(c.filter);
    ASSERT_TRUE(q);
    auto rows = conn->Query(Context(), "EXPLAIN " + q->sql, q->params);
    ASSERT_TRUE(rows) << rows.error().Text();
    std::string plan;
    // EXPLAIN returns one row per line of the plan; joined, they can be searched for the index
    // name.
    for (const Row& row : *rows) plan += std::string(row.Raw(0)) + "\n";
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
  }
  // The connection belongs to the pool, so the planner settings are undone before it goes back.
  ASSERT_TRUE(conn->Exec(Context(), "RESET ALL"));
}

}  // namespace
}  // namespace cvn::store
