#include "internal/redis/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/redis/client.h"
#include "internal/redis/script.h"

namespace cvn::redis {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct UrlCase {
  std::string url{};
  std::string network{};
  std::string addr{};
  std::string username{};
  std::string password{};
  int db = 0;
  bool tls = false;
  std::string server_name{};
  bool insecure = false;
};

TEST(ParseURL, Accepts) {
  const UrlCase cases[] = {
      {.url = "redis://localhost:6379/0", .network = "tcp", .addr = "localhost:6379"},
      {.url = "redis://user:s3cret@example.com:1234/3",
       .network = "tcp",
       .addr = "example.com:1234",
       .username = "user",
       .password = "s3cret",
       .db = 3},
      {.url = "redis://:s3cret@cache",
       .network = "tcp",
       .addr = "cache:6379",
       .password = "s3cret"},
      {.url = "redis://alice@cache", .network = "tcp", .addr = "cache:6379", .username = "alice"},
      {.url = "redis://", .network = "tcp", .addr = "localhost:6379"},
      {.url = "redis://:7000", .network = "tcp", .addr = "localhost:7000"},
      {.url = "REDIS://Cache:1/", .network = "tcp", .addr = "Cache:1"},
      {.url = "redis://[::1]:7000/2", .network = "tcp", .addr = "[::1]:7000", .db = 2},
      {.url = "redis://[::1]", .network = "tcp", .addr = "[::1]:6379"},
      {.url = "redis://cache/1?db=5", .network = "tcp", .addr = "cache:6379", .db = 5},
      {.url = "redis://cache//4/", .network = "tcp", .addr = "cache:6379", .db = 4},
      {.url = "redis://us%40er:p%40ss%2F@cache",
       .network = "tcp",
       .addr = "cache:6379",
       .username = "us@er",
       .password = "p@ss/"},
      {.url = "rediss://cache.example.com:6380",
       .network = "tcp",
       .addr = "cache.example.com:6380",
       .tls = true,
       .server_name = "cache.example.com"},
      {.url = "rediss://10.0.0.5?skip_verify=true",
       .network = "tcp",
       .addr = "10.0.0.5:6379",
       .tls = true,
       .server_name = "10.0.0.5",
       .insecure = true},
      {.url = "rediss://h?skip_verify=",
       .network = "tcp",
       .addr = "h:6379",
       .tls = true,
       .server_name = "h"},
      {.url = "unix:///run/redis.sock?db=4", .network = "unix", .addr = "/run/redis.sock", .db = 4},
      {.url = "unix://u:s3cret@/run/redis.sock",
       .network = "unix",
       .addr = "/run/redis.sock",
       .username = "u",
       .password = "s3cret"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o.has_value()) << o.error().Text();
    EXPECT_EQ(o->network, c.network);
    EXPECT_EQ(o->addr, c.addr);
    EXPECT_EQ(o->username, c.username);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->db, c.db);
    ASSERT_EQ(o->tls.has_value(), c.tls);
    if (c.tls) {
      EXPECT_EQ(o->tls->server_name, c.server_name);
      EXPECT_EQ(o->tls->insecure_skip_verify, c.insecure);
      EXPECT_TRUE(o->tls->ca_file.empty() && o->tls->cert_file.empty());
    }
    // Options the URL does not name keep their "use the default" values.
    EXPECT_EQ(o->dial_timeout, Duration(0));
    EXPECT_EQ(o->pool_size, 0);
  }
}

TEST(ParseURL, QueryOptions) {
  auto o = ParseURL(
      "redis://cache?dial_timeout=5&read_timeout=250ms&write_timeout=0&pool_size=7"
      "&pool_timeout=1m30s&client_name=cvn&protocol=2&pool_size=8");
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(o->dial_timeout, seconds(5));  // a bare number is seconds
  EXPECT_EQ(o->read_timeout, milliseconds(250));
  EXPECT_LT(o->write_timeout, Duration(0));  // 0 or less in a URL: no time-out
  EXPECT_EQ(o->pool_size, 8);                // the last of repeated values wins
  EXPECT_EQ(o->pool_timeout, seconds(90));
  EXPECT_EQ(o->client_name, "cvn");
}

TEST(ParseURL, Refuses) {
  // Every URL carries the password "s3cret"; no message may show it.
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://u:s3cret@h", "redis: invalid URL scheme: ftp"},
      {"redis://u:s3cret@h/abc", R"(redis: invalid database number: "abc")"},
      {"redis://u:s3cret@h/1/2", "redis: invalid URL path: /1/2"},
      {"redis://u:s3cret@h?foo=1&bar=2&db=1", "redis: unexpected option: bar, foo"},
      {"redis://u:s3cret@h?skip_verify=true", "redis: unexpected option: skip_verify"},
      {"redis://u:s3cret@h?max_retries=3", "redis: unexpected option: max_retries"},
      {"redis://u:s3cret@h?dial_timeout=abc",
       R"(redis: invalid dial_timeout duration: time: invalid duration "abc")"},
      {"redis://u:s3cret@h?pool_size=x",
       R"(redis: invalid pool_size number: "x" is not a base-10 integer)"},
      {"redis://u:s3cret@h?db=x",
       R"(redis: invalid database number: "x" is not a base-10 integer)"},
      {"redis://u:s3cret@h?db=99999999999",
       R"(redis: invalid database number: "99999999999" is out of range)"},
      {"redis://u:s3cret@h?protocol=3",
       "redis: unsupported protocol 3: this client speaks RESP2 only"},
      {"rediss://u:s3cret@h?skip_verify=yes",
       R"(redis: invalid skip_verify boolean: expected true/false/1/0 or an empty string, got "yes")"},
      {"unix://u:s3cret@", "redis: empty unix socket path"},
      {"redis://u:s3cr%zzet@h", "redis: invalid URL"},
      {"redis://h:x1", R"(redis: invalid URL: invalid port ":x1" after host)"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto o = ParseURL(url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Text(), want);
    EXPECT_THAT(o.error().Text(), ::testing::Not(::testing::HasSubstr("s3cr")));
  }
}

TEST(ClientNew, AppliesDefaults) {
  auto c = Client::New(Options{});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const Options& o = (*c)->options();
  EXPECT_EQ(o.network, "tcp");
  EXPECT_EQ(o.addr, "localhost:6379");
  EXPECT_EQ(o.dial_timeout, seconds(3));
  EXPECT_EQ(o.read_timeout, seconds(3));
  EXPECT_EQ(o.write_timeout, seconds(3));
  EXPECT_EQ(o.pool_timeout, seconds(4));
  EXPECT_EQ(o.pool_size, 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

  Options none;
  none.read_timeout = Duration(-1);
  auto n = Client::New(none);
  ASSERT_TRUE(n.has_value());
  EXPECT_LT((*n)->options().read_timeout, Duration(0));
  EXPECT_EQ((*n)->options().pool_timeout, seconds(30));
}

TEST(ClientNew, RefusesBadOptions) {
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  const std::pair<Options, std::string> cases[] = {
      {with([](Options& o) { o.network = "udp"; }), R"(redis: unsupported network "udp")"},
      {with([](Options& o) { o.addr = "cache"; }),
       R"(redis: invalid address "cache": missing port in address)"},
      {with([](Options& o) { o.addr = "::1:6379"; }),
       R"(redis: invalid address "::1:6379": too many colons in address)"},
      {with([](Options& o) { o.addr = "cache:70000"; }),
       R"(redis: invalid address "cache:70000": invalid port)"},
      {with([](Options& o) { o.network = "unix"; }), "redis: empty unix socket path"},
      {with([](Options& o) { o.db = -1; }), "redis: invalid database number -1"},
      {with([](Options& o) {
         o.tls = TLSOptions{.ca_pem = "-----BEGIN KEY-----\n-----END KEY-----\n"};
       }),
       "redis: tls: the CA bundle contains no certificates"},
      {with([](Options& o) { o.tls = TLSOptions{.ca_file = "/nonexistent/ca.pem"}; }),
       "redis: tls: ca file: open /nonexistent/ca.pem: no such file or directory"},
      {with([](Options& o) { o.tls = TLSOptions{.cert_file = "/nonexistent/c.pem"}; }),
       "redis: tls: load client certificate: open /nonexistent/c.pem: no such file or "
       "directory"},
  };
  for (const auto& [opts, want] : cases) {
    SCOPED_TRACE(want);
    auto c = Client::New(opts);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), want);
  }
}

TEST(Script, HashIsTheSha1OfTheText) {
  EXPECT_EQ(Script("return 1").Hash(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace cvn::redis
