#include "internal/httpapi/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/sse_client_test.h"
#include "internal/httpserver/server.h"

namespace cvn::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::NewRequest;
using testing::ResponseRecorder;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  limiterSet::Clock Fn() {
    return [this] { return now; };
  }
};

// The retry-after header tooManyRequests gives for `delay`.
std::string RetryAfter(Duration delay) {
  ResponseRecorder w;
  tooManyRequests(w, delay);
  return w.Get("Retry-After");
}

TEST(LimiterSet, BurstThenRefusalWithRoundedRetry) {
  struct Case {
    const char* name;
    double rps;
    int burst;
  };
  for (const Case& c : {Case{"per ip defaults", 2, 5}, Case{"per token defaults", 10, 40}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    limiterSet set(c.rps, c.burst, clock.Fn());
    for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(set.allow("k").first) << i;
    auto [ok, delay] = set.allow("k");
    EXPECT_FALSE(ok);
    EXPECT_EQ(delay,
              std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1 / c.rps)));
    EXPECT_EQ(RetryAfter(delay), "1");
    // Another key has its own full bucket.
    EXPECT_TRUE(set.allow("other").first);
  }
}

TEST(LimiterSet, RefusalConsumesNothing) {
  FakeClock clock;
  limiterSet set(2, 1, clock.Fn());
  ASSERT_TRUE(set.allow("k").first);
  // Refused again and again: each refusal announces the same wait, and the wait suffices.
  Duration delay{};
  for (int i = 0; i < 5; ++i) {
    auto [ok, d] = set.allow("k");
    ASSERT_FALSE(ok);
    delay = d;
  }
  EXPECT_EQ(delay, 500ms);
  clock.now += 250ms;
  auto [ok, d] = set.allow("k");
  EXPECT_FALSE(ok);
  EXPECT_EQ(d, 250ms);
  clock.now += d;
  EXPECT_TRUE(set.allow("k").first);
}

TEST(LimiterSet, UnusableBucketRefusesForOneSecond) {
  FakeClock clock;
  limiterSet set(1, 0, clock.Fn());
  EXPECT_EQ(set.allow("k"), std::make_pair(false, Duration(1s)));
}

TEST(LimiterSet, IdleKeysAreSweptWhenANewKeyArrives) {
  FakeClock clock;
  // So slow a refill that only a fresh bucket can grant two requests in a row.
  limiterSet set(0.0001, 2, clock.Fn());
  ASSERT_TRUE(set.allow("old").first);
  ASSERT_TRUE(set.allow("old").first);
  // Idle exactly 10 minutes: kept.
  clock.now += kLimiterIdle;
  ASSERT_TRUE(set.allow("a").first);
  EXPECT_EQ(set.size(), 2u);
  // A known key coming back sweeps nothing, however long "old" has been idle.
  clock.now += 1h;
  ASSERT_TRUE(set.allow("a").first);
  EXPECT_EQ(set.size(), 2u);
  // A new key removes "old" and keeps the key just used.
  ASSERT_TRUE(set.allow("b").first);
  EXPECT_EQ(set.size(), 2u);
  // "old" starts again with a full bucket.
  EXPECT_TRUE(set.allow("old").first);
  EXPECT_TRUE(set.allow("old").first);
  EXPECT_FALSE(set.allow("old").first);
  EXPECT_EQ(set.size(), 3u);
}

TEST(LimiterSet, UseMovesAKeyToTheBackOfTheSweep) {
  FakeClock clock;
  limiterSet set(1, 5, clock.Fn());
  ASSERT_TRUE(set.allow("a").first);
  ASSERT_TRUE(set.allow("b").first);
  clock.now += 9min;
  ASSERT_TRUE(set.allow("a").first);  // "a" is now newer than "b"
  clock.now += 2min;
  ASSERT_TRUE(set.allow("c").first);  // "b" idle 11 min: gone; "a" idle 2 min: kept
  EXPECT_EQ(set.size(), 2u);
  clock.now += 9min;
  ASSERT_TRUE(set.allow("d").first);  // "a" idle 11 min: gone
  EXPECT_EQ(set.size(), 2u);
}

TEST(Streams, CapAndRelease) {
  streams s(8);
  std::vector<std::function<void()>> releases;
  for (int i = 0; i < 8; ++i) {
    auto [release, ok] = s.acquire(7);
    ASSERT_TRUE(ok) << i;
    releases.push_back(release);
  }
  auto [none, refused] = s.acquire(7);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(none);
  EXPECT_TRUE(s.acquire(8).second);  // another token is not affected

  // A release called twice (by every exit path of a stream) frees one slot.
  releases[0]();
  releases[0]();
  EXPECT_EQ(s.open(7), 7);
  auto [again, ok] = s.acquire(7);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(s.acquire(7).second);
  again();
  for (std::size_t i = 1; i < releases.size(); ++i) releases[i]();
  EXPECT_EQ(s.open(7), 0);
}

TEST(Streams, ConcurrentReleasesOfOneSlot) {
  streams s(2);
  auto [a, ok_a] = s.acquire(1);
  auto [b, ok_b] = s.acquire(1);
  ASSERT_TRUE(ok_a && ok_b);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { a(); });
  }
  EXPECT_EQ(s.open(1), 1);
  b();
  EXPECT_EQ(s.open(1), 0);
}

TEST(Streams, NoCap) {
  streams s(0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.acquire(1).second);
  EXPECT_EQ(s.open(1), 0);
}

// Redis enforcement stand-in: answers `delay` or `error`, recording what it was asked.
class FakeEnforcer : public RequestEnforcer {
 public:
  Result<Duration> Allow(const Context& ctx, std::string_view ip, bool is_download) override {
    calls.push_back({std::string(ip), is_download});
    had_deadline = ctx.Deadline().has_value();
    if (error) return *error;
    return delay;
  }
  struct Call {
    std::string ip;
    bool download;
  };
  std::vector<Call> calls;
  Duration delay{};
  std::optional<Error> error;
  bool had_deadline = false;
};

// Runs `path` through limitByIP in front of a handler that answers 204.
ResponseRecorder Serve(const Server& s, std::string_view path,
                       std::string remote = "192.0.2.7:40000") {
  HandlerFunc h = s.limitByIP([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Request r = NewRequest("GET", path);
  r.RemoteAddr = std::move(remote);
  ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(LimitByIP, AnonymousDeploymentAsksRedis) {
  FakeEnforcer enforcer;
  Server s;
  s.RequestEnforcement = &enforcer;
  // The per-address bucket is never also applied there.
  s.limits =
      std::make_shared<RateLimiter>(RateLimiter::Settings{.per_ip_rps = 1, .per_ip_burst = 1});

  ResponseRecorder ok = Serve(s, "/api/v1/modules");
  EXPECT_EQ(ok.StatusCode(), 204);
  EXPECT_EQ(ok.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Serve(s, "/api/v1/modules").StatusCode(), 204);
  EXPECT_TRUE(enforcer.had_deadline);

  ResponseRecorder dl = Serve(s, "/api/v1/builds/abc/artifacts/godot.zip");
  EXPECT_EQ(dl.StatusCode(), 204);
  ASSERT_EQ(enforcer.calls.size(), 3u);
  EXPECT_EQ(enforcer.calls[0].ip, "192.0.2.7");
  EXPECT_FALSE(enforcer.calls[0].download);
  EXPECT_TRUE(enforcer.calls[2].download);

  // Not API paths: no question asked, no header set.
  for (const char* path : {"/", "/healthz", "/readyz", "/assets/app.js", "/apiary"}) {
    ResponseRecorder w = Serve(s, path);
    EXPECT_EQ(w.StatusCode(), 204) << path;
    EXPECT_EQ(w.Get("Cache-Control"), "") << path;
  }
  EXPECT_EQ(enforcer.calls.size(), 3u);

  enforcer.delay = 1500ms;
  ResponseRecorder limited = Serve(s, "/api/v1/builds");
  EXPECT_EQ(limited.StatusCode(), 429);
  EXPECT_EQ(limited.Get("Retry-After"), "2");
  EXPECT_EQ(limited.Get("Cache-Control"), "no-store");
  EXPECT_EQ(limited.body, "{\"error\":\"too many requests\"}\n");

  enforcer.error = Error("redis: connection refused");
  ResponseRecorder down = Serve(s, "/api/v1/builds");
  EXPECT_EQ(down.StatusCode(), 503);
  EXPECT_EQ(down.Get("Retry-After"), "5");
  EXPECT_EQ(down.Get("Cache-Control"), "no-store");
  EXPECT_EQ(down.body, "{\"error\":\"request enforcement temporarily unavailable\"}\n");
}

// Downloads are told apart on the decoded path, so an escaped spelling of an artifact path
// counts against the download window like the plain one, and only artifact paths count: the
// other build routes are ordinary requests.
TEST(LimitByIP, DownloadsAreArtifactPathsDecoded) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api/v1/builds/abc/artifacts/godot.zip", true},
      {"/api/v1/builds/abc/artifacts/godot.zip?checksum=1", true},
      {"/api/v1/builds/abc/%61rtifacts/godot.zip", true},
      {"/api/v1/%62uilds/abc/artifacts/godot.zip", true},
      {"/api/v1/builds/abc%2Fartifacts%2Fgodot.zip", true},
      {"/api/v1/builds/abc", false},
      {"/api/v1/builds/abc/logs", false},
      {"/api/v1/builds/abc/cancel", false},
      {"/api/v1/builds/lookup", false},
      {"/api/v1/builds/", false},
      {"/api/v1/builds", false},
      {"/api/v1/builds/abc/%6cogs", false},
      {"/api/v1/admin/builds/abc/logs", false},
  };
  for (const auto& [target, download] : cases) {
    SCOPED_TRACE(target);
    FakeEnforcer enforcer;
    Server s;
    s.RequestEnforcement = &enforcer;
    EXPECT_EQ(Serve(s, target).StatusCode(), 204);
    ASSERT_EQ(enforcer.calls.size(), 1u);
    EXPECT_EQ(enforcer.calls[0].download, download);
  }
}

int fake_sessions = 0;

TEST(LimitByIP, AnonymousDeploymentLimitsTheVerifiedClient) {
  FakeEnforcer enforcer;
  Server s;
  s.RequestEnforcement = &enforcer;
  s.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
  s.AdminGroup = "admins";
  s.HumanTrustedProxies = {IPPrefix::Parse("10.0.0.0/8").value()};
  HandlerFunc h = s.limitByIP([](ResponseWriter& w, Request&) { w.WriteHeader(204); });

  Request proxied = NewRequest("GET", "/api/v1/builds");
  proxied.RemoteAddr = "10.0.0.2:5000";
  proxied.Headers.Set("X-Real-IP", "198.51.100.9");
  ResponseRecorder ok;
  h(ok, proxied);
  EXPECT_EQ(ok.StatusCode(), 204);
  ASSERT_EQ(enforcer.calls.size(), 1u);
  EXPECT_EQ(enforcer.calls[0].ip, "198.51.100.9");

  // A trusted proxy that names no client: no address to limit by.
  Request unnamed = NewRequest("GET", "/api/v1/builds");
  unnamed.RemoteAddr = "10.0.0.2:5000";
  ResponseRecorder bad;
  h(bad, unnamed);
  EXPECT_EQ(bad.StatusCode(), 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid client address\"}\n");
  EXPECT_EQ(bad.Get("Cache-Control"), "no-store");
  EXPECT_EQ(enforcer.calls.size(), 1u);
}

TEST(LimitByIP, TokenDeploymentBucketPerAddress) {
  Server s;
  s.EnableRateLimiting({});  // defaults: 2 per second, burst 5
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Serve(s, "/api/v1/builds").StatusCode(), 204) << i;
  ResponseRecorder w = Serve(s, "/api/v1/builds");
  EXPECT_EQ(w.StatusCode(), 429);
  EXPECT_EQ(w.Get("Retry-After"), "1");
  EXPECT_EQ(w.Get("Cache-Control"), "");
  // Another address, the front end and health are not held up.
  EXPECT_EQ(Serve(s, "/api/v1/builds", "[2001:db8::1]:443").StatusCode(), 204);
  EXPECT_EQ(Serve(s, "/healthz").StatusCode(), 204);
  EXPECT_EQ(Serve(s, "/index.html").StatusCode(), 204);
}

TEST(LimitByIP, NothingConfiguredPassesEverything) {
  Server s;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Serve(s, "/api/v1/builds").StatusCode(), 204);
}

// Every request target that reaches an API handler through the real server and route table has
// passed the limits, whichever way the target spells its path, in both deployment modes.
TEST(LimitByIP, EveryTargetThatReachesTheAPIIsLimited) {
  enum Reached { kNothing, kAPI, kFrontEnd };
  struct Case {
    std::string target;
    int status;
    Reached reached;
    bool limited;
  };
  const std::vector<Case> cases = {
      {"/api/v1/godot-versions", 200, kAPI, true},
      {"api/v1/godot-versions", 400, kNothing, false},
      {"http://host/api/v1/godot-versions", 200, kAPI, true},
      {"*", 400, kNothing, false},
      {"//api/v1/godot-versions", 200, kFrontEnd, false},
      {"/%61pi/v1/godot-versions", 200, kAPI, true},
  };
  RouteBindings b;
  for (std::string_view name : RouteHandlerNames()) {
    b.handlers[std::string(name)] = [api = name != "StaticHandler"](ResponseWriter& w, Request&) {
      IgnoreError(w.Write(api ? "reached the API" : "reached the front end"),
                  "the client's read checks what arrived");
    };
  }
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous deployment" : "token deployment");
    FakeEnforcer enforcer;
    Server s;
    if (anonymous) {
      s.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
      s.AdminGroup = "admins";
      s.RequestEnforcement = &enforcer;
    }
    httpserver::HttpServerOptions options;
    options.addr = "127.0.0.1:0";
    auto handler = s.HandlerWith(b);
    ASSERT_TRUE(handler) << handler.error().Text();
    auto http = httpserver::HttpServer::Start(options, *handler, Context());
    ASSERT_TRUE(http) << http.error().Text();
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.target);
      // A fresh bucket per request: the loopback address has a key in it once it is asked.
      s.limits = std::make_shared<RateLimiter>(RateLimiter::Settings{});
      enforcer.calls.clear();
      testing::SSEClient c((*http)->Addr());
      c.Get(tc.target);
      EXPECT_EQ(c.ReadHead(), tc.status);
      c.WaitFor("reached", 2000ms);
      const Reached reached = c.body == "reached the API"         ? kAPI
                              : c.body == "reached the front end" ? kFrontEnd
                                                                  : kNothing;
      EXPECT_EQ(reached, tc.reached) << c.body;
      const bool limited = anonymous ? enforcer.calls.size() == 1 : s.limits->byIP.size() == 1;
      EXPECT_EQ(limited, tc.limited);
      EXPECT_TRUE(reached != kAPI || limited) << "an API handler was reached unlimited";
    }
    IgnoreError((*http)->Shutdown(2s), "the test is over; draining is tested elsewhere");
  }
}

}  // namespace
}  // namespace cvn::httpapi
