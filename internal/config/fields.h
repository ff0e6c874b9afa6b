// The YAML keys of every configuration record, in declaration order.
//
// `Fields(record, f)` calls `f(key, field)` once per key of the record, with a reference to the
// field that key fills. The strict decoder looks keys up through it, and tests walk it to list
// every key path; one table per record keeps the key vocabulary in a single place.
//
// Internal to package config.
#pragma once

#include <concepts>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/s3.h"

namespace cvn::config {

// `f` arrives by forwarding reference but is called as an lvalue each time and never forwarded, so
// one callable, even a temporary, serves all the keys. It has to accept fields of differing types,
// hence a generic callable like the lambda in `Record`. The record is non-const so that `f` can
// write through the reference it gets.
template <class F>
void Fields(DatabaseConfig& c, F&& f) {
  f("dsn", c.DSN);
  f("dsn_file", c.DSNFile);
  f("host", c.Host);
  f("port", c.Port);
  f("user", c.User);
  f("name", c.Name);
  f("password", c.Password);
  f("password_file", c.PasswordFile);
  f("sslmode", c.SSLMode);
  f("ssl_root_cert", c.SSLRootCert);
  f("ssl_cert", c.SSLCert);
  f("ssl_key", c.SSLKey);
  f("application_name", c.ApplicationName);
  f("params", c.Params);
  f("max_conns", c.MaxConns);
  f("connect_timeout", c.ConnectTimeout);
}

template <class F>
void Fields(RedisTLSConfig& c, F&& f) {
  // `RedisTLSConfig::tlsConfig` turns TLS on when any of these except `key_file` is set, so
  // `enabled` may stay false once, say, `server_name` is given.
  f("enabled", c.Enabled);
  f("ca_bundle_path", c.CABundlePath);
  f("server_name", c.ServerName);
  f("cert_file", c.CertFile);
  f("key_file", c.KeyFile);
  f("insecure_skip_verify", c.InsecureSkipVerify);
}

template <class F>
void Fields(RedisConfig& c, F&& f) {
  // `url` and `host` exclude each other in `RedisConfig::validate`. With a `url`,
  // `RedisConfig::Options` leaves `port`, `user`, `password` and `db` unread.
  f("url", c.URL);
  f("url_file", c.URLFile);
  f("host", c.Host);
  f("port", c.Port);
  f("user", c.User);
  f("password", c.Password);
  f("password_file", c.PasswordFile);
  f("db", c.DB);
  // A nested record is handed over whole; its own keys are not expanded here. A visitor that wants
  // paths such as redis.tls.cert_file has to call `Fields` again on the field, which `Record` lets
  // it detect.
  f("tls", c.TLS);
  // Zero in any of the three timeouts means 3 seconds, and a `pool_size` of 0 keeps the pool size
  // the client options start with.
  f("dial_timeout", c.DialTimeout);
  f("read_timeout", c.ReadTimeout);
  f("write_timeout", c.WriteTimeout);
  f("pool_size", c.PoolSize);
}

template <class F>
void Fields(ForgeConfig& c, F&& f) {
  f("host", c.Host);
  f("kind", c.Kind);
  f("token", c.Token);
  f("token_file", c.TokenFile);
  f("base_url", c.BaseURL);
}

template <class F>
void Fields(ModulesConfig& c, F&& f) {
  f("ssh_key_path", c.SSHKeyPath);
  f("known_hosts_path", c.KnownHostsPath);
  f("insecure_skip_host_key_check", c.InsecureSkipHostKeyCheck);
  // A list of records, not a record: `Record` is false for the vector, so a visitor has to go
  // through the elements itself.
  f("forges", c.Forges);
  f("mirror_max_bytes", c.MirrorMaxBytes);
  f("engine_mirror_max_bytes", c.EngineMirrorMaxBytes);
  f("mirrors_max_bytes", c.MirrorsMaxBytes);
  f("submodule_hosts", c.SubmoduleHosts);
  f("fetch_stall_timeout", c.FetchStallTimeout);
  f("fetch_timeout", c.FetchTimeout);
  f("export_max_bytes", c.ExportMaxBytes);
  f("export_max_files", c.ExportMaxFiles);
  f("export_max_depth", c.ExportMaxDepth);
  f("export_max_path_length", c.ExportMaxPathLength);
}

template <class F>
void Fields(RegistryConfig& c, F&& f) {
  f("server", c.Server);
  f("username", c.Username);
  f("password", c.Password);
  f("password_file", c.PasswordFile);
}

template <class F>
void Fields(DistccConfig& c, F&& f) {
  f("enabled", c.Enabled);
  f("hosts", c.Hosts);
  f("hosts_service", c.HostsService);
  f("port", c.Port);
  f("slots_per_host", c.SlotsPerHost);
  f("jobs", c.Jobs);
}

template <class F>
void Fields(BuildConfig& c, F&& f) {
  f("workers", c.Workers);
  f("jobs", c.Jobs);
  f("image_prefix", c.ImagePrefix);
  f("macos_image_prefix", c.MacOSImagePrefix);
  f("image_tag", c.ImageTag);
  f("registry", c.Registry);
  f("timeout", c.Timeout);
  f("ccache_volume", c.CCacheVolume);
  f("nuget_volume", c.NuGetVolume);
  f("workspace_volume", c.WorkspaceVolume);
  f("workspace_mount", c.WorkspaceMount);
  f("container_user", c.ContainerUser);
  f("memory", c.Memory);
  f("cpus", c.CPUs);
  f("log_capacity", c.LogCapacity);
  f("queue_capacity", c.QueueCapacity);
  f("lease", c.Lease);
  f("heartbeat_interval", c.HeartbeatInterval);
  f("poll_interval", c.PollInterval);
  f("max_attempts", c.MaxAttempts);
  f("distcc", c.Distcc);
  f("max_log_bytes", c.MaxLogBytes);
  f("pids_limit", c.PidsLimit);
  f("disk_limit", c.DiskLimit);
  f("disk_reserve", c.DiskReserve);
}

template <class F>
void Fields(DockerConfig& c, F&& f) {
  f("host", c.Host);
  f("api_version", c.APIVersion);
  f("tls_cert_path", c.TLSCertPath);
}

template <class F>
void Fields(S3TLSConfig& c, F&& f) {
  // The type is an alias for a record of the artifact store, so a field added there has no key
  // until a row is added here. Unlike the Redis TLS table, this one has no `enabled` row.
  f("ca_bundle_path", c.CABundlePath);
  f("server_name", c.ServerName);
  f("cert_file", c.CertFile);
  f("key_file", c.KeyFile);
  f("insecure_skip_verify", c.InsecureSkipVerify);
}

template <class F>
void Fields(S3Config& c, F&& f) {
  f("endpoint", c.Endpoint);
  f("bucket", c.Bucket);
  f("region", c.Region);
  f("signing_region", c.SigningRegion);
  f("prefix", c.Prefix);
  f("access_key_id", c.AccessKeyID);
  f("access_key_id_file", c.AccessKeyIDFile);
  f("secret_access_key", c.SecretAccessKey);
  f("secret_access_key_file", c.SecretAccessKeyFile);
  f("session_token", c.SessionToken);
  f("session_token_file", c.SessionTokenFile);
  f("profile", c.Profile);
  f("credentials_files", c.CredentialsFiles);
  f("config_files", c.ConfigFiles);
  f("use_path_style", c.UsePathStyle);
  f("tls", c.TLS);
  f("part_size", c.PartSize);
  f("concurrency", c.Concurrency);
}

template <class F>
void Fields(ArtifactsConfig& c, F&& f) {
  // The `s3` section is validated only while `backend` selects S3; under the file system backend
  // its contents are not checked.
  f("backend", c.Backend);
  f("download_ttl", c.DownloadTTL);
  f("proxy_downloads", c.ProxyDownloads);
  f("s3", c.S3);
}

template <class F>
void Fields(AuthConfig& c, F&& f) {
  f("session_ttl", c.SessionTTL);
  f("cookie_secure", c.CookieSecure);
  f("last_used_flush", c.LastUsedFlush);
}

template <class F>
void Fields(AWSWAFConfig& c, F&& f) {
  f("sdk_url", c.SDKURL);
  f("api_key", c.APIKey);
  f("api_key_file", c.APIKeyFile);
}

template <class F>
void Fields(CaptchaConfig& c, F&& f) {
  f("enabled", c.Enabled);
  f("key", c.Key);
  f("key_file", c.KeyFile);
  f("provider", c.Provider);
  f("aws_waf", c.AWSWAF);
  f("difficulty", c.Difficulty);
  f("challenge_ttl", c.ChallengeTTL);
  f("access_ttl", c.AccessTTL);
  f("refresh_ttl", c.RefreshTTL);
  f("session_max_lifetime", c.SessionMaxLifetime);
  f("device_ttl", c.DeviceTTL);
  f("issues_per_minute", c.IssuesPerMinute);
  f("legacy_device_cookie", c.LegacyDeviceCookie);
}

template <class F>
void Fields(EdgeConfig& c, F&& f) {
  f("header", c.Header);
  f("secret", c.Secret);
  f("secret_file", c.SecretFile);
  f("enforce", c.Enforce);
}

template <class F>
void Fields(RateLimitConfig& c, F&& f) {
  // While `enabled` is false, validation skips the other keys, so zero limits are accepted then.
  f("enabled", c.Enabled);
  f("per_token_rps", c.PerTokenRPS);
  f("per_token_burst", c.PerTokenBurst);
  f("per_ip_rps", c.PerIPRPS);
  f("per_ip_burst", c.PerIPBurst);
  f("max_streams_per_token", c.MaxStreamsPerToken);
}

template <class F>
void Fields(RetentionConfig& c, F&& f) {
  // 0 in the first three keeps the data forever, whereas `interval` must be above zero and `batch`
  // at least 1.
  f("artifacts", c.Artifacts);
  f("logs", c.Logs);
  f("audit", c.Audit);
  f("interval", c.Interval);
  f("batch", c.Batch);
}

template <class F>
void Fields(LoggingConfig& c, F&& f) {
  f("level", c.Level);
  f("build_output_file", c.BuildOutputFile);
}

template <class F>
void Fields(Config& c, F&& f) {
  // The rows for nested records give the first part of a key path such as rate_limit.per_ip_rps.
  // Validation messages spell those paths out as literal text, so renaming a key here means
  // changing them as well.
  f("addr", c.Addr);
  f("data_dir", c.DataDir);
  f("godot_repo", c.GodotRepo);
  f("database", c.Database);
  f("redis", c.Redis);
  f("modules", c.Modules);
  f("build", c.Build);
  f("docker", c.Docker);
  f("artifacts", c.Artifacts);
  f("auth", c.Auth);
  f("captcha", c.Captcha);
  f("edge", c.Edge);
  f("rate_limit", c.RateLimit);
  f("retention", c.Retention);
  f("logging", c.Logging);
}

// Records that are YAML mappings with a fixed key set.
template <class T>
concept Record = requires(T& t) {
  // The call is only checked for validity and never run, so an empty lambda will do. It is valid
  // for `RedisConfig` but not for `std::string` or a vector of records, which no overload accepts,
  // nor for a const record, since the overloads take a non-const reference.
  Fields(t, [](std::string_view, auto&) {});
};

}  // namespace cvn::config
