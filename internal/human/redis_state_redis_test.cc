// Sessions and log-stream leases against a real Redis. Time is moved by editing keys (deleting a
// grace marker, writing a past deadline or lease score), never by waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "internal/human/hash.h"
#include "internal/human/redis_state.h"
#include "internal/redis/redis_fixture_test.h"

namespace cvn::human {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace rt = redis::testing;

const std::string kDevice(64, 'd');
const std::string kIP = "192.0.2.7";
// Life of a redeemed ticket's marker. The mint test expects it back as a PTTL of at most 180000
// ms.
constexpr Duration kMarker = seconds(180);

// Fixture that runs the real scripts and then inspects or edits the keys they left. The session
// store, the lease store and the enforcement snapshot sit under one unique base_, so parallel runs
// on a shared server do not meet and one prefix delete cleans up. sessions_ works through the same
// Redis object as state_, which lets the key helpers below build exactly the names the scripts
// use.
class HumanRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = rt::TestRedis();
    if (!c) {
      // FAIL and GTEST_SKIP both return from SetUp here, so nothing after this block runs without
      // a client. Where services are required, a missing Redis is a failure instead of a skip.
      if (rt::RequireServices()) FAIL() << c.error().Text();
      GTEST_SKIP() << c.error().Text();
    }
    client_ = *c;
    base_ = rt::UniquePrefix();
    auto state = std::make_shared<Redis>();
    state->EnforcementPrefix = base_ + "enforcement:";
    state->Client = client_;
    // The lease prefix below lacks the "v3:" part, so a listing of session keys does not pick up
    // lease keys.
    state->Prefix = base_ + "human:v3:";
    state_ = state;
    sessions_.State = state;
    leases_.Client = client_;
    leases_.Prefix = base_ + "human:";
    // Has to come after Client and EnforcementPrefix are set, since it writes through both.
    // Without the ready field a mint ends in ErrEnforcementUnavailable.
    Ready();
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, when client_ is still null.
    if (client_) rt::DeleteKeys(*client_, base_);
  }

  // Sends one raw command. A failed call records a nonfatal failure and yields Nil, so the test
  // goes on but cannot pass.
  redis::Reply Do(std::vector<std::string> args) {
    auto r = client_->Do(Context(), args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : redis::Reply::Nil();
  }
  // For commands with integer replies. PTTL answers -2 for a missing key and -1 for a key without
  // expiry, so a lower bound on the result also proves that the key exists and expires.
  long long Int(std::vector<std::string> args) { return Do(std::move(args)).integer; }
  long long NowMs() {
    auto t = Do({"TIME"});
    // TIME replies with seconds and microseconds: "1700000000" and "123456" become 1700000000123.
    // Using the server's clock keeps the comparisons valid when the test host's clock differs.
    return std::stoll(t.elements[0].str) * 1000 + std::stoll(t.elements[1].str) / 1000;
  }
  std::string P(std::string_view rest) { return state_->Prefix + std::string(rest); }
  std::string Snapshot() { return state_->EnforcementPrefix + "ban-snapshot"; }
  // Takes the plain address and hashes it, as the field name holds only the hash.
  std::string BanField(std::string_view ip) {
    return state_->EnforcementPrefix + "ban:ip:" + Hash(ip);
  }
  void Ready() { Do({"HSET", Snapshot(), "ready", "1"}); }
  // Names of the session keys, for before-and-after comparison. KEYS promises no order, hence the
  // sort. Changed values or TTLs do not show up here, so tests check those separately.
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (auto& k : Do({"KEYS", state_->Prefix + "*"}).elements) out.push_back(k.str);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The session id the access token leads to.
  std::string SessionOf(const std::string& access) {
    // Works only while the access key exists, so tests call it before a rotation or End removes
    // that key.
    return Do({"GET", P("access:") + Hash(access)}).str;
  }
  Duration Remaining(const Tokens& t, std::string_view ip = kIP,
                     std::string_view device = kDevice) {
    auto r = sessions_.Remaining(Context(), t.access, device, ip);
    // An error is turned into zero below, which would look like "no session"; this expectation
    // keeps a test that wants zero from passing on a failure.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Duration::zero();
  }
  // A ticket is redeemed once, so a second mint within a test has to name another ticket.
  Tokens MustMint(std::string_view ticket = "ticket-1", std::string_view ip = kIP) {
    auto t = sessions_.Mint(Context(), ticket, kDevice, ip, kMarker);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : Tokens{};
  }

  std::shared_ptr<redis::Client> client_;
  std::string base_;
  std::shared_ptr<Redis> state_;
  Sessions sessions_;
  Redis leases_;
};

TEST_F(HumanRedisTest, IssueAllowanceIsAFixedWindowCountingRefusals) {
  struct Case {
    int limit, allowed;
  };
  // A limit of 5 admits five of seven requests. Limits of 0 and -3 still admit the first of three,
  // so the effective minimum is one.
  for (Case c : {Case{5, 5}, Case{0, 1}, Case{-3, 1}}) {
    SCOPED_TRACE(c.limit);
    sessions_.IssuesPerMinute = c.limit;
    // Gives each case its own counter: the limits 5, 0 and -3 map to the last octets 15, 10 and 7.
    // The offset keeps the negative limit from producing a malformed address.
    const std::string ip = "198.51.100." + std::to_string(c.limit + 10);
    for (int i = 1; i <= c.allowed + 2; ++i) {
      auto r = sessions_.AllowIssue(Context(), ip);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, i <= c.allowed) << "request " << i;
    }
    const std::string key = P("issue:") + Hash(ip);
    EXPECT_EQ(Do({"GET", key}).str, std::to_string(c.allowed + 2));  // refusals count too
    long long ttl = Int({"PTTL", key});
    // The 10 s of slack allows for a slow run; the upper bound is the full window.
    EXPECT_GT(ttl, 50000);
    EXPECT_LE(ttl, 60000);
    // The window ends with its key: 60 s on, the address may ask again.
    Do({"DEL", key});
    EXPECT_TRUE(sessions_.AllowIssue(Context(), ip).value());
  }
}

TEST_F(HumanRedisTest, MintWritesTheSessionAndRedeemsTheTicketOnce) {
  // A stale entry in the address index is pruned by the mint.
  Do({"ZADD", P("ip-sessions:") + Hash(kIP), "1", "stale"});
  // Read before the mint, so the stored deadline must fall between this time plus 12 hours and the
  // time after the mint plus 12 hours.
  const long long before = NowMs();
  Tokens t = MustMint();
  EXPECT_EQ(t.ttl, sessions_.Access);
  const std::string sid = SessionOf(t.access);
  // Fatal on mismatch, because the record and index lookups below are built from this id.
  ASSERT_EQ(sid.size(), 64u);

  EXPECT_EQ(Do({"GET", P("refresh:") + Hash(t.refresh)}).str, sid);
  EXPECT_EQ(Do({"GET", P("ticket:") + Hash("ticket-1")}).str, "1");
  auto rec = Do({"HMGET", P("session:") + sid, "bind", "access", "deadline", "gen"}).elements;
  // The record stores the hash of device and address together, so neither can change without a
  // mismatch.
  EXPECT_EQ(rec[0].str, binding(kDevice, kIP));
  EXPECT_EQ(rec[1].str, Hash(t.access));
  const long long deadline = std::stoll(rec[2].str);
  EXPECT_GE(deadline, before + 12 * 3600 * 1000);
  EXPECT_LE(deadline, NowMs() + 12 * 3600 * 1000);
  EXPECT_EQ(rec[3].str, "0");
  const std::string index = P("ip-sessions:") + Hash(kIP);
  auto members = Do({"ZRANGE", index, "0", "-1", "WITHSCORES"}).elements;
  // WITHSCORES lists a member and then its score, so two elements mean one entry: the new session
  // is there and "stale" is gone.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].str, sid);
  EXPECT_GE(std::stoll(members[1].str), before + 900000);

  struct TTL {
    std::string key;
    long long max;
  };
  // Each maximum is the full TTL in milliseconds, checked with 5 s of slack. The record gets 330 s
  // against the tokens' 300 s, so it outlives the pair minted with it.
  for (const TTL& k :
       {TTL{P("access:") + Hash(t.access), 300000}, TTL{P("refresh:") + Hash(t.refresh), 300000},
        TTL{P("session:") + sid, 330000}, TTL{index, 900000},
        TTL{P("ticket:") + Hash("ticket-1"), 180000}}) {
    SCOPED_TRACE(k.key);
    long long ttl = Int({"PTTL", k.key});
    EXPECT_GT(ttl, k.max - 5000);
    EXPECT_LE(ttl, k.max);
  }
  EXPECT_GT(Remaining(t), seconds(290));

  // The same ticket again: refused, and nothing new is written.
  const auto keys = Keys();
  auto again = sessions_.Mint(Context(), "ticket-1", kDevice, kIP, kMarker);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrVerificationRequired));
  EXPECT_EQ(Keys(), keys);
}

TEST_F(HumanRedisTest, MintChecksTheSnapshotThenTheBanThenTheTicket) {
  const std::string marker = P("ticket:") + Hash("ticket-1");
  // Not ready (even with a ban and a redeemed ticket): unavailable, not "verification required".
  Do({"DEL", Snapshot()});
  // Recreates the hash with a ban but without "ready", which shows that the snapshot merely
  // existing is not enough.
  Do({"HSET", Snapshot(), BanField(kIP), std::to_string(NowMs() + 60000)});
  Do({"SET", P("ticket:") + Hash("used"), "1"});
  // One ticket is fresh and one already redeemed. Both get the same error, so readiness is decided
  // before the ticket is looked at.
  for (const char* ticket : {"ticket-1", "used"}) {
    auto r = sessions_.Mint(Context(), ticket, kDevice, kIP, kMarker);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrEnforcementUnavailable)) << r.error().Text();
    EXPECT_FALSE(Is(r.error(), ErrVerificationRequired));
  }
  EXPECT_EQ(Int({"EXISTS", marker}), 0);

  // Ready and banned: refused before the marker, so the ticket stays redeemable.
  Ready();
  auto r = sessions_.Mint(Context(), "ticket-1", kDevice, kIP, kMarker);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrVerificationRequired));
  EXPECT_EQ(Int({"EXISTS", marker}), 0);
  // The only key left is the marker this test set itself: a refused mint writes no part of a
  // session.
  EXPECT_EQ(Keys(), std::vector<std::string>{P("ticket:") + Hash("used")});

  // A ban of another address, or one that has ended, does not stop the mint.
  Do({"HSET", Snapshot(), BanField(kIP), std::to_string(NowMs() - 1)});
  Do({"HSET", Snapshot(), BanField("192.0.2.8"), std::to_string(NowMs() + 60000)});
  // The ticket refused twice above is accepted now, as neither refusal spent it.
  MustMint("ticket-1");
  EXPECT_EQ(Int({"EXISTS", marker}), 1);
}

TEST_F(HumanRedisTest, RemainingNeedsTheBoundDeviceAddressAndCurrentToken) {
  Tokens t = MustMint();
  const std::string sid = SessionOf(t.access);
  EXPECT_GT(Remaining(t), Duration::zero());
  EXPECT_EQ(Remaining(t, "192.0.2.8"), Duration::zero());
  EXPECT_EQ(Remaining(t, kIP, std::string(64, 'e')), Duration::zero());
  // A token of the right length that was never issued reads as zero time left, not as an error.
  EXPECT_EQ(Remaining(Tokens{.access = std::string(64, 'f'), .refresh = "", .ttl = {}}),
            Duration::zero());

  // The deadline is not consulted: only the access key's own life counts.
  Do({"HSET", P("session:") + sid, "deadline", "1"});
  EXPECT_GT(Remaining(t), Duration::zero());
  // An access key without a TTL is clamped to zero.
  Do({"PERSIST", P("access:") + Hash(t.access)});
  EXPECT_EQ(Remaining(t), Duration::zero());
  // Gives the key a positive TTL again, so that the next zero can only come from the mismatched
  // record.
  Do({"PEXPIRE", P("access:") + Hash(t.access), "60000"});
  // A record that names another access token.
  Do({"HSET", P("session:") + sid, "access", Hash("other")});
  EXPECT_EQ(Remaining(t), Duration::zero());
  Do({"HSET", P("session:") + sid, "access", Hash(t.access)});
  EXPECT_GT(Remaining(t), Duration::zero());
  // No record at all.
  Do({"DEL", P("session:") + sid});
  EXPECT_EQ(Remaining(t), Duration::zero());
}

TEST_F(HumanRedisTest, RotationReplacesThePairAndKeepsTheDeadline) {
  Tokens first = MustMint();
  const std::string sid = SessionOf(first.access);
  const std::string record = P("session:") + sid;
  const std::string deadline = Do({"HGET", record, "deadline"}).str;
  // Cuts the record's life to 1 s, so the PTTL above 320000 further down can only come from the
  // rotation renewing it. The rotation has to run within that second.
  Do({"PEXPIRE", record, "1000"});

  auto second = sessions_.Rotate(Context(), first.refresh, kDevice, kIP);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->ttl, sessions_.Access);
  EXPECT_EQ(Remaining(first), Duration::zero());
  EXPECT_GT(Remaining(*second), Duration::zero());
  EXPECT_EQ(Do({"HGET", record, "gen"}).str, "1");
  // A rotation extends the record's TTL but not its deadline, so repeated rotations cannot stretch
  // a session past 12 hours from its mint.
  EXPECT_EQ(Do({"HGET", record, "deadline"}).str, deadline);
  EXPECT_GT(Int({"PTTL", record}), 320000);  // renewed to sessionTTL
  EXPECT_EQ(Int({"EXISTS", P("refresh:") + Hash(first.refresh)}), 0);
  EXPECT_EQ(Int({"EXISTS", P("access:") + Hash(first.access)}), 0);
  // The old refresh key is gone, so this entry is what still links the spent token to its session
  // when someone presents it again.
  EXPECT_EQ(Do({"GET", P("spent:") + Hash(first.refresh)}).str, sid);
  long long grace = Int({"PTTL", P("grace:") + Hash(first.refresh)});
  EXPECT_GT(grace, 5000);
  EXPECT_LE(grace, 10000);
  // The full life is 900000 ms, far longer than the grace marker's 10000 ms; between the two ends,
  // reuse means revocation.
  EXPECT_GT(Int({"PTTL", P("spent:") + Hash(first.refresh)}), 890000);

  auto third = sessions_.Rotate(Context(), second->refresh, kDevice, kIP);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(Do({"HGET", record, "gen"}).str, "2");
}

TEST_F(HumanRedisTest, ReuseOfARotatedTokenWaitsThenRevokesThenIsForgotten) {
  Tokens first = MustMint();
  const std::string sid = SessionOf(first.access);
  const std::string index = P("ip-sessions:") + Hash(kIP);
  // Puts first.refresh in the state under test: rotated, with its grace and spent markers both
  // written.
  auto second = sessions_.Rotate(Context(), first.refresh, kDevice, kIP);
  ASSERT_TRUE(second);

  // Within 10 s (grace and spent markers both present): the grace marker wins.
  auto r = sessions_.Rotate(Context(), first.refresh, kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrRotationInProgress));
  // A repeat within the grace period, such as a client's retry, leaves the new pair usable.
  EXPECT_GT(Remaining(*second), Duration::zero());

  // After 10 s and within 15 min: the session goes, the new pair with it, whatever the binding.
  Do({"DEL", P("grace:") + Hash(first.refresh)});
  // Sent from another device on purpose: a binding mismatch elsewhere only refuses, but for a
  // spent token it does not prevent the revocation.
  r = sessions_.Rotate(Context(), first.refresh, std::string(64, 'e'), kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrSessionRevoked));
  // Is also matches the broader error, so a caller that only handles ErrVerificationRequired
  // covers revocation too. SameAs separates the two cases.
  EXPECT_TRUE(Is(r.error(), ErrVerificationRequired));
  EXPECT_EQ(Int({"EXISTS", P("session:") + sid}), 0);
  EXPECT_EQ(Do({"ZSCORE", index, sid}).kind, redis::ReplyKind::kNil);
  EXPECT_EQ(Remaining(*second), Duration::zero());
  // The successor token was never rotated itself, so it has no spent marker. It is refused plainly
  // because its session is gone.
  r = sessions_.Rotate(Context(), second->refresh, kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrVerificationRequired));

  // After 15 min the token is simply unknown.
  Do({"DEL", P("spent:") + Hash(first.refresh)});
  r = sessions_.Rotate(Context(), first.refresh, kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrVerificationRequired));
}

TEST_F(HumanRedisTest, RotationIsRefusedForAnotherBindingAndAfterTheLifetime) {
  Tokens t = MustMint();
  const std::string sid = SessionOf(t.access);
  const std::string record = P("session:") + sid;
  const std::string index = P("ip-sessions:") + Hash(kIP);

  // Another address or device: refused, nothing changes, the token still rotates at home.
  const auto keys = Keys();
  // The explicit std::string values give both pairs the same type, which the braced list needs.
  // The first case changes only the address, the second only the device.
  for (auto [device, ip] :
       {std::pair{kDevice, std::string("192.0.2.8")}, std::pair{std::string(64, 'e'), kIP}}) {
    auto r = sessions_.Rotate(Context(), t.refresh, device, ip);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrVerificationRequired));
  }
  EXPECT_EQ(Keys(), keys);
  EXPECT_EQ(Do({"HGET", record, "gen"}).str, "0");
  auto turned = sessions_.Rotate(Context(), t.refresh, kDevice, kIP);
  // Succeeds only because the two refusals above left the refresh token unspent.
  ASSERT_TRUE(turned);

  // Past the deadline, or without one: refused, and the record and its index entry go.
  for (const char* deadline : {"past", "missing"}) {
    SCOPED_TRACE(deadline);
    // Yields "ticket-past" and "ticket-missing", as each pass needs an unredeemed ticket.
    Tokens u = MustMint(std::string("ticket-") + deadline);
    const std::string usid = SessionOf(u.access);
    if (std::string(deadline) == "past") {
      // The script may run in this same millisecond, so a deadline equal to the current time
      // already has to count as past.
      Do({"HSET", P("session:") + usid, "deadline", std::to_string(NowMs())});
    } else {
      // A record without a deadline is treated as expired, not as unlimited.
      Do({"HDEL", P("session:") + usid, "deadline"});
    }
    auto r = sessions_.Rotate(Context(), u.refresh, kDevice, kIP);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrVerificationRequired));
    EXPECT_EQ(Int({"EXISTS", P("session:") + usid}), 0);
    EXPECT_EQ(Do({"ZSCORE", index, usid}).kind, redis::ReplyKind::kNil);
  }
}

TEST_F(HumanRedisTest, EndDropsTheSessionOfTheAccessToken) {
  Tokens t = MustMint();
  const std::string sid = SessionOf(t.access);
  // Ending a session is a success even when there is none: neither a malformed token nor an
  // unknown one is an error, and the live session stays untouched.
  EXPECT_TRUE(sessions_.End(Context(), "short", kIP));
  EXPECT_TRUE(sessions_.End(Context(), std::string(64, 'f'), kIP));
  EXPECT_GT(Remaining(t), Duration::zero());

  ASSERT_TRUE(sessions_.End(Context(), t.access, kIP));
  // EXISTS with two keys returns how many of them exist, so 0 means that both are gone.
  EXPECT_EQ(Int({"EXISTS", P("session:") + sid, P("access:") + Hash(t.access)}), 0);
  EXPECT_EQ(Do({"ZSCORE", P("ip-sessions:") + Hash(kIP), sid}).kind, redis::ReplyKind::kNil);
  // The refresh key is left to expire, but without its record it cannot rotate.
  EXPECT_EQ(Int({"EXISTS", P("refresh:") + Hash(t.refresh)}), 1);
  auto r = sessions_.Rotate(Context(), t.refresh, kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrVerificationRequired));
}

TEST_F(HumanRedisTest, RacingMintsAndRotationsHaveOneWinner) {
  constexpr int kRacers = 8;
  // Runs fn on eight threads that the latch releases together. The vector is declared after the
  // latch and so destroyed first; its jthreads join there, which keeps the latch alive for them
  // and makes the counters final when race returns.
  auto race = [&](auto fn) {
    std::latch go(kRacers);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        fn(i);
      });
    }
  };
  std::atomic<int> minted = 0, refused = 0;
  race([&](int) {
    auto r = sessions_.Mint(Context(), "shared", kDevice, kIP, kMarker);
    if (r) ++minted;
    // Counts only the expected refusal. A loser with some other error is in neither counter, and
    // the sum falls short of eight.
    if (!r && r.error().SameAs(ErrVerificationRequired)) ++refused;
  });
  EXPECT_EQ(minted, 1);
  EXPECT_EQ(refused, kRacers - 1);

  // Uses the default ticket, since "shared" was redeemed in the first race.
  Tokens t = MustMint();
  std::atomic<int> rotated = 0, waiting = 0;
  race([&](int) {
    auto r = sessions_.Rotate(Context(), t.refresh, kDevice, kIP);
    if (r) ++rotated;
    if (!r && r.error().SameAs(ErrRotationInProgress)) ++waiting;
  });
  EXPECT_EQ(rotated, 1);
  // The losers run after the winner has removed the old refresh key but within its 10 s of grace,
  // so they are told to wait and the session survives the race.
  EXPECT_EQ(waiting, kRacers - 1);
}

TEST_F(HumanRedisTest, LogStreamLeasesHoldFourPerSubject) {
  const std::string subject = Hash(kIP);
  const std::string key = leases_.Prefix + "log-stream:" + subject;
  EXPECT_EQ(key, base_ + "human:log-stream:" + subject);
  // Errors and refusals both return false, but an error also fails the test, so a false result can
  // be read as "no free place".
  auto acquire = [&](const std::string& s, const std::string& token) {
    auto r = leases_.AcquireLogStream(Context(), s, token);
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r;
  };
  auto renew = [&](const std::string& token) {
    auto r = leases_.RenewLogStream(Context(), subject, token);
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(acquire(subject, "s" + std::to_string(i)));
  EXPECT_FALSE(acquire(subject, "s4"));
  EXPECT_TRUE(acquire(Hash("192.0.2.8"), "s4"));  // another subject has its own four
  long long ttl = Int({"PTTL", key});
  EXPECT_GT(ttl, 25000);
  EXPECT_LE(ttl, 30000);

  ASSERT_TRUE(leases_.ReleaseLogStream(Context(), subject, "s0"));
  EXPECT_TRUE(acquire(subject, "s4"));
  EXPECT_FALSE(acquire(subject, "s5"));

  // A renewal moves the lease 30 s ahead of now.
  Do({"ZADD", key, std::to_string(NowMs() + 1000), "s1"});
  EXPECT_TRUE(renew("s1"));
  EXPECT_GT(std::stoll(Do({"ZSCORE", key, "s1"}).str), NowMs() + 25000);

  // A lease that ran out no longer counts and is never revived.
  Do({"ZADD", key, std::to_string(NowMs()), "s2"});
  EXPECT_FALSE(renew("s2"));
  // Takes the place of the expired s2; counting it would have made s5 a fifth lease.
  EXPECT_TRUE(acquire(subject, "s5"));
  EXPECT_FALSE(renew("s2"));
  EXPECT_EQ(Do({"ZSCORE", key, "s2"}).kind, redis::ReplyKind::kNil);

  // A token never acquired: not held, and releasing it is no error.
  EXPECT_FALSE(renew("never"));
  EXPECT_TRUE(leases_.ReleaseLogStream(Context(), subject, "never"));
}

TEST_F(HumanRedisTest, FiveParallelAcquiresGetExactlyFourLeases) {
  std::atomic<int> granted = 0, failed = 0;
  {
    // The inner block joins the threads at its end, before the counters are read.
    std::latch go(5);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto r = leases_.AcquireLogStream(Context(), "subject", "stream-" + std::to_string(i));
        // Kept apart from refusals, so an error cannot pass for the one acquire that should be
        // turned away.
        if (!r) ++failed;
        if (r && *r) ++granted;
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(granted, 4);
}

// Without Redis no caller gets an answer it could act on: every operation fails with an error
// (never "verification required", never a lease), and the first request after Redis is back
// succeeds on the same client.
TEST(HumanOutageTest, FailsClosedWhileRedisIsGoneAndRecoversWhenItReturns) {
  // A server of its own, because the test kills it; the shared one would take other tests down
  // with it. That is also why the fixed production prefixes can be used without cleanup.
  rt::OwnServer server;
  if (Status st = server.Start(); !st) {
    if (rt::RequireServices()) FAIL() << st.error().Text();
    GTEST_SKIP() << st.error().Text();
  }
  auto client = server.NewClient();
  ASSERT_TRUE(client);
  auto state = std::make_shared<Redis>();
  state->EnforcementPrefix = "cvn:enforcement:";
  state->Client = *client;
  state->Prefix = std::string(kSessionPrefix);
  Sessions s{.State = state};
  Redis leases;
  leases.Client = *client;
  leases.Prefix = std::string(kLeasePrefix);
  // Needed after each start, since the server comes back empty and a mint without the ready field
  // is refused. The ASSERT inside leaves only the lambda, not the test.
  auto ready = [&] {
    auto r = (*client)->Do(Context(), {"HSET", "cvn:enforcement:ban-snapshot", "ready", "1"});
    ASSERT_TRUE(r) << r.error().Text();
  };
  ready();
  // Gives the outage checks tokens that were valid, and a lease that was held, when the server
  // went away. The failures below therefore cannot be blamed on unknown input.
  auto minted = s.Mint(Context(), "ticket-1", kDevice, kIP, kMarker);
  ASSERT_TRUE(minted) << minted.error().Text();
  ASSERT_TRUE(leases.AcquireLogStream(Context(), "subject", "held").value());

  auto expect_all_fail = [&] {
    auto allowed = s.AllowIssue(Context(), kIP);
    // Tests that there is no value at all. A Result holding false would still convert to true, so
    // an ordinary refusal does not satisfy this.
    EXPECT_FALSE(allowed);
    auto m = s.Mint(Context(), "ticket-2", kDevice, kIP, kMarker);
    ASSERT_FALSE(m);
    // Telling a client to verify again during an outage would discard a session that may be
    // intact, so the error has to be distinguishable.
    EXPECT_FALSE(Is(m.error(), ErrVerificationRequired)) << m.error().Text();
    EXPECT_FALSE(s.Remaining(Context(), minted->access, kDevice, kIP));
    auto r = s.Rotate(Context(), minted->refresh, kDevice, kIP);
    ASSERT_FALSE(r);
    EXPECT_FALSE(Is(r.error(), ErrVerificationRequired)) << r.error().Text();
    EXPECT_FALSE(Is(r.error(), ErrRotationInProgress));
    EXPECT_FALSE(s.End(Context(), minted->access, kIP));
    EXPECT_FALSE(leases.AcquireLogStream(Context(), "subject", "new"));
    EXPECT_FALSE(leases.RenewLogStream(Context(), "subject", "held"));
    // Releasing an unheld token is no error on a live server; here it fails because the command
    // could not be carried out.
    EXPECT_FALSE(leases.ReleaseLogStream(Context(), "subject", "held"));
  };
  server.Kill();
  {
    SCOPED_TRACE("redis stopped");
    expect_all_fail();
  }

  // Back (empty): the next requests succeed.
  ASSERT_TRUE(server.Start());
  ready();
  auto again = s.Mint(Context(), "ticket-3", kDevice, kIP, kMarker);
  ASSERT_TRUE(again) << again.error().Text();
  auto left = s.Remaining(Context(), again->access, kDevice, kIP);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_GT(*left, Duration::zero());
  EXPECT_TRUE(s.AllowIssue(Context(), kIP).value());
  EXPECT_TRUE(leases.AcquireLogStream(Context(), "subject", "new").value());

  // Stopped in the middle of a request: the request fails, the next one after the restart works.
  server.Freeze();
  // Starts out as a success, so the later check fails unless the request really stored an error.
  Result<Duration> during = Duration::zero();
  {
    std::jthread request([&] { during = s.Remaining(Context(), again->access, kDevice, kIP); });
    // Gives the thread time to send its request before the kill. The block's end then joins the
    // thread, so during is fully written before it is read.
    std::this_thread::sleep_for(milliseconds(200));
    server.Kill();
  }
  EXPECT_FALSE(during);
  ASSERT_TRUE(server.Start());
  ready();
  // The client that lost its connection in the middle of a request is used again without being
  // rebuilt.
  auto after = s.Mint(Context(), "ticket-4", kDevice, kIP, kMarker);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_GT(s.Remaining(Context(), after->access, kDevice, kIP).value(), Duration::zero());
}

}  // namespace
}  // namespace cvn::human
