// Build quotas of API tokens against a real PostgreSQL: the stored quota and window, and the
// count of a token's builds in its window.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/store/postgres.h"
#include "internal/store/quota.h"
#include "internal/store/store_fixture_test.h"

namespace cvn::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// SetUp creates the one token the tests work on. Build then places jobs at exact times around a
// chosen `now`, and MustQuota reads the quota as of that same `now`, so no result depends on the
// real clock.
class QuotaPgTest : public testing::StorePgTest {
 protected:
  void SetUp() override {
    StorePgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns to here, so it has to be checked
    // before pg_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto token = pg_->CreateToken(ctx_, "ci", false);
    ASSERT_TRUE(token) << token.error().Text();
    token_ = token->ID;
  }

  // A job of `token` created `ago` before `at`.
  void Build(std::int64_t token, Time at, Duration ago, std::string_view status = "succeeded") {
    // The row is inserted by SQL so that created_at is exactly `at - ago`. The counter gives the
    // ids job1, job2 and so on, which keeps them distinct within a test.
    Exec(
        "INSERT INTO jobs (id, spec, cache_key, status, created_at, token_id) "
        "VALUES ($1, '{}', 'k', $2, $3, $4)",
        {fmt::format("job{}", ++jobs_), status, at - ago, token});
  }

  // An error is recorded as a non-fatal failure and a default Quota is returned, so the caller's
  // checks still run without touching an error result.
  Quota MustQuota(Time now) {
    auto q = pg_->BuildQuota(ctx_, token_, now);
    EXPECT_TRUE(q) << q.error().Text();
    return q.value_or(Quota{});
  }

  std::int64_t token_ = 0;
  int jobs_ = 0;
};

// The fraction of .123456 seconds makes exact comparisons notice any loss of microseconds on the
// way through the database.
const Time kNow = Time(std::chrono::microseconds(1767323045123456));

TEST_F(QuotaPgTest, NoQuotaIsUnlimited) {
  Build(token_, kNow, minutes(1));
  // The job is not reported either: without a limit Used stays 0, as in a default Quota.
  EXPECT_EQ(MustQuota(kNow), Quota{});
}

TEST_F(QuotaPgTest, CountsTheTokensBuildsInTheWindow) {
  ASSERT_TRUE(pg_->SetBuildQuota(ctx_, token_, 2, hours(1)));
  auto other = pg_->CreateToken(ctx_, "other", false);
  ASSERT_TRUE(other);
  Build(token_, kNow, hours(1) + std::chrono::microseconds(1));  // just outside
  Build(token_, kNow, minutes(30), "failed");                    // any status counts
  Build(token_, kNow, minutes(10), "queued");
  Build(other->ID, kNow, minutes(5));
  Build(token_, kNow, -minutes(5));  // after `now` still counts

  // Counted are the builds 30 and 10 minutes old and the one 5 minutes ahead, which makes 3. The
  // other token's build and the one a microsecond past the hour are left out.
  Quota q = MustQuota(kNow);
  EXPECT_EQ(q.Limit, 2);
  EXPECT_EQ(q.Window, hours(1));
  EXPECT_EQ(q.Used, 3);
  EXPECT_EQ(q.Oldest, kNow - minutes(30));
  EXPECT_TRUE(q.Exhausted());
  // The wait lasts until the oldest counted build leaves the window: 60 - 30 = 30 minutes.
  EXPECT_EQ(q.RetryAfter(kNow), minutes(30));

  // An hour later only the build from the future is left.
  q = MustQuota(kNow + hours(1));
  EXPECT_EQ(q.Used, 1);
  EXPECT_FALSE(q.Exhausted());
}

TEST_F(QuotaPgTest, QuotaZeroIsExhaustedWithoutBuilds) {
  ASSERT_TRUE(pg_->SetBuildQuota(ctx_, token_, 0, Duration::zero()));
  Quota q = MustQuota(kNow);
  // The zero window reads back as the default of 24 hours, and Oldest stays at Time{} because
  // nothing was counted.
  EXPECT_EQ(q, (Quota{0, hours(24), 0, Time{}}));
  EXPECT_TRUE(q.Exhausted());
  EXPECT_EQ(q.RetryAfter(kNow), std::chrono::seconds(1));
}

TEST_F(QuotaPgTest, StoredWindows) {
  struct Case {
    std::string stored;  // SQL interval, or empty for NULL
    Duration want;
  };
  // NULL, zero and negative windows fall back to 24 hours. A month counts as 30 days and a year as
  // 365 days and 6 hours.
  const std::vector<Case> cases = {
      {"", hours(24)},
      {"0", hours(24)},
      {"-1 hour", hours(24)},
      {"90 minutes", minutes(90)},
      {"1.5 seconds", std::chrono::milliseconds(1500)},
      {"1 mon", hours(24 * 30)},
      {"1 year", hours(24 * 365 + 6)},
      // Longer than a Duration holds: the longest whole-second one.
      {"1000 years", std::chrono::seconds(9223372036)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // An unset optional is sent as NULL, whereas an empty string would fail the cast to interval.
    std::optional<std::string> stored;
    if (!c.stored.empty()) stored = c.stored;
    Exec("UPDATE api_tokens SET build_quota = 5, quota_window = $2::interval WHERE id = $1",
         {token_, stored});
    Quota q = MustQuota(kNow);
    EXPECT_EQ(q.Window, c.want);
    EXPECT_EQ(q.Limit, 5);
  }
}

TEST_F(QuotaPgTest, SetBuildQuotaStoresNullsAndRevokedTokens) {
  ASSERT_TRUE(pg_->SetBuildQuota(ctx_, token_, 3, minutes(90)));
  auto row = pg_->Pool().QueryRow(
      ctx_, "SELECT build_quota, quota_window::text FROM api_tokens WHERE id = $1", {token_});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int32_t>(0).value_or(-1), 3);
  EXPECT_EQ(row->Get<std::string>(1).value_or(""), "01:30:00");

  ASSERT_TRUE(pg_->RevokeToken(ctx_, token_));
  // Clearing the limit also clears the window, whatever is passed for it, and works on a token
  // that is already revoked.
  ASSERT_TRUE(pg_->SetBuildQuota(ctx_, token_, std::nullopt, -minutes(1)));
  row = pg_->Pool().QueryRow(
      ctx_, "SELECT build_quota IS NULL AND quota_window IS NULL FROM api_tokens WHERE id = $1",
      {token_});
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<bool>(0).value_or(false));
}

TEST_F(QuotaPgTest, MissingToken) {
  // An unknown id is an error for both calls, but of different kinds: the write reports
  // ErrNotFound and the read ErrNoRows.
  auto set = pg_->SetBuildQuota(ctx_, 999, 1, hours(1));
  ASSERT_FALSE(set);
  EXPECT_TRUE(Is(set.error(), ErrNotFound));
  EXPECT_EQ(set.error().Text(), "not found: token 999");

  auto read = pg_->BuildQuota(ctx_, 999, kNow);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrNoRows));
  EXPECT_EQ(read.error().Text(), "read the quota for token 999: no rows in result set");
}

}  // namespace
}  // namespace cvn::store
