/*
 * Checks the path an environment value takes into the configuration: which variable sets which
 * setting, how each kind of value is read, and how secret files then replace secrets. Most tests
 * put variables into the real process environment, apply them to a fresh default Config and look
 * at the result; the tests on precedence and validation go through Load instead, because only
 * there do the file, environment, secret and validation steps run in sequence. The variable list
 * is checked on its own, without setting anything. Since the environment is shared by the whole
 * process, tests that reuse variables in a loop either overwrite or unset them before the next
 * round.
 */
#include "internal/config/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "internal/config/config_fixture_test.h"

namespace cvn::config {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The unqualified testing:: names a namespace of this project, which supplies EnvTest and TempDir;
// GoogleTest's own names are written with a leading :: where the two could be confused.
class ApplyEnvTest : public testing::EnvTest {
 protected:
  // Applies the environment to the defaults.
  Config Applied() {
    // Each call starts from new defaults, so nothing applied by an earlier call in the same test
    // carries over; only variables that are still set do.
    Config cfg = Default();
    auto st = applyEnv(cfg);
    // This has to be EXPECT, since the ASSERT macros return void and cannot be used in a function
    // that returns a Config. The error text is evaluated only when the check fails, so a good
    // status is never asked for its error.
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return cfg;
  }
};

// Every variable reaches its own setting: each text variable carries its own name as its value,
// so a variable wired to the wrong field shows up as a mismatch.
TEST_F(ApplyEnvTest, EveryVariableReachesItsSetting) {
  // Built from the same defaults that Applied starts from, so a setting with no line below must
  // come out of applyEnv unchanged for the final comparison to hold.
  Config want = Default();
  // Changes the environment and the expectation together, so the two cannot drift apart. It suits
  // only text settings, which are taken over unchanged and accept anything at this stage because
  // applyEnv does not validate.
  auto text = [&](const std::string& name, std::string& field) {
    Set(name, name);
    field = name;
  };
  text("CVN_ADDR", want.Addr);
  text("CVN_DATA_DIR", want.DataDir);
  text("CVN_GODOT_REPO", want.GodotRepo);
  DatabaseConfig& db = want.Database;
  text("CVN_DATABASE_DSN", db.DSN);
  text("CVN_DATABASE_DSN_FILE", db.DSNFile);
  text("CVN_DATABASE_HOST", db.Host);
  // A number cannot carry its variable's name, so the integers in this test all differ from one
  // another; two integer variables wired to each other's fields would both show up.
  Set("CVN_DATABASE_PORT", "5433");
  db.Port = 5433;
  text("CVN_DATABASE_USER", db.User);
  text("CVN_DATABASE_NAME", db.Name);
  text("CVN_DATABASE_PASSWORD", db.Password);
  text("CVN_DATABASE_PASSWORD_FILE", db.PasswordFile);
  text("CVN_DATABASE_SSLMODE", db.SSLMode);
  text("CVN_DATABASE_SSL_ROOT_CERT", db.SSLRootCert);
  text("CVN_DATABASE_SSL_CERT", db.SSLCert);
  text("CVN_DATABASE_SSL_KEY", db.SSLKey);
  text("CVN_DATABASE_APPLICATION_NAME", db.ApplicationName);
  Set("CVN_DATABASE_MAX_CONNS", "7");
  db.MaxConns = 7;
  Set("CVN_DATABASE_CONNECT_TIMEOUT", "11s");
  db.ConnectTimeout = seconds(11);
  RedisConfig& r = want.Redis;
  text("CVN_REDIS_URL", r.URL);
  text("CVN_REDIS_URL_FILE", r.URLFile);
  text("CVN_REDIS_HOST", r.Host);
  Set("CVN_REDIS_PORT", "6380");
  r.Port = 6380;
  text("CVN_REDIS_USER", r.User);
  text("CVN_REDIS_PASSWORD", r.Password);
  text("CVN_REDIS_PASSWORD_FILE", r.PasswordFile);
  Set("CVN_REDIS_DB", "3");
  r.DB = 3;
  // The booleans in this test use different accepted spellings (true, 1, T, false, 0, TRUE, f and
  // so on), so the mapping and the set of spellings are exercised together.
  Set("CVN_REDIS_TLS_ENABLED", "true");
  r.TLS.Enabled = true;
  text("CVN_REDIS_TLS_CA_BUNDLE_PATH", r.TLS.CABundlePath);
  text("CVN_REDIS_TLS_SERVER_NAME", r.TLS.ServerName);
  text("CVN_REDIS_TLS_CERT_FILE", r.TLS.CertFile);
  text("CVN_REDIS_TLS_KEY_FILE", r.TLS.KeyFile);
  Set("CVN_REDIS_TLS_INSECURE_SKIP_VERIFY", "1");
  r.TLS.InsecureSkipVerify = true;
  // The three timeouts get 1, 2 and 3 seconds so that a swap among these neighbouring fields
  // breaks the comparison.
  Set("CVN_REDIS_DIAL_TIMEOUT", "1s");
  r.DialTimeout = seconds(1);
  Set("CVN_REDIS_READ_TIMEOUT", "2s");
  r.ReadTimeout = seconds(2);
  Set("CVN_REDIS_WRITE_TIMEOUT", "3s");
  r.WriteTimeout = seconds(3);
  Set("CVN_REDIS_POOL_SIZE", "12");
  r.PoolSize = 12;
  CaptchaConfig& c = want.Captcha;
  Set("CVN_CAPTCHA_ENABLED", "T");
  c.Enabled = true;
  text("CVN_CAPTCHA_KEY", c.Key);
  text("CVN_CAPTCHA_KEY_FILE", c.KeyFile);
  text("CVN_CAPTCHA_PROVIDER", c.Provider);
  text("CVN_CAPTCHA_AWS_WAF_SDK_URL", c.AWSWAF.SDKURL);
  text("CVN_CAPTCHA_AWS_WAF_API_KEY", c.AWSWAF.APIKey);
  text("CVN_CAPTCHA_AWS_WAF_API_KEY_FILE", c.AWSWAF.APIKeyFile);
  Set("CVN_CAPTCHA_CHALLENGE_TTL", "1m");
  c.ChallengeTTL = minutes(1);
  Set("CVN_CAPTCHA_ACCESS_TTL", "2m");
  c.AccessTTL = minutes(2);
  Set("CVN_CAPTCHA_REFRESH_TTL", "3m");
  c.RefreshTTL = minutes(3);
  Set("CVN_CAPTCHA_SESSION_MAX_LIFETIME", "4m");
  c.SessionMaxLifetime = minutes(4);
  Set("CVN_CAPTCHA_DEVICE_TTL", "5m");
  c.DeviceTTL = minutes(5);
  Set("CVN_CAPTCHA_ISSUES_PER_MINUTE", "9");
  c.IssuesPerMinute = 9;
  Set("CVN_CAPTCHA_LEGACY_DEVICE_COOKIE", "false");
  c.LegacyDeviceCookie = false;
  text("CVN_EDGE_HEADER", want.Edge.Header);
  text("CVN_EDGE_SECRET", want.Edge.Secret);
  text("CVN_EDGE_SECRET_FILE", want.Edge.SecretFile);
  text("CVN_EDGE_ENFORCE", want.Edge.Enforce);
  text("CVN_LOG_LEVEL", want.Logging.Level);
  Set("CVN_LOG_BUILD_OUTPUT_FILE", "0");
  want.Logging.BuildOutputFile = false;
  text("CVN_MODULES_SSH_KEY_PATH", want.Modules.SSHKeyPath);
  text("CVN_MODULES_KNOWN_HOSTS_PATH", want.Modules.KnownHostsPath);
  Set("CVN_MODULES_INSECURE_SKIP_HOST_KEY_CHECK", "TRUE");
  want.Modules.InsecureSkipHostKeyCheck = true;
  Set("CVN_MODULES_FETCH_STALL_TIMEOUT", "90s");
  want.Modules.FetchStallTimeout = seconds(90);
  Set("CVN_MODULES_FETCH_TIMEOUT", "2h");
  want.Modules.FetchTimeout = hours(2);
  BuildConfig& b = want.Build;
  text("CVN_IMAGE_PREFIX", b.ImagePrefix);
  text("CVN_MACOS_IMAGE_PREFIX", b.MacOSImagePrefix);
  text("CVN_IMAGE_TAG", b.ImageTag);
  text("CVN_BUILD_REGISTRY_SERVER", b.Registry.Server);
  text("CVN_BUILD_REGISTRY_USERNAME", b.Registry.Username);
  text("CVN_BUILD_REGISTRY_PASSWORD", b.Registry.Password);
  text("CVN_BUILD_REGISTRY_PASSWORD_FILE", b.Registry.PasswordFile);
  Set("CVN_WORKERS", "4");
  b.Workers = 4;
  Set("CVN_JOBS", "13");
  b.Jobs = 13;
  Set("CVN_LOG_CAPACITY", "17");
  b.LogCapacity = 17;
  Set("CVN_QUEUE_CAPACITY", "19");
  b.QueueCapacity = 19;
  Set("CVN_BUILD_TIMEOUT", "2h");
  b.Timeout = hours(2);
  Set("CVN_BUILD_LEASE", "100s");
  b.Lease = seconds(100);
  Set("CVN_BUILD_HEARTBEAT_INTERVAL", "10s");
  b.HeartbeatInterval = seconds(10);
  Set("CVN_BUILD_POLL_INTERVAL", "7s");
  b.PollInterval = seconds(7);
  Set("CVN_BUILD_MAX_ATTEMPTS", "6");
  b.MaxAttempts = 6;
  text("CVN_CCACHE_VOLUME", b.CCacheVolume);
  text("CVN_NUGET_VOLUME", b.NuGetVolume);
  text("CVN_WORKSPACE_VOLUME", b.WorkspaceVolume);
  text("CVN_WORKSPACE_MOUNT", b.WorkspaceMount);
  text("CVN_CONTAINER_USER", b.ContainerUser);
  // Works only because this switch has its own parsing: for an ordinary boolean such as
  // CVN_RATE_LIMIT_ENABLED the word "yes" is ignored.
  Set("CVN_DISTCC_ENABLED", "yes");
  b.Distcc.Enabled = true;
  text("CVN_DISTCC_HOSTS", b.Distcc.Hosts);
  text("CVN_DISTCC_HOSTS_SERVICE", b.Distcc.HostsService);
  Set("CVN_DISTCC_PORT", "3700");
  b.Distcc.Port = 3700;
  Set("CVN_DISTCC_SLOTS_PER_HOST", "23");
  b.Distcc.SlotsPerHost = 23;
  Set("CVN_DISTCC_JOBS", "29");
  b.Distcc.Jobs = 29;
  text("CVN_DOCKER_HOST", want.Docker.Host);
  text("CVN_DOCKER_API_VERSION", want.Docker.APIVersion);
  text("CVN_DOCKER_TLS_CERT_PATH", want.Docker.TLSCertPath);
  ArtifactsConfig& a = want.Artifacts;
  text("CVN_ARTIFACT_BACKEND", a.Backend);
  S3Config& s3 = a.S3;
  text("CVN_S3_ENDPOINT", s3.Endpoint);
  text("CVN_S3_BUCKET", s3.Bucket);
  text("CVN_S3_REGION", s3.Region);
  text("CVN_S3_SIGNING_REGION", s3.SigningRegion);
  text("CVN_S3_PREFIX", s3.Prefix);
  text("CVN_S3_ACCESS_KEY_ID", s3.AccessKeyID);
  text("CVN_S3_ACCESS_KEY_ID_FILE", s3.AccessKeyIDFile);
  text("CVN_S3_SECRET_ACCESS_KEY", s3.SecretAccessKey);
  text("CVN_S3_SECRET_ACCESS_KEY_FILE", s3.SecretAccessKeyFile);
  text("CVN_S3_SESSION_TOKEN", s3.SessionToken);
  text("CVN_S3_SESSION_TOKEN_FILE", s3.SessionTokenFile);
  text("CVN_S3_PROFILE", s3.Profile);
  // One blank separates two entries, so the expected list has two elements; the next variable
  // shows that a single path gives a list of one.
  Set("CVN_S3_CREDENTIALS_FILES", "/c1 /c2");
  s3.CredentialsFiles = {"/c1", "/c2"};
  Set("CVN_S3_CONFIG_FILES", "/f1");
  s3.ConfigFiles = {"/f1"};
  Set("CVN_S3_USE_PATH_STYLE", "f");
  s3.UsePathStyle = false;
  text("CVN_S3_CA_BUNDLE_PATH", s3.TLS.CABundlePath);
  text("CVN_S3_TLS_SERVER_NAME", s3.TLS.ServerName);
  text("CVN_S3_TLS_CERT_FILE", s3.TLS.CertFile);
  text("CVN_S3_TLS_KEY_FILE", s3.TLS.KeyFile);
  Set("CVN_S3_INSECURE_SKIP_VERIFY", "True");
  s3.TLS.InsecureSkipVerify = true;
  Set("CVN_S3_PART_SIZE", "10485760");
  s3.PartSize = 10485760;
  Set("CVN_S3_CONCURRENCY", "31");
  s3.Concurrency = 31;
  Set("CVN_DOWNLOAD_TTL", "30m");
  a.DownloadTTL = minutes(30);
  Set("CVN_SESSION_TTL", "8h");
  want.Auth.SessionTTL = hours(8);
  Set("CVN_COOKIE_SECURE", "FALSE");
  want.Auth.CookieSecure = false;
  Set("CVN_LAST_USED_FLUSH", "45s");
  want.Auth.LastUsedFlush = seconds(45);
  RateLimitConfig& rl = want.RateLimit;
  Set("CVN_RATE_LIMIT_ENABLED", "False");
  rl.Enabled = false;
  // 1.25 and 0.5 have exact binary representations, so comparing the parsed doubles with == is
  // reliable here.
  Set("CVN_RATE_LIMIT_PER_TOKEN_RPS", "1.25");
  rl.PerTokenRPS = 1.25;
  Set("CVN_RATE_LIMIT_PER_TOKEN_BURST", "41");
  rl.PerTokenBurst = 41;
  Set("CVN_RATE_LIMIT_PER_IP_RPS", "0.5");
  rl.PerIPRPS = 0.5;
  Set("CVN_RATE_LIMIT_PER_IP_BURST", "43");
  rl.PerIPBurst = 43;
  Set("CVN_MAX_STREAMS_PER_TOKEN", "47");
  rl.MaxStreamsPerToken = 47;
  RetentionConfig& re = want.Retention;
  Set("CVN_RETENTION_ARTIFACTS", "24h");
  re.Artifacts = hours(24);
  Set("CVN_RETENTION_LOGS", "48h");
  re.Logs = hours(48);
  Set("CVN_RETENTION_AUDIT", "72h");
  re.Audit = hours(72);
  Set("CVN_RETENTION_INTERVAL", "2h");
  re.Interval = hours(2);
  Set("CVN_RETENTION_BATCH", "53");
  re.Batch = 53;

  // The environment is read inside this call, so every Set has to come before it.
  Config got = Applied();
  // Comparing the whole Config also catches a variable that writes a second field besides its own,
  // which field by field checks would miss.
  EXPECT_TRUE(got == want);
  // Spot checks that name the field when the comparison above fails.
  EXPECT_EQ(got.Artifacts.S3.TLS.CABundlePath, "CVN_S3_CA_BUNDLE_PATH");
  // Registry variables are applied by a function of their own, nested inside the build section, so
  // one of its last fields gets a separate look.
  EXPECT_EQ(got.Build.Registry.PasswordFile, "CVN_BUILD_REGISTRY_PASSWORD_FILE");
}

// The names come from the key table and its renames; this is the list the server has always
// read, so a key added, renamed or moved shows up here. Applying follows the same walk, so a
// name listed is a name applied.
TEST(EnvVarsTest, EveryKnownNameIsGenerated) {
  // Holds current and legacy names together, but not the retired ones, which are never applied.
  // Being a set it says nothing about order. A new configuration key needs its variable name added
  // here, or the comparison below fails.
  const std::set<std::string> known = {
      "CVN_DATABASE_DSN",
      "CVN_DATABASE_DSN_FILE",
      "CVN_DATABASE_HOST",
      "CVN_DATABASE_PORT",
      "CVN_DATABASE_USER",
      "CVN_DATABASE_NAME",
      "CVN_DATABASE_PASSWORD",
      "CVN_DATABASE_PASSWORD_FILE",
      "CVN_DATABASE_SSLMODE",
      "CVN_DATABASE_SSL_ROOT_CERT",
      "CVN_DATABASE_SSL_CERT",
      "CVN_DATABASE_SSL_KEY",
      "CVN_DATABASE_APPLICATION_NAME",
      "CVN_DATABASE_MAX_CONNS",
      "CVN_DATABASE_CONNECT_TIMEOUT",
      "CVN_HUMAN_REDIS_URL",
      "CVN_REDIS_URL",
      "CVN_REDIS_URL_FILE",
      "CVN_REDIS_HOST",
      "CVN_REDIS_PORT",
      "CVN_REDIS_USER",
      "CVN_REDIS_PASSWORD",
      "CVN_REDIS_PASSWORD_FILE",
      "CVN_REDIS_DB",
      "CVN_REDIS_TLS_ENABLED",
      "CVN_REDIS_TLS_CA_BUNDLE_PATH",
      "CVN_REDIS_TLS_SERVER_NAME",
      "CVN_REDIS_TLS_CERT_FILE",
      "CVN_REDIS_TLS_KEY_FILE",
      "CVN_REDIS_TLS_INSECURE_SKIP_VERIFY",
      "CVN_REDIS_DIAL_TIMEOUT",
      "CVN_REDIS_READ_TIMEOUT",
      "CVN_REDIS_WRITE_TIMEOUT",
      "CVN_REDIS_POOL_SIZE",
      "CVN_HUMAN_ENABLED",
      "CVN_CAPTCHA_ENABLED",
      "CVN_CAPTCHA_KEY",
      "CVN_CAPTCHA_KEY_FILE",
      "CVN_CAPTCHA_PROVIDER",
      "CVN_CAPTCHA_AWS_WAF_SDK_URL",
      "CVN_CAPTCHA_AWS_WAF_API_KEY",
      "CVN_CAPTCHA_AWS_WAF_API_KEY_FILE",
      "CVN_CAPTCHA_CHALLENGE_TTL",
      "CVN_CAPTCHA_ACCESS_TTL",
      "CVN_CAPTCHA_REFRESH_TTL",
      "CVN_CAPTCHA_SESSION_MAX_LIFETIME",
      "CVN_CAPTCHA_DEVICE_TTL",
      "CVN_CAPTCHA_ISSUES_PER_MINUTE",
      "CVN_CAPTCHA_LEGACY_DEVICE_COOKIE",
      "CVN_EDGE_HEADER",
      "CVN_EDGE_SECRET",
      "CVN_EDGE_SECRET_FILE",
      "CVN_EDGE_ENFORCE",
      "CVN_LOG_LEVEL",
      "CVN_LOG_BUILD_OUTPUT_FILE",
      "CVN_BUILD_REGISTRY_SERVER",
      "CVN_BUILD_REGISTRY_USERNAME",
      "CVN_BUILD_REGISTRY_PASSWORD",
      "CVN_BUILD_REGISTRY_PASSWORD_FILE",
      "CVN_S3_ENDPOINT",
      "CVN_S3_BUCKET",
      "CVN_S3_REGION",
      "CVN_S3_SIGNING_REGION",
      "CVN_S3_PREFIX",
      "CVN_S3_ACCESS_KEY_ID",
      "CVN_S3_ACCESS_KEY_ID_FILE",
      "CVN_S3_SECRET_ACCESS_KEY",
      "CVN_S3_SECRET_ACCESS_KEY_FILE",
      "CVN_S3_SESSION_TOKEN",
      "CVN_S3_SESSION_TOKEN_FILE",
      "CVN_S3_PROFILE",
      "CVN_S3_CREDENTIALS_FILES",
      "CVN_S3_CONFIG_FILES",
      "CVN_S3_USE_PATH_STYLE",
      "CVN_S3_CA_BUNDLE_PATH",
      "CVN_S3_TLS_SERVER_NAME",
      "CVN_S3_TLS_CERT_FILE",
      "CVN_S3_TLS_KEY_FILE",
      "CVN_S3_INSECURE_SKIP_VERIFY",
      "CVN_S3_PART_SIZE",
      "CVN_S3_CONCURRENCY",
      "CVN_ADDR",
      "CVN_DATA_DIR",
      "CVN_GODOT_REPO",
      "CVN_MODULES_SSH_KEY_PATH",
      "CVN_MODULES_KNOWN_HOSTS_PATH",
      "CVN_MODULES_INSECURE_SKIP_HOST_KEY_CHECK",
      "CVN_MODULES_MIRROR_MAX_BYTES",
      "CVN_MODULES_ENGINE_MIRROR_MAX_BYTES",
      "CVN_MODULES_MIRRORS_MAX_BYTES",
      "CVN_MODULES_SUBMODULE_HOSTS",
      "CVN_MODULES_FETCH_STALL_TIMEOUT",
      "CVN_MODULES_FETCH_TIMEOUT",
      "CVN_MODULES_EXPORT_MAX_BYTES",
      "CVN_MODULES_EXPORT_MAX_FILES",
      "CVN_MODULES_EXPORT_MAX_DEPTH",
      "CVN_MODULES_EXPORT_MAX_PATH_LENGTH",
      "CVN_IMAGE_PREFIX",
      "CVN_MACOS_IMAGE_PREFIX",
      "CVN_IMAGE_TAG",
      "CVN_WORKERS",
      "CVN_JOBS",
      "CVN_LOG_CAPACITY",
      "CVN_QUEUE_CAPACITY",
      "CVN_BUILD_TIMEOUT",
      "CVN_BUILD_LEASE",
      "CVN_BUILD_HEARTBEAT_INTERVAL",
      "CVN_BUILD_POLL_INTERVAL",
      "CVN_BUILD_MAX_ATTEMPTS",
      "CVN_CCACHE_VOLUME",
      "CVN_NUGET_VOLUME",
      "CVN_WORKSPACE_VOLUME",
      "CVN_WORKSPACE_MOUNT",
      "CVN_CONTAINER_USER",
      "CVN_DISTCC_ENABLED",
      "CVN_DISTCC_HOSTS",
      "CVN_DISTCC_HOSTS_SERVICE",
      "CVN_DISTCC_PORT",
      "CVN_DISTCC_SLOTS_PER_HOST",
      "CVN_DISTCC_JOBS",
      "CVN_MAX_LOG_BYTES",
      "CVN_PIDS_LIMIT",
      "CVN_DISK_LIMIT",
      "CVN_DISK_RESERVE",
      "CVN_DOCKER_HOST",
      "CVN_DOCKER_API_VERSION",
      "CVN_DOCKER_TLS_CERT_PATH",
      "CVN_ARTIFACT_BACKEND",
      "CVN_DOWNLOAD_TTL",
      "CVN_SESSION_TTL",
      "CVN_COOKIE_SECURE",
      "CVN_LAST_USED_FLUSH",
      "CVN_RATE_LIMIT_ENABLED",
      "CVN_RATE_LIMIT_PER_TOKEN_RPS",
      "CVN_RATE_LIMIT_PER_TOKEN_BURST",
      "CVN_RATE_LIMIT_PER_IP_RPS",
      "CVN_RATE_LIMIT_PER_IP_BURST",
      "CVN_MAX_STREAMS_PER_TOKEN",
      "CVN_RETENTION_ARTIFACTS",
      "CVN_RETENTION_LOGS",
      "CVN_RETENTION_AUDIT",
      "CVN_RETENTION_INTERVAL",
      "CVN_RETENTION_BATCH",
  };
  // Sorted sets, one for each use, so that the legacy and retired lists can be checked exactly and
  // not just as part of the whole.
  std::set<std::string> current, legacy, retired;
  for (const EnvVar& v : EnvVars()) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(v.name.starts_with("CVN_"));
    // Whatever is neither current nor legacy is counted as retired, so a further value added to
    // Use would land in the retired set and break its exact check below.
    auto& set = v.use == EnvVar::kCurrent ? current : v.use == EnvVar::kLegacy ? legacy : retired;
    // The second member of insert's result is false when the name is already in that set, which
    // exposes two keys that generate the same variable name.
    EXPECT_TRUE(set.insert(v.name).second) << "listed twice";
  }
  // applyEnv reads older names as well as current ones, so the two sets are joined before
  // comparing them with the list.
  std::set<std::string> applied = current;
  applied.insert(legacy.begin(), legacy.end());
  EXPECT_EQ(applied, known);
  // Elements come out in alphabetical order because they are read from a std::set. The order of
  // application differs: the Redis section, and with it CVN_HUMAN_REDIS_URL, is applied before
  // captcha.
  EXPECT_THAT(legacy, ElementsAre("CVN_HUMAN_ENABLED", "CVN_HUMAN_REDIS_URL"));
  EXPECT_THAT(retired, ElementsAre("CVN_CAPTCHA_DIFFICULTY", "CVN_TURNSTILE_SECRET",
                                   "CVN_TURNSTILE_SITE_KEY"));
}

// A legacy name comes just before the current name of its setting, which therefore wins.
TEST(EnvVarsTest, LegacyNamesPrecedeTheirSetting) {
  // The order of the vector matters here, as it is the order of application and a later variable
  // overwrites what an earlier one set.
  const std::vector<EnvVar> vars = EnvVars();
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (vars[i].use != EnvVar::kLegacy) continue;
    SCOPED_TRACE(vars[i].name);
    // Must stop the test, not just record a failure, because the next lines read element i + 1.
    ASSERT_LT(i + 1, vars.size());
    // For example CVN_HUMAN_REDIS_URL has to be followed directly by CVN_REDIS_URL with the same
    // key.
    EXPECT_EQ(vars[i + 1].key, vars[i].key);
    // Requiring a current name right after a legacy one also means that a setting can have only
    // one legacy name; a second would put two legacy entries in a row and fail here.
    EXPECT_EQ(vars[i + 1].use, EnvVar::kCurrent);
  }
}

// One row: a variable, its value, and what the setting should then hold.
struct KindRow {
  std::string var;
  std::string value;
  // Receives the Config after the variable was applied. A value that is ignored is recognised by
  // the setting still holding its default.
  std::function<bool(const Config&)> holds;
  // Used only in the failure trace, to tell apart rows that share a variable.
  std::string what;
};

TEST_F(ApplyEnvTest, ValueKinds) {
  // The lease rows compare with this copy, while other rows write the default out: 1 for Workers,
  // 2 for PerIPRPS, true for the rate limit and secure cookie switches. Changing one of those
  // defaults means changing its rows too.
  const Config d = Default();
  const KindRow rows[] = {
      // integer
      {"CVN_WORKERS", "abc", [&](const Config& c) { return c.Build.Workers == 1; }, "ignored"},
      {"CVN_WORKERS", "", [&](const Config& c) { return c.Build.Workers == 1; }, "absent"},
      {"CVN_WORKERS", "+5", [](const Config& c) { return c.Build.Workers == 5; }, "plus sign"},
      {"CVN_WORKERS", "-3", [](const Config& c) { return c.Build.Workers == -3; }, "minus sign"},
      {"CVN_WORKERS", " 5", [](const Config& c) { return c.Build.Workers == 1; }, "blank"},
      {"CVN_WORKERS", "5 ", [](const Config& c) { return c.Build.Workers == 1; }, "blank"},
      {"CVN_WORKERS", "0x10", [](const Config& c) { return c.Build.Workers == 1; }, "hex"},
      {"CVN_WORKERS", "1_000", [](const Config& c) { return c.Build.Workers == 1; }, "underscore"},
      {"CVN_WORKERS", "2.0", [](const Config& c) { return c.Build.Workers == 1; }, "fraction"},
      {"CVN_DATABASE_MAX_CONNS", "2147483647",
       [](const Config& c) { return c.Database.MaxConns == 2147483647; }, "int32 max"},
      {"CVN_S3_PART_SIZE", "9223372036854775807",
       [](const Config& c) { return c.Artifacts.S3.PartSize == INT64_MAX; }, "int64 max"},
      // duration
      {"CVN_BUILD_LEASE", "90", [&](const Config& c) { return c.Build.Lease == d.Build.Lease; },
       "no unit"},
      {"CVN_BUILD_LEASE", "0", [](const Config& c) { return c.Build.Lease == Duration::zero(); },
       "zero"},
      {"CVN_BUILD_LEASE", "1h30m", [](const Config& c) { return c.Build.Lease == minutes(90); },
       "two units"},
      {"CVN_BUILD_LEASE", "soon", [&](const Config& c) { return c.Build.Lease == d.Build.Lease; },
       "word"},
      // float
      {"CVN_RATE_LIMIT_PER_IP_RPS", "2.5",
       [](const Config& c) { return c.RateLimit.PerIPRPS == 2.5; }, "decimal"},
      {"CVN_RATE_LIMIT_PER_IP_RPS", "1e1",
       [](const Config& c) { return c.RateLimit.PerIPRPS == 10; }, "exponent"},
      {"CVN_RATE_LIMIT_PER_IP_RPS", "+.5",
       [](const Config& c) { return c.RateLimit.PerIPRPS == 0.5; }, "sign and point"},
      {"CVN_RATE_LIMIT_PER_IP_RPS", "Inf",
       [](const Config& c) { return c.RateLimit.PerIPRPS == 2; }, "infinity"},
      {"CVN_RATE_LIMIT_PER_IP_RPS", "NaN",
       [](const Config& c) { return c.RateLimit.PerIPRPS == 2; }, "nan"},
      {"CVN_RATE_LIMIT_PER_IP_RPS", "0x1p3",
       [](const Config& c) { return c.RateLimit.PerIPRPS == 2; }, "hex float"},
      {"CVN_RATE_LIMIT_PER_IP_RPS", " 3", [](const Config& c) { return c.RateLimit.PerIPRPS == 2; },
       "blank"},
      {"CVN_RATE_LIMIT_PER_IP_RPS", "1e400",
       [](const Config& c) { return c.RateLimit.PerIPRPS == 2; }, "overflow"},
      // boolean
      {"CVN_RATE_LIMIT_ENABLED", "yes", [](const Config& c) { return c.RateLimit.Enabled; },
       "yes is not a boolean"},
      {"CVN_RATE_LIMIT_ENABLED", "F", [](const Config& c) { return !c.RateLimit.Enabled; }, "F"},
      {"CVN_RATE_LIMIT_ENABLED", "no", [](const Config& c) { return c.RateLimit.Enabled; },
       "no is not a boolean"},
      {"CVN_RATE_LIMIT_ENABLED", "0", [](const Config& c) { return !c.RateLimit.Enabled; }, "0"},
      {"CVN_COOKIE_SECURE", "fALSE", [](const Config& c) { return c.Auth.CookieSecure; },
       "mixed case"},
      // distcc switch
      {"CVN_DISTCC_ENABLED", "YES", [](const Config& c) { return c.Build.Distcc.Enabled; }, "YES"},
      {"CVN_DISTCC_ENABLED", "tRuE", [](const Config& c) { return c.Build.Distcc.Enabled; },
       "any case"},
      {"CVN_DISTCC_ENABLED", "1", [](const Config& c) { return c.Build.Distcc.Enabled; }, "1"},
      // list
      {"CVN_S3_CREDENTIALS_FILES", "/a\t\n/b",
       [](const Config& c) {
         // The vector type is spelled out because a bare braced list cannot be an operand of ==.
         // The tab and newline together form one separator, so no empty entry appears between the
         // two paths.
         return c.Artifacts.S3.CredentialsFiles == std::vector<std::string>{"/a", "/b"};
       },
       "tab and newline"},
      {"CVN_S3_CONFIG_FILES", "  /x   /y  ",
       [](const Config& c) {
         // Blanks at both ends produce no empty entries either, so the result has exactly two
         // elements.
         return c.Artifacts.S3.ConfigFiles == std::vector<std::string>{"/x", "/y"};
       },
       "runs of blanks"},
      // text is used unchanged
      {"CVN_ADDR", " :9090 ", [](const Config& c) { return c.Addr == " :9090 "; }, "untrimmed"},
  };
  for (const KindRow& r : rows) {
    // Contains the value as well as the name, since many rows set the same variable.
    SCOPED_TRACE(r.var + "=" + r.value + " (" + r.what + ")");
    Set(r.var, r.value);
    // Applied also expects success, so each unsuitable value must be ignored without an error.
    // That includes 1e400, which is beyond the range of a double: the overflow error exists for
    // integers only. The variable is removed afterwards so that it cannot affect the next row.
    EXPECT_TRUE(r.holds(Applied()));
    ::unsetenv(r.var.c_str());
  }
}

// An ordinary boolean keeps its earlier value when the text does not fit. This switch instead
// turns off for anything but 1, yes or true in whatever case, so even "on" disables it.
TEST_F(ApplyEnvTest, DistccSwitchTurnsOffOnAnyOtherValue) {
  for (std::string value : {"on", "0", "y", "enabled"}) {
    SCOPED_TRACE(value);
    Set("CVN_DISTCC_ENABLED", value);
    // Built here rather than through Applied, because the test has to change a field between
    // taking the defaults and applying the environment.
    Config cfg = Default();
    cfg.Build.Distcc.Enabled = true;  // as the file would have set it
    ASSERT_TRUE(applyEnv(cfg).has_value());
    // With the field starting as true, an ignored value would leave it true and fail here; false
    // proves that the variable was really applied.
    EXPECT_FALSE(cfg.Build.Distcc.Enabled);
  }
}

TEST_F(ApplyEnvTest, OlderNamesLoseToNewerOnes) {
  // Both variables are set: the older one first makes the setting true, then the current one
  // overwrites it with false.
  Set("CVN_HUMAN_ENABLED", "1");
  Set("CVN_CAPTCHA_ENABLED", "0");
  EXPECT_FALSE(Applied().Captcha.Enabled);
  // The older name still holds 1 from above. Precedence comes from overwriting, not from the
  // current name merely being present, so a current value that does not parse leaves the result of
  // the older one standing.
  Set("CVN_CAPTCHA_ENABLED", "maybe");  // does not apply: the older name stays in force
  EXPECT_TRUE(Applied().Captcha.Enabled);

  // With only the older name set it takes effect by itself; once the current name is added, its
  // URL replaces the older one.
  Set("CVN_HUMAN_REDIS_URL", "redis://old:6379");
  EXPECT_EQ(Applied().Redis.URL, "redis://old:6379");
  Set("CVN_REDIS_URL", "redis://new:6379");
  EXPECT_EQ(Applied().Redis.URL, "redis://new:6379");
}

TEST_F(ApplyEnvTest, IntegersOutsideTheirSettingFail) {
  // Most values lie just past a limit, where cutting off the high bits would give a plausible but
  // wrong number: 2147483648 would become -2147483648 in 32 bits, -2147483649 would become
  // 2147483647, and 18446744073709551616 (2 to the power 64) would become 0 in 64 bits.
  const std::pair<std::string, std::string> rows[] = {
      {"CVN_DATABASE_MAX_CONNS", "2147483648"},
      {"CVN_DATABASE_MAX_CONNS", "-2147483649"},
      {"CVN_WORKERS", "9223372036854775808"},
      {"CVN_S3_PART_SIZE", "-99999999999999999999"},
      {"CVN_RETENTION_BATCH", "18446744073709551616"},
  };
  // Each variable is unset at the end of its round. One left behind would make applyEnv fail in
  // later rounds too, possibly naming the wrong variable.
  for (const auto& [var, value] : rows) {
    SCOPED_TRACE(var);
    Set(var, value);
    Config cfg = Default();
    auto st = applyEnv(cfg);
    ASSERT_FALSE(st.has_value());
    // max_conns is the only 32-bit setting among the rows, so it alone reports the narrower range.
    // The same 2147483648 would be accepted for CVN_WORKERS.
    const bool int32 = var == "CVN_DATABASE_MAX_CONNS";
    // The message repeats the value as it was written, which matters because such a number cannot
    // be held in the setting's type.
    EXPECT_EQ(st.error().Text(), var + " " + value + " is out of range (want " +
                                     (int32 ? "-2147483648 to 2147483647"
                                            : "-9223372036854775808 to 9223372036854775807") +
                                     ")");
    ::unsetenv(var.c_str());
  }
}

TEST_F(ApplyEnvTest, LeaseOfZeroAppliesAndValidationRefusesIt) {
  // A lone 0 is a valid duration without a unit, so it replaces the default lease. Had it been
  // ignored, the default would have stayed and this particular error would not appear.
  Set("CVN_BUILD_LEASE", "0");
  // Goes through Load since applyEnv on its own accepts the zero; the refusal comes from the
  // validation that follows.
  auto cfg = Load("");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), "build.lease must be positive");
}

TEST_F(ApplyEnvTest, SecretRefsInOrder) {
  Config cfg = Default();
  // Reduces the rows to their setting names, so that the whole order can be compared in one
  // matcher.
  auto names = [](const std::vector<secretRef>& refs) {
    std::vector<std::string> out;
    for (const secretRef& r : refs) out.push_back(r.setting);
    return out;
  };
  // The order decides which unreadable file is reported, because resolving stops at the first
  // failure. The names also appear in the error text: the first seven end in _file, while the
  // others name the secret itself. With no forges configured there are eleven rows.
  EXPECT_THAT(names(cfg.secretRefs()),
              ElementsAre("database.dsn_file", "database.password_file", "redis.url_file",
                          "redis.password_file", "artifacts.s3.access_key_id_file",
                          "artifacts.s3.secret_access_key_file", "artifacts.s3.session_token_file",
                          "captcha.key", "captcha.aws_waf.api_key", "edge.secret",
                          "build.registry.password"));
  // Has to come before secretRefs, because the rows point into the forge vector and a later resize
  // could leave them dangling.
  cfg.Modules.Forges.resize(2);
  auto refs = cfg.secretRefs();
  // Eleven rows plus one for each of the two forges. These go in after edge.secret, which moves
  // the registry password from index 10 to index 12.
  ASSERT_EQ(refs.size(), 13u);
  EXPECT_EQ(refs[10].setting, "modules.forges[0].token");
  EXPECT_EQ(refs[11].setting, "modules.forges[1].token");
  // Compares addresses, not contents: the row must point at the field inside cfg, otherwise the
  // secret read from the file would never reach the configuration.
  EXPECT_EQ(refs[11].value, &cfg.Modules.Forges[1].Token);
  EXPECT_EQ(refs[12].file, &cfg.Build.Registry.PasswordFile);
}

TEST_F(ApplyEnvTest, SecretFilesLoseOnlyTrailingLineBreaks) {
  TempDir dir;
  // Removal works from the end and stops at the first other character. In "key\n " the last
  // character is a blank, so the line feed before it stays, and in "a\r\nb\r\n" only the final
  // pair goes.
  const std::pair<std::string, std::string> rows[] = {
      {"key\r\n\r\n", "key"},
      {"key\n\n\n", "key"},
      {"key\n ", "key\n "},
      {"  key \t", "  key \t"},
      {"", ""},
      {"a\r\nb\r\n", "a\r\nb"},
  };
  int i = 0;
  for (const auto& [content, want] : rows) {
    // PrintToString shows line breaks and tabs as escapes, which keeps rows that differ only in
    // those readable in the trace.
    SCOPED_TRACE(::testing::PrintToString(content));
    // The counter gives each row a file of its own.
    std::string path = dir.Write("secret" + std::to_string(i++), content);
    std::string file = path;
    // Starts non-empty so that the row with an empty file proves something: the secret must become
    // empty and not keep its inline value.
    std::string value = "inline";
    // The row holds pointers to these two locals, so the result is written straight into value.
    ASSERT_TRUE(resolveSecretFiles({{"edge.secret", &file, &value}}).has_value());
    EXPECT_EQ(value, want);
  }
}

TEST_F(ApplyEnvTest, SecretFilePrecedence) {
  TempDir dir;
  std::string dsn_file = dir.Write("dsn", "postgres://from-file/db\n");
  std::string yaml =
      dir.Write("c.yaml", "database:\n  dsn: postgres://inline/db\n  dsn_file: " + dsn_file + "\n");
  // The _file setting in the configuration file beats the secret's own variable.
  Set("CVN_DATABASE_DSN", "postgres://from-env/db");
  // Three sources compete. The variable first overwrites the inline dsn, but dsn_file is still set
  // from the YAML, and secret files are resolved after the environment, so the file's content has
  // the last word.
  auto cfg = Load(yaml);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Database.DSN, "postgres://from-file/db");

  // The secret's variable beats the inline value of the configuration file.
  std::string inline_only = dir.Write("i.yaml", "edge:\n  secret: inline-secret\n");
  // A run of one letter makes it obvious which source won: 40 times e from the variable here, 33
  // times f from the file further down.
  std::string secret(40, 'e');
  Set("CVN_EDGE_SECRET", secret);
  cfg = Load(inline_only);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Edge.Secret, secret);

  // A _FILE variable beats both.
  std::string secret_file = dir.Write("edge", std::string(33, 'f') + "\n");
  // The variable carries only a path. CVN_EDGE_SECRET is still set, so inline value, variable and
  // file are all present in this load, and the file wins with its line feed removed.
  Set("CVN_EDGE_SECRET_FILE", secret_file);
  cfg = Load(inline_only);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Edge.Secret, std::string(33, 'f'));
}

TEST_F(ApplyEnvTest, UnreadableSecretFileStopsLoading) {
  TempDir dir;
  std::string ok = dir.Write("t0", "token-0");
  std::string missing = dir.path() + "/nope";
  // The first forge's file can be read and the second's does not exist, so the error has to carry
  // index 1, which shows that rows are named by their position in the list.
  std::string yaml = dir.Write(
      "c.yaml", "modules:\n  forges:\n    - {host: a.org, kind: github, token_file: " + ok +
                    "}\n    - {host: b.org, kind: forgejo, token_file: " + missing + "}\n");
  auto cfg = Load(yaml);
  ASSERT_FALSE(cfg.has_value());
  // The path appears twice on purpose: once from the "read <path>" part added when resolving, and
  // once inside the cause reported by the failed open.
  EXPECT_EQ(cfg.error().Text(), "modules.forges[1].token: read " + missing + ": open " + missing +
                                    ": no such file or directory");

  // Rows after the failing one are not read.
  std::string later_file = dir.Write("later", "later");
  std::string bad = missing;
  std::string first = "keep", later = "keep";
  // Called directly with two rows, since the order can then be chosen freely. The second file is
  // readable, so an unchanged "later" can only mean that its row was not reached.
  auto st = resolveSecretFiles({{"first", &bad, &first}, {"later", &later_file, &later}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(later, "keep");
}

TEST_F(ApplyEnvTest, RetiredVariables) {
  // Both checks pass only while none of the retired variables is set, so this also confirms the
  // clean starting state that the rest of the test relies on.
  EXPECT_TRUE(CheckRetiredTurnstileEnv().has_value());
  EXPECT_TRUE(CheckRetiredPuzzleEnv().has_value());

  Set("CVN_TURNSTILE_SITE_KEY", "x");
  auto st = CheckRetiredTurnstileEnv();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "CVN_TURNSTILE_SITE_KEY is set but Turnstile has been replaced; remove it and set "
            "captcha.key_file (or CVN_CAPTCHA_KEY) and captcha.provider instead");
  // The site key is still set from above. With both present only one is reported, so the message
  // now has to begin with the secret's name.
  Set("CVN_TURNSTILE_SECRET", "y");  // looked at first
  st = CheckRetiredTurnstileEnv();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("CVN_TURNSTILE_SECRET is set"));

  // The variable exists in the environment but has no content, which is a different case from the
  // start of the test, where it was absent.
  Set("CVN_CAPTCHA_DIFFICULTY", "");  // empty counts as unset
  EXPECT_TRUE(CheckRetiredPuzzleEnv().has_value());
  // The value itself does not matter; any non-empty text makes the check fail.
  Set("CVN_CAPTCHA_DIFFICULTY", "3");
  st = CheckRetiredPuzzleEnv();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "CVN_CAPTCHA_DIFFICULTY is set but the puzzle has been replaced by the edge captcha; "
            "remove it and set captcha.provider (or CVN_CAPTCHA_PROVIDER) instead");
}

}  // namespace
}  // namespace cvn::config
