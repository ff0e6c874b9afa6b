// The pure rules of a token's build quota.
#include "internal/store/quota.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace cvn::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kNow = Time(seconds(1767323045));

TEST(QuotaTest, DefaultIsUnlimitedForADay) {
  Quota q;
  EXPECT_EQ(q, (Quota{-1, hours(24), 0, Time{}}));
  EXPECT_TRUE(q.Unlimited());
  EXPECT_FALSE(q.Exhausted());
}

TEST(QuotaTest, Exhausted) {
  struct Case {
    int limit, used;
    bool exhausted;
  };
  // A non-negative limit is exhausted once used reaches it, so 0/0 is exhausted before any build,
  // while -1 is not exhausted even at 100.
  for (const Case& c : std::vector<Case>{
           {-1, 100, false}, {0, 0, true}, {2, 1, false}, {2, 2, true}, {2, 3, true}}) {
    SCOPED_TRACE(testing::Message() << c.limit << "/" << c.used);
    Quota q;
    q.Limit = c.limit;
    q.Used = c.used;
    EXPECT_EQ(q.Exhausted(), c.exhausted);
    EXPECT_EQ(q.Unlimited(), c.limit < 0);
  }
}

TEST(QuotaTest, RetryAfter) {
  struct Case {
    std::string name;
    Duration window;
    Time oldest;
    Duration want;
  };
  // The wait is the window minus the age of the oldest build, but at least one second: 60 - 10 =
  // 50 minutes, while 300 milliseconds left or an hour overdue both give 1 second. In the longest
  // window, adding the window to the oldest time first would overflow; taking the age of one hour
  // off the window stays in range.
  const std::vector<Case> cases = {
      {"no build in the window", hours(1), Time{}, seconds(1)},
      {"oldest ten minutes in", hours(1), kNow - minutes(10), minutes(50)},
      {"oldest about to leave", hours(1), kNow - hours(1) + std::chrono::milliseconds(300),
       seconds(1)},
      {"oldest just over a second from leaving", hours(1), kNow - hours(1) + seconds(2),
       seconds(2)},
      {"oldest already out", hours(1), kNow - hours(2), seconds(1)},
      // A window as long as a Duration holds does not overflow.
      {"longest window", Duration::max(), kNow - hours(1), Duration::max() - hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limit and use are both 1, so the quota is exhausted in each case and just the window and the
    // oldest time vary.
    Quota q{1, c.window, 1, c.oldest};
    EXPECT_EQ(q.RetryAfter(kNow), c.want);
  }
}

}  // namespace
}  // namespace cvn::store
