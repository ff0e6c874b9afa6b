// Token texts and the last-use batching, without a database: the flush's writer and the clock
// are replaced through PostgresTestPeer.
#include "internal/store/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/logging/logger.h"
#include "internal/store/postgres_peer_test.h"

namespace cvn::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using Peer = PostgresTestPeer;

Time T(int s) { return Time(seconds(1767323045 + s)); }

// Records every write the flush makes.
struct Writes {
  std::mutex mu;
  std::vector<std::map<std::int64_t, Time>> calls;  // protected by mu
  // Whether each call's context had ended, and the time it had left, when the call ran.
  std::vector<bool> done;                                          // protected by mu
  std::vector<std::optional<Context::Clock::duration>> remaining;  // protected by mu
  std::function<Status()> result = [] { return OkStatus(); };

  Peer::TouchWriter Writer() {
    return [this](const Context& ctx, const std::vector<std::int64_t>& ids,
                  const std::vector<Time>& times) {
      std::map<std::int64_t, Time> call;
      for (std::size_t i = 0; i < ids.size(); ++i) call[ids[i]] = times[i];
      {
        std::lock_guard lock(mu);
        calls.push_back(call);
        done.push_back(ctx.Done());
        remaining.push_back(ctx.Remaining());
      }
      return result();
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger Logger() {
    return logging::NewWithWriter(nullptr, [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(TokensTest, GeneratedTokensHaveTheDocumentedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = generateToken();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->size(), 47u) << *t;
    ASSERT_TRUE(t->starts_with("cvn_")) << *t;
    for (char c : t->substr(4)) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *t;
    }
    EXPECT_EQ(Base64URLDecode(t->substr(4)).value_or("").size(), 32u);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TokensTest, TheDigestCoversTheWholeText) {
  std::string token = "cvn_abc";
  std::string digest = hashToken(token);
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(HexEncode(digest), Sha256Hex(token));
  EXPECT_NE(digest, hashToken("abc"));
}

TEST(TokensTest, UsesAreBatchedPerTokenWithTheLatestTime) {
  auto pg = Peer::New(Pool());
  Writes writes;
  Peer::SetTouchWriter(*pg, writes.Writer());
  Time now = T(0);
  Peer::SetClock(*pg, [&] { return now; });

  ASSERT_TRUE(pg->FlushTokenTouches(Context()));
  EXPECT_EQ(writes.Count(), 0u);  // nothing recorded: no statement

  Peer::Touch(*pg, 1);
  Peer::Touch(*pg, 2);
  now = T(5);
  Peer::Touch(*pg, 1);
  ASSERT_TRUE(pg->FlushTokenTouches(Context()));
  ASSERT_EQ(writes.Count(), 1u);
  EXPECT_EQ(writes.calls[0], (std::map<std::int64_t, Time>{{1, T(5)}, {2, T(0)}}));

  ASSERT_TRUE(pg->FlushTokenTouches(Context()));
  EXPECT_EQ(writes.Count(), 1u);  // already written
}

TEST(TokensTest, AFailedFlushKeepsTheLaterTimeOfEachToken) {
  auto pg = Peer::New(Pool());
  Time now = T(5);
  Peer::SetClock(*pg, [&] { return now; });
  Peer::Touch(*pg, 1);  // T(5)
  now = T(3);
  Peer::Touch(*pg, 2);  // T(3)

  Writes writes;
  // While the failing write runs, newer and older uses arrive.
  writes.result = [&] {
    now = T(1);
    Peer::Touch(*pg, 1);  // older than the T(5) being written
    now = T(9);
    Peer::Touch(*pg, 2);  // newer than the T(3) being written
    Peer::Touch(*pg, 3);
    return Status(Error("boom"));
  };
  Peer::SetTouchWriter(*pg, writes.Writer());
  auto st = pg->FlushTokenTouches(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "flush token use: boom");
  EXPECT_EQ(Peer::Pending(*pg),
            (std::unordered_map<std::int64_t, Time>{{1, T(5)}, {2, T(9)}, {3, T(9)}}));

  // Without new uses, the taken ones simply come back.
  auto pg2 = Peer::New(Pool());
  Peer::SetClock(*pg2, [] { return T(7); });
  Peer::Touch(*pg2, 4);
  Writes failing;
  failing.result = [] { return Status(Error("down")); };
  Peer::SetTouchWriter(*pg2, failing.Writer());
  EXPECT_FALSE(pg2->FlushTokenTouches(Context()));
  EXPECT_EQ(Peer::Pending(*pg2), (std::unordered_map<std::int64_t, Time>{{4, T(7)}}));
}

TEST(TokensTest, TheFlusherTicksLogsFailuresAndFlushesOnceMoreOnStop) {
  auto pg = Peer::New(Pool());
  Writes writes;
  // Every write of the ticking thread fails; the final flush runs on this thread and succeeds.
  const std::thread::id test_thread = std::this_thread::get_id();
  writes.result = [&] {
    return std::this_thread::get_id() == test_thread ? OkStatus() : Status(Error("db down"));
  };
  Peer::SetClock(*pg, [] { return T(0); });
  Peer::SetTouchWriter(*pg, writes.Writer());
  Lines lines;
  logging::Logger log = lines.Logger();

  auto [ctx, cancel] = WithCancel(Context());
  auto stop = pg->StartTokenTouch(ctx, milliseconds(20), &log);
  Peer::Touch(*pg, 1);
  auto until = std::chrono::steady_clock::now() + seconds(5);
  while (writes.Count() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GE(writes.Count(), 2u);  // failed and retried at the next tick
  auto got = lines.Get();
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(
      got[0],
      HasSubstr(R"(level=WARN msg="could not record token use" error="flush token use: db down")"));

  // The final flush runs after the parent context ended, on a fresh deadline of its own. (A
  // tick already under way when the context ends may still add a failed write before it.)
  cancel();
  std::size_t before = writes.Count();
  stop();
  ASSERT_GE(writes.Count(), before + 1);
  EXPECT_FALSE(writes.done.back());
  ASSERT_TRUE(writes.remaining.back().has_value());
  EXPECT_LE(*writes.remaining.back(), seconds(10));
  EXPECT_GT(*writes.remaining.back(), seconds(5));
  EXPECT_EQ(writes.calls.back(), (std::map<std::int64_t, Time>{{1, T(0)}}));
  EXPECT_TRUE(Peer::Pending(*pg).empty());
  stop();  // a second call does nothing
}

TEST(TokensTest, ANonPositiveIntervalMeansAMinute) {
  auto pg = Peer::New(Pool());
  Writes writes;
  std::atomic<bool> stop_fail{false};
  writes.result = [&] { return stop_fail ? Status(Error("gone")) : OkStatus(); };
  Peer::SetTouchWriter(*pg, writes.Writer());
  Lines lines;
  logging::Logger log = lines.Logger();
  auto stop = pg->StartTokenTouch(Context(), Duration::zero(), &log);
  Peer::Touch(*pg, 1);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(writes.Count(), 0u);  // no tick yet
  stop_fail = true;
  stop();
  EXPECT_EQ(writes.Count(), 1u);  // the final flush
  auto got = lines.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(
      got[0],
      HasSubstr(R"(msg="could not record token use on shutdown" error="flush token use: gone")"));
}

TEST(TokensTest, DroppingTheStopFunctionEndsTheTask) {
  auto pg = Peer::New(Pool());
  Writes writes;
  Peer::SetTouchWriter(*pg, writes.Writer());
  { auto stop = pg->StartTokenTouch(Context(), seconds(3600)); }
  // Reaching this line means the task was stopped and joined.
  EXPECT_EQ(writes.Count(), 0u);
}

}  // namespace
}  // namespace cvn::store
