#include "internal/store/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace cvn::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::map<std::string, std::string> Keywords(const PoolConfig& cfg) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : cfg.conn.keywords) out[k] = v;
  return out;
}

TEST(DsnTest, RedactKeepsOnlyTheLocation) {
  struct Case {
    const char* dsn;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://user:secret@db.example:5432/cvn?sslmode=require&password=x",
       "db.example:5432/cvn"},
      {"postgresql://db.example/cvn", "db.example/cvn"},
      {"postgres://user@db.example", "db.example"},
      {"postgres://user@db.example/", "db.example"},
      {"postgres://[::1]:5433/cvn", "[::1]:5433/cvn"},
      {"host=db.example user=u password=secret dbname=cvn", "the configured database"},
      {"postgres:///cvn?host=/run/postgresql", "the configured database"},
      {"", "the configured database"},
      // A password with an unescaped "/" or ":" must not leak through a misread authority.
      {"postgres://user:pa/ss@db.example:5432/cvn", "the configured database"},
      {"postgres://user:pa:ss/x@db/cvn", "the configured database"},
      {"postgres://user:pa:ss@db/cvn", "db/cvn"},
      {"postgres://user:p@ss@db.example:5432/cvn", "db.example:5432/cvn"},
      {"postgres://db.example:notaport/cvn", "the configured database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(Redact(c.dsn), c.want);
    EXPECT_THAT(Redact(c.dsn), Not(HasSubstr("secret")));
  }
}

TEST(DsnTest, PoolSettingsAreTakenOutOfTheString) {
  auto cfg = ParseConfig(
      "postgres://u:p@127.0.0.1:5432/cvn?sslmode=disable&pool_max_conns=7&pool_min_conns=2"
      "&pool_max_conn_lifetime=1h&pool_max_conn_idle_time=30s&pool_health_check_period=1m"
      "&pool_max_conn_lifetime_jitter=5m");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->max_conns, 7);
  EXPECT_EQ(cfg->min_conns, 2);
  EXPECT_EQ(cfg->max_conn_lifetime, std::chrono::hours(1));
  EXPECT_EQ(cfg->max_conn_idle_time, std::chrono::seconds(30));
  EXPECT_EQ(cfg->max_conn_lifetime_jitter, std::chrono::minutes(5));
  auto kw = Keywords(*cfg);
  EXPECT_EQ(kw["host"], "127.0.0.1");
  EXPECT_EQ(kw["port"], "5432");
  EXPECT_EQ(kw["dbname"], "cvn");
  EXPECT_EQ(kw["user"], "u");
  EXPECT_EQ(kw["password"], "p");
  EXPECT_EQ(kw["sslmode"], "disable");
  EXPECT_EQ(kw["client_encoding"], "UTF8");
  EXPECT_EQ(kw["options"], "-c DateStyle=ISO");
  for (const auto& [k, v] : kw) EXPECT_FALSE(k.starts_with("pool_")) << k;

  auto kwform = ParseConfig("host=db pool_max_conns = 3  dbname='my db' password='it\\'s'");
  ASSERT_TRUE(kwform.has_value());
  EXPECT_EQ(kwform->max_conns, 3);
  auto kw2 = Keywords(*kwform);
  EXPECT_EQ(kw2["dbname"], "my db");
  EXPECT_EQ(kw2["password"], "it's");
}

TEST(DsnTest, UnknownParametersBecomeRunTimeSettings) {
  auto cfg = ParseConfig(
      "postgres://h/db?search_path=app%20schema&options=-c%20work_mem%3D8MB&application_name=cvn");
  ASSERT_TRUE(cfg.has_value());
  auto kw = Keywords(*cfg);
  EXPECT_EQ(kw["application_name"], "cvn");
  EXPECT_EQ(kw["options"], "-c work_mem=8MB -c search_path=app\\ schema -c DateStyle=ISO");
}

TEST(DsnTest, ConnectTimeoutInTheStringIsWholeSecondsAtLeastTwo) {
  EXPECT_EQ(ParseConfig("host=h connect_timeout=1")->conn.connect_timeout, std::chrono::seconds(2));
  EXPECT_EQ(ParseConfig("host=h connect_timeout=10")->conn.connect_timeout,
            std::chrono::seconds(10));
  EXPECT_EQ(ParseConfig("host=h connect_timeout=0")->conn.connect_timeout, Duration::zero());
}

TEST(DsnTest, MalformedStringsFailWithoutRepeatingThem) {
  for (const char* bad : {
           "host=db password='secret",          // unterminated quote
           "host=db secret",                    // no "="
           "postgres://u:secret@h/db?sslmode",  // query pair without "="
           "postgres://u:secret@h/db?x=%zz",    // bad escape
           "postgres://h/db?pool_max_conns=0",  // pool settings are checked
           "postgres://h/db?pool_max_conns=many",
           "postgres://h/db?pool_max_conn_lifetime=forever",
       }) {
    SCOPED_TRACE(bad);
    auto cfg = ParseConfig(bad);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Text(), "invalid connection string");
  }
}

}  // namespace
}  // namespace cvn::store
