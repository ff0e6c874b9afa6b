// The limit script against a real Redis. Time stands still where a test needs it to: a bucket
// whose "at" lies in the future refills nothing, and download scores are written directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/enforcement/requests.h"
#include "internal/human/hash.h"
#include "internal/redis/redis_fixture_test.h"

namespace cvn::enforcement {
namespace {

using human::Hash;
using std::chrono::milliseconds;
namespace rt = redis::testing;

class LimitRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = rt::TestRedis();
    if (!c) {
      if (rt::RequireServices()) FAIL() << c.error().Text();
      GTEST_SKIP() << c.error().Text();
    }
    client_ = *c;
    limits_.Client = client_;
    limits_.Prefix = rt::UniquePrefix() + "enforcement:";
  }
  void TearDown() override {
    if (client_) rt::DeleteKeys(*client_, limits_.Prefix);
  }

  redis::Reply Do(std::vector<std::string> args) {
    auto r = client_->Do(Context(), args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : redis::Reply::Nil();
  }
  double NowMs() {
    auto t = Do({"TIME"});
    return std::stod(t.elements[0].str) * 1000 + std::stod(t.elements[1].str) / 1000;
  }
  long long Delay(std::string_view ip, bool download = false) {
    auto r = limits_.Allow(Context(), ip, download);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::chrono::duration_cast<milliseconds>(*r).count() : -1;
  }
  std::string Bucket(std::string_view ip) { return limits_.Prefix + "request:ip:" + Hash(ip); }
  std::string Downloads(std::string_view ip) { return limits_.Prefix + "download:ip:" + Hash(ip); }
  // Empties the bucket and stops its clock for the next minute.
  void Drain(const std::string& key) {
    Do({"HSET", key, "tokens", "0", "at", std::to_string(NowMs() + 60000)});
  }

  std::shared_ptr<redis::Client> client_;
  Redis limits_;
};

TEST_F(LimitRedisTest, FortyAtOnceThenWaitForOneToken) {
  // "At once": 41 checks queued in one transaction on one connection, so no token refills between
  // them however slow this machine is.
  const std::string ip = "192.0.2.10";
  auto opts = redis::ParseURL(std::getenv("CVN_TEST_REDIS_URL"));
  ASSERT_TRUE(opts);
  opts->pool_size = 1;
  auto one = redis::Client::New(*opts);
  ASSERT_TRUE(one);
  const redis::Script& script = LimitScript();
  ASSERT_TRUE((*one)->Do(Context(), {"SCRIPT", "LOAD", script.Text()}));
  ASSERT_TRUE((*one)->Do(Context(), {"MULTI"}));
  for (int i = 0; i < 41; ++i) {
    ASSERT_TRUE((*one)->Do(Context(), {"EVALSHA", script.Hash(), "1", Bucket(ip), "1",
                                       "m" + std::to_string(i), "10", "40", "10"}));
  }
  auto replies = (*one)->Do(Context(), {"EXEC"});
  ASSERT_TRUE(replies) << replies.error().Text();
  ASSERT_EQ(replies->elements.size(), 41u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(replies->elements[i].integer, 0) << "request " << i + 1;
  // The 41st waits for the refill of one token: 100 ms at 10 per second.
  EXPECT_GT(replies->elements[40].integer, 90);
  EXPECT_LE(replies->elements[40].integer, 100);
  // Through Allow, with the clock held still: exactly one token's refill.
  Drain(Bucket(ip));
  EXPECT_EQ(Delay(ip), 100);

  // The bucket lives at least 60 s after an admitted request; with a slow refill, until it is
  // full again (100 tokens at 1 per second: 100 s).
  const std::string fresh = "192.0.2.11";
  ASSERT_EQ(Delay(fresh), 0);
  long long ttl = Do({"PTTL", Bucket(fresh)}).integer;
  EXPECT_GT(ttl, 59000);
  EXPECT_LE(ttl, 60000);
  limits_.RequestsPerSecond = 1;
  limits_.Burst = 100;
  ASSERT_EQ(Delay(fresh), 0);
  ttl = Do({"PTTL", Bucket(fresh)}).integer;
  EXPECT_GT(ttl, 99000);
  EXPECT_LE(ttl, 100000);
}

TEST_F(LimitRedisTest, ARefusalWritesNothing) {
  const std::string ip = "2001:db8::10";
  const std::string net = limits_.Prefix + "request:prefix:" + Hash("2001:db8::/64");
  ASSERT_EQ(Delay(ip, true), 0);
  Drain(Bucket(ip));
  Do({"PEXPIRE", Bucket(ip), "5000"});
  Do({"ZADD", Downloads(ip), std::to_string(NowMs() - 70000), "stale"});
  const auto bucket = Do({"HGETALL", Bucket(ip)});
  const auto network = Do({"HGETALL", net});

  for (bool download : {false, true}) EXPECT_EQ(Delay(ip, download), 100);
  EXPECT_EQ(Do({"HGETALL", Bucket(ip)}), bucket);
  EXPECT_EQ(Do({"HGETALL", net}), network);
  EXPECT_LE(Do({"PTTL", Bucket(ip)}).integer, 5000);
  // Only the stale download entry went; the refused download was not recorded.
  EXPECT_EQ(Do({"ZCARD", Downloads(ip)}).integer, 1);
  EXPECT_EQ(Do({"ZSCORE", Downloads(ip), "stale"}).kind, redis::ReplyKind::kNil);
}

TEST_F(LimitRedisTest, TheEleventhDownloadWaitsForTheFirstToLeaveTheWindow) {
  const std::string ip = "192.0.2.20";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Delay(ip, true), 0) << "download " << i + 1;
  auto first = Do({"ZRANGE", Downloads(ip), "0", "0", "WITHSCORES"}).elements;
  ASSERT_EQ(first.size(), 2u);
  const double first_at = std::stod(first[1].str);
  const double before = NowMs();
  long long d = Delay(ip, true);
  const double after = NowMs();
  // The delay ends 60 s after the first download.
  EXPECT_GE(d, static_cast<long long>(first_at + 60000 - after));
  EXPECT_LE(d, static_cast<long long>(first_at + 60000 - before) + 1);
  EXPECT_GT(d, 50000);
  long long ttl = Do({"PTTL", Downloads(ip)}).integer;
  EXPECT_GT(ttl, 50000);
  EXPECT_LE(ttl, 60000);

  // Other requests of the address are not held back by the download window.
  EXPECT_EQ(Delay(ip), 0);
  // 60 s on, the first download has left the window.
  Do({"ZADD", Downloads(ip), std::to_string(NowMs() - 60001), first[0].str});
  EXPECT_EQ(Delay(ip, true), 0);
  EXPECT_EQ(Do({"ZCARD", Downloads(ip)}).integer, 10);

  // The configured count is the limit.
  limits_.DownloadsPerMinute = 3;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Delay("192.0.2.21", true), 0);
  EXPECT_GT(Delay("192.0.2.21", true), 50000);
}

TEST_F(LimitRedisTest, IPv6NetworksShareABucketAndMappedAddressesAreIPv4) {
  limits_.RequestsPerSecond = 1;
  limits_.Burst = 2;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Delay("2001:db8:0:1::a"), 0);
  // Another address of the same /64 finds the network bucket empty; another /64 does not.
  EXPECT_GT(Delay("2001:db8:0:1::b"), 0);
  EXPECT_EQ(Delay("2001:db8:0:2::b"), 0);
  // IPv4 addresses never share.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Delay("192.0.2.30"), 0);
  EXPECT_GT(Delay("192.0.2.30"), 0);
  EXPECT_EQ(Delay("192.0.2.31"), 0);
  // The IPv4-mapped form is the same address.
  EXPECT_GT(Delay("::ffff:192.0.2.30"), 0);
  EXPECT_EQ(Do({"EXISTS", limits_.Prefix + "request:prefix:" + Hash("::/64")}).integer, 0);
}

// No admission without Redis, and the first request after its return is metered again.
TEST(LimitOutageTest, FailsClosedWhileRedisIsGoneAndRecoversWhenItReturns) {
  rt::OwnServer server;
  if (Status st = server.Start(); !st) {
    if (rt::RequireServices()) FAIL() << st.error().Text();
    GTEST_SKIP() << st.error().Text();
  }
  auto client = server.NewClient();
  ASSERT_TRUE(client);
  Redis limits;
  limits.Client = *client;
  limits.Prefix = std::string(kPrefix);
  ASSERT_EQ(limits.Allow(Context(), "192.0.2.1", false).value(), Duration::zero());

  server.Kill();
  for (bool download : {false, true}) EXPECT_FALSE(limits.Allow(Context(), "192.0.2.1", download));
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(limits.Allow(Context(), "192.0.2.1", true).value(), Duration::zero());

  server.Freeze();
  Result<Duration> during = Duration::zero();
  {
    std::jthread request([&] { during = limits.Allow(Context(), "192.0.2.1", false); });
    std::this_thread::sleep_for(milliseconds(200));
    server.Kill();
  }
  EXPECT_FALSE(during);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(limits.Allow(Context(), "192.0.2.1", false).value(), Duration::zero());
}

}  // namespace
}  // namespace cvn::enforcement
