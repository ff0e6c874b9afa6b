#include "internal/base/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace cvn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const TokenBucket::TimePoint t0 = std::chrono::steady_clock::now();

int AllowMany(TokenBucket& b, TokenBucket::TimePoint at, int n) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += b.AllowAt(at) ? 1 : 0;
  return allowed;
}

TEST(TokenBucketTest, StartsFullAndRefillsAtTheRate) {
  TokenBucket b(2, 5);
  EXPECT_EQ(AllowMany(b, t0, 6), 5);
  EXPECT_FALSE(b.AllowAt(t0 + milliseconds(499)));
  EXPECT_TRUE(b.AllowAt(t0 + milliseconds(500)));
  EXPECT_FALSE(b.AllowAt(t0 + milliseconds(500)));
  // Refill never exceeds the burst, however long the bucket idles.
  EXPECT_EQ(AllowMany(b, t0 + std::chrono::hours(1), 10), 5);

  TokenBucket slow(0.5, 1);
  EXPECT_TRUE(slow.AllowAt(t0));
  EXPECT_FALSE(slow.AllowAt(t0 + milliseconds(1999)));
  EXPECT_TRUE(slow.AllowAt(t0 + seconds(2)));
}

TEST(TokenBucketTest, ReserveGivesTheWaitForTheToken) {
  TokenBucket b(10, 40);
  for (int i = 0; i < 40; ++i) {
    Reservation r = b.ReserveAt(t0);
    ASSERT_TRUE(r.OK());
    EXPECT_EQ(r.DelayFrom(t0), milliseconds(0));
  }
  Reservation r41 = b.ReserveAt(t0);
  ASSERT_TRUE(r41.OK());
  EXPECT_EQ(r41.DelayFrom(t0), milliseconds(100));
  EXPECT_EQ(r41.DelayFrom(t0 + milliseconds(30)), milliseconds(70));
  EXPECT_EQ(r41.DelayFrom(t0 + seconds(1)), milliseconds(0));
  // Reservations queue up behind each other.
  EXPECT_EQ(b.ReserveAt(t0).DelayFrom(t0), milliseconds(200));
}

TEST(TokenBucketTest, CancelGivesTheTokenBack) {
  // A refused request cancels its reservation and so consumes nothing: waiting the announced
  // delay always suffices.
  TokenBucket b(2, 5);
  EXPECT_EQ(AllowMany(b, t0, 5), 5);
  for (int i = 0; i < 3; ++i) {
    Reservation r = b.ReserveAt(t0 + milliseconds(100));
    ASSERT_TRUE(r.OK());
    EXPECT_EQ(r.DelayFrom(t0 + milliseconds(100)), milliseconds(400));
    r.CancelAt(t0 + milliseconds(100));
  }
  EXPECT_TRUE(b.AllowAt(t0 + milliseconds(500)));

  // Cancelling twice gives the token back once.
  TokenBucket twice(1, 1);
  ASSERT_TRUE(twice.AllowAt(t0));
  Reservation r = twice.ReserveAt(t0);
  r.CancelAt(t0);
  r.CancelAt(t0);
  EXPECT_FALSE(twice.AllowAt(t0));
  EXPECT_TRUE(twice.AllowAt(t0 + seconds(1)));
}

TEST(TokenBucketTest, CancelKeepsTokensOfLaterReservationsAndExpiredOnes) {
  // The earlier of two reservations cannot give its token back: the later one waits on it.
  TokenBucket b(2, 1);
  ASSERT_TRUE(b.AllowAt(t0));
  Reservation r1 = b.ReserveAt(t0);
  Reservation r2 = b.ReserveAt(t0);
  EXPECT_EQ(r1.DelayFrom(t0), milliseconds(500));
  EXPECT_EQ(r2.DelayFrom(t0), milliseconds(1000));
  r1.CancelAt(t0);
  EXPECT_FALSE(b.AllowAt(t0 + milliseconds(1000)));
  EXPECT_TRUE(b.AllowAt(t0 + milliseconds(1500)));

  // Once the reservation's time has passed, cancelling gives nothing back.
  TokenBucket late(2, 1);
  ASSERT_TRUE(late.AllowAt(t0));
  Reservation r = late.ReserveAt(t0);
  r.CancelAt(t0 + milliseconds(600));
  EXPECT_FALSE(late.AllowAt(t0 + milliseconds(600)));
  EXPECT_TRUE(late.AllowAt(t0 + milliseconds(1000)));
}

TEST(TokenBucketTest, SpecialRatesAndBursts) {
  for (const double inf : {TokenBucket::kInf, std::numeric_limits<double>::max()}) {
    TokenBucket unlimited(inf, 0);
    EXPECT_EQ(AllowMany(unlimited, t0, 1000), 1000);
    Reservation r = unlimited.ReserveAt(t0);
    EXPECT_TRUE(r.OK());
    EXPECT_EQ(r.DelayFrom(t0), milliseconds(0));
  }

  // No refill: only the burst, ever.
  for (const double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    TokenBucket fixed(rate, 3);
    EXPECT_EQ(AllowMany(fixed, t0, 5), 3);
    EXPECT_FALSE(fixed.AllowAt(t0 + std::chrono::hours(24)));
    Reservation r = fixed.ReserveAt(t0);
    EXPECT_FALSE(r.OK());
    EXPECT_EQ(r.DelayFrom(t0), Reservation::kInfDuration);
  }

  // A burst below one with a finite rate can never be met.
  TokenBucket empty(10, 0);
  EXPECT_FALSE(empty.AllowAt(t0 + seconds(10)));
  Reservation r = empty.ReserveAt(t0 + seconds(10));
  EXPECT_FALSE(r.OK());
  EXPECT_EQ(r.DelayFrom(t0), Reservation::kInfDuration);
  r.CancelAt(t0);  // nothing to give back
  EXPECT_FALSE(empty.AllowAt(t0 + seconds(20)));
}

TEST(TokenBucketTest, EarlierTimeRefillsNothing) {
  TokenBucket b(1, 1);
  ASSERT_TRUE(b.AllowAt(t0 + seconds(10)));
  EXPECT_FALSE(b.AllowAt(t0));
  EXPECT_FALSE(b.AllowAt(t0 + milliseconds(10500)));
  EXPECT_TRUE(b.AllowAt(t0 + seconds(11)));
}

TEST(TokenBucketTest, ConcurrentCallersShareOneBurst) {
  TokenBucket b(1, 100);
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (b.AllowAt(t0)) allowed.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
}  // namespace cvn
