// RedisConfig::Client against a real Redis: CVN_TEST_REDIS_URL names it (scripts/services.sh
// starts one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/context.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace cvn::config {
namespace {

// Skips its tests without a server address, unless CVN_TEST_REQUIRE_SERVICES is "1", in which case
// the missing address is a failure. Either way the test body does not run, so `url_` is non-empty
// in every body.
class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CVN_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') {
      const char* require = std::getenv("CVN_TEST_REQUIRE_SERVICES");
      if (require != nullptr && std::string(require) == "1") {
        FAIL() << "CVN_TEST_REDIS_URL is not set";
      }
      GTEST_SKIP() << "CVN_TEST_REDIS_URL is not set; start Redis with scripts/services.sh";
    }
    url_ = url;
  }

  static void ExpectPing(const RedisConfig& cfg) {
    auto client = cfg.Client();
    // A failed assertion leaves only this helper, which is enough as both tests call it last.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto st = (*client)->Ping(ctx);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }

  std::string url_;
};

TEST_F(RedisClientTest, FromURL) {
  RedisConfig cfg;
  cfg.URL = url_;
  ExpectPing(cfg);
}

TEST_F(RedisClientTest, FromHostAndPort) {
  auto u = URL::Parse(url_);
  ASSERT_TRUE(u.has_value());
  RedisConfig cfg;
  cfg.Host = u->Hostname();
  // The URL has to name a port, as `std::stoll` throws on empty text. User and password are not
  // carried over.
  cfg.Port = std::stoll(u->Port());
  cfg.DB = 1;
  ExpectPing(cfg);
}

}  // namespace
}  // namespace cvn::config
