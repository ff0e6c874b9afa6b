// Test support for the store's PostgreSQL tests: a fresh database per test on the server named
// by CVN_TEST_DATABASE_URL (scripts/services.sh starts one), dropped again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/url.h"
#include "internal/store/dsn.h"
#include "internal/store/pool.h"

namespace cvn::store::testing {

// The server URL, or empty (after GTEST_SKIP or FAIL in the caller's SetUp).
inline std::string ServerURL() {
  const char* url = std::getenv("CVN_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') return "";
  return url;
}

inline bool ServicesRequired() {
  const char* require = std::getenv("CVN_TEST_REQUIRE_SERVICES");
  return require != nullptr && std::string(require) == "1";
}

// The URL of database `name` on the server of `server_url`.
inline std::string DatabaseURL(const std::string& server_url, const std::string& name) {
  auto u = URL::Parse(server_url);
  if (!u) return "";
  u->Path = "/" + name;
  u->RawPath.clear();
  return u->String();
}

// A pool on the server's maintenance database, for CREATE/DROP DATABASE.
inline Pool AdminPool(const std::string& server_url) {
  auto cfg = ParseConfig(server_url);
  if (!cfg) return Pool();
  cfg->max_conns = 2;
  return Pool(std::move(*cfg));
}

// A pool on `url` with at most `max_conns` sessions.
inline Pool PoolFor(const std::string& url, int max_conns = 4) {
  auto cfg = ParseConfig(url);
  EXPECT_TRUE(cfg.has_value()) << url;
  if (!cfg) return Pool();
  cfg->max_conns = max_conns;
  return Pool(std::move(*cfg));
}

// Base fixture: creates database `url_` before each test and drops it after.
class FreshDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerURL();
    if (server_.empty()) {
      if (ServicesRequired()) FAIL() << "CVN_TEST_DATABASE_URL is not set";
      GTEST_SKIP() << "CVN_TEST_DATABASE_URL is not set; start PostgreSQL with scripts/services.sh";
    }
    admin_ = AdminPool(server_);
    ASSERT_TRUE(admin_) << "cannot parse CVN_TEST_DATABASE_URL";
    name_ = "cvn_store_test_" + HexEncode(RandomBytes(6).value());
    auto st = admin_.Exec(Context(), "CREATE DATABASE " + name_ + " TEMPLATE template0");
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    url_ = DatabaseURL(server_, name_);
  }

  void TearDown() override {
    if (!admin_ || name_.empty()) return;
    auto st = admin_.Exec(Context(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    admin_.Close();
  }

  std::string server_;
  Pool admin_;
  std::string name_;
  std::string url_;
};

}  // namespace cvn::store::testing
