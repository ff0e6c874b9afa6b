// Strikes and bans against real PostgreSQL and Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/enforcement/guard.h"
#include "internal/human/hash.h"
#include "internal/redis/redis_fixture_test.h"
#include "internal/store/migrate.h"
#include "internal/store/pg_fixture_test.h"

namespace cvn::enforcement {
namespace {

using human::Hash;
namespace rt = redis::testing;

// Exercises strikes, bans and limits end to end on a database and a Redis key prefix that belong
// to one test. Tests typically push an address over a threshold, then compare two views of the
// outcome: rows read by SQL through pool_, and the ban a request would meet through CheckSubject.
// SetUp connects to Redis, migrates the database and then builds the guard on both; TearDown also
// runs after a SetUp that stopped early. Tests of the shared rebuild delete the snapshot by hand
// instead of waiting for it to lapse. The last test uses no fixture, since its guard needs an
// unreachable database.
class GuardTest : public store::testing::FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before its database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = rt::TestRedis();
    if (!c) {
      // Without Redis the test fails where services are required and is skipped elsewhere.
      if (rt::RequireServices()) FAIL() << c.error().Text();
      GTEST_SKIP() << c.error().Text();
    }
    client_ = *c;
    prefix_ = rt::UniquePrefix();
    pool_ = store::testing::PoolFor(url_, 4);
    // The tests insert into abuse_strikes and abuse_audit directly, so the schema has to exist
    // before any test body runs.
    auto st = store::migrate(Context(), pool_);
    ASSERT_TRUE(st) << st.error().Text();
    guard_ = std::make_unique<Guard>();
    guard_->Limits.Client = client_;
    // This prefix and HumanPrefix both start with prefix_, so the one DeleteKeys in TearDown
    // covers bans, counters, buckets and sessions.
    guard_->Limits.Prefix = prefix_ + "enforcement:";
    // With one token of capacity and one token per second, a request right after an admitted one
    // is refused. With 0.2 of a token back, the delay is (1 - 0.2) / 0.001 = 800 ms. Tests that
    // need many admissions raise both values.
    guard_->Limits.RequestsPerSecond = 1;
    guard_->Limits.Burst = 1;
    guard_->Pool = pool_;
    guard_->HumanPrefix = prefix_ + "human:";
  }
  void TearDown() override {
    // client_ is still null when SetUp stopped before reaching Redis; GoogleTest calls TearDown
    // even then.
    if (client_) rt::DeleteKeys(*client_, prefix_);
    // The pool closes before the base class's teardown, so that this test holds no pooled
    // connection to the database by then.
    pool_.Close();
    FreshDatabaseTest::TearDown();
  }

  // The assertion leaves this helper, not the test that called it: a failed report ends the loop,
  // and the test goes on with fewer rejections.
  void Report(std::string_view ip, std::string_view reason, int times) {
    for (int i = 0; i < times; ++i) {
      auto st = guard_->Report(Context(), ip, reason);
      ASSERT_TRUE(st) << st.error().Text();
    }
  }
  std::int64_t Count(std::string_view sql) {
    auto row = pool_.QueryRow(Context(), sql);
    EXPECT_TRUE(row) << row.error().Text();
    // A query that fails leaves -1, which no expected count equals, so a failure cannot pass for
    // "no rows".
    std::int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(&n));
    }
    return n;
  }
  void Exec(std::string_view sql) {
    auto st = pool_.Exec(Context(), sql);
    ASSERT_TRUE(st) << st.error().Text();
  }
  bool Banned(std::string_view ip) {
    auto banned = guard_->CheckSubject(Context(), Hash(ip));
    EXPECT_TRUE(banned) << banned.error().Text();
    // An error reads as "not banned", but the expectation above has already failed the test by
    // then.
    return banned && *banned;
  }
  // The length of the address's open ban in hours, rounded.
  std::int64_t BanHours(std::string_view ip) {
    // Strikes that are unblocked or past their end are filtered out, so earlier rows of the same
    // address do not disturb the result. Rounding absorbs small differences between the two
    // timestamps.
    return Count(
        "SELECT round(extract(epoch FROM banned_until-created_at)/3600)::bigint FROM "
        "abuse_strikes WHERE unblocked_at IS NULL AND banned_until>clock_timestamp() AND ip='" +
        std::string(ip) + "'");
  }

  std::shared_ptr<redis::Client> client_;
  std::string prefix_;
  store::Pool pool_;
  std::unique_ptr<Guard> guard_;
};

TEST_F(GuardTest, ThresholdsMakeOneStrikeAndEmptyTheCounter) {
  struct Case {
    std::string reason;
    std::string ip;
    int threshold;
  };
  const Case cases[] = {{"verification", "198.51.100.1", 10}, {"request_rate", "2001:db8::1", 20}};
  for (const Case& c : cases) {
    const std::string strikes = "SELECT count(*) FROM abuse_strikes WHERE ip='" + c.ip + "'";
    // One short of the threshold (9 or 19 rejections) must leave no trace in PostgreSQL; the
    // single report further down then tips it over.
    Report(c.ip, c.reason, c.threshold - 1);
    EXPECT_EQ(Count(strikes), 0) << c.reason;
    EXPECT_FALSE(Banned(c.ip));
    Report(c.ip, c.reason, 1);
    EXPECT_EQ(Count(strikes), 1) << c.reason;
    EXPECT_TRUE(Banned(c.ip)) << c.reason;
    EXPECT_EQ(BanHours(c.ip), 1) << c.reason;
    // The counter was emptied, and a ban in force adds no strike either.
    Report(c.ip, c.reason, c.threshold);
    EXPECT_EQ(Count(strikes), 1) << c.reason;
  }
  EXPECT_FALSE(Banned("198.51.100.2"));

  EXPECT_EQ(guard_->Report(Context(), "fe80::1%eth0", "verification").error().Text(), "invalid IP");
  EXPECT_EQ(guard_->Report(Context(), "nonsense", "verification").error().Text(), "invalid IP");
  // The address is valid here, so the unknown reason is the sole cause of the error.
  EXPECT_EQ(guard_->Report(Context(), "198.51.100.1", "spam").error().Text(),
            "invalid abuse reason");
}

TEST_F(GuardTest, LadderClimbsWithStrikesOfThirtyDaysUnblockedIncluded) {
  struct Case {
    std::string ip;
    std::string earlier;  // strikes inserted before the report
    std::int64_t hours;
  };
  const Case cases[] = {
      {"192.0.2.1", "", 1},
      // An old strike beyond 30 days is purged and does not count.
      {"192.0.2.2",
       "('192.0.2.2', now()-interval '31 days', now()-interval '31 days', NULL, 'verification')",
       1},
      {"192.0.2.3",
       "('192.0.2.3', now()-interval '3 days', now()-interval '2 days', NULL, 'verification')", 24},
      // Unblocked strikes still count.
      {"192.0.2.4",
       "('192.0.2.4', now()-interval '3 days', now()+interval '1 day', now()-interval '2 days', "
       "'request_rate'),"
       "('192.0.2.4', now()-interval '9 days', now()-interval '8 days', NULL, 'verification')",
       168},
  };
  // All earlier strikes go in before the first report, because a strike's transaction purges old
  // rows of every address: the 31-day-old row is gone by the time its own address is reported.
  for (const Case& c : cases) {
    if (!c.earlier.empty()) {
      Exec("INSERT INTO abuse_strikes(ip,created_at,banned_until,unblocked_at,reason) VALUES " +
           c.earlier);
    }
  }
  for (const Case& c : cases) {
    Report(c.ip, "verification", 10);
    EXPECT_EQ(BanHours(c.ip), c.hours) << c.ip;
    EXPECT_TRUE(Banned(c.ip)) << c.ip;
  }
}

TEST_F(GuardTest, ThirtyDayPurgeOnTheNextTransaction) {
  // The rows lie on either side of the 30-day limit by their created_at, one day off for the
  // strikes.
  Exec(
      "INSERT INTO abuse_strikes(ip,created_at,banned_until,reason) VALUES "
      "('192.0.2.9', now()-interval '31 days', now()-interval '30 days', 'verification'),"
      "('192.0.2.9', now()-interval '29 days', now()-interval '28 days', 'verification')");
  Exec(
      "INSERT INTO abuse_audit(ip,actor,action,created_at) VALUES "
      "('192.0.2.9','alice','unblock', now()-interval '31 days'),"
      "('192.0.2.9','bob','unblock', now()-interval '1 day')");
  // Rebuild brings no change of its own, so the deletions can come only from the purge that starts
  // a write transaction.
  ASSERT_TRUE(guard_->Rebuild(Context()));
  EXPECT_EQ(Count("SELECT count(*) FROM abuse_strikes"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM abuse_audit WHERE actor='bob'"), 1);
  // Together with bob's row counted above, a total of one proves that alice's row is the one that
  // went.
  EXPECT_EQ(Count("SELECT count(*) FROM abuse_audit"), 1);
}

TEST_F(GuardTest, UnblockListAndSnapshotRebuild) {
  // The order matters for the list below: both bans last 1 h, so the address struck second has the
  // later end.
  Report("10.0.0.1", "verification", 10);
  Report("10.0.0.2", "verification", 10);
  ASSERT_TRUE(Banned("10.0.0.1"));

  // A snapshot deleted by hand is rebuilt by the next check.
  ASSERT_TRUE(client_->Do(Context(), {"DEL", guard_->Limits.Prefix + "ban-snapshot"}));
  EXPECT_TRUE(Banned("10.0.0.1"));

  auto list = guard_->List(Context());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ip, "10.0.0.2");  // latest end first
  EXPECT_EQ((*list)[0].strikes, 1);

  // A mapped address releases the plain IPv4 one at once, and the audit names the actor.
  ASSERT_TRUE(guard_->Unblock(Context(), "::ffff:10.0.0.1", "alice"));
  EXPECT_FALSE(Banned("10.0.0.1"));
  EXPECT_TRUE(Banned("10.0.0.2"));
  EXPECT_EQ(Count("SELECT count(*) FROM abuse_audit WHERE ip='10.0.0.1' AND actor='alice'"), 1);
  list = guard_->List(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ip, "10.0.0.2");

  // Nothing open still writes the audit row; the strike keeps counting for the ladder.
  ASSERT_TRUE(guard_->Unblock(Context(), "10.0.0.1", "bob"));
  EXPECT_EQ(Count("SELECT count(*) FROM abuse_audit WHERE ip='10.0.0.1'"), 2);
  // The first strike emptied the counter, so it takes a full ten rejections again; the unblock
  // ended the ban that would otherwise have kept a second strike from being recorded.
  Report("10.0.0.1", "verification", 10);
  EXPECT_EQ(BanHours("10.0.0.1"), 24);

  // Unblock answers a bad address and an empty actor with the same text, unlike Report, which says
  // "invalid IP".
  EXPECT_EQ(guard_->Unblock(Context(), "10.0.0.1", "").error().Text(), "invalid unblock");
  EXPECT_EQ(guard_->Unblock(Context(), "fe80::1%eth0", "x").error().Text(), "invalid unblock");
}

TEST_F(GuardTest, ListIsCappedAndOrderedAndEmptyWhenNothingIsBanned) {
  auto empty = guard_->List(Context());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Exec(
      "INSERT INTO abuse_strikes(ip,banned_until,reason) SELECT ('10.1.' || (i/256) || '.' || "
      "(i%256))::inet, now()+i*interval '1 minute', 'request_rate' FROM generate_series(1,201) i");
  auto list = guard_->List(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().ip, "10.1.0.201");
  for (std::size_t i = 1; i < list->size(); ++i) {
    // The comparison can be strict because one statement made all the rows: now() is the same for
    // each, and the ends lie a minute apart.
    EXPECT_GT((*list)[i - 1].until, (*list)[i].until);
  }
}

TEST_F(GuardTest, StrikeEndsEverySessionOfTheAddress) {
  // The sessions are planted by hand: a sorted set under the address's hash names the session ids,
  // and a strike has to find them through it.
  const std::string index = guard_->HumanPrefix + "ip-sessions:" + Hash("203.0.113.5");
  for (std::string id : {"s1", "s2"}) {
    ASSERT_TRUE(client_->Do(Context(), {"SET", guard_->HumanPrefix + "session:" + id, "x"}));
    ASSERT_TRUE(client_->Do(Context(), {"ZADD", index, "1", id}));
  }
  // This session exists but is not in the index, so it must survive the strike.
  ASSERT_TRUE(client_->Do(Context(), {"SET", guard_->HumanPrefix + "session:other", "x"}));
  Report("203.0.113.5", "verification", 10);
  for (std::string key :
       {index, guard_->HumanPrefix + "session:s1", guard_->HumanPrefix + "session:s2"}) {
    auto n = client_->Do(Context(), {"EXISTS", key});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->integer, 0) << key;
  }
  auto other = client_->Do(Context(), {"EXISTS", guard_->HumanPrefix + "session:other"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->integer, 1);
}

TEST_F(GuardTest, BannedAddressIsRefusedWithoutTouchingTheLimits) {
  // Burst 1: the second request inside a second is refused by the limits and reported.
  auto first = guard_->Allow(Context(), "198.51.100.7", false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_LE(first->count(), 0);
  auto refused = guard_->Allow(Context(), "198.51.100.7", false);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_GT(refused->count(), 0);
  // Nothing here calls Report, so the single entry in the sorted set comes from Allow itself.
  auto rejections = client_->Do(
      Context(),
      {"ZCARD", guard_->Limits.Prefix + "rejections:request_rate:" + Hash("198.51.100.7")});
  ASSERT_TRUE(rejections);
  EXPECT_EQ(rejections->integer, 1);

  Report("198.51.100.8", "verification", 10);
  auto banned = guard_->Allow(Context(), "::ffff:198.51.100.8", false);
  ASSERT_TRUE(banned) << banned.error().Text();
  // The length tells the two refusals apart: the limits could ask for at most one second here,
  // while a fresh first ban has nearly an hour left.
  EXPECT_GT(*banned, std::chrono::minutes(59));
  // The bucket is created by an admitted request alone, and this address has had none, so a
  // missing key shows that the refusal did not come with an admission by the limits.
  auto bucket = client_->Do(
      Context(), {"EXISTS", guard_->Limits.Prefix + "request:ip:" + Hash("198.51.100.8")});
  ASSERT_TRUE(bucket);
  EXPECT_EQ(bucket->integer, 0);
  EXPECT_EQ(guard_->Allow(Context(), "bad", false).error().Text(), "invalid IP");
}

TEST_F(GuardTest, ConcurrentStrikesOfOneAddressMakeOneRow) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  // Twenty reports are twice the threshold, so a second strike would appear if the later ten
  // ignored the ban in force.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!guard_->Report(Context(), "192.0.2.77", "verification")) ++failures;
      }
    });
  }
  // Destroying the threads joins them, so the counters and rows below are final.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM abuse_strikes WHERE ip='192.0.2.77'"), 1);
}

TEST_F(GuardTest, LapsedSnapshotUnderLoadGivesNoUnavailability) {
  // Limits are raised before any thread starts, as the guard's fields may only be read once it is
  // shared. Four requests per address then stay far below the burst, which leaves the ban as the
  // one cause of refusal.
  guard_->Limits.RequestsPerSecond = 1000;
  guard_->Limits.Burst = 1000;
  Report("192.0.2.200", "verification", 10);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(client_->Do(Context(), {"DEL", guard_->Limits.Prefix + "ban-snapshot"}));
    std::atomic<int> unavailable{0}, other_errors{0}, refused{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 200; ++i) {
      threads.emplace_back([&, i] {
        auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(3));
        // The 200 requests spread over 50 addresses; i = 0, 50, 100 and 150 use the banned one,
        // hence the four refusals expected below.
        const std::string ip = i % 50 == 0 ? "192.0.2.200" : "198.18.0." + std::to_string(i % 50);
        auto r = guard_->Allow(ctx, ip, false);
        if (!r) {
          (Is(r.error(), ErrEnforcementUnavailable) ? unavailable : other_errors)++;
        } else if (r->count() > 0) {
          ++refused;
        }
      });
    }
    threads.clear();
    EXPECT_EQ(unavailable.load(), 0) << "round " << round;
    EXPECT_EQ(other_errors.load(), 0) << "round " << round;
    EXPECT_EQ(refused.load(), 4) << "round " << round;  // only the banned address
  }
}

// The rebuild that readers of a missing snapshot share does not end with the reader that started
// it: that one gives up when its own context ends, and everyone else still gets the snapshot.
TEST_F(GuardTest, ARebuildOutlivesTheReaderThatStartedIt) {
  Report("192.0.2.201", "verification", 10);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(client_->Do(Context(), {"DEL", guard_->Limits.Prefix + "ban-snapshot"}));
    // A slow database: another writer holds the ban lock for a while.
    auto holder = pool_.Begin(Context());
    ASSERT_TRUE(holder) << holder.error().Text();
    ASSERT_TRUE(holder->Exec(Context(), "SELECT pg_advisory_xact_lock($1)", {kBanLock}));
    // The first reader starts the rebuild, and its client leaves while the rebuild waits.
    auto [first_ctx, leave] = WithCancel(Context());
    Result<bool> first = Error("not run");
    // CheckSubject parses no address, so the hash of any text will do for a reader whose answer
    // does not matter.
    std::jthread starter([&, ctx = first_ctx] { first = guard_->CheckSubject(ctx, Hash("1")); });
    // Gives this reader time to find the snapshot missing and start the rebuild; otherwise one of
    // the waiters below might be the one that starts it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<int> failed{0}, banned{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 20; ++i) {
      waiters.emplace_back([&, i] {
        auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(4));
        // One waiter asks for the banned address and nineteen for a clean one, so exactly one
        // "banned" shows that they got real answers from the rebuilt snapshot.
        auto r = guard_->CheckSubject(ctx, Hash(i == 0 ? "192.0.2.201" : "192.0.2.9"));
        if (!r) {
          ++failed;
        } else if (*r) {
          ++banned;
        }
      });
    }
    // Lets the waiters join the running rebuild before its starter leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto left = std::chrono::steady_clock::now();
    leave();
    // The lock is released only further down, so a starter that waited for the rebuild would hang
    // here well beyond the second allowed below.
    starter.join();
    // The reader that left is bounded by its own context, not by the rebuild.
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(1));
    // Tests for an error, not for the answer "not banned": a Result is false only when it holds no
    // value.
    EXPECT_FALSE(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Ending the transaction releases the advisory lock. The pauses add up to about 600 ms, well
    // inside the waiters' 4 s and the rebuild's own 5 s.
    ASSERT_TRUE(holder->Rollback(Context()));
    waiters.clear();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(banned.load(), 1);
  }
}

// A request is metered and its refusal reported whether or not its client stays for the answer:
// requests whose context has already ended (the client hung up right after sending) still earn
// the address its strike.
TEST_F(GuardTest, RefusalsCountWhenTheClientHasLeft) {
  const std::string ip = "198.51.100.70";
  int refused = 0;
  for (int i = 0; i < 21; ++i) {
    auto [ctx, hang_up] = WithCancel(Context());
    // Cancelled before the call, so Allow never sees a live caller context.
    hang_up();
    auto r = guard_->Allow(ctx, ip, false);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    if (r->count() > 0) ++refused;
  }
  // Burst 1: the first is admitted, the next twenty are refused and make the strike.
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(Count("SELECT count(*) FROM abuse_strikes WHERE ip='" + ip + "'"), 1);
  EXPECT_TRUE(Banned(ip));
}

TEST(GuardUnavailableTest, MissingSnapshotWithoutPostgreSQL) {
  auto c = rt::TestRedis();
  if (!c) {
    if (rt::RequireServices()) FAIL() << c.error().Text();
    GTEST_SKIP() << c.error().Text();
  }
  const std::string prefix = rt::UniquePrefix();
  Guard g;
  g.Limits.Client = *c;
  g.Limits.Prefix = prefix + "enforcement:";
  // Nothing is expected to listen on this port, and the new prefix holds no snapshot, so the check
  // must try a rebuild and see it fail.
  g.Pool = store::testing::PoolFor("postgres://nobody@127.0.0.1:1/none?connect_timeout=2", 1);
  auto r = g.CheckSubject(Context(), Hash("192.0.2.1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEnforcementUnavailable)) << r.error().Text();
  // The text is compared whole: the cause of the failed rebuild must not be added to it.
  EXPECT_EQ(r.error().Text(), "abuse enforcement unavailable");
  rt::DeleteKeys(**c, prefix);
}

}  // namespace
}  // namespace cvn::enforcement
