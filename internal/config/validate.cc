// Validation of the whole record (Config::Validate), its S3 and logging parts, and the three
// checks start-up makes where a deployment needs a component.
#include "internal/config/validate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/patterns.h"
#include "internal/logging/level.h"

namespace cvn::config {
namespace {

// 5 MiB, that is 5 * 1024 * 1024 bytes.
constexpr std::int64_t kS3MinPartSize = 5242880;

// The disk bounds of mirrors are not negative, the bound on all mirrors together (unless 0) has
// room for the largest one mirror may take, the time limits of a fetch are positive, and every
// submodule host is "host", "host:port", "[v6]" or "[v6]:port".
Status ValidateFetchBounds(const ModulesConfig& m) {
  if (m.MirrorMaxBytes < 0) return Error("modules.mirror_max_bytes must not be negative");
  if (m.FetchStallTimeout <= Duration::zero()) {
    return Error("modules.fetch_stall_timeout must be positive");
  }
  if (m.FetchTimeout <= Duration::zero()) return Error("modules.fetch_timeout must be positive");
  if (m.EngineMirrorMaxBytes < 0) {
    return Error("modules.engine_mirror_max_bytes must not be negative");
  }
  if (m.MirrorsMaxBytes < 0) return Error("modules.mirrors_max_bytes must not be negative");
  if (m.MirrorsMaxBytes > 0) {
    // Each single bound is compared with the shared one, so the message can name the setting that
    // does not fit. With a shared bound of 10 and an engine bound of 20, the engine setting is
    // reported, even if the other is too large as well.
    for (const auto& [name, bound] : {std::pair<std::string_view, std::int64_t>{
                                          "engine_mirror_max_bytes", m.EngineMirrorMaxBytes},
                                      {"mirror_max_bytes", m.MirrorMaxBytes}}) {
      if (bound > m.MirrorsMaxBytes) {
        return Error(
            fmt::format("modules.mirrors_max_bytes ({}) must be 0 or at least modules.{} ({})",
                        m.MirrorsMaxBytes, name, bound));
      }
    }
  }
  static const re2::RE2 host(R"((\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(:[0-9]{1,5})?)");
  for (const std::string& h : m.SubmoduleHosts) {
    if (!re2::RE2::FullMatch(h, host)) {
      return Error(fmt::format("modules.submodule_hosts: {} is not a host or host:port", Quote(h)));
    }
  }
  return OkStatus();
}

Status ValidateForges(const std::vector<ForgeConfig>& forges) {
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < forges.size(); ++i) {
    const ForgeConfig& f = forges[i];
    // Only the emptiness test trims; the host itself is kept and compared as written.
    if (TrimAsciiSpace(f.Host).empty()) {
      return Error(fmt::format("modules.forges[{}].host is required", i));
    }
    if (f.Host.find(':') != std::string::npos) {
      return Error(fmt::format(
          "modules.forges[{}].host {} must be a hostname with no port; use base_url for a "
          "non-standard port",
          i, Quote(f.Host)));
    }
    // The comparison is exact, so "GitHub" is refused as a kind although host names are compared
    // without regard to case.
    if (f.Kind != "github" && f.Kind != "forgejo") {
      return Error(fmt::format("modules.forges[{}].kind {} must be \"github\" or \"forgejo\"", i,
                               Quote(f.Kind)));
    }
    // Lower-cased so that "GitHub.com" and "github.com" count as the same forge. The message below
    // quotes the spelling of the later entry.
    std::string lower = AsciiLower(f.Host);
    for (const std::string& earlier : seen) {
      if (earlier == lower) return Error(fmt::format("modules.forges lists {} twice", f.Host));
    }
    seen.push_back(std::move(lower));
  }
  return OkStatus();
}

Status ValidateBuild(const BuildConfig& b) {
  if (b.Workers < 1) return Error("build.workers must be at least 1");
  // An empty tag is allowed and skips the pattern, which by itself would refuse it.
  if (!b.ImageTag.empty() && !RE2::FullMatch(b.ImageTag, *GetPatterns().image_tag)) {
    return Error(fmt::format(
        "build.image_tag {} is not a valid image tag (letters, digits, underscore first, then "
        "letters, digits, period, underscore or dash)",
        Quote(b.ImageTag)));
  }
  // A username without a password passes; only credentials that belong to nobody are refused. The
  // password file counts here too, whether or not it has been read yet.
  if (b.Registry.Username.empty() &&
      (!b.Registry.Password.empty() || !b.Registry.PasswordFile.empty())) {
    return Error("build.registry.username is required when a password or password_file is set");
  }
  if (b.Timeout <= Duration::zero()) return Error("build.timeout must be positive");
  if (b.LogCapacity < 0) return Error("build.log_capacity cannot be negative");
  if (b.QueueCapacity < 1) return Error("build.queue_capacity must be at least 1");
  if (b.Lease <= Duration::zero()) return Error("build.lease must be positive");
  if (b.PollInterval <= Duration::zero()) return Error("build.poll_interval must be positive");
  if (b.HeartbeatInterval < Duration::zero()) {
    return Error("build.heartbeat_interval cannot be negative");
  }
  // Equal values are refused as well: a 30s heartbeat with a 30s lease fails, 10s with 30s passes.
  // The lease is known to be positive by now, so a heartbeat of 0 gets through.
  if (b.HeartbeatInterval >= b.Lease) {
    return Error(fmt::format(
        "build.heartbeat_interval ({}) must be shorter than build.lease ({}), or a running build "
        "loses its lease before it can renew it",
        FormatDuration(b.HeartbeatInterval), FormatDuration(b.Lease)));
  }
  if (b.MaxAttempts < 1) return Error("build.max_attempts must be at least 1");
  for (const auto& [key, value] : {std::pair{"max_log_bytes", b.MaxLogBytes},
                                   {"pids_limit", b.PidsLimit},
                                   {"disk_limit", b.DiskLimit},
                                   {"disk_reserve", b.DiskReserve}}) {
    if (value < 0) return Error(fmt::format("build.{} cannot be negative; 0 means no limit", key));
  }
  // The volume name matters for the volume mount only; a bind mount passes without one.
  if (b.WorkspaceMount == kWorkspaceMountVolume && b.WorkspaceVolume.empty()) {
    return Error(fmt::format("build.workspace_volume is required when build.workspace_mount is {}",
                             Quote(kWorkspaceMountVolume)));
  }
  if (b.WorkspaceMount != kWorkspaceMountBind && b.WorkspaceMount != kWorkspaceMountVolume) {
    return Error(fmt::format("unknown build.workspace_mount {} (want {} or {})",
                             Quote(b.WorkspaceMount), Quote(kWorkspaceMountVolume),
                             Quote(kWorkspaceMountBind)));
  }
  const DistccConfig& d = b.Distcc;
  // A disabled section is not looked at, so it may stay incomplete.
  if (d.Enabled) {
    // Trimmed, so a value of blanks counts as no hosts and the service name is then needed.
    const bool no_hosts = TrimAsciiSpace(d.Hosts).empty();
    if (no_hosts && TrimAsciiSpace(d.HostsService).empty()) {
      return Error(
          "build.distcc.hosts or build.distcc.hosts_service is required when "
          "build.distcc.enabled is set");
    }
    // The port and the slots per host are checked only when the service name is what is left to
    // find the hosts. With an explicit list, a port of 0 passes.
    if (no_hosts) {
      if (d.Port < 1 || d.Port > 65535) {
        return Error(fmt::format("build.distcc.port {} is not a port", d.Port));
      }
      if (d.SlotsPerHost < 1) return Error("build.distcc.slots_per_host must be at least 1");
    }
    if (d.Jobs < 0) return Error("build.distcc.jobs must not be negative");
  }
  return OkStatus();
}

Status ValidateArtifacts(const ArtifactsConfig& a) {
  if (a.Backend == kBackendS3) {
    // The bucket is checked here and not in `validateS3`, which therefore accepts a record without
    // one.
    if (a.S3.Bucket.empty()) return Error("artifacts.s3.bucket is required when the backend is s3");
    CVN_RETURN_IF_ERROR(validateS3("artifacts.s3", a.S3));
  }
  if (a.Backend != kBackendFS && a.Backend != kBackendS3) {
    return Error(fmt::format("unknown artifacts.backend {} (want {} or {})", Quote(a.Backend),
                             Quote(kBackendS3), Quote(kBackendFS)));
  }
  if (a.DownloadTTL <= Duration::zero()) return Error("artifacts.download_ttl must be positive");
  return OkStatus();
}

Status ValidateRateLimit(const RateLimitConfig& r) {
  if (!r.Enabled) return OkStatus();
  // Written as "not above 0" so that NaN fails too.
  if (!(r.PerTokenRPS > 0)) {
    return Error("rate_limit.per_token_rps must be positive when rate limiting is enabled");
  }
  if (r.PerTokenBurst < 1) {
    return Error("rate_limit.per_token_burst must be at least 1 when rate limiting is enabled");
  }
  if (!(r.PerIPRPS > 0)) {
    return Error("rate_limit.per_ip_rps must be positive when rate limiting is enabled");
  }
  if (r.PerIPBurst < 1) {
    return Error("rate_limit.per_ip_burst must be at least 1 when rate limiting is enabled");
  }
  if (r.MaxStreamsPerToken < 1) {
    return Error(
        "rate_limit.max_streams_per_token must be at least 1 when rate limiting is enabled");
  }
  return OkStatus();
}

Status ValidateRetention(const RetentionConfig& r) {
  if (r.Artifacts < Duration::zero()) {
    return Error("retention.artifacts cannot be negative (0 keeps artifacts forever)");
  }
  if (r.Logs < Duration::zero()) {
    return Error("retention.logs cannot be negative (0 keeps logs forever)");
  }
  if (r.Audit < Duration::zero()) {
    return Error("retention.audit cannot be negative (0 keeps the audit log forever)");
  }
  if (r.Interval <= Duration::zero()) return Error("retention.interval must be positive");
  if (r.Batch < 1) return Error("retention.batch must be at least 1");
  return OkStatus();
}

}  // namespace

Status LoggingConfig::validate(std::string_view prefix) const {
  // The level is parsed only to see whether it can be; the result is dropped.
  auto level = logging::ParseLevel(Level);
  // The prefix brings its own dot: "logging." gives "logging.level". The other validators here
  // take a prefix without one and add it themselves.
  if (!level) return Wrap(level.error(), fmt::format("{}level", prefix));
  return OkStatus();
}

Status validateS3(std::string_view prefix, const S3Config& c) {
  // Only the values count here, not the `_file` settings, so secrets kept in files have to be
  // loaded into the record before this runs. After this check and the next, the key ID and the
  // secret are either both set or both empty.
  if (!c.AccessKeyID.empty() && c.SecretAccessKey.empty()) {
    return Error(fmt::format("{0}.access_key_id is set without {0}.secret_access_key", prefix));
  }
  if (!c.SecretAccessKey.empty() && c.AccessKeyID.empty()) {
    return Error(fmt::format("{0}.secret_access_key is set without {0}.access_key_id", prefix));
  }
  // Testing the key ID alone is enough, since the checks above have tied the secret to it.
  if (!c.SessionToken.empty() && c.AccessKeyID.empty()) {
    return Error(fmt::format(
        "{0}.session_token is set without {0}.access_key_id: it accompanies temporary credentials",
        prefix));
  }
  if (!c.Profile.empty() && !c.AccessKeyID.empty()) {
    return Error(fmt::format(
        "{0}.profile and {0}.access_key_id are both set: static keys win, so the profile would "
        "never be read",
        prefix));
  }
  if (!c.TLS.CertFile.empty() && c.TLS.KeyFile.empty()) {
    return Error(fmt::format("{0}.tls.key_file is required alongside {0}.tls.cert_file", prefix));
  }
  if (!c.SigningRegion.empty() && c.Region.empty()) {
    return Error(fmt::format("{0}.signing_region is set without {0}.region", prefix));
  }
  // 0 is let through as "use the default"; anything else below the minimum fails, negative sizes
  // included. 5242880 passes and 5242879 does not.
  if (c.PartSize != 0 && c.PartSize < kS3MinPartSize) {
    return Error(
        fmt::format("{}.part_size must be at least {} (S3's minimum) or 0 for the SDK default",
                    prefix, kS3MinPartSize));
  }
  if (c.Concurrency < 0) return Error(fmt::format("{}.concurrency cannot be negative", prefix));
  return OkStatus();
}

// Stops at the first problem, so the order of the checks decides which message a record with
// several mistakes gives. A record without Redis passes, as does one with the captcha's edge
// requirements unmet; the Require methods below cover what a particular deployment needs.
Status Config::Validate() const {
  if (Addr.empty()) return Error("addr is required");
  if (DataDir.empty()) return Error("data_dir is required");
  CVN_RETURN_IF_ERROR(Database.validate("database"));
  CVN_RETURN_IF_ERROR(Redis.validate("redis"));
  CVN_RETURN_IF_ERROR(Edge.validate("edge"));
  CVN_RETURN_IF_ERROR(Captcha.validate("captcha"));
  CVN_RETURN_IF_ERROR(Logging.validate("logging."));
  CVN_RETURN_IF_ERROR(ValidateForges(Modules.Forges));
  // An SSH key needs either a known-hosts file to check servers against or the explicit choice to
  // skip that check. Without a key, neither is asked for.
  if (!Modules.SSHKeyPath.empty() && Modules.KnownHostsPath.empty() &&
      !Modules.InsecureSkipHostKeyCheck) {
    return Error(
        "modules.known_hosts_path is required when modules.ssh_key_path is set (or set "
        "modules.insecure_skip_host_key_check)");
  }
  CVN_RETURN_IF_ERROR(ValidateFetchBounds(Modules));
  // These have no "0 means no limit" form, unlike `mirrors_max_bytes`, so 0 is refused here.
  for (const auto& [value, key] :
       {std::pair{Modules.ExportMaxBytes, "export_max_bytes"},
        std::pair{Modules.ExportMaxFiles, "export_max_files"},
        std::pair{Modules.ExportMaxDepth, "export_max_depth"},
        std::pair{Modules.ExportMaxPathLength, "export_max_path_length"}}) {
    if (value < 1) return Error(fmt::format("modules.{} must be at least 1", key));
  }
  CVN_RETURN_IF_ERROR(ValidateBuild(Build));
  CVN_RETURN_IF_ERROR(ValidateArtifacts(Artifacts));
  if (Auth.SessionTTL <= Duration::zero()) return Error("auth.session_ttl must be positive");
  if (Auth.LastUsedFlush <= Duration::zero()) return Error("auth.last_used_flush must be positive");
  CVN_RETURN_IF_ERROR(ValidateRateLimit(RateLimit));
  CVN_RETURN_IF_ERROR(ValidateRetention(Retention));
  return OkStatus();
}

Status Config::RequireDatabase() const {
  // Asks for the connection string, not for single fields, so each way of configuring a database
  // that yields one is accepted. No connection is attempted.
  if (Database.ConnString().empty()) {
    return Error(
        "no database is configured: set database.dsn or database.host in the config file, or "
        "CVN_DATABASE_DSN");
  }
  return OkStatus();
}

Status Config::RequireRedis() const {
  // Looks only at whether a URL or a host is present. A malformed URL passes here and fails later
  // in `RedisConfig::Options`.
  if (!Redis.Configured()) {
    return Error(
        "no redis is configured: set redis.url or redis.host in the config file, or "
        "CVN_HUMAN_REDIS_URL");
  }
  return OkStatus();
}

Status Config::RequireCaptcha() const {
  // The checks go from general to specific: the switch, the signing key, then what the chosen
  // provider needs. A caller should run this only where the challenge is required, since a
  // disabled captcha is an error here.
  if (!Captcha.Enabled) {
    return Error(fmt::format(
        "no challenge is configured: set captcha.enabled, or {}CAPTCHA_ENABLED", kEnvPrefix));
  }
  // The length is that of the decoded key, not of its text. A result of 31 bytes and an empty one
  // give the same message.
  if (Captcha.DecodedKey().size() < 32) {
    return Error(fmt::format(
        "no challenge key is configured: set captcha.key_file, or {}CAPTCHA_KEY", kEnvPrefix));
  }
  const std::string provider = Captcha.provider();
  // The provider and the edge secret have to agree: "none" with a secret is refused here, and
  // "aws-waf" without one is refused below. "none" without an edge secret passes.
  if (provider == "none" && Edge.Enabled()) {
    return Error(fmt::format(
        "captcha.provider is {} but an edge secret is set: a deployment behind the CDN that "
        "challenges nobody is almost certainly a mistake. Set captcha.provider: {}",
        Quote("none"), Quote("aws-waf")));
  }
  if (provider == "aws-waf") {
    // The value itself has to be present, so a configured key file must have been read into
    // `APIKey` before this call; its path alone does not satisfy the check.
    if (Captcha.AWSWAF.APIKey.empty()) {
      return Error(
          fmt::format("no captcha API key is configured: set captcha.aws_waf.api_key_file, or "
                      "{}CAPTCHA_AWS_WAF_API_KEY",
                      kEnvPrefix));
    }
    if (!Edge.Enabled()) {
      return Error(fmt::format(
          "captcha.provider is {} but no edge secret is set: a request that skips the CDN would "
          "mint a session unchallenged. Set edge.secret_file, or {}EDGE_SECRET",
          Quote("aws-waf"), kEnvPrefix));
    }
  }
  return OkStatus();
}

}  // namespace cvn::config
