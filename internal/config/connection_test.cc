// Database connection strings and display forms; Redis options, display forms and TLS settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>

#include "internal/config/config.h"
#include "internal/config/config_fixture_test.h"

namespace cvn::config {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;
using testing::TempDir;

DatabaseConfig DB(std::function<void(DatabaseConfig&)> change) {
  DatabaseConfig d;
  change(d);
  return d;
}

TEST(ConnStringTest, Forms) {
  const std::pair<DatabaseConfig, std::string> rows[] = {
      {DB([](DatabaseConfig&) {}), ""},
      {DB([](DatabaseConfig& d) { d.Password = "pw", d.User = "app"; }), ""},
      {DB([](DatabaseConfig& d) { d.DSN = "host=db user=app sslmode=disable"; }),
       "host=db user=app sslmode=disable"},
      {DB([](DatabaseConfig& d) { d.DSN = "postgres://app@db/builds"; }),
       "postgres://app@db/builds"},
      {DB([](DatabaseConfig& d) { d.Host = "db", d.User = "app", d.Name = "builds"; }),
       "postgres://app@db:5432/builds?sslmode=require"},
      {DB([](DatabaseConfig& d) {
         d.Host = "db", d.User = "app", d.Name = "builds";
         d.Params = {{"connect_timeout", "10"}};
       }),
       "postgres://app@db:5432/builds?connect_timeout=10&sslmode=require"},
      {DB([](DatabaseConfig& d) { d.Host = "::1", d.Name = "builds"; }),
       "postgres://[::1]:5432/builds?sslmode=require"},
      {DB([](DatabaseConfig& d) { d.Host = "db", d.Name = "builds", d.Password = "pw"; }),
       "postgres://db:5432/builds?sslmode=require"},
      {DB([](DatabaseConfig& d) {
         d.Host = "db", d.Name = "n", d.Port = 6543;
         d.Params = {{"sslmode", "disable"}};
       }),
       "postgres://db:6543/n?sslmode=disable"},
      {DB([](DatabaseConfig& d) {
         d.Host = "db", d.Name = "n", d.User = "app", d.Password = "pw", d.SSLMode = "verify-full";
         d.SSLRootCert = "/etc/ca.pem", d.SSLCert = "/c.pem", d.SSLKey = "/k.pem";
         d.ApplicationName = "cvn server";
       }),
       "postgres://app:pw@db:5432/n?application_name=cvn%20server&sslcert=%2Fc.pem&sslkey=%2Fk.pem&"
       "sslmode=verify-full&sslrootcert=%2Fetc%2Fca.pem"},
      // Userinfo, path and query keep "+" apart from a blank and escape what libpq splits on.
      {DB([](DatabaseConfig& d) {
         d.Host = "db", d.Name = "a b+c", d.User = "u@x", d.Password = "p:w/@";
         d.ApplicationName = "a+b";
       }),
       "postgres://u%40x:p%3Aw%2F%40@db:5432/a%20b+c?application_name=a%2Bb&sslmode=require"},
  };
  for (const auto& [db, want] : rows) {
    SCOPED_TRACE(want);
    EXPECT_EQ(db.ConnString(), want);
  }
}

TEST(DatabaseDisplayTest, AddressingStringAndLogValue) {
  struct Row {
    DatabaseConfig db;
    DatabaseAddressing addressing;
    std::string string;
  };
  const Row rows[] = {
      {DB([](DatabaseConfig&) {}), {"", "", ""}, "no database configured"},
      {DB([](DatabaseConfig& d) { d.Host = "db", d.Name = "builds", d.User = "app"; }),
       {"db:5432", "builds", "app"},
       "postgres db:5432/builds"},
      {DB([](DatabaseConfig& d) { d.Host = "fe80::1", d.Port = 6000, d.Name = "b"; }),
       {"[fe80::1]:6000", "b", ""},
       "postgres [fe80::1]:6000/b"},
      {DB([](DatabaseConfig& d) { d.DSN = "postgres://app:pw@db.example:6000/builds?x=y"; }),
       {"db.example:6000", "builds", "app"},
       "postgres db.example:6000/builds"},
      {DB([](DatabaseConfig& d) { d.DSN = "postgresql://db.example"; }),
       {"db.example", "", ""},
       "postgres db.example/"},
      {DB([](DatabaseConfig& d) { d.DSN = "host=db user=app password=pw"; }),
       {"the configured database", "", ""},
       "postgres the configured database/"},
      {DB([](DatabaseConfig& d) { d.DSN = "postgres://db:port/x"; }),
       {"the configured database", "", ""},
       "postgres the configured database/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.string);
    EXPECT_EQ(r.db.addressing(), r.addressing);
    EXPECT_EQ(r.db.String(), r.string);
  }

  CapturedLog log;
  DatabaseConfig db = DB([](DatabaseConfig& d) { d.DSN = "host=db password=pw"; });
  log.logger.Info("connected to the catalog database", {{"database", db}});
  EXPECT_THAT(log.All(), HasSubstr("database.host=\"the configured database\" "
                                   "database.database=\"\" database.user=\"\"\n"));
  db = DB([](DatabaseConfig& d) { d.Host = "db", d.Name = "builds", d.User = "app"; });
  log.logger.Info("connected to the catalog database", {{"database", db}});
  EXPECT_THAT(log.All(),
              HasSubstr("database.host=db:5432 database.database=builds database.user=app\n"));
}

// A key pair and a self-signed certificate, as PEM text.
struct PEMPair {
  std::string cert;
  std::string key;
};

PEMPair MakeCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("redis.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto to_string = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, x);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEMPair pair{to_string(cert_bio), to_string(key_bio)};
  X509_free(x);
  EVP_PKEY_free(key);
  return pair;
}

RedisConfig Redis(std::function<void(RedisConfig&)> change) {
  RedisConfig r;
  change(r);
  return r;
}

TEST(RedisOptionsTest, FromFields) {
  auto opts = Redis([](RedisConfig& r) {
                r.Host = "cache", r.User = "bob", r.Password = "pw", r.DB = 3;
                r.ReadTimeout = std::chrono::seconds(7), r.PoolSize = 20;
              }).Options();
  ASSERT_TRUE(opts.has_value()) << opts.error().Text();
  EXPECT_EQ(opts->addr, "cache:6379");
  EXPECT_EQ(opts->username, "bob");
  EXPECT_EQ(opts->password, "pw");
  EXPECT_EQ(opts->db, 3);
  EXPECT_EQ(opts->dial_timeout, std::chrono::seconds(3));
  EXPECT_EQ(opts->read_timeout, std::chrono::seconds(7));
  EXPECT_EQ(opts->write_timeout, std::chrono::seconds(3));
  EXPECT_EQ(opts->pool_size, 20);
  EXPECT_FALSE(opts->tls.has_value());

  opts = Redis([](RedisConfig& r) { r.Host = "::1", r.Port = 7000; }).Options();
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->addr, "[::1]:7000");

  // The client holds the database number as an int: a larger one must not wrap around.
  opts = Redis([](RedisConfig& r) { r.Host = "cache", r.DB = 4294967296; }).Options();
  ASSERT_FALSE(opts.has_value());
  EXPECT_EQ(opts.error().Text(), "redis.db 4294967296 is out of range");
}

TEST(RedisOptionsTest, FromURL) {
  // The URL is used whole: the section's host fields are not, and its time-outs replace the
  // URL's.
  auto opts = Redis([](RedisConfig& r) {
                r.URL = "redis://u:p@h:6380/2?dial_timeout=10s&pool_size=4";
                r.User = "ignored", r.DB = 9;
              }).Options();
  ASSERT_TRUE(opts.has_value()) << opts.error().Text();
  EXPECT_EQ(opts->addr, "h:6380");
  EXPECT_EQ(opts->username, "u");
  EXPECT_EQ(opts->password, "p");
  EXPECT_EQ(opts->db, 2);
  EXPECT_EQ(opts->dial_timeout, std::chrono::seconds(3));
  EXPECT_EQ(opts->pool_size, 4);

  // A rediss URL keeps its TLS settings unless the section has its own; the section's replace
  // them but keep the URL's server name when the section names none.
  opts = Redis([](RedisConfig& r) { r.URL = "rediss://secure.example:6380"; }).Options();
  ASSERT_TRUE(opts.has_value() && opts->tls.has_value());
  EXPECT_EQ(opts->tls->server_name, "secure.example");
  opts = Redis([](RedisConfig& r) {
           r.URL = "rediss://secure.example:6380";
           r.TLS.Enabled = true;
           r.TLS.InsecureSkipVerify = true;
         }).Options();
  ASSERT_TRUE(opts.has_value() && opts->tls.has_value());
  EXPECT_EQ(opts->tls->server_name, "secure.example");
  EXPECT_TRUE(opts->tls->insecure_skip_verify);
  opts = Redis([](RedisConfig& r) {
           r.URL = "rediss://secure.example:6380";
           r.TLS.ServerName = "other.example";
         }).Options();
  ASSERT_TRUE(opts.has_value() && opts->tls.has_value());
  EXPECT_EQ(opts->tls->server_name, "other.example");
}

TEST(RedisOptionsTest, Errors) {
  const std::pair<RedisConfig, std::string> rows[] = {
      {Redis([](RedisConfig&) {}), "no redis is configured: set redis.url or redis.host"},
      {Redis([](RedisConfig& r) { r.URL = "redis://u:hunter2@h:notaport"; }),
       "parse redis url: invalid connection url"},
      {Redis([](RedisConfig& r) { r.URL = "http://u:hunter2@h"; }),
       "parse redis url: invalid connection url"},
      {Redis([](RedisConfig& r) { r.URL = "redis://h?bogus=1"; }),
       "parse redis url: invalid connection url"},
  };
  for (const auto& [cfg, want] : rows) {
    SCOPED_TRACE(cfg.URL);
    auto opts = cfg.Options();
    ASSERT_FALSE(opts.has_value());
    EXPECT_EQ(opts.error().Text(), want);
    auto client = cfg.Client();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), want);
  }
}

TEST(RedisDisplayTest, AddrStringAndLogValue) {
  struct Row {
    RedisConfig cfg;
    std::string addr, string;
  };
  const Row rows[] = {
      {Redis([](RedisConfig&) {}), "", "no redis configured"},
      {Redis([](RedisConfig& r) { r.Host = "cache", r.DB = 2; }), "cache:6379",
       "redis cache:6379 db=2"},
      {Redis([](RedisConfig& r) { r.Host = "::1", r.Port = 7000; }), "[::1]:7000",
       "redis [::1]:7000 db=0"},
      {Redis([](RedisConfig& r) { r.URL = "redis://u:pw@h:6380/5"; }), "h:6380",
       "redis h:6380 db=0"},
      {Redis([](RedisConfig& r) { r.URL = "unix:///run/redis.sock"; }), "/run/redis.sock",
       "redis /run/redis.sock db=0"},
      {Redis([](RedisConfig& r) { r.URL = "redis://u:pw@h:port"; }), "the configured redis",
       "redis the configured redis db=0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.string);
    EXPECT_EQ(r.cfg.addr(), r.addr);
    EXPECT_EQ(r.cfg.String(), r.string);
  }
  EXPECT_TRUE(Redis([](RedisConfig& r) { r.URL = "redis://h"; }).Configured());
  EXPECT_TRUE(Redis([](RedisConfig& r) { r.Host = "h"; }).Configured());
  EXPECT_FALSE(Redis([](RedisConfig& r) { r.Port = 1, r.Password = "p"; }).Configured());

  CapturedLog log;
  RedisConfig cfg = Redis([](RedisConfig& r) { r.Host = "cache", r.DB = 3, r.User = "bob"; });
  log.logger.Info("redis", {{"redis", cfg}});
  EXPECT_THAT(log.All(), HasSubstr("redis.addr=cache:6379 redis.db=3 redis.user=bob\n"));
}

TEST(RedisTLSTest, WhenTLSIsOn) {
  RedisTLSConfig off;
  off.KeyFile = "/k.pem";  // a key file alone does not turn TLS on
  auto tls = off.tlsConfig();
  ASSERT_TRUE(tls.has_value());
  EXPECT_FALSE(tls->has_value());

  RedisTLSConfig named;
  named.ServerName = "redis.internal";
  tls = named.tlsConfig();
  ASSERT_TRUE(tls.has_value() && tls->has_value());
  EXPECT_EQ((*tls)->server_name, "redis.internal");
  EXPECT_FALSE((*tls)->insecure_skip_verify);

  RedisTLSConfig insecure;
  insecure.InsecureSkipVerify = true;
  tls = insecure.tlsConfig();
  ASSERT_TRUE(tls.has_value() && tls->has_value());
  EXPECT_TRUE((*tls)->insecure_skip_verify);
}

TEST(RedisTLSTest, CertificateFiles) {
  TempDir dir;
  PEMPair a = MakeCertificate();
  PEMPair b = MakeCertificate();
  std::string ca = dir.Write("ca.pem", a.cert);
  std::string cert = dir.Write("cert.pem", a.cert);
  std::string key = dir.Write("key.pem", a.key);
  std::string other_key = dir.Write("other.pem", b.key);
  std::string no_certs =
      dir.Write("nocerts.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string missing = dir.path() + "/missing.pem";

  RedisTLSConfig good;
  good.CABundlePath = ca;
  good.CertFile = cert;
  good.KeyFile = key;
  auto tls = good.tlsConfig();
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  ASSERT_TRUE(tls->has_value());
  EXPECT_EQ((*tls)->ca_pem, a.cert);
  EXPECT_EQ((*tls)->cert_file, cert);
  EXPECT_EQ((*tls)->key_file, key);

  struct Row {
    std::function<void(RedisTLSConfig&)> change;
    std::string error;
  };
  const Row rows[] = {
      {[&](RedisTLSConfig& t) { t.CABundlePath = no_certs; },
       "redis.tls.ca_bundle_path: " + no_certs + " contains no certificates"},
      {[&](RedisTLSConfig& t) { t.CABundlePath = missing; }, "redis.tls.ca_bundle_path: read " +
                                                                 missing + ": open " + missing +
                                                                 ": no such file or directory"},
      {[&](RedisTLSConfig& t) { t.CertFile = cert, t.KeyFile = other_key; },
       "redis.tls.cert_file: load client certificate: tls: private key does not match public "
       "key"},
      {[&](RedisTLSConfig& t) { t.CertFile = missing, t.KeyFile = key; },
       "redis.tls.cert_file: load client certificate: open " + missing +
           ": no such file or directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    RedisTLSConfig t;
    r.change(t);
    tls = t.tlsConfig();
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().Text(), r.error);
    // Options returns the TLS error unchanged.
    RedisConfig cfg;
    cfg.Host = "h";
    cfg.TLS = t;
    auto opts = cfg.Options();
    ASSERT_FALSE(opts.has_value());
    EXPECT_EQ(opts.error().Text(), r.error);
  }
}

}  // namespace
}  // namespace cvn::config
