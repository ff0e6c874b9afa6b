// Test cases shared by the validation tests and the secret-marker test: each case changes a
// configuration so that one check (Validate or a Require check) gives one exact message, or
// passes. Every case gives the same result on the defaults and on MarkerBase, the defaults with
// every secret set to kMarker, so the marker test produces each of these errors for real.
//
// Test-only header.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace cvn::config::testing {

// A secret value that must never appear in a message or a rendering. At least 32 bytes and not
// hexadecimal or base64, so it passes as an edge secret and as a raw challenge key.
inline const std::string kMarker = "MARKER-7c1e-secret-value-0123456789abcdef";

using Check = std::function<Status(const Config&)>;
// Wraps the member function in a std::function so that a case can hold any of the four checks in
// one field. The config comes in by const reference, so a check reads what the case changed and
// cannot alter it.
inline const Check kValidate = [](const Config& c) { return c.Validate(); };
// Kept apart from Validate because a missing database is not a validation error: the untouched
// defaults pass kValidate (case "defaults") and fail here (case "no database").
inline const Check kRequireDatabase = [](const Config& c) { return c.RequireDatabase(); };
// Like the database check, this asks whether redis is configured at all; the defaults pass
// Validate and fail this one.
inline const Check kRequireRedis = [](const Config& c) { return c.RequireRedis(); };
// Covers how the captcha settings fit with the edge secret, which Validate leaves alone: with the
// captcha enabled, provider none and an edge secret set, Validate passes and this check fails.
inline const Check kRequireCaptcha = [](const Config& c) { return c.RequireCaptcha(); };

// One row of a table: a test takes a fresh configuration, applies change, runs check and compares
// the result with error. It is an aggregate filled by position, so reordering the fields breaks
// the tables below.
struct ValidationCase {
  std::string name;
  // Edits the configuration in place and undoes nothing, so each case needs its own new base; a
  // reused one would carry the last case's error into the next.
  std::function<void(Config&)> change;
  std::string error;  // empty: the check passes
  // Last and with a default, so the rows of ValidationCases can stop after the error text and
  // still run Validate. Rows for a Require check have to fill it in.
  Check check = kValidate;
};

// Brings the captcha settings to a state where the later captcha checks are reached: with Enabled
// false they are all skipped, as "captcha off ignores everything" shows. Call it first in a
// change, since it overwrites Key. Provider keeps its default, which the checks treat as "none".
inline void EnableCaptcha(Config& c) {
  c.Captcha.Enabled = true;
  // The marker is 41 bytes and is taken as a raw key, so it clears the 32-byte minimum. A shorter
  // key would stop Validate at captcha.key and hide the error a case is after.
  c.Captcha.Key = kMarker;
}

// Builds a forge entry with just the two fields that the forge checks look at; the rest keep their
// defaults. The strings are stored exactly as given, so a case can pass a blank host or a wrongly
// cased kind.
inline ForgeConfig Forge(std::string host, std::string kind) {
  ForgeConfig f;
  f.Host = std::move(host);
  f.Kind = std::move(kind);
  return f;
}

// The defaults with every secret that no check depends on set to kMarker (the registry password
// with a user name, the three S3 credentials together).
inline Config MarkerBase() {
  // Starts from the same defaults that the plain run uses, so that the secrets are the one
  // difference between the two bases and each case can expect the same message on both.
  Config c = Default();
  // A password with neither dsn nor host set triggers no check, so the base still passes Validate.
  c.Database.Password = kMarker;
  c.Redis.Password = kMarker;
  // The three S3 credentials have to be set together: a key id without its secret, a secret
  // without its id, or a token without an id is an error of its own (cases 25.1 to 25.3), and the
  // base must pass.
  c.Artifacts.S3.AccessKeyID = kMarker;
  c.Artifacts.S3.SecretAccessKey = kMarker;
  c.Artifacts.S3.SessionToken = kMarker;
  // Enabled stays false here, so the key is not checked until a case turns the captcha on. A case
  // about a missing key must clear this one itself, as "captcha no key" does.
  c.Captcha.Key = kMarker;
  c.Captcha.AWSWAF.APIKey = kMarker;
  // Long enough for the 32-byte minimum, which is checked even with the captcha off.
  // RequireCaptcha does depend on whether this is set, so the cases for it set or clear
  // Edge.Secret explicitly where the result turns on it.
  c.Edge.Secret = kMarker;
  // A registry password without a user name is an error (case 12), so the name must be set for the
  // base to pass. The cases for that error clear it again.
  c.Build.Registry.Username = "bot";
  c.Build.Registry.Password = kMarker;
  return c;
}

// The numbers in the names follow the order in which Validate checks, and "1 before 10" pins that
// the first problem wins: with both addr and workers wrong, only addr is reported. A case must
// therefore leave everything checked earlier valid. To give the same result on both bases, a case
// also sets or clears each secret that its result depends on. The strings are compared exactly, so
// rewording a message means editing its row.
inline std::vector<ValidationCase> ValidationCases() {
  using std::chrono::seconds;
  // Many rows lean on default values: heartbeat 90s fails and 89s passes because build.lease
  // defaults to 90s, and the refresh case needs access_ttl to default to more than 299s. Changing
  // such a default changes what these rows test. Where a limit matters there is often a row on
  // each side of it, such as part_size 5242879 and 5242880, or an edge secret of 31 and 32 bytes.
  return {
      {"defaults", [](Config&) {}, ""},
      {"1 addr", [](Config& c) { c.Addr.clear(); }, "addr is required"},
      {"1 before 10", [](Config& c) { c.Addr.clear(), c.Build.Workers = 0; }, "addr is required"},
      {"2 data_dir", [](Config& c) { c.DataDir.clear(); }, "data_dir is required"},
      // database
      {"db dsn and host",
       [](Config& c) {
         // The dsn carries the marker as its password, so this error can be produced with a secret
         // in the offending value itself; the message names the two settings and must not quote
         // the dsn.
         c.Database.DSN = "postgres://app:" + kMarker + "@x/y", c.Database.Host = "db";
       },
       "database.dsn and database.host are both set: a dsn is used whole, so set one or the "
       "other"},
      {"db name", [](Config& c) { c.Database.Host = "db"; },
       "database.name is required when database.host is set"},
      {"db port -1",
       [](Config& c) { c.Database.Host = "db", c.Database.Name = "n", c.Database.Port = -1; },
       "database.port -1 is out of range"},
      {"db port 65536",
       [](Config& c) { c.Database.Host = "db", c.Database.Name = "n", c.Database.Port = 65536; },
       "database.port 65536 is out of range"},
      {"db port 0", [](Config& c) { c.Database.Host = "db", c.Database.Name = "n"; }, ""},
      {"db port without host", [](Config& c) { c.Database.Port = -1; }, ""},
      {"db sslmode", [](Config& c) { c.Database.SSLMode = "Require"; },
       "unknown database.sslmode \"Require\" (want one of [disable allow prefer require "
       "verify-ca verify-full])"},
      {"db sslmode verify-full", [](Config& c) { c.Database.SSLMode = "verify-full"; }, ""},
      {"db ssl_key", [](Config& c) { c.Database.SSLCert = "/c"; },
       "database.ssl_key is required alongside database.ssl_cert"},
      {"db max_conns", [](Config& c) { c.Database.MaxConns = -1; },
       "database.max_conns cannot be negative"},
      {"db connect_timeout", [](Config& c) { c.Database.ConnectTimeout = seconds(-1); },
       "database.connect_timeout cannot be negative"},
      // redis
      {"redis url and host",
       [](Config& c) { c.Redis.URL = "redis://:" + kMarker + "@x", c.Redis.Host = "x"; },
       "redis.url and redis.host are both set: a url is used whole, so set one or the other"},
      {"redis port", [](Config& c) { c.Redis.Host = "r", c.Redis.Port = 70000; },
       "redis.port 70000 is out of range"},
      {"redis port -1", [](Config& c) { c.Redis.Host = "r", c.Redis.Port = -1; },
       "redis.port -1 is out of range"},
      {"redis url with port 70000",
       [](Config& c) { c.Redis.URL = "redis://r", c.Redis.Port = 70000; }, ""},
      {"redis db", [](Config& c) { c.Redis.DB = -1; }, "redis.db cannot be negative"},
      {"redis tls key", [](Config& c) { c.Redis.TLS.CertFile = "/c"; },
       "redis.tls.key_file is required alongside redis.tls.cert_file"},
      {"redis dial", [](Config& c) { c.Redis.DialTimeout = seconds(-1); },
       "redis.dial_timeout cannot be negative"},
      {"redis read", [](Config& c) { c.Redis.ReadTimeout = seconds(-1); },
       "redis.read_timeout cannot be negative"},
      {"redis write", [](Config& c) { c.Redis.WriteTimeout = seconds(-1); },
       "redis.write_timeout cannot be negative"},
      {"redis pool", [](Config& c) { c.Redis.PoolSize = -1; },
       "redis.pool_size cannot be negative"},
      // edge
      {"edge enforce", [](Config& c) { c.Edge.Enforce = "strict"; },
       "edge.enforce must be \"mint\" or \"public\", not \"strict\""},
      {"edge enforce public", [](Config& c) { c.Edge.Enforce = "public"; }, ""},
      {"edge secret 31", [](Config& c) { c.Edge.Secret = std::string(31, 's'); },
       "edge.secret must be at least 32 bytes; generate one with `openssl rand -hex 32`"},
      {"edge secret 32", [](Config& c) { c.Edge.Secret = std::string(32, 's'); }, ""},
      // captcha
      {"captcha off ignores everything",
       [](Config& c) { c.Captcha.Difficulty = "hard", c.Captcha.Provider = "other"; }, ""},
      {"captcha short key",
       [](Config& c) { c.Captcha.Enabled = true, c.Captcha.Key = std::string(31, 'k'); },
       "captcha.key must decode to at least 32 bytes; generate one with `openssl rand -hex 32`"},
      {"captcha difficulty", [](Config& c) { EnableCaptcha(c), c.Captcha.Difficulty = "3"; },
       "captcha.difficulty is retired: the slide-the-piece puzzle has been replaced by the edge "
       "captcha, and difficulty means nothing to it. Remove the setting and see docs/aws-waf.md"},
      {"captcha empty provider", [](Config& c) { EnableCaptcha(c), c.Captcha.Provider.clear(); },
       ""},
      {"captcha provider", [](Config& c) { EnableCaptcha(c), c.Captcha.Provider = "None"; },
       "captcha.provider must be \"aws-waf\" or \"none\", not \"None\""},
      {"captcha sdk_url missing",
       [](Config& c) { EnableCaptcha(c), c.Captcha.Provider = "aws-waf"; },
       "captcha.aws_waf.sdk_url is required when provider is \"aws-waf\"; terraform output "
       "waf_sdk_url has it"},
      {"captcha sdk_url http",
       [](Config& c) {
         // The provider must be set to "aws-waf" for sdk_url to be looked at; with "none" or an
         // empty provider the URL is not required.
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf";
         // The host is an accepted one, so the scheme alone causes the error.
         c.Captcha.AWSWAF.SDKURL = "http://abc.eu-west-1.captcha-sdk.awswaf.com/jsapi.js";
       },
       "captcha.aws_waf.sdk_url must be an https URL under captcha-sdk.awswaf.com, not "
       "\"http://abc.eu-west-1.captcha-sdk.awswaf.com/jsapi.js\""},
      {"captcha sdk_url bare domain",
       [](Config& c) {
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf";
         // The domain itself is not enough: the host needs at least one label in front of
         // captcha-sdk.awswaf.com.
         c.Captcha.AWSWAF.SDKURL = "https://captcha-sdk.awswaf.com/jsapi.js";
       },
       "captcha.aws_waf.sdk_url must be an https URL under captcha-sdk.awswaf.com, not "
       "\"https://captcha-sdk.awswaf.com/jsapi.js\""},
      {"captcha sdk_url other case",
       [](Config& c) {
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf";
         // The host is matched with case, unlike the scheme, which may be upper case as the last
         // sdk_url case shows. A change to case-insensitive host matching would break this row.
         c.Captcha.AWSWAF.SDKURL = "https://abc.CAPTCHA-SDK.awswaf.com/jsapi.js";
       },
       "captcha.aws_waf.sdk_url must be an https URL under captcha-sdk.awswaf.com, not "
       "\"https://abc.CAPTCHA-SDK.awswaf.com/jsapi.js\""},
      {"captcha sdk_url lookalike",
       [](Config& c) {
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf";
         // This host ends in "captcha-sdk.awswaf.com" but not in ".captcha-sdk.awswaf.com". It
         // pins that the suffix test includes the leading dot; without the dot, a different domain
         // would be accepted.
         c.Captcha.AWSWAF.SDKURL = "https://evilcaptcha-sdk.awswaf.com/jsapi.js";
       },
       "captcha.aws_waf.sdk_url must be an https URL under captcha-sdk.awswaf.com, not "
       "\"https://evilcaptcha-sdk.awswaf.com/jsapi.js\""},
      {"captcha sdk_url subdomain, port, upper-case scheme",
       [](Config& c) {
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf";
         // The passing counterpart of the four cases above. The port is left out of the host
         // comparison, so ":443" does not spoil the suffix match, and the path may have more than
         // one segment.
         c.Captcha.AWSWAF.SDKURL = "HTTPS://abc.eu-west-1.captcha-sdk.awswaf.com:443/x/jsapi.js";
       },
       ""},
      {"captcha challenge_ttl", [](Config& c) { EnableCaptcha(c), c.Captcha.ChallengeTTL = {}; },
       "captcha.challenge_ttl must be positive"},
      {"captcha access_ttl", [](Config& c) { EnableCaptcha(c), c.Captcha.AccessTTL = seconds(-1); },
       "captcha.access_ttl must be positive"},
      {"captcha refresh_ttl", [](Config& c) { EnableCaptcha(c), c.Captcha.RefreshTTL = {}; },
       "captcha.refresh_ttl must be positive"},
      {"captcha session_max_lifetime",
       [](Config& c) { EnableCaptcha(c), c.Captcha.SessionMaxLifetime = {}; },
       "captcha.session_max_lifetime must be positive"},
      {"captcha device_ttl", [](Config& c) { EnableCaptcha(c), c.Captcha.DeviceTTL = {}; },
       "captcha.device_ttl must be positive"},
      {"captcha refresh below access",
       [](Config& c) { EnableCaptcha(c), c.Captcha.RefreshTTL = seconds(299); },
       "captcha.refresh_ttl must be at least access_ttl"},
      {"captcha session below refresh",
       [](Config& c) { EnableCaptcha(c), c.Captcha.SessionMaxLifetime = seconds(299); },
       "captcha.session_max_lifetime must be at least refresh_ttl"},
      {"captcha issues", [](Config& c) { EnableCaptcha(c), c.Captcha.IssuesPerMinute = 0; },
       "captcha.issues_per_minute must be at least 1"},
      // logging
      {"7 level verbose", [](Config& c) { c.Logging.Level = "verbose"; },
       "logging.level: unknown log level \"verbose\": want trace, debug, info, warn, or error"},
      {"7 level DEBUG with blanks", [](Config& c) { c.Logging.Level = " DEBUG "; }, ""},
      {"7 level empty", [](Config& c) { c.Logging.Level.clear(); }, ""},
      {"8a host", [](Config& c) { c.Modules.Forges = {Forge(" \t", "github")}; },
       "modules.forges[0].host is required"},
      {"8b port",
       [](Config& c) {
         // The first entry is valid so that the message has to carry the index of the second,
         // which is 1 because entries are counted from zero.
         c.Modules.Forges = {Forge("a.org", "github"), Forge("b.org:8443", "github")};
       },
       "modules.forges[1].host \"b.org:8443\" must be a hostname with no port; use base_url for a "
       "non-standard port"},
      {"8c kind", [](Config& c) { c.Modules.Forges = {Forge("github.com", "GitHub")}; },
       "modules.forges[0].kind \"GitHub\" must be \"github\" or \"forgejo\""},
      {"8c missing kind", [](Config& c) { c.Modules.Forges = {Forge("github.com", "")}; },
       "modules.forges[0].kind \"\" must be \"github\" or \"forgejo\""},
      {"8d duplicate",
       [](Config& c) {
         // Hosts that differ only in case count as the same one, and a different kind does not
         // make them distinct. The message gives the lower-case form, "example", not the first
         // entry's spelling.
         c.Modules.Forges = {Forge("Example", "github"), Forge("example", "forgejo")};
       },
       "modules.forges lists example twice"},
      {"8 entry checks run in entry order",
       [](Config& c) {
         // Entry 0 has a bad kind and entry 1 an empty host. Reporting the kind proves that each
         // entry gets all its checks before the next one; a pass over all hosts first would have
         // reported forges[1].host.
         c.Modules.Forges = {Forge("a.org", "gitlab"), Forge("", "github")};
       },
       "modules.forges[0].kind \"gitlab\" must be \"github\" or \"forgejo\""},
      {"9 ssh", [](Config& c) { c.Modules.SSHKeyPath = "/k"; },
       "modules.known_hosts_path is required when modules.ssh_key_path is set (or set "
       "modules.insecure_skip_host_key_check)"},
      {"9 ssh insecure",
       [](Config& c) { c.Modules.SSHKeyPath = "/k", c.Modules.InsecureSkipHostKeyCheck = true; },
       ""},
      {"9 mirror bound", [](Config& c) { c.Modules.MirrorMaxBytes = -1; },
       "modules.mirror_max_bytes must not be negative"},
      {"9 engine mirror bound", [](Config& c) { c.Modules.EngineMirrorMaxBytes = -1; },
       "modules.engine_mirror_max_bytes must not be negative"},
      {"9 unbounded mirrors", [](Config& c) { c.Modules.MirrorMaxBytes = 0; }, ""},
      {"9 all mirrors bound", [](Config& c) { c.Modules.MirrorsMaxBytes = -1; },
       "modules.mirrors_max_bytes must not be negative"},
      {"9 all mirrors below the engine mirror's bound",
       [](Config& c) { c.Modules.MirrorsMaxBytes = (std::int64_t{20} << 30) - 1; },
       "modules.mirrors_max_bytes (21474836479) must be 0 or at least "
       "modules.engine_mirror_max_bytes (21474836480)"},
      {"9 all mirrors below a module mirror's bound",
       [](Config& c) {
         // Zero means no bound, which takes the engine mirror out of the comparison. At its
         // default of 21474836480 it would also be above 1000, and the message could name that
         // setting instead of mirror_max_bytes.
         c.Modules.EngineMirrorMaxBytes = 0;
         // Below the module mirror's default bound of 2147483648, so the total could not hold even
         // one full mirror. Zero would pass, since it means unbounded.
         c.Modules.MirrorsMaxBytes = 1000;
       },
       "modules.mirrors_max_bytes (1000) must be 0 or at least modules.mirror_max_bytes "
       "(2147483648)"},
      {"9 all mirrors unbounded", [](Config& c) { c.Modules.MirrorsMaxBytes = 0; }, ""},
      {"9 all mirrors as large as the engine's bound",
       [](Config& c) { c.Modules.MirrorsMaxBytes = std::int64_t{20} << 30; }, ""},
      {"9 fetch stall limit", [](Config& c) { c.Modules.FetchStallTimeout = Duration::zero(); },
       "modules.fetch_stall_timeout must be positive"},
      {"9 fetch limit", [](Config& c) { c.Modules.FetchTimeout = -std::chrono::seconds(1); },
       "modules.fetch_timeout must be positive"},
      {"9 submodule hosts",
       [](Config& c) {
         // The three accepted forms: a bare name, an address with a port, and an IPv6 address in
         // brackets, which keep its own colons apart from the one before the port.
         c.Modules.SubmoduleHosts = {"git.example.com", "10.0.0.5:9418", "[::1]:22"};
       },
       ""},
      {"9 submodule host with a path",
       [](Config& c) {
         // The valid first entry shows that the whole list is checked and that the message quotes
         // the entry at fault, not the first one.
         c.Modules.SubmoduleHosts = {"example.com", "https://example.com/x"};
       },
       "modules.submodule_hosts: \"https://example.com/x\" is not a host or host:port"},
      {"9 export limit", [](Config& c) { c.Modules.ExportMaxDepth = 0; },
       "modules.export_max_depth must be at least 1"},
      {"9 export bytes", [](Config& c) { c.Modules.ExportMaxBytes = -1; },
       "modules.export_max_bytes must be at least 1"},
      {"10 workers", [](Config& c) { c.Build.Workers = 0; }, "build.workers must be at least 1"},
      {"11 image tag", [](Config& c) { c.Build.ImageTag = "-dev"; },
       "build.image_tag \"-dev\" is not a valid image tag (letters, digits, underscore first, then "
       "letters, digits, period, underscore or dash)"},
      {"11 image tag too long", [](Config& c) { c.Build.ImageTag = std::string(129, 'a'); },
       "build.image_tag \"" + std::string(129, 'a') +
           "\" is not a valid image tag (letters, digits, underscore first, then letters, digits, "
           "period, underscore or dash)"},
      {"11 image tag 128 and empty", [](Config& c) { c.Build.ImageTag = std::string(128, 'a'); },
       ""},
      {"11 empty image tag", [](Config& c) { c.Build.ImageTag.clear(); }, ""},
      {"12 registry password",
       [](Config& c) { c.Build.Registry.Username.clear(), c.Build.Registry.Password = kMarker; },
       "build.registry.username is required when a password or password_file is set"},
      {"12 registry password_file",
       [](Config& c) { c.Build.Registry.Username.clear(), c.Build.Registry.PasswordFile = "/p"; },
       "build.registry.username is required when a password or password_file is set"},
      {"13 timeout", [](Config& c) { c.Build.Timeout = {}; }, "build.timeout must be positive"},
      {"14 log_capacity", [](Config& c) { c.Build.LogCapacity = -1; },
       "build.log_capacity cannot be negative"},
      {"15 queue_capacity", [](Config& c) { c.Build.QueueCapacity = 0; },
       "build.queue_capacity must be at least 1"},
      {"16 lease", [](Config& c) { c.Build.Lease = {}; }, "build.lease must be positive"},
      {"17 poll", [](Config& c) { c.Build.PollInterval = {}; },
       "build.poll_interval must be positive"},
      {"18 heartbeat", [](Config& c) { c.Build.HeartbeatInterval = seconds(-1); },
       "build.heartbeat_interval cannot be negative"},
      {"19 heartbeat equals lease", [](Config& c) { c.Build.HeartbeatInterval = seconds(90); },
       "build.heartbeat_interval (1m30s) must be shorter than build.lease (1m30s), or a running "
       "build loses its lease before it can renew it"},
      {"19 heartbeat just below", [](Config& c) { c.Build.HeartbeatInterval = seconds(89); }, ""},
      {"20 attempts", [](Config& c) { c.Build.MaxAttempts = 0; },
       "build.max_attempts must be at least 1"},
      {"20 log bound", [](Config& c) { c.Build.MaxLogBytes = -1; },
       "build.max_log_bytes cannot be negative; 0 means no limit"},
      {"20 disk reserve", [](Config& c) { c.Build.DiskReserve = -1; },
       "build.disk_reserve cannot be negative; 0 means no limit"},
      {"20 limits off", [](Config& c) { c.Build.PidsLimit = 0, c.Build.DiskLimit = 0; }, ""},
      {"21 volume", [](Config& c) { c.Build.WorkspaceVolume.clear(); },
       "build.workspace_volume is required when build.workspace_mount is \"volume\""},
      {"21 bind needs no volume",
       [](Config& c) { c.Build.WorkspaceVolume.clear(), c.Build.WorkspaceMount = "bind"; }, ""},
      {"22 Volume",
       [](Config& c) { c.Build.WorkspaceVolume.clear(), c.Build.WorkspaceMount = "Volume"; },
       "unknown build.workspace_mount \"Volume\" (want \"volume\" or \"bind\")"},
      {"23a distcc hosts",
       [](Config& c) { c.Build.Distcc.Enabled = true, c.Build.Distcc.Hosts = "  "; },
       "build.distcc.hosts or build.distcc.hosts_service is required when build.distcc.enabled "
       "is set"},
      {"23b static hosts skip port",
       [](Config& c) {
         // Enabled must be set in each distcc error case, because the "23 off" row passes with a
         // zero port and negative jobs.
         c.Build.Distcc.Enabled = true, c.Build.Distcc.Hosts = "a b";
         // Both values would be errors with hosts_service, as the next two cases show. With a
         // static host list they are not checked.
         c.Build.Distcc.Port = 0, c.Build.Distcc.SlotsPerHost = 0;
       },
       ""},
      {"23b port",
       [](Config& c) {
         // The service name alone satisfies the rule that hosts or hosts_service is set, so
         // validation goes on to the port.
         c.Build.Distcc.Enabled = true, c.Build.Distcc.HostsService = "distcc.svc";
         // Zero is refused here, whereas database.port accepts it ("db port 0").
         c.Build.Distcc.Port = 0;
       },
       "build.distcc.port 0 is not a port"},
      {"23b slots",
       [](Config& c) {
         c.Build.Distcc.Enabled = true, c.Build.Distcc.HostsService = "distcc.svc";
         // The port keeps its valid default, so the slots are the first thing found wrong.
         c.Build.Distcc.SlotsPerHost = 0;
       },
       "build.distcc.slots_per_host must be at least 1"},
      {"23c jobs",
       [](Config& c) {
         // Uses a static host to show that the jobs check, unlike port and slots, does not depend
         // on hosts_service.
         c.Build.Distcc.Enabled = true, c.Build.Distcc.Hosts = "a", c.Build.Distcc.Jobs = -1;
       },
       "build.distcc.jobs must not be negative"},
      {"23 off", [](Config& c) { c.Build.Distcc.Port = 0, c.Build.Distcc.Jobs = -1; }, ""},
      {"24 bucket", [](Config& c) { c.Artifacts.S3.Bucket.clear(); },
       "artifacts.s3.bucket is required when the backend is s3"},
      {"24 fs needs no bucket",
       [](Config& c) { c.Artifacts.Backend = "fs", c.Artifacts.S3.Bucket.clear(); }, ""},
      {"25.1",
       [](Config& c) {
         // Sets one half and clears the other, because the bases differ: the defaults have neither
         // and MarkerBase has both. Setting the id alone would pass on MarkerBase.
         c.Artifacts.S3.AccessKeyID = kMarker, c.Artifacts.S3.SecretAccessKey.clear();
       },
       "artifacts.s3.access_key_id is set without artifacts.s3.secret_access_key"},
      {"25.2",
       [](Config& c) {
         // On MarkerBase the session token is still set here, so it too lacks its access key id.
         // Expecting the secret_access_key message therefore fixes the order: the pair is checked
         // before the token.
         c.Artifacts.S3.SecretAccessKey = kMarker, c.Artifacts.S3.AccessKeyID.clear();
       },
       "artifacts.s3.secret_access_key is set without artifacts.s3.access_key_id"},
      {"25.3",
       [](Config& c) {
         // Both halves of the key pair are cleared, here and on the next line, so that the two
         // pair checks pass and the token is what remains. On MarkerBase, leaving the secret in
         // place would give the error of 25.2.
         c.Artifacts.S3.SessionToken = kMarker, c.Artifacts.S3.AccessKeyID.clear();
         c.Artifacts.S3.SecretAccessKey.clear();
       },
       "artifacts.s3.session_token is set without artifacts.s3.access_key_id: it accompanies "
       "temporary credentials"},
      {"25.4",
       [](Config& c) {
         // Sets the complete pair so that the defaults, which have no keys, also get past the pair
         // checks and reach the conflict with the profile.
         c.Artifacts.S3.AccessKeyID = kMarker, c.Artifacts.S3.SecretAccessKey = kMarker;
         c.Artifacts.S3.Profile = "p";
       },
       "artifacts.s3.profile and artifacts.s3.access_key_id are both set: static keys win, so the "
       "profile would never be read"},
      {"25.5", [](Config& c) { c.Artifacts.S3.TLS.CertFile = "/c"; },
       "artifacts.s3.tls.key_file is required alongside artifacts.s3.tls.cert_file"},
      {"25.6", [](Config& c) { c.Artifacts.S3.SigningRegion = "r", c.Artifacts.S3.Region.clear(); },
       "artifacts.s3.signing_region is set without artifacts.s3.region"},
      {"25.7 5242879", [](Config& c) { c.Artifacts.S3.PartSize = 5242879; },
       "artifacts.s3.part_size must be at least 5242880 (S3's minimum) or 0 for the SDK default"},
      {"25.7 -1", [](Config& c) { c.Artifacts.S3.PartSize = -1; },
       "artifacts.s3.part_size must be at least 5242880 (S3's minimum) or 0 for the SDK default"},
      {"25.7 5242880", [](Config& c) { c.Artifacts.S3.PartSize = 5242880; }, ""},
      {"25.8", [](Config& c) { c.Artifacts.S3.Concurrency = -1; },
       "artifacts.s3.concurrency cannot be negative"},
      {"25 skipped for fs",
       [](Config& c) { c.Artifacts.Backend = "fs", c.Artifacts.S3.PartSize = -1; }, ""},
      {"26 S3", [](Config& c) { c.Artifacts.Backend = "S3"; },
       "unknown artifacts.backend \"S3\" (want \"s3\" or \"fs\")"},
      {"27", [](Config& c) { c.Artifacts.DownloadTTL = {}; },
       "artifacts.download_ttl must be positive"},
      {"28", [](Config& c) { c.Auth.SessionTTL = {}; }, "auth.session_ttl must be positive"},
      {"29", [](Config& c) { c.Auth.LastUsedFlush = {}; }, "auth.last_used_flush must be positive"},
      {"30", [](Config& c) { c.RateLimit.PerTokenRPS = 0; },
       "rate_limit.per_token_rps must be positive when rate limiting is enabled"},
      {"30 NaN", [](Config& c) { c.RateLimit.PerTokenRPS = std::nan(""); },
       "rate_limit.per_token_rps must be positive when rate limiting is enabled"},
      {"31", [](Config& c) { c.RateLimit.PerTokenBurst = 0; },
       "rate_limit.per_token_burst must be at least 1 when rate limiting is enabled"},
      {"32", [](Config& c) { c.RateLimit.PerIPRPS = -1; },
       "rate_limit.per_ip_rps must be positive when rate limiting is enabled"},
      {"33", [](Config& c) { c.RateLimit.PerIPBurst = 0; },
       "rate_limit.per_ip_burst must be at least 1 when rate limiting is enabled"},
      {"34", [](Config& c) { c.RateLimit.MaxStreamsPerToken = 0; },
       "rate_limit.max_streams_per_token must be at least 1 when rate limiting is enabled"},
      {"30-34 off", [](Config& c) { c.RateLimit.Enabled = false, c.RateLimit.PerTokenRPS = 0; },
       ""},
      {"35", [](Config& c) { c.Retention.Artifacts = seconds(-1); },
       "retention.artifacts cannot be negative (0 keeps artifacts forever)"},
      {"36", [](Config& c) { c.Retention.Logs = seconds(-1); },
       "retention.logs cannot be negative (0 keeps logs forever)"},
      {"37", [](Config& c) { c.Retention.Audit = seconds(-1); },
       "retention.audit cannot be negative (0 keeps the audit log forever)"},
      {"35-37 zero keeps forever", [](Config& c) { c.Retention.Logs = {}, c.Retention.Audit = {}; },
       ""},
      {"38", [](Config& c) { c.Retention.Interval = {}; }, "retention.interval must be positive"},
      {"39", [](Config& c) { c.Retention.Batch = 0; }, "retention.batch must be at least 1"},
  };
}

// Cases for the three Require checks, under the same rule as above: one result on both bases. They
// run the named check alone, without Validate first, so a configuration that Validate would refuse
// can pass here; "other provider" has provider "x" and expects no error.
inline std::vector<ValidationCase> RequireCases() {
  // Has the fields of ValidationCase with check moved before error, so that each row reads as
  // change, check, result.
  struct Row {
    std::string name;
    std::function<void(Config&)> change;
    // Has no default on purpose of the layout: a row that leaves it out puts its error text in
    // this position, which does not compile, so a Require case cannot fall back to Validate.
    Check check;
    std::string error;
  };
  const Row rows[] = {
      {"no database", [](Config&) {}, kRequireDatabase,
       "no database is configured: set database.dsn or database.host in the config file, or "
       "CVN_DATABASE_DSN"},
      {"dsn", [](Config& c) { c.Database.DSN = "host=db"; }, kRequireDatabase, ""},
      {"host", [](Config& c) { c.Database.Host = "db"; }, kRequireDatabase, ""},
      {"no redis", [](Config&) {}, kRequireRedis,
       "no redis is configured: set redis.url or redis.host in the config file, or "
       "CVN_HUMAN_REDIS_URL"},
      {"redis url", [](Config& c) { c.Redis.URL = "redis://r"; }, kRequireRedis, ""},
      {"redis host", [](Config& c) { c.Redis.Host = "r"; }, kRequireRedis, ""},
      {"captcha off", [](Config&) {}, kRequireCaptcha,
       "no challenge is configured: set captcha.enabled, or CVN_CAPTCHA_ENABLED"},
      {"captcha no key", [](Config& c) { c.Captcha.Enabled = true, c.Captcha.Key.clear(); },
       kRequireCaptcha, "no challenge key is configured: set captcha.key_file, or CVN_CAPTCHA_KEY"},
      {"none with edge secret", [](Config& c) { EnableCaptcha(c), c.Edge.Secret = kMarker; },
       kRequireCaptcha,
       "captcha.provider is \"none\" but an edge secret is set: a deployment behind the CDN that "
       "challenges nobody is almost certainly a mistake. Set captcha.provider: \"aws-waf\""},
      {"empty provider reads as none",
       [](Config& c) { EnableCaptcha(c), c.Captcha.Provider.clear(), c.Edge.Secret = kMarker; },
       kRequireCaptcha,
       "captcha.provider is \"none\" but an edge secret is set: a deployment behind the CDN that "
       "challenges nobody is almost certainly a mistake. Set captcha.provider: \"aws-waf\""},
      {"none without edge secret", [](Config& c) { EnableCaptcha(c), c.Edge.Secret.clear(); },
       kRequireCaptcha, ""},
      {"aws-waf without api key",
       [](Config& c) {
         // The API key is cleared because MarkerBase sets one; without that the case would pass
         // there and fail on the defaults.
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf", c.Captcha.AWSWAF.APIKey.clear();
         // Set explicitly so that the API key is the one thing lacking on both bases; the defaults
         // would otherwise lack the edge secret as well.
         c.Edge.Secret = kMarker;
       },
       kRequireCaptcha,
       "no captcha API key is configured: set captcha.aws_waf.api_key_file, or "
       "CVN_CAPTCHA_AWS_WAF_API_KEY"},
      {"aws-waf without edge secret",
       [](Config& c) {
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf", c.Captcha.AWSWAF.APIKey = kMarker;
         // The reverse of the case before: the API key is present and the edge secret is removed,
         // which MarkerBase would otherwise supply.
         c.Edge.Secret.clear();
       },
       kRequireCaptcha,
       "captcha.provider is \"aws-waf\" but no edge secret is set: a request that skips the CDN "
       "would mint a session unchallenged. Set edge.secret_file, or CVN_EDGE_SECRET"},
      {"aws-waf complete",
       [](Config& c) {
         // Passes although sdk_url is still empty: that setting is reported by Validate ("captcha
         // sdk_url missing"), not by this check.
         EnableCaptcha(c), c.Captcha.Provider = "aws-waf", c.Captcha.AWSWAF.APIKey = kMarker;
         // With provider "aws-waf" the edge secret is required, while with "none" the same secret
         // is the error.
         c.Edge.Secret = kMarker;
       },
       kRequireCaptcha, ""},
      {"other provider", [](Config& c) { EnableCaptcha(c), c.Captcha.Provider = "x"; },
       kRequireCaptcha, ""},
  };
  std::vector<ValidationCase> cases;
  // Error and check swap places here to match the field order of ValidationCase. The rows are
  // const, so their strings and functions are copied, and the cases keep the order of the table.
  for (const Row& r : rows) cases.push_back({r.name, r.change, r.error, r.check});
  return cases;
}

}  // namespace cvn::config::testing
