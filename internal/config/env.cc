#include "internal/config/env.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/config/numbers.h"

namespace cvn::config {
namespace {

std::string Var(std::string_view suffix) { return fmt::format("{}{}", kEnvPrefix, suffix); }

Result<std::optional<std::int64_t>> EnvIntIn(std::string_view name, std::int64_t min,
                                             std::int64_t max) {
  auto text = envText(name);
  if (!text) return std::optional<std::int64_t>();
  std::int64_t v = 0;
  switch (ParseInteger(*text, false, min, max, &v)) {
    case NumberParse::kOk:
      return std::optional<std::int64_t>(v);
    case NumberParse::kNotANumber:
      return std::optional<std::int64_t>();
    case NumberParse::kOutOfRange:
      break;
  }
  return Error(fmt::format("{} {} is out of range (want {} to {})", name, *text, min, max));
}

// Setters for one variable each: apply the value when the variable applies.
void SetText(std::string_view name, std::string& field) {
  if (auto v = envText(name)) field = std::move(*v);
}
Status SetInt(std::string_view name, std::int64_t& field) {
  CVN_ASSIGN_OR_RETURN(auto v, envInt(name));
  if (v) field = *v;
  return OkStatus();
}
Status SetInt32(std::string_view name, std::int32_t& field) {
  CVN_ASSIGN_OR_RETURN(auto v, envInt32(name));
  if (v) field = *v;
  return OkStatus();
}
void SetFloat(std::string_view name, double& field) {
  if (auto v = envFloat(name)) field = *v;
}
void SetDuration(std::string_view name, Duration& field) {
  if (auto v = envDuration(name)) field = *v;
}
void SetBool(std::string_view name, bool& field) {
  if (auto v = envBool(name)) field = *v;
}
void SetList(std::string_view name, std::vector<std::string>& field) {
  if (auto v = envList(name)) field = std::move(*v);
}

// The distcc switch: any set value decides; only "1", "true" and "yes" (any case) turn it on.
void SetDistccSwitch(std::string_view name, bool& field) {
  auto v = envText(name);
  if (!v) return;
  const std::string l = AsciiLower(*v);
  field = *v == "1" || l == "true" || l == "yes";
}

std::string TrimTrailingLineBreaks(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> envText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::optional<std::int64_t>> envInt(std::string_view name) {
  return EnvIntIn(name, std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max());
}

Result<std::optional<std::int64_t>> envInt64(std::string_view name) { return envInt(name); }

Result<std::optional<std::int32_t>> envInt32(std::string_view name) {
  CVN_ASSIGN_OR_RETURN(auto v, EnvIntIn(name, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max()));
  if (!v) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*v));
}

std::optional<double> envFloat(std::string_view name) {
  auto text = envText(name);
  if (!text) return std::nullopt;
  return ParseDecimalFloat(*text);
}

std::optional<Duration> envDuration(std::string_view name) {
  auto text = envText(name);
  if (!text) return std::nullopt;
  auto d = ParseDuration(*text);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<bool> envBool(std::string_view name) {
  auto text = envText(name);
  if (!text) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view w : kTrue) {
    if (*text == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (*text == w) return false;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> envList(std::string_view name) {
  auto text = envText(name);
  if (!text) return std::nullopt;
  std::vector<std::string> fields;
  for (std::string_view f : SplitAsciiFields(*text)) fields.emplace_back(f);
  return fields;
}

Status applyDatabaseEnv(DatabaseConfig& c) {
  SetText(Var("DATABASE_DSN"), c.DSN);
  SetText(Var("DATABASE_DSN_FILE"), c.DSNFile);
  SetText(Var("DATABASE_HOST"), c.Host);
  CVN_RETURN_IF_ERROR(SetInt(Var("DATABASE_PORT"), c.Port));
  SetText(Var("DATABASE_USER"), c.User);
  SetText(Var("DATABASE_NAME"), c.Name);
  SetText(Var("DATABASE_PASSWORD"), c.Password);
  SetText(Var("DATABASE_PASSWORD_FILE"), c.PasswordFile);
  SetText(Var("DATABASE_SSLMODE"), c.SSLMode);
  SetText(Var("DATABASE_SSL_ROOT_CERT"), c.SSLRootCert);
  SetText(Var("DATABASE_SSL_CERT"), c.SSLCert);
  SetText(Var("DATABASE_SSL_KEY"), c.SSLKey);
  SetText(Var("DATABASE_APPLICATION_NAME"), c.ApplicationName);
  CVN_RETURN_IF_ERROR(SetInt32(Var("DATABASE_MAX_CONNS"), c.MaxConns));
  SetDuration(Var("DATABASE_CONNECT_TIMEOUT"), c.ConnectTimeout);
  return OkStatus();
}

Status applyRedisEnv(RedisConfig& c) {
  // The older name first, so that CVN_REDIS_URL wins when both are set.
  SetText(Var("HUMAN_REDIS_URL"), c.URL);
  SetText(Var("REDIS_URL"), c.URL);
  SetText(Var("REDIS_URL_FILE"), c.URLFile);
  SetText(Var("REDIS_HOST"), c.Host);
  CVN_RETURN_IF_ERROR(SetInt(Var("REDIS_PORT"), c.Port));
  SetText(Var("REDIS_USER"), c.User);
  SetText(Var("REDIS_PASSWORD"), c.Password);
  SetText(Var("REDIS_PASSWORD_FILE"), c.PasswordFile);
  CVN_RETURN_IF_ERROR(SetInt(Var("REDIS_DB"), c.DB));
  SetBool(Var("REDIS_TLS_ENABLED"), c.TLS.Enabled);
  SetText(Var("REDIS_TLS_CA_BUNDLE_PATH"), c.TLS.CABundlePath);
  SetText(Var("REDIS_TLS_SERVER_NAME"), c.TLS.ServerName);
  SetText(Var("REDIS_TLS_CERT_FILE"), c.TLS.CertFile);
  SetText(Var("REDIS_TLS_KEY_FILE"), c.TLS.KeyFile);
  SetBool(Var("REDIS_TLS_INSECURE_SKIP_VERIFY"), c.TLS.InsecureSkipVerify);
  SetDuration(Var("REDIS_DIAL_TIMEOUT"), c.DialTimeout);
  SetDuration(Var("REDIS_READ_TIMEOUT"), c.ReadTimeout);
  SetDuration(Var("REDIS_WRITE_TIMEOUT"), c.WriteTimeout);
  CVN_RETURN_IF_ERROR(SetInt(Var("REDIS_POOL_SIZE"), c.PoolSize));
  return OkStatus();
}

Status applyCaptchaEnv(CaptchaConfig& c) {
  // The older name first, so that CVN_CAPTCHA_ENABLED wins when it applies.
  SetBool(Var("HUMAN_ENABLED"), c.Enabled);
  SetBool(Var("CAPTCHA_ENABLED"), c.Enabled);
  SetText(Var("CAPTCHA_KEY"), c.Key);
  SetText(Var("CAPTCHA_KEY_FILE"), c.KeyFile);
  SetText(Var("CAPTCHA_PROVIDER"), c.Provider);
  SetText(Var("CAPTCHA_AWS_WAF_SDK_URL"), c.AWSWAF.SDKURL);
  SetText(Var("CAPTCHA_AWS_WAF_API_KEY"), c.AWSWAF.APIKey);
  SetText(Var("CAPTCHA_AWS_WAF_API_KEY_FILE"), c.AWSWAF.APIKeyFile);
  SetDuration(Var("CAPTCHA_CHALLENGE_TTL"), c.ChallengeTTL);
  SetDuration(Var("CAPTCHA_ACCESS_TTL"), c.AccessTTL);
  SetDuration(Var("CAPTCHA_REFRESH_TTL"), c.RefreshTTL);
  SetDuration(Var("CAPTCHA_SESSION_MAX_LIFETIME"), c.SessionMaxLifetime);
  SetDuration(Var("CAPTCHA_DEVICE_TTL"), c.DeviceTTL);
  CVN_RETURN_IF_ERROR(SetInt(Var("CAPTCHA_ISSUES_PER_MINUTE"), c.IssuesPerMinute));
  SetBool(Var("CAPTCHA_LEGACY_DEVICE_COOKIE"), c.LegacyDeviceCookie);
  return OkStatus();
}

void applyEdgeEnv(EdgeConfig& c) {
  SetText(Var("EDGE_HEADER"), c.Header);
  SetText(Var("EDGE_SECRET"), c.Secret);
  SetText(Var("EDGE_SECRET_FILE"), c.SecretFile);
  SetText(Var("EDGE_ENFORCE"), c.Enforce);
}

void applyLoggingEnv(LoggingConfig& c) {
  SetText(Var("LOG_LEVEL"), c.Level);
  SetBool(Var("LOG_BUILD_OUTPUT_FILE"), c.BuildOutputFile);
}

void applyBuildRegistryEnv(RegistryConfig& c) {
  SetText(Var("BUILD_REGISTRY_SERVER"), c.Server);
  SetText(Var("BUILD_REGISTRY_USERNAME"), c.Username);
  SetText(Var("BUILD_REGISTRY_PASSWORD"), c.Password);
  SetText(Var("BUILD_REGISTRY_PASSWORD_FILE"), c.PasswordFile);
}

Status applyS3Env(S3Config& c, std::string_view prefix) {
  auto var = [&](std::string_view suffix) { return fmt::format("{}{}", prefix, suffix); };
  SetText(var("ENDPOINT"), c.Endpoint);
  SetText(var("BUCKET"), c.Bucket);
  SetText(var("REGION"), c.Region);
  SetText(var("SIGNING_REGION"), c.SigningRegion);
  SetText(var("PREFIX"), c.Prefix);
  SetText(var("ACCESS_KEY_ID"), c.AccessKeyID);
  SetText(var("ACCESS_KEY_ID_FILE"), c.AccessKeyIDFile);
  SetText(var("SECRET_ACCESS_KEY"), c.SecretAccessKey);
  SetText(var("SECRET_ACCESS_KEY_FILE"), c.SecretAccessKeyFile);
  SetText(var("SESSION_TOKEN"), c.SessionToken);
  SetText(var("SESSION_TOKEN_FILE"), c.SessionTokenFile);
  SetText(var("PROFILE"), c.Profile);
  SetList(var("CREDENTIALS_FILES"), c.CredentialsFiles);
  SetList(var("CONFIG_FILES"), c.ConfigFiles);
  SetBool(var("USE_PATH_STYLE"), c.UsePathStyle);
  // Two of the TLS variables carry no "TLS_" in their names.
  SetText(var("CA_BUNDLE_PATH"), c.TLS.CABundlePath);
  SetText(var("TLS_SERVER_NAME"), c.TLS.ServerName);
  SetText(var("TLS_CERT_FILE"), c.TLS.CertFile);
  SetText(var("TLS_KEY_FILE"), c.TLS.KeyFile);
  SetBool(var("INSECURE_SKIP_VERIFY"), c.TLS.InsecureSkipVerify);
  CVN_ASSIGN_OR_RETURN(auto part_size, envInt64(var("PART_SIZE")));
  if (part_size) c.PartSize = *part_size;
  CVN_RETURN_IF_ERROR(SetInt(var("CONCURRENCY"), c.Concurrency));
  return OkStatus();
}

Status applyEnv(Config& cfg) {
  SetText(Var("ADDR"), cfg.Addr);
  SetText(Var("DATA_DIR"), cfg.DataDir);
  SetText(Var("GODOT_REPO"), cfg.GodotRepo);

  CVN_RETURN_IF_ERROR(applyDatabaseEnv(cfg.Database));
  CVN_RETURN_IF_ERROR(applyRedisEnv(cfg.Redis));
  CVN_RETURN_IF_ERROR(applyCaptchaEnv(cfg.Captcha));
  applyEdgeEnv(cfg.Edge);
  applyLoggingEnv(cfg.Logging);

  ModulesConfig& m = cfg.Modules;
  SetText(Var("MODULES_SSH_KEY_PATH"), m.SSHKeyPath);
  SetText(Var("MODULES_KNOWN_HOSTS_PATH"), m.KnownHostsPath);
  SetBool(Var("MODULES_INSECURE_SKIP_HOST_KEY_CHECK"), m.InsecureSkipHostKeyCheck);

  BuildConfig& b = cfg.Build;
  SetText(Var("IMAGE_PREFIX"), b.ImagePrefix);
  SetText(Var("MACOS_IMAGE_PREFIX"), b.MacOSImagePrefix);
  SetText(Var("IMAGE_TAG"), b.ImageTag);
  applyBuildRegistryEnv(b.Registry);
  CVN_RETURN_IF_ERROR(SetInt(Var("WORKERS"), b.Workers));
  CVN_RETURN_IF_ERROR(SetInt(Var("JOBS"), b.Jobs));
  CVN_RETURN_IF_ERROR(SetInt(Var("LOG_CAPACITY"), b.LogCapacity));
  CVN_RETURN_IF_ERROR(SetInt(Var("QUEUE_CAPACITY"), b.QueueCapacity));
  SetDuration(Var("BUILD_TIMEOUT"), b.Timeout);
  SetDuration(Var("BUILD_LEASE"), b.Lease);
  SetDuration(Var("BUILD_HEARTBEAT_INTERVAL"), b.HeartbeatInterval);
  SetDuration(Var("BUILD_POLL_INTERVAL"), b.PollInterval);
  CVN_RETURN_IF_ERROR(SetInt(Var("BUILD_MAX_ATTEMPTS"), b.MaxAttempts));
  SetText(Var("CCACHE_VOLUME"), b.CCacheVolume);
  SetText(Var("NUGET_VOLUME"), b.NuGetVolume);
  SetText(Var("WORKSPACE_VOLUME"), b.WorkspaceVolume);
  SetText(Var("WORKSPACE_MOUNT"), b.WorkspaceMount);
  SetText(Var("CONTAINER_USER"), b.ContainerUser);
  SetDistccSwitch(Var("DISTCC_ENABLED"), b.Distcc.Enabled);
  SetText(Var("DISTCC_HOSTS"), b.Distcc.Hosts);
  SetText(Var("DISTCC_HOSTS_SERVICE"), b.Distcc.HostsService);
  CVN_RETURN_IF_ERROR(SetInt(Var("DISTCC_PORT"), b.Distcc.Port));
  CVN_RETURN_IF_ERROR(SetInt(Var("DISTCC_SLOTS_PER_HOST"), b.Distcc.SlotsPerHost));
  CVN_RETURN_IF_ERROR(SetInt(Var("DISTCC_JOBS"), b.Distcc.Jobs));

  DockerConfig& d = cfg.Docker;
  SetText(Var("DOCKER_HOST"), d.Host);
  SetText(Var("DOCKER_API_VERSION"), d.APIVersion);
  SetText(Var("DOCKER_TLS_CERT_PATH"), d.TLSCertPath);

  ArtifactsConfig& a = cfg.Artifacts;
  SetText(Var("ARTIFACT_BACKEND"), a.Backend);
  CVN_RETURN_IF_ERROR(applyS3Env(a.S3, Var("S3_")));
  SetDuration(Var("DOWNLOAD_TTL"), a.DownloadTTL);

  AuthConfig& au = cfg.Auth;
  SetDuration(Var("SESSION_TTL"), au.SessionTTL);
  SetBool(Var("COOKIE_SECURE"), au.CookieSecure);
  SetDuration(Var("LAST_USED_FLUSH"), au.LastUsedFlush);

  RateLimitConfig& r = cfg.RateLimit;
  SetBool(Var("RATE_LIMIT_ENABLED"), r.Enabled);
  SetFloat(Var("RATE_LIMIT_PER_TOKEN_RPS"), r.PerTokenRPS);
  CVN_RETURN_IF_ERROR(SetInt(Var("RATE_LIMIT_PER_TOKEN_BURST"), r.PerTokenBurst));
  SetFloat(Var("RATE_LIMIT_PER_IP_RPS"), r.PerIPRPS);
  CVN_RETURN_IF_ERROR(SetInt(Var("RATE_LIMIT_PER_IP_BURST"), r.PerIPBurst));
  CVN_RETURN_IF_ERROR(SetInt(Var("MAX_STREAMS_PER_TOKEN"), r.MaxStreamsPerToken));

  RetentionConfig& re = cfg.Retention;
  SetDuration(Var("RETENTION_ARTIFACTS"), re.Artifacts);
  SetDuration(Var("RETENTION_LOGS"), re.Logs);
  SetDuration(Var("RETENTION_AUDIT"), re.Audit);
  SetDuration(Var("RETENTION_INTERVAL"), re.Interval);
  CVN_RETURN_IF_ERROR(SetInt(Var("RETENTION_BATCH"), re.Batch));
  return OkStatus();
}

std::vector<secretRef> connSecretRefs(Config& cfg) {
  return {
      {"database.dsn_file", &cfg.Database.DSNFile, &cfg.Database.DSN},
      {"database.password_file", &cfg.Database.PasswordFile, &cfg.Database.Password},
      {"redis.url_file", &cfg.Redis.URLFile, &cfg.Redis.URL},
      {"redis.password_file", &cfg.Redis.PasswordFile, &cfg.Redis.Password},
  };
}

std::vector<secretRef> s3SecretRefs(std::string_view prefix, S3Config& c) {
  return {
      {fmt::format("{}.access_key_id_file", prefix), &c.AccessKeyIDFile, &c.AccessKeyID},
      {fmt::format("{}.secret_access_key_file", prefix), &c.SecretAccessKeyFile,
       &c.SecretAccessKey},
      {fmt::format("{}.session_token_file", prefix), &c.SessionTokenFile, &c.SessionToken},
  };
}

std::vector<secretRef> Config::secretRefs() {
  std::vector<secretRef> refs = connSecretRefs(*this);
  for (secretRef& r : s3SecretRefs("artifacts.s3", Artifacts.S3)) refs.push_back(std::move(r));
  refs.push_back({"captcha.key", &Captcha.KeyFile, &Captcha.Key});
  refs.push_back({"captcha.aws_waf.api_key", &Captcha.AWSWAF.APIKeyFile, &Captcha.AWSWAF.APIKey});
  refs.push_back({"edge.secret", &Edge.SecretFile, &Edge.Secret});
  for (std::size_t i = 0; i < Modules.Forges.size(); ++i) {
    ForgeConfig& f = Modules.Forges[i];
    refs.push_back({fmt::format("modules.forges[{}].token", i), &f.TokenFile, &f.Token});
  }
  refs.push_back(
      {"build.registry.password", &Build.Registry.PasswordFile, &Build.Registry.Password});
  return refs;
}

Status resolveSecretFiles(const std::vector<secretRef>& refs) {
  for (const secretRef& ref : refs) {
    if (ref.file->empty()) continue;
    auto content = ReadFile(*ref.file);
    if (!content) return Wrap(content.error(), fmt::format("{}: read {}", ref.setting, *ref.file));
    *ref.value = TrimTrailingLineBreaks(std::move(*content));
  }
  return OkStatus();
}

Status CheckRetiredTurnstileEnv() {
  for (std::string_view suffix : {"TURNSTILE_SECRET", "TURNSTILE_SITE_KEY"}) {
    const std::string name = Var(suffix);
    if (envText(name)) {
      return Error(fmt::format(
          "{} is set but Turnstile has been replaced; remove it and set captcha.key_file (or "
          "{}CAPTCHA_KEY) and captcha.provider instead",
          name, kEnvPrefix));
    }
  }
  return OkStatus();
}

Status CheckRetiredPuzzleEnv() {
  const std::string name = Var("CAPTCHA_DIFFICULTY");
  if (envText(name)) {
    return Error(fmt::format(
        "{} is set but the puzzle has been replaced by the edge captcha; remove it and set "
        "captcha.provider (or {}CAPTCHA_PROVIDER) instead",
        name, kEnvPrefix));
  }
  return OkStatus();
}

}  // namespace cvn::config
