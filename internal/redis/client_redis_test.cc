// The client against a real Redis: CVN_TEST_REDIS_URL names it (scripts/services.sh starts one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/redis/client.h"

namespace cvn::redis {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::string RandomHex() { return HexEncode(RandomBytes(6).value()); }

// The lines of CLIENT LIST for connections named `name`.
std::vector<std::string> ClientsNamed(Client& admin, const std::string& name) {
  std::vector<std::string> out;
  auto list = admin.Do(Context(), {"CLIENT", "LIST"});
  if (!list) return out;
  std::istringstream in(list->str);
  for (std::string line; std::getline(in, line);) {
    // The spaces on both sides match the whole name, so a longer name that only begins with `name`
    // is not counted.
    if (line.find(" name=" + name + " ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Waits (up to 5 s) until `pred` holds for the connections named `name`.
bool WaitForClients(Client& admin, const std::string& name,
                    const std::function<bool(const std::vector<std::string>&)>& pred) {
  auto until = Clock::now() + seconds(5);
  while (Clock::now() < until) {
    if (pred(ClientsNamed(admin, name))) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Redis lists a client's latest command as cmd=, so a match shows that BLPOP has reached the
// server. Tests wait for this before they cancel, close or compete for the connection.
bool AnyBlocked(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (l.find(" cmd=blpop ") != std::string::npos) return true;
  }
  return false;
}

// Gives each test a random name that marks its connections and keys, so that it can watch its own
// clients in CLIENT LIST and delete its own keys on a shared server. admin_ is not given that
// name, which keeps its connection out of the counts.
class ClientRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CVN_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') {
      const char* require = std::getenv("CVN_TEST_REQUIRE_SERVICES");
      // A missing URL skips the test by default and fails it when this variable is exactly "1".
      // Both macros return from SetUp, so admin_ stays null.
      if (require != nullptr && std::string(require) == "1") {
        FAIL() << "CVN_TEST_REDIS_URL is not set";
      }
      GTEST_SKIP() << "CVN_TEST_REDIS_URL is not set; start Redis with scripts/services.sh";
    }
    auto base = ParseURL(url);
    ASSERT_TRUE(base.has_value()) << base.error().Text();
    base_ = *base;
    name_ = "cvn-test-" + RandomHex();
    prefix_ = name_ + ":";
    admin_ = NewClient(base_);
  }

  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed, and admin_ is null then.
    if (!admin_) return;
    auto keys = admin_->Do(Context(), {"KEYS", prefix_ + "*"});
    // DEL without a key is an error, hence the check for an empty list.
    if (keys && !keys->elements.empty()) {
      std::vector<std::string> del{"DEL"};
      for (const Reply& k : keys->elements) del.push_back(k.str);
      IgnoreError(admin_->Do(Context(), del), "cleanup only; the keys carry the test's own prefix");
    }
  }

  std::unique_ptr<Client> NewClient(const Options& o) {
    auto c = Client::New(o);
    // A failure is recorded without leaving the function, which then returns null. The message
    // after << is evaluated only on failure, so error() is not called on a success.
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Options for a client whose connections carry this test's name in CLIENT LIST.
  Options Named(int pool_size) const {
    Options o = base_;
    o.client_name = name_;
    o.pool_size = pool_size;
    return o;
  }

  // TearDown finds keys by this prefix in admin_'s database; a key stored elsewhere needs its own
  // cleanup.
  std::string Key(std::string_view k) const { return prefix_ + std::string(k); }

  Options base_;
  std::string name_;
  std::string prefix_;
  std::unique_ptr<Client> admin_;
};

TEST_F(ClientRedisTest, RepliesOfEveryKind) {
  Client& c = *admin_;
  Context ctx;
  // The explicit length keeps the NUL bytes, where a plain literal would end after "a"; the tenth
  // byte is the literal's own terminator. CR LF and "$3" resemble RESP framing, so a reader that
  // went by delimiters instead of the length would cut the value short.
  const std::string binary("a\0b\r\n$3\r\n", 10);

  auto set = c.Do(ctx, {"SET", Key("s"), binary});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(*set, Reply::Status("OK"));

  auto get = c.Do(ctx, {"GET", Key("s")});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get, Reply::String(binary));

  auto missing = c.Do(ctx, {"GET", Key("missing")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->IsNil());
  // A missing key is a successful Do with a nil reply; ErrNil appears only when the reply is read
  // as a string.
  EXPECT_TRUE(Is(missing->AsString().error(), ErrNil));

  auto incr = c.Do(ctx, {"INCRBY", Key("n"), "-9000000000"});
  ASSERT_TRUE(incr.has_value());
  // The value does not fit in 32 bits, so a narrower integer on the way would show.
  EXPECT_EQ(incr->AsInteger().value(), -9000000000LL);

  ASSERT_TRUE(c.Do(ctx, {"RPUSH", Key("l"), "a", "", "c"}).has_value());
  auto range = c.Do(ctx, {"LRANGE", Key("l"), "0", "-1"});
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(*range, Reply::Array({Reply::String("a"), Reply::String(""), Reply::String("c")}));

  // A refusal by the server is an Error with its text; the connection stays usable.
  auto wrong = c.Do(ctx, {"INCR", Key("s")});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "ERR value is not an integer or out of range");
  EXPECT_TRUE(IsServerError(wrong.error(), "ERR"));
  // The code is compared as a whole word: "ER" is only a prefix of "ERR".
  EXPECT_FALSE(IsServerError(wrong.error(), "ER"));

  // Nested kinds, including nil and an error line inside an array.
  auto nested = c.Do(ctx, {"EVAL",
                           "return {1, 'two', {3, {}}, false, redis.status_reply('FINE'), "
                           "redis.error_reply('BAD thing')}",
                           "0"});
  ASSERT_TRUE(nested.has_value()) << nested.error().Text();
  // Redis turns Lua false into nil and an empty table into an empty array. Do turns only a
  // top-level error reply into an Error, so the one inside the array stays an element and surfaces
  // when AsString is called on it.
  EXPECT_EQ(*nested,
            Reply::Array({Reply::Integer(1), Reply::String("two"),
                          Reply::Array({Reply::Integer(3), Reply::Array({})}), Reply::Nil(),
                          Reply::Status("FINE"), Reply::ErrorLine("BAD thing")}));
  EXPECT_TRUE(IsServerError(nested->elements[5].AsString().error(), "BAD"));
  EXPECT_THAT(nested->AsInteger().error().Text(),
              "redis: unexpected reply type array, want integer");

  EXPECT_TRUE(c.Ping(ctx).has_value());
}

TEST_F(ClientRedisTest, EvalShaFallsBackToTheTextAfterScriptFlush) {
  Client& c = *admin_;
  Context ctx;
  // The comment makes the script unknown to the server whatever ran before.
  Script script("-- " + name_ + "\nreturn {KEYS[1], ARGV[1], redis.call('INCR', KEYS[1])}");
  auto exists = [&] {
    auto r = c.Do(ctx, {"SCRIPT", "EXISTS", script.Hash()});
    return r && r->elements.size() == 1 && r->elements[0].integer == 1;
  };

  ASSERT_FALSE(exists());
  // Round 1 finds the script unknown and goes through EVAL, round 2 can run by digest, and round 3
  // falls back again after the flush. INCR must return i, so a script that ran twice in round 1
  // would show as 2.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      ASSERT_TRUE(c.Do(ctx, {"SCRIPT", "FLUSH"}).has_value());
    }
    auto r = c.EvalSha(ctx, script, {Key("n")}, {"arg"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, Reply::Array({Reply::String(Key("n")), Reply::String("arg"), Reply::Integer(i)}));
    EXPECT_TRUE(exists());  // EVAL loaded it for the next EVALSHA
  }

  // An error of the script itself comes back as it is, without another attempt.
  Script broken("-- " + name_ + "\nreturn redis.call('INCR', KEYS[1])");
  // INCR inside the script fails on the text "x" with an error other than NOSCRIPT, so EvalSha
  // returns the first result.
  ASSERT_TRUE(c.Do(ctx, {"SET", Key("text"), "x"}).has_value());
  auto err = c.EvalSha(ctx, broken, {Key("text")}, {});
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Text(), HasSubstr("value is not an integer"));
  EXPECT_FALSE(IsServerError(err.error(), "NOSCRIPT"));
}

TEST_F(ClientRedisTest, AuthenticatesAsAnACLUser) {
  Context ctx;
  const std::string user = name_;
  const std::string password = "pw-" + RandomHex();
  // `reset` clears the user before it gets one password, the keys under prefix_ and all commands;
  // the NOPERM check below relies on that key pattern.
  ASSERT_TRUE(admin_
                  ->Do(ctx, {"ACL", "SETUSER", user, "reset", "on", ">" + password,
                             "~" + prefix_ + "*", "+@all"})
                  .has_value());
  // A user is not a key, so TearDown would miss it. `cleanup` is declared before the clients that
  // log in as this user and is thus destroyed after them.
  struct DelUser {
    Client* admin;
    std::string user;
    ~DelUser() {
      IgnoreError(admin->Do(Context(), {"ACL", "DELUSER", user}),
                  "cleanup only; the user has a random name");
    }
  } cleanup{admin_.get(), user};

  Options o = base_;
  o.username = user;
  o.password = password;
  auto c = NewClient(o);
  auto who = c->Do(ctx, {"ACL", "WHOAMI"});
  ASSERT_TRUE(who.has_value()) << who.error().Text();
  EXPECT_EQ(who->str, user);
  EXPECT_TRUE(c->Do(ctx, {"SET", Key("mine"), "1"}).has_value());
  // The user's key pattern applies: the connection really is that user's.
  auto denied = c->Do(ctx, {"SET", "elsewhere-" + name_, "1"});
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(IsServerError(denied.error(), "NOPERM")) << denied.error().Text();

  o.password = "wrong-" + RandomHex();
  auto bad = NewClient(o);
  // Creating the client connects to nothing, so the wrong password shows only here, at the first
  // command.
  auto ping = bad->Ping(ctx);
  ASSERT_FALSE(ping.has_value());
  EXPECT_TRUE(IsServerError(ping.error(), "WRONGPASS")) << ping.error().Text();
  EXPECT_THAT(ping.error().Text(), Not(HasSubstr(o.password)));
}

TEST_F(ClientRedisTest, SelectsTheConfiguredDatabase) {
  Context ctx;
  Options o = base_;
  // Picks a database other than admin_'s, so the same key can be present in one and missing in the
  // other.
  o.db = base_.db == 5 ? 6 : 5;
  auto other = NewClient(o);
  ASSERT_TRUE(other->Do(ctx, {"SET", Key("db"), "x"}).has_value());
  // TearDown looks only in admin_'s database, so this key is deleted through `other`. `cleanup` is
  // declared after that client and so runs while it still exists.
  struct Del {
    Client* c;
    std::string key;
    ~Del() {
      IgnoreError(c->Do(Context(), {"DEL", key}),
                  "cleanup only; the key carries the test's own prefix");
    }
  } cleanup{other.get(), Key("db")};

  EXPECT_EQ(other->Do(ctx, {"GET", Key("db")})->str, "x");
  EXPECT_TRUE(admin_->Do(ctx, {"GET", Key("db")})->IsNil());
  auto info = other->Do(ctx, {"CLIENT", "INFO"});
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->str, HasSubstr(" db=" + std::to_string(o.db) + " "));
}

TEST_F(ClientRedisTest, DeadlineEndsABlockingCommandAndDropsItsConnection) {
  auto c = NewClient(Named(1));
  auto start = Clock::now();  // before the deadline is set, so `took` cannot undercut it
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(200));
  // BLPOP itself would give up after 10 s, far beyond the 1.5 s bound, so an early end comes from
  // the deadline.
  auto r = c->Do(ctx, {"BLPOP", Key("never"), "10"});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(1500));

  // The blocked connection was closed, not given back: the server lets go of it, and the one
  // pool slot serves the next command at once on a fresh connection.
  EXPECT_TRUE(WaitForClients(*admin_, name_, [](const auto& l) { return !AnyBlocked(l); }));
  auto [quick, cancel_quick] = WithTimeout(Context(), seconds(1));
  EXPECT_TRUE(c->Ping(quick).has_value());
}

TEST_F(ClientRedisTest, CancelAndReadTimeoutEndABlockingCommand) {
  {
    auto c = NewClient(Named(2));
    auto [ctx, cancel] = WithCancel(Context());
    std::jthread canceller([&, cancel = cancel] {
      // Cancelling only once BLPOP has reached the server aims at the wait for the reply and not
      // at the dial.
      WaitForClients(*admin_, name_, AnyBlocked);
      cancel();
    });
    auto start = Clock::now();
    auto r = c->Do(ctx, {"BLPOP", Key("never"), "10"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
    EXPECT_LT(Clock::now() - start, seconds(3));
  }
  {
    Options o = base_;
    o.read_timeout = milliseconds(200);
    auto c = NewClient(o);
    auto start = Clock::now();
    // This context has no deadline, so the client's own read time-out ends the call, with its own
    // text.
    auto r = c->Do(Context(), {"BLPOP", Key("never"), "10"});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "redis: read: i/o timeout");
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(1500));
  }
}

TEST_F(ClientRedisTest, WaitingForAFreeConnectionIsBounded) {
  Options o = Named(1);
  o.pool_timeout = milliseconds(300);
  auto c = NewClient(o);
  std::jthread holder([&] {
    IgnoreError(c->Do(Context(), {"BLPOP", Key("held"), "2"}),
                "the call only holds the connection; its answer does not matter");
  });
  // Without this wait the Ping below could take the only connection before the holder does.
  ASSERT_TRUE(WaitForClients(*admin_, name_, AnyBlocked));

  // The context allows 100 ms and the pool 300 ms, so the context's error must come first; the 250
  // ms bound rules out the pool time-out.
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(100));
  auto start = Clock::now();
  auto r = c->Ping(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(Clock::now() - start, milliseconds(250));

  // With no deadline, the 300 ms pool time-out ends this call. Both waits take about 400 ms
  // together, well inside the 2 s for which BLPOP holds the connection.
  r = c->Ping(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPoolTimeout)) << r.error().Text();

  // Once the holder gives its connection back, the next command gets it.
  ASSERT_TRUE(admin_->Do(Context(), {"RPUSH", Key("held"), "v"}).has_value());
  // Do calls Put before it returns, so after the join the connection is back in the pool.
  holder.join();
  EXPECT_TRUE(c->Ping(Context()).has_value());
}

TEST_F(ClientRedisTest, ManyThreadsShareTheClient) {
  auto c = NewClient(Named(4));
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Each thread writes its own key, so a GET that yields another value would reveal
          // replies mixed up between commands.
          std::string key = Key("t" + std::to_string(t));
          std::string value = std::to_string(t) + "-" + std::to_string(i);
          auto set = c->Do(Context(), {"SET", key, value});
          auto get = c->Do(Context(), {"GET", key});
          auto incr = c->Do(Context(), {"INCR", Key("shared")});
          if (!set || !get || get->str != value || !incr) ++failures;
        }
      });
    }
  }
  // The jthreads joined when the block above ended, so the counts are final: 8 threads of 100
  // rounds leave "shared" at 800.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(admin_->Do(Context(), {"GET", Key("shared")})->str, std::to_string(kThreads * kRounds));
  auto open = ClientsNamed(*admin_, name_).size();
  EXPECT_GE(open, 1u);
  EXPECT_LE(open, 4u);
}

TEST_F(ClientRedisTest, CloseAbortsRunningCommandsAndRefusesNewOnes) {
  auto c = NewClient(Named(2));
  ASSERT_TRUE(c->Ping(Context()).has_value());
  Result<Reply> blocked = Error("not run");
  Clock::duration took{};
  std::jthread runner([&] {
    auto start = Clock::now();
    blocked = c->Do(Context(), {"BLPOP", Key("never"), "10"});
    took = Clock::now() - start;
  });
  ASSERT_TRUE(WaitForClients(*admin_, name_, AnyBlocked));
  ASSERT_TRUE(c->Close().has_value());
  // The join orders the thread's writes to `blocked` and `took` before the reads below.
  runner.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(Is(blocked.error(), ErrClosed)) << blocked.error().Text();
  EXPECT_LT(took, seconds(3));

  auto after = c->Do(Context(), {"PING"});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "redis: client is closed");
  // Every connection is gone from the server, idle ones included.
  EXPECT_TRUE(WaitForClients(*admin_, name_, [](const auto& l) { return l.empty(); }));
}

TEST_F(ClientRedisTest, ReplacesAnIdleConnectionTheServerClosed) {
  auto c = NewClient(Named(1));
  auto id = c->Do(Context(), {"CLIENT", "ID"});
  ASSERT_TRUE(id.has_value());
  auto killed = admin_->Do(Context(), {"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.has_value()) << killed.error().Text();
  // Once the server has dropped the connection, TakeIdle is to find the idle one unhealthy, lower
  // open_ from 1 to 0 and so let Get dial again within a pool of one.
  ASSERT_TRUE(WaitForClients(*admin_, name_, [](const auto& l) { return l.empty(); }));

  auto again = c->Do(Context(), {"CLIENT", "ID"});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Redis does not reuse a client ID while it runs, so a different one shows a new connection.
  EXPECT_NE(again->integer, id->integer);
}

}  // namespace
}  // namespace cvn::redis
