// Anonymous admission against a real PostgreSQL: replay, the per-address and queue limits (times
// moved by SQL, never slept through), the frozen-catalog re-check, the allowance, the usage
// reset, the purge, and admissions racing each other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/catalog/catalog.h"
#include "internal/job/errors.h"
#include "internal/job/job.h"
#include "internal/store/admission.h"
#include "internal/store/catalog_fixture_test.h"
#include "internal/store/jobs_fixture_test.h"

namespace cvn::store {
namespace {

using testing::CatalogPgTest;
using testing::LinuxSpec;
using testing::Ver;

// The identity check accepts an owner hash of 64 lower-case characters; 63 characters or upper
// case are refused by RefusesABadIdentityBeforeAnyDatabaseWork. Both constants must keep that
// shape, or every admission in these tests would fail before it reached the rule under test.
const std::string kOwner(64, 'a');
const std::string kOtherOwner(64, 'b');

// A key of the required shape, distinct for each n.
std::string Key(int n) { return fmt::format("key-{:012d}", n); }

// Owner and key together identify a submission, so a test needs a new key number for each new
// build and repeats one only to replay it or to retry after a refusal, which stores nothing.
// DefaultRepo is the repository that Reviewed() passes to CatalogSnapshot, so review and admission
// read the catalog with the same default.
job::AnonymousSubmission Sub(const std::string& ip, int key, const std::string& owner = kOwner) {
  return job::AnonymousSubmission{.OwnerHash = owner,
                                  .IP = ip,
                                  .IdempotencyKey = Key(key),
                                  .DefaultRepo = "https://example.com/godot.git",
                                  .Administrator = false};
}

class AdmissionPgTest : public CatalogPgTest {
 protected:
  // A job as the queue builds it before admission.
  static job::Job Queued(const spec::BuildSpec& s = LinuxSpec()) {
    // Each call makes a job with a new ID. A test can therefore tell a replay from a second
    // admission by the ID alone: a replay gives back the stored ID, not the one proposed here.
    return job::New(s, std::chrono::system_clock::now());
  }

  Result<job::Job> Admit(const job::AnonymousSubmission& sub,
                         const spec::BuildSpec& s = LinuxSpec()) {
    return pg_->AdmitAnonymous(ctx_, Queued(s), sub);
  }

  job::Job MustAdmit(const job::AnonymousSubmission& sub, const spec::BuildSpec& s = LinuxSpec()) {
    auto out = Admit(sub, s);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller goes on with an empty job, so later checks in the same
    // test may fail as a consequence.
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(job::Job{});
  }

  void Finish(const std::string& id) {
    // Ends a build without a worker. This lifts the outstanding rule for the address but leaves
    // the submission row as it was, so the build still counts toward the daily allowance.
    Exec("UPDATE jobs SET status = 'succeeded', finished_at = now() WHERE id = $1", {id});
  }

  // Moves a submission's acceptance `ago` into the past.
  void AcceptedAgo(const std::string& id, std::string_view ago) {
    // Only the submission's accepted_at moves; the job keeps its created_at. The daily window and
    // the purge are both driven through this column. PostgreSQL parses `ago`, so any interval text
    // works, such as "24 hours 1 second".
    Exec("UPDATE anonymous_submissions SET accepted_at = now() - $2::interval WHERE job_id = $1",
         {id, ago});
  }

  // Plain queued jobs of another origin, to fill the queue.
  void FillQueue(int n) {
    // The rows have no submission, so they take places in the queue without touching any address's
    // limits. The ids are fill1, fill2 and so on from every call, so a test calls this once;
    // QueueLimitCountsEveryOriginAndWritesNothing also refers to fill1 by name.
    Exec(
        "INSERT INTO jobs (id, spec, cache_key, status, created_at) "
        "SELECT 'fill' || g, '{}', 'k', 'queued', now() FROM generate_series(1, $1) g",
        {static_cast<std::int32_t>(n)});
  }

  Time DbNow() {
    // clock_timestamp() is the moment of the call, while now() would be the start of the
    // transaction. Reading the database's clock keeps the bounds valid even when the test host's
    // clock differs from it.
    auto row = pg_->Pool().QueryRow(ctx_, "SELECT clock_timestamp()");
    EXPECT_TRUE(row);
    return row ? row->Get<Time>(0).value_or(Time{}) : Time{};
  }

  std::int64_t Rows() {
    // One sum over both tables: an admission adds 2, and an unchanged sum after a refusal shows
    // that neither a job nor a submission was left behind.
    return Count(
        "SELECT (SELECT count(*) FROM jobs) + (SELECT count(*) FROM anonymous_submissions)");
  }
};

// The fixed error itself, not wrapped in any context.
template <typename T>
::testing::AssertionResult Unwrapped(const Result<T>& r, const Error& want) {
  if (r) return ::testing::AssertionFailure() << "succeeded; want " << want.Text();
  // Is() would also accept the error inside a wrapper, so the text is compared as well: any added
  // context makes it differ. The result converts to bool, which lets the race tests use it to sort
  // outcomes.
  if (!Is(r.error(), want) || r.error().Text() != want.Text()) {
    return ::testing::AssertionFailure() << "got " << r.error().Text() << "; want " << want.Text();
  }
  return ::testing::AssertionSuccess();
}

// Gives nullopt both for an admitted job and for an error of another kind. A caller that must tell
// these apart has to look at the result itself first, as the race tests do.
std::optional<job::AdmissionLimit> LimitOf(const Result<job::Job>& r) {
  if (r) return std::nullopt;
  const auto* limit = As<job::AdmissionLimit>(r.error());
  if (limit == nullptr) return std::nullopt;
  return *limit;
}

TEST_F(AdmissionPgTest, RefusesABadIdentityBeforeAnyDatabaseWork) {
  struct Case {
    std::string name;
    job::AnonymousSubmission sub;
  };
  auto sub = [](std::string ip, std::string owner, std::string key) {
    job::AnonymousSubmission s;
    s.OwnerHash = std::move(owner);
    s.IP = std::move(ip);
    s.IdempotencyKey = std::move(key);
    return s;
  };
  // Each case breaks one part of an otherwise valid identity. The keys of 15 and 129 characters
  // lie just outside the accepted 16 to 128, and the key with a dot has exactly 16 characters, so
  // only the dot can be the reason. All of them give the same text, which does not tell which part
  // was wrong.
  const std::vector<Case> cases = {
      {"empty address", sub("", kOwner, Key(1))},
      {"zone", sub("fe80::1%eth0", kOwner, Key(1))},
      {"not an address", sub("192.0.2", kOwner, Key(1))},
      {"address with port", sub("192.0.2.1:80", kOwner, Key(1))},
      {"upper-case owner", sub("192.0.2.1", std::string(64, 'A'), Key(1))},
      {"short owner", sub("192.0.2.1", std::string(63, 'a'), Key(1))},
      {"short key", sub("192.0.2.1", kOwner, std::string(15, 'k'))},
      {"long key", sub("192.0.2.1", kOwner, std::string(129, 'k'))},
      {"key with a dot", sub("192.0.2.1", kOwner, "key.000000000001")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Admit(c.sub);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "invalid anonymous admission identity");
  }
  EXPECT_EQ(Rows(), 0);
  // The edges of the key pattern pass.
  MustAdmit(sub("192.0.2.1", kOwner, std::string(16, '-')));
  // A different address, because the build admitted just above is still unfinished and would block
  // a second one from 192.0.2.1.
  MustAdmit(sub("192.0.2.2", kOwner, std::string(128, '_')));
}

TEST_F(AdmissionPgTest, StoresTheJobAndTheSubmission) {
  const Time before = DbNow();
  job::Job queued = Queued();
  // The address is given in upper case and looked up below in lower case: the stored value is the
  // address itself, not the text that was sent.
  auto out = pg_->AdmitAnonymous(ctx_, queued, Sub("2001:DB8::1", 1));
  ASSERT_TRUE(out) << out.error().Text();
  const Time after = DbNow();

  EXPECT_EQ(out->ID, queued.ID);
  EXPECT_EQ(out->OwnerHash, kOwner);
  EXPECT_EQ(out->Status, job::kStatusQueued);
  EXPECT_EQ(out->CacheKey, queued.CacheKey);
  // Created at the database clock under the lock, not at the queue's time.
  EXPECT_GE(out->CreatedAt, before);
  EXPECT_LE(out->CreatedAt, after);
  auto stored = pg_->Get(ctx_, out->ID);
  ASSERT_TRUE(stored) << stored.error().Text();
  // Compares the whole job, creation time included. PostgreSQL keeps timestamps to the
  // microsecond, so the returned job must carry the time at that precision and not a finer one.
  EXPECT_EQ(*stored, *out);

  // Every expected column is a condition of one query, so a count of 1 proves them all together.
  // The request hash is the job's cache key, which is what a later replay is compared with, and
  // accepted_at equals created_at because both come from one clock reading.
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions WHERE job_id = $1 AND "
                  "owner_hash = $2 AND host(ip) = '2001:db8::1' AND idempotency_key = $3 AND "
                  "request_hash = $4 AND accepted_at = (SELECT created_at FROM jobs WHERE id = $1) "
                  "AND NOT quota_exempt AND NOT usage_reset",
                  {out->ID, kOwner, Key(1), queued.CacheKey}),
            1);
  // A build without an engine version id has no frozen catalog.
  EXPECT_EQ(
      Count("SELECT count(*) FROM jobs WHERE id = $1 AND catalog_snapshot IS NULL", {out->ID}), 1);
}

TEST_F(AdmissionPgTest, ReplayGivesTheFirstJobWhateverTheLimits) {
  job::Job first = MustAdmit(Sub("192.0.2.1", 1));
  // The address now has an outstanding build and the queue is full.
  FillQueue(20);
  // By now 21 jobs are queued, the first one and 20 fillers, and the address has an unfinished
  // build. A new submission would break both limits, so the calls below succeed only if the replay
  // lookup comes before them.
  const std::int64_t rows = Rows();

  auto again = Admit(Sub("192.0.2.1", 1));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ID, first.ID);
  EXPECT_EQ(again->CreatedAt, first.CreatedAt);
  // The replay answers from another address too: the key belongs to the owner.
  auto elsewhere = Admit(Sub("198.51.100.9", 1));
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  EXPECT_EQ(elsewhere->ID, first.ID);

  // The same owner and key with a different request gives the conflict error, even though the
  // limits are exceeded too: the key is looked up first, then the request is compared, and only an
  // unknown key reaches the limits.
  spec::BuildSpec other = LinuxSpec();
  other.Target = "template_release";
  auto conflict = Admit(Sub("192.0.2.1", 1), other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Unwrapped(conflict, job::ErrIdempotencyConflict));
  EXPECT_EQ(Rows(), rows);

  // The same key of another owner is another submission (refused here by the full queue).
  auto stranger = Admit(Sub("203.0.113.5", 1, kOtherOwner));
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(Unwrapped(stranger, job::ErrQueueFull));

  auto replayed = pg_->AnonymousReplay(ctx_, kOwner, Key(1));
  ASSERT_TRUE(replayed) << replayed.error().Text();
  EXPECT_EQ(replayed->ID, first.ID);
  // The lookup needs both owner and key. Key 1 exists, but not for this owner, so the answer is
  // the same as for a key never used.
  auto unknown = pg_->AnonymousReplay(ctx_, kOtherOwner, Key(1));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Unwrapped(unknown, job::ErrJobNotFound));
}

TEST_F(AdmissionPgTest, OneOutstandingBuildPerAddress) {
  job::Job first = MustAdmit(Sub("192.0.2.7", 1));
  // The IPv4-mapped form is the same address.
  auto second = Admit(Sub("::ffff:192.0.2.7", 2));
  auto limit = LimitOf(second);
  ASSERT_TRUE(limit) << (second ? "admitted" : second.error().Text());
  // 60 seconds is kOutstandingRetry, a fixed wait, since nobody knows when the running build will
  // end. The flag tells this refusal from the daily one, whose wait is calculated.
  EXPECT_EQ(*limit, (job::AdmissionLimit{std::chrono::seconds(60), true}));
  EXPECT_EQ(second.error().Text(), "one outstanding build per IP is allowed");

  // Running still counts as outstanding; a finished build no longer does.
  for (std::string_view status : {"preparing", "building", "packaging"}) {
    SCOPED_TRACE(status);
    Exec("UPDATE jobs SET status = $2 WHERE id = $1", {first.ID, status});
    // Key 2 can be tried again and again because a refused submission stores nothing. The
    // admission after Finish uses it once more and is a first admission, not a replay.
    EXPECT_TRUE(LimitOf(Admit(Sub("192.0.2.7", 2))));
  }
  Finish(first.ID);
  job::Job next = MustAdmit(Sub("::ffff:192.0.2.7", 2));
  // Both rows are found under the plain IPv4 text, so the mapped form was converted before it was
  // stored and not only when the limits were checked.
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions WHERE host(ip) = '192.0.2.7'"), 2);
  // Another address is not affected.
  MustAdmit(Sub("192.0.2.8", 3));
}

TEST_F(AdmissionPgTest, DailyAllowanceTripsAtThreeAndFreesUp) {
  const std::string ip = "192.0.2.9";
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    ids.push_back(MustAdmit(Sub(ip, i)).ID);
    // Each build is finished at once; otherwise the outstanding rule would refuse the next one and
    // the daily limit would never be reached.
    Finish(ids.back());
  }
  // The oldest counted row decides the wait. At 23 hours old it leaves the 24-hour window in about
  // one hour; the other two would need 22 and 23 hours.
  AcceptedAgo(ids[0], "23 hours");
  AcceptedAgo(ids[1], "2 hours");
  AcceptedAgo(ids[2], "1 hour");

  const Time before = DbNow();
  auto fourth = Admit(Sub(ip, 4));
  const Time after = DbNow();
  auto limit = LimitOf(fourth);
  ASSERT_TRUE(limit) << (fourth ? "admitted" : fourth.error().Text());
  EXPECT_FALSE(limit->Outstanding);
  EXPECT_EQ(fourth.error().Text(), "daily build allowance exhausted");
  // Retry = the first one's acceptance + 24 h - the admission's now.
  const Time first_at = Time(std::chrono::microseconds(
      Count("SELECT (extract(epoch FROM accepted_at) * 1000000)::bigint FROM "
            "anonymous_submissions WHERE job_id = $1",
            {ids[0]})));
  // The admission read its clock somewhere between `before` and `after`, so the exact wait lies
  // between the two values calculated from them. An earlier clock reading gives the longer wait,
  // which is why `before` is the upper bound.
  EXPECT_LE(limit->Retry, first_at + std::chrono::hours(24) - before);
  EXPECT_GE(limit->Retry, first_at + std::chrono::hours(24) - after);

  // Once the first leaves the 24 hours, the fourth is admitted.
  AcceptedAgo(ids[0], "24 hours 1 second");
  // Two counted rows remain in the window, so this one fills the third place. It is finished
  // straight away, which leaves the daily limit as the only rule that can refuse key 5 below.
  job::Job fourth_job = MustAdmit(Sub(ip, 4));
  Finish(fourth_job.ID);
  ASSERT_TRUE(LimitOf(Admit(Sub(ip, 5))));

  // The administrator's reset gives the whole allowance back, old rows included.
  ASSERT_TRUE(pg_->ResetBuildUsage(ctx_, ids[1]));
  // The reset was asked for through one job, yet it marked all four rows of the address, including
  // the one already outside the window.
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions WHERE NOT usage_reset"), 0);
  job::Job fifth = MustAdmit(Sub(ip, 5));
  // The reset does not lift the outstanding rule.
  ASSERT_TRUE(pg_->ResetBuildUsage(ctx_, fifth.ID));
  auto sixth = LimitOf(Admit(Sub(ip, 6)));
  ASSERT_TRUE(sixth);
  EXPECT_TRUE(sixth->Outstanding);
  Finish(fifth.ID);
  // After the two resets no row of the address counts, so exactly three more builds fit, keys 6 to
  // 8, and key 9 is refused. Key 6 is free because its earlier attempt was refused.
  for (int i = 6; i <= 8; ++i) Finish(MustAdmit(Sub(ip, i)).ID);
  EXPECT_TRUE(LimitOf(Admit(Sub(ip, 9))));
}

TEST_F(AdmissionPgTest, AdministratorsPassTheAddressLimitsNotTheQueue) {
  const std::string ip = "192.0.2.20";
  job::Job mine = MustAdmit(Sub(ip, 1));  // outstanding
  auto admin = [&](int key) {
    job::AnonymousSubmission s = Sub(ip, key);
    s.Administrator = true;
    return s;
  };
  // Four admissions in a row from an address that has an unfinished build: each breaks the
  // outstanding rule, and together they exceed the daily three. Both rules must be skipped for
  // administrators.
  for (int i = 2; i <= 5; ++i) MustAdmit(admin(i));
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions WHERE quota_exempt"), 4);
  // Never counted and never outstanding for the address.
  Finish(mine.ID);
  auto allowance = pg_->AnonymousAllowance(ctx_, ip);
  ASSERT_TRUE(allowance) << allowance.error().Text();
  // Of the five rows only the ordinary one counts, so 3 - 1 = 2 remain. The four administrator
  // jobs are still queued, yet the address is not reported as outstanding, and the ordinary
  // submission below is admitted.
  EXPECT_EQ(allowance->Remaining, 2);
  EXPECT_FALSE(allowance->Outstanding);
  MustAdmit(Sub(ip, 6));

  // An administrator's own submission has no address to reset.
  auto exempt = pg_->Pool().QueryRow(
      ctx_, "SELECT job_id FROM anonymous_submissions WHERE quota_exempt LIMIT 1");
  ASSERT_TRUE(exempt);
  auto reset = pg_->ResetBuildUsage(ctx_, exempt->Get<std::string>(0).value());
  ASSERT_FALSE(reset);
  EXPECT_TRUE(Unwrapped(reset, ErrNotFound));
  auto missing = pg_->ResetBuildUsage(ctx_, "nosuchjob");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Unwrapped(missing, ErrNotFound));

  // Five jobs are queued here, four of the administrator and the ordinary one of key 6, so 15
  // fillers bring the queue to exactly 20.
  FillQueue(20 - static_cast<int>(Count("SELECT count(*) FROM jobs WHERE status = 'queued'")));
  auto full = Admit(admin(7));
  ASSERT_FALSE(full);
  EXPECT_TRUE(Unwrapped(full, job::ErrQueueFull));
}

TEST_F(AdmissionPgTest, QueueLimitCountsEveryOriginAndWritesNothing) {
  // The limit asks for fewer than 20 queued jobs: with 19 the next admission passes and makes 20,
  // and the one after it is refused. That one comes from another address, so no address limit can
  // be the cause.
  FillQueue(19);
  MustAdmit(Sub("192.0.2.30", 1));
  const std::int64_t rows = Rows();
  auto full = Admit(Sub("192.0.2.31", 2));
  ASSERT_FALSE(full);
  EXPECT_TRUE(Unwrapped(full, job::ErrQueueFull));
  EXPECT_EQ(Rows(), rows);
  // Only queued jobs count: one that started frees a place.
  Exec("UPDATE jobs SET status = 'building' WHERE id = 'fill1'");
  MustAdmit(Sub("192.0.2.31", 2));
}

TEST_F(AdmissionPgTest, Allowance) {
  auto fresh = pg_->AnonymousAllowance(ctx_, "192.0.2.40");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(*fresh, (job::AdmissionStatus{3, false, 0, 20, 0}));

  FillQueue(2);
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    ids.push_back(MustAdmit(Sub("192.0.2.40", i)).ID);
    // The third build stays queued. Together with the two fillers that makes 3 queued jobs, and
    // the address is both outstanding and out of allowance.
    if (i < 3) Finish(ids.back());
  }
  AcceptedAgo(ids[0], "1 hour");
  // The mapped form reads the same address.
  auto used = pg_->AnonymousAllowance(ctx_, "::ffff:192.0.2.40");
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->Remaining, 0);
  EXPECT_TRUE(used->Outstanding);
  EXPECT_EQ(used->Queued, 3);
  EXPECT_EQ(used->Capacity, 20);
  // 23 hours, rounded up to whole seconds.
  EXPECT_GE(used->RetryAfter, 23 * 3600 - 5);
  EXPECT_LE(used->RetryAfter, 23 * 3600);

  for (std::string_view bad : {"", "fe80::1%eth0", "192.0.2", "example.com"}) {
    SCOPED_TRACE(bad);
    auto out = pg_->AnonymousAllowance(ctx_, bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "invalid client address");
  }
}

TEST_F(AdmissionPgTest, PurgeRemovesOldRecordsInBatches) {
  // 1005 old submissions and a recent one.
  Exec(
      "INSERT INTO jobs (id, spec, cache_key, status, created_at) "
      "SELECT 'old' || g, '{}', 'k', 'succeeded', now() FROM generate_series(1, 1005) g");
  Exec(
      "INSERT INTO anonymous_submissions (job_id, owner_hash, ip, idempotency_key, request_hash, "
      "accepted_at) SELECT 'old' || g, $1, '192.0.2.50', 'old-key-' || lpad(g::text, 8, '0'), "
      "'k', now() - interval '30 days 1 minute' FROM generate_series(1, 1005) g",
      {kOwner});
  // One hour short of the 30-day limit, so this row must outlive the first two purges.
  job::Job recent = MustAdmit(Sub("192.0.2.51", 1));
  AcceptedAgo(recent.ID, "29 days 23 hours");
  Exec(
      "INSERT INTO audit_log (at, action, remote_ip) VALUES "
      "(now() - interval '31 days', 'old', '192.0.2.60'), "
      "(now() - interval '29 days', 'recent', '192.0.2.61'), "
      "(now() - interval '40 days', 'none', NULL)");

  ASSERT_TRUE(pg_->PurgeAnonymousAdmissions(ctx_));
  // One run deletes at most 1000 of the 1005 expired rows: 5 are left, plus the recent one. The
  // second run below removes those 5.
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions"), 6);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE remote_ip IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'recent' AND "
                  "host(remote_ip) = '192.0.2.61'"),
            1);
  // No audit event is deleted; an expired one only loses its address.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 3);
  // The jobs themselves stay.
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 1006);

  ASSERT_TRUE(pg_->PurgeAnonymousAdmissions(ctx_));
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions"), 1);

  // A purged submission no longer replays; its key may be used again.
  Exec("UPDATE anonymous_submissions SET accepted_at = now() - interval '31 days'");
  ASSERT_TRUE(pg_->PurgeAnonymousAdmissions(ctx_));
  auto gone = pg_->AnonymousReplay(ctx_, kOwner, Key(1));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Unwrapped(gone, job::ErrJobNotFound));
  Finish(recent.ID);
  job::Job again = MustAdmit(Sub("192.0.2.51", 1));
  // The key is the one used before, but with its submission purged there is nothing to replay, so
  // a new job is made.
  EXPECT_NE(again.ID, recent.ID);
}

// ---- Catalog builds ----

class CatalogAdmissionPgTest : public AdmissionPgTest {
 protected:
  void SetUp() override {
    AdmissionPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    engine_ = AddEngine("4.3", "4.3-stable", 4, 3);
    AddModule("foo");
    AddVersion("foo", Ver("1.0.0", 4, 0));
  }

  // A request reviewed against the live catalog of engine 4.3 for its target.
  spec::BuildSpec Reviewed(spec::BuildSpec s = LinuxSpec()) {
    // The snapshot depends on engine, default repository and target, not on the chosen modules. A
    // test may therefore replace Modules afterwards and keep a valid revision, while any catalog
    // write after this call can make the revision stale.
    s.GodotVersionID = engine_.ID;
    s.Modules = {{"foo", "", ""}};
    auto snap =
        pg_->CatalogSnapshot(ctx_, engine_.ID, "https://example.com/godot.git", TargetOf(s));
    EXPECT_TRUE(snap) << snap.error().Text();
    if (snap) s.CatalogRevision = snap->Revision();
    return s;
  }

  GodotVersion engine_;
};

TEST_F(CatalogAdmissionPgTest, FreezesTheReviewedCatalogWithNormalisedOptions) {
  spec::BuildSpec s = Reviewed();
  job::Job admitted = MustAdmit(Sub("192.0.2.70", 1), s);
  // The request came without options. Admission writes the defaults into the spec and takes the
  // cache key from that completed spec, so the key matches what is stored and not the request as
  // it was sent.
  ASSERT_TRUE(admitted.Spec.Options.has_value());
  auto normalised = spec::NormalizeOptions(std::nullopt);
  ASSERT_TRUE(normalised);
  EXPECT_EQ(*admitted.Spec.Options, *normalised);
  EXPECT_EQ(admitted.CacheKey, spec::CacheKey(admitted.Spec));
  auto stored = pg_->Get(ctx_, admitted.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Spec, admitted.Spec);
  EXPECT_EQ(stored->CacheKey, admitted.CacheKey);

  auto frozen = pg_->BuildSnapshot(ctx_, admitted.ID);
  ASSERT_TRUE(frozen) << frozen.error().Text();
  EXPECT_EQ(frozen->Revision(), s.CatalogRevision);
  EXPECT_EQ(frozen->Runtime, "standard");
  ASSERT_EQ(frozen->Entries.size(), 1u);
  EXPECT_EQ(frozen->Entries[0].Version, "1.0.0");

  // The options written out at their defaults are the same request: a replay.
  spec::BuildSpec spelled = s;
  spelled.Options = *normalised;
  auto replay = Admit(Sub("192.0.2.70", 1), spelled);
  ASSERT_TRUE(replay) << replay.error().Text();
  EXPECT_EQ(replay->ID, admitted.ID);
}

TEST_F(CatalogAdmissionPgTest, RefusesAChangedCatalogAndNonPublicInputs) {
  const spec::BuildSpec reviewed = Reviewed();
  struct Case {
    std::string name;
    std::function<spec::BuildSpec()> request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another revision",
       [&] {
         spec::BuildSpec s = reviewed;
         s.CatalogRevision = std::string(64, '0');
         return s;
       },
       "catalog changed; refresh and review your selections"},
      {"another engine ref",
       [&] {
         spec::BuildSpec s = reviewed;
         s.GodotRef = "4.3.1-stable";
         return s;
       },
       "catalog changed; refresh and review your selections"},
      {"extra SCons arguments",
       [&] {
         spec::BuildSpec s = reviewed;
         s.ExtraSCons = {"use_llvm=yes"};
         return s;
       },
       "raw SCons arguments are not public inputs"},
      {"module ref",
       [&] {
         spec::BuildSpec s = reviewed;
         s.Modules = {{"foo", "", "refs/heads/main"}};
         return s;
       },
       "module ref overrides are not public inputs"},
      {"unknown option",
       [&] {
         spec::BuildSpec s = reviewed;
         s.Options = spec::Options{{"turbo", true}};
         return s;
       },
       "unsupported option \"turbo\""},
  };
  // All cases share one address and key. This works because each is refused without storing
  // anything; if one were admitted, the next would meet a replay conflict or the outstanding rule.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Admit(Sub("192.0.2.71", 1), c.request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.text);
  }
  EXPECT_EQ(Rows(), 0);

  // A catalog change between review and admission: the same request is now refused.
  Module foo;
  foo.Name = "foo";
  foo.Endpoint = "https://example.com/foo.git";
  foo.Description = "changed";
  // Only the description changes, which has no effect on the build, but it still changes the
  // revision. The request has to be reviewed again, as the last line of this test does.
  ASSERT_TRUE(pg_->UpsertModule(ctx_, foo));
  auto changed = Admit(Sub("192.0.2.71", 1), reviewed);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Unwrapped(changed, catalog::ErrCatalogChanged));
  EXPECT_EQ(changed.error().Text(), "catalog changed; refresh and review your selections");
  EXPECT_EQ(Rows(), 0);
  MustAdmit(Sub("192.0.2.71", 1), Reviewed());
}

TEST_F(CatalogAdmissionPgTest, SelectionRunsOnTheFrozenCatalog) {
  // A module whose destination is not modules/<name> cannot be built anonymously.
  AddModule("bar", "thirdparty/bar");
  AddVersion("bar", Ver("2.0.0", 4, 0));
  // Reviewed after "bar" was added, so the revision is current and the refusal can only come from
  // the selection. The "old" module below follows the same order.
  spec::BuildSpec s = Reviewed();
  s.Modules = {{"bar", "", ""}};
  auto out = Admit(Sub("192.0.2.72", 1), s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "module \"bar\" has an unsupported destination");

  // A module the engine minor does not offer.
  AddModule("old");
  AddVersion("old", Ver("0.1.0", 3, 5, 3, 6));
  s = Reviewed();
  s.Modules = {{"old", "", ""}};
  out = Admit(Sub("192.0.2.72", 1), s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), catalog::ErrModuleNotOffered)) << out.error().Text();

  // An engine version that is gone.
  s = Reviewed();
  // Deleted after the review, so the request carries a revision that was valid. The missing engine
  // is reported as not found, not as a changed catalog.
  ASSERT_TRUE(pg_->DeleteGodotVersion(ctx_, engine_.ID));
  out = Admit(Sub("192.0.2.72", 1), s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Unwrapped(out, ErrNotFound));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(CatalogAdmissionPgTest, ACatalogWriteInProgressHoldsTheAdmissionBack) {
  const spec::BuildSpec reviewed = Reviewed();
  auto writer = pg_->Pool().Begin(ctx_);
  ASSERT_TRUE(writer) << writer.error().Text();
  // The open transaction keeps a row-exclusive lock on modules until it commits. That mode
  // conflicts with the share lock the admission takes, which is what makes it wait.
  ASSERT_TRUE(writer->Exec(ctx_, "UPDATE modules SET description = 'edited' WHERE name = 'foo'"));

  std::atomic<bool> done = false;
  // Only the admission thread writes this until it is joined; the test reads it after join(), so
  // it needs no lock of its own.
  Result<job::Job> out = Error("not run");
  std::jthread admission([&] {
    out = Admit(Sub("192.0.2.73", 1), reviewed);
    done = true;
  });
  // The admission waits for its share lock behind the uncommitted write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for a table share lock that is requested but not granted. Limiting it to the current
  // database keeps other databases on the same server from ending the loop too early.
  while (Count("SELECT count(*) FROM pg_locks WHERE NOT granted AND mode = 'ShareLock' AND "
               "locktype = 'relation' AND database = (SELECT oid FROM pg_database WHERE "
               "datname = current_database())") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "admission never waited";
    ASSERT_FALSE(done.load()) << "admission did not wait for the catalog write";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(writer->Commit(ctx_));
  admission.join();
  // It then reads the catalog as committed, which is no longer the reviewed one.
  ASSERT_FALSE(out);
  // The revision must be compared with a catalog read after the lock was granted. A read from
  // before the wait would still match the review and admit a build on outdated data.
  EXPECT_TRUE(Unwrapped(out, catalog::ErrCatalogChanged));
}

// ---- Admissions racing each other ----

class AdmissionRacePgTest : public AdmissionPgTest {
 protected:
  static constexpr int kThreads = 20;

  void SetUp() override {
    AdmissionPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Enough sessions for every thread to be inside PostgreSQL at once.
    auto pg = OpenWith(ctx_, {.DSN = url_, .SkipBootstrap = true, .MaxConns = kThreads + 2});
    ASSERT_TRUE(pg) << pg.error().Text();
    wide_ = std::move(*pg);
  }
  void TearDown() override {
    // wide_ is null when SetUp returned early. Its sessions are closed before the base class tears
    // down its own state.
    if (wide_) wide_->Close();
    AdmissionPgTest::TearDown();
  }

  // Runs fn(i) on kThreads threads released together, each with a session of its own.
  template <typename Fn>
  void Race(Fn fn) {
    std::atomic<int> ready = 0;
    // Declared after `ready`, so it is destroyed first, and each jthread joins in its destructor.
    // Race therefore returns only when every fn(i) has ended, and callers can read their counters
    // without waiting.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Every thread opens its session first, so that the race is not staggered by
        // connecting.
        EXPECT_TRUE(wide_->Pool().Exec(ctx_, "SELECT pg_sleep(0.05)"));
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        fn(i);
      });
    }
  }

  std::unique_ptr<Postgres> wide_;
};

TEST_F(AdmissionRacePgTest, OneAddressGetsExactlyOneOutstandingBuild) {
  std::atomic<int> admitted = 0, outstanding = 0, other = 0;
  Race([&](int i) {
    // Each thread has its own key, so none of them can be answered by a replay: one is admitted
    // and the other 19 must meet the outstanding rule.
    auto out = wide_->AdmitAnonymous(ctx_, Queued(), Sub("192.0.2.80", i));
    auto limit = LimitOf(out);
    if (out) {
      ++admitted;
    } else if (limit && limit->Outstanding) {
      ++outstanding;
    } else {
      ++other;
    }
  });
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(outstanding, kThreads - 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(AdmissionRacePgTest, TheQueueLimitHoldsExactly) {
  FillQueue(12);
  std::atomic<int> admitted = 0, full = 0, other = 0;
  Race([&](int i) {
    auto out = wide_->AdmitAnonymous(ctx_, Queued(), Sub(fmt::format("198.51.100.{}", i + 1), i));
    if (out) {
      ++admitted;
    } else if (Unwrapped(out, job::ErrQueueFull)) {
      ++full;
    } else {
      ++other;
    }
  });
  EXPECT_EQ(admitted, 8);
  EXPECT_EQ(full, kThreads - 8);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE status = 'queued'"), 20);
}

TEST_F(AdmissionRacePgTest, TheDailyAllowanceHoldsExactly) {
  // Every thread keeps submitting for one address and finishes what it got admitted at once,
  // until the daily allowance refuses it.
  std::atomic<int> admitted = 0, daily = 0, other = 0;
  // Shared by all threads so that every attempt, refused or not, has a new key; a repeated one
  // could return an earlier job and be counted as admitted.
  std::atomic<int> next_key = 0;
  // Keeps a failure from running forever. A thread that stops here adds to no counter, so `daily`
  // stays below kThreads and the test fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Race([&](int) {
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = wide_->AdmitAnonymous(ctx_, Queued(), Sub("192.0.2.90", ++next_key));
      if (out) {
        ++admitted;
        auto tag = wide_->Pool().Exec(ctx_, "UPDATE jobs SET status = 'succeeded' WHERE id = $1",
                                      {out->ID});
        if (!tag) ++other;
        continue;
      }
      auto limit = LimitOf(out);
      if (!limit) {
        ++other;
        return;
      }
      if (!limit->Outstanding) {
        ++daily;
        return;
      }
      // Another thread's build is admitted but not finished yet. This refusal is temporary, so the
      // thread tries again instead of counting it.
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(admitted, 3);
  // A thread leaves the loop normally only through a daily refusal, even one that was admitted
  // before, so there is one such refusal per thread.
  EXPECT_EQ(daily, kThreads);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions"), 3);
}

}  // namespace
}  // namespace cvn::store
