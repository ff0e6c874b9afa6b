// The server's configuration record and its loading.
//
// `Config` holds three top-level settings and one section per concern. Every field's default
// member initialiser is its built-in default, so `Config{}` is the constant defaults record;
// `Default` copies it and fills in the one value that depends on the machine (`build.jobs`).
//
// `Load` fills the record once at start-up, in this order: built-in defaults, the YAML file (a
// missing file is no error), `CVN_` environment variables, files holding secrets, validation. It
// returns the first problem. After start-up nothing writes the record; it is a plain value that
// may be copied freely and read from any thread.
//
// Secrets (passwords, tokens, keys, connection strings as a whole) never appear in what the
// sections render for messages and logs (`String`, `LogValue`), nor in any error text of this
// package: renderings name where a secret came from, never its value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/config/s3.h"
#include "internal/logging/value.h"
#include "internal/redis/client.h"
#include "internal/redis/options.h"

namespace cvn::config {

// Where artifacts are kept: "s3" (an object store) or "fs" (files under ArtifactDir).
using ArtifactBackend = std::string;
inline constexpr std::string_view kBackendS3 = "s3";
inline constexpr std::string_view kBackendFS = "fs";

// How workspaces reach build containers: through a named Docker volume or a bind mount.
using WorkspaceMount = std::string;
inline constexpr std::string_view kWorkspaceMountVolume = "volume";
inline constexpr std::string_view kWorkspaceMountBind = "bind";

// The environment prefix of every configuration variable.
inline constexpr std::string_view kEnvPrefix = "CVN_";

// Display form of a database connection (never holds a password): see DatabaseConfig::addressing.
struct DatabaseAddressing {
  std::string address;
  std::string database;
  std::string user;

  bool operator==(const DatabaseAddressing&) const = default;
};

// PostgreSQL connection (`database`): either one complete connection string (`dsn`, used whole)
// or separate fields from which ConnString builds a connection URL.
struct DatabaseConfig {
  std::string DSN;                            // dsn
  std::string DSNFile;                        // dsn_file
  std::string Host;                           // host
  std::int64_t Port = 0;                      // port; 0 means 5432
  std::string User;                           // user
  std::string Name;                           // name
  std::string Password;                       // password
  std::string PasswordFile;                   // password_file
  std::string SSLMode;                        // sslmode; empty means require
  std::string SSLRootCert;                    // ssl_root_cert
  std::string SSLCert;                        // ssl_cert
  std::string SSLKey;                         // ssl_key
  std::string ApplicationName;                // application_name
  std::map<std::string, std::string> Params;  // params: further connection parameters
  std::int32_t MaxConns = 0;                  // max_conns: pool limit, applied only when above 0
  Duration ConnectTimeout{0};                 // connect_timeout: applied only when above 0

  // The connection string for libpq (PQconnectdb, or PQconnectdbParams with expand_dbname):
  //  - `dsn` set: exactly `dsn`, whatever form it has;
  //  - `host` empty: "" (no database configured);
  //  - otherwise a "postgres://" URL: user information only when `user` is set (a password
  //    without a user is not sent), host and port (5432 when 0, IPv6 in brackets), "/" + name,
  //    and a query with sslmode (default "require"), sslrootcert, sslcert, sslkey and
  //    application_name when set, then every entry of `params` replacing one of the same name,
  //    keys in sorted order.
  // Every part is percent-encoded so that libpq reads back exactly the configured values: the
  // query uses form encoding except that a blank is written %20, never "+", because libpq's URI
  // parser decodes only %XX and would keep a "+" as it stands. `params` are handed to libpq as
  // they are; libpq refuses a parameter name it does not know. Never fails; a bad `dsn` shows up
  // when it is opened.
  std::string ConnString() const;

  // (address, database, user) for display, never a password or the dsn as a whole:
  //  - `host` set: host:port as in ConnString, `name`, `user`;
  //  - no `dsn`: all empty;
  //  - a URL `dsn` with a host: that host as written, the path without its leading "/", the
  //    URL's user name;
  //  - any other `dsn`: "the configured database" with empty database and user.
  DatabaseAddressing addressing() const;

  // "no database configured", or "postgres <address>/<database>".
  std::string String() const;
  // A group of `host` (the address), `database` and `user`.
  logging::Value LogValue() const;

  // Problems of the section, messages prefixed with `prefix` ("database").
  Status validate(std::string_view prefix) const;

  bool operator==(const DatabaseConfig&) const = default;
};

// TLS towards Redis (`redis.tls`).
struct RedisTLSConfig {
  bool Enabled = false;             // enabled
  std::string CABundlePath;         // ca_bundle_path
  std::string ServerName;           // server_name
  std::string CertFile;             // cert_file
  std::string KeyFile;              // key_file
  bool InsecureSkipVerify = false;  // insecure_skip_verify

  // The TLS client settings, or nullopt for a plain connection. TLS is on when `enabled`,
  // `ca_bundle_path`, `server_name` or `cert_file` is set or `insecure_skip_verify` is on (a
  // `key_file` alone does not turn it on). The CA bundle is read now and must hold at least one
  // certificate; the client certificate and key are loaded now to check that they belong
  // together. Errors: "redis.tls.ca_bundle_path: read <path>: <cause>",
  // "redis.tls.ca_bundle_path: <path> contains no certificates",
  // "redis.tls.cert_file: load client certificate: <cause>".
  Result<std::optional<redis::TLSOptions>> tlsConfig() const;

  bool operator==(const RedisTLSConfig&) const = default;
};

// Redis connection (`redis`, anonymous deployments): a complete URL or separate fields.
struct RedisConfig {
  std::string URL;            // url
  std::string URLFile;        // url_file
  std::string Host;           // host
  std::int64_t Port = 0;      // port; 0 means 6379
  std::string User;           // user
  std::string Password;       // password
  std::string PasswordFile;   // password_file
  std::int64_t DB = 0;        // db
  RedisTLSConfig TLS;         // tls
  Duration DialTimeout{0};    // dial_timeout; 0 or less means 3s
  Duration ReadTimeout{0};    // read_timeout; 0 or less means 3s
  Duration WriteTimeout{0};   // write_timeout; 0 or less means 3s
  std::int64_t PoolSize = 0;  // pool_size; 0 keeps the client's default

  // Whether a Redis server is named at all (`url` or `host` set).
  bool Configured() const;

  // The display address: host:port (6379 when 0, IPv6 in brackets) when `host` is set; "" with
  // neither host nor url; "the configured redis" for a url that does not parse; else the address
  // the URL parser derives from the url. Never holds user information.
  std::string addr() const;

  // "no redis configured", or "redis <addr> db=<db>" (the section's db).
  std::string String() const;
  // A group of `addr`, `db` and `user` (the section's).
  logging::Value LogValue() const;

  // The Redis client options. A `url` is parsed with the client's URL parser and used whole (the
  // section's host, port, user, password and db are then not used); a url that does not parse
  // fails with exactly "parse redis url: invalid connection url", so that a password in it never
  // reaches a message. Without url and host: "no redis is configured: set redis.url or
  // redis.host". Otherwise host:port (6379 when 0), user, password and db. The section's TLS
  // settings (tlsConfig), when there are any, replace the URL's, keeping the URL's server name
  // when the section names none. Dial, read and write time-outs are the section's when above 0,
  // else 3s, replacing any from the URL; pool_size applies when above 0.
  Result<redis::Options> Options() const;

  // A Redis client built from Options(), or Options' error (or the client's own refusal of the
  // options). The caller owns the client; it connects to nothing until its first command.
  Result<std::unique_ptr<redis::Client>> Client() const;

  Status validate(std::string_view prefix) const;

  bool operator==(const RedisConfig&) const = default;
};

// One forge API host (an element of `modules.forges`).
struct ForgeConfig {
  std::string Host;       // host: host name without a port
  std::string Kind;       // kind: "github" or "forgejo"
  std::string Token;      // token: API token
  std::string TokenFile;  // token_file: file holding the token
  std::string BaseURL;    // base_url: API base URL for a non-standard location or port

  // "{Host:<host> Kind:<kind> Token:<token> TokenFile:<token_file> BaseURL:<base_url>}" with the
  // token as "[redacted]" when set and empty when not.
  std::string String() const;

  bool operator==(const ForgeConfig&) const = default;
};

// Git over SSH and forge APIs (`modules`).
struct ModulesConfig {
  std::string SSHKeyPath;                 // ssh_key_path
  std::string KnownHostsPath;             // known_hosts_path
  bool InsecureSkipHostKeyCheck = false;  // insecure_skip_host_key_check
  std::vector<ForgeConfig> Forges;        // forges
  // What fetching may spend and reach. Disk one module or submodule mirror may take, one engine
  // mirror, and all mirrors together (bytes; 0: unbounded); hosts ("host", any port, or
  // "host:port") submodules may come from beyond those of the configured and registered engine
  // repositories and modules.
  std::int64_t MirrorMaxBytes = std::int64_t{2} << 30;         // mirror_max_bytes
  std::int64_t EngineMirrorMaxBytes = std::int64_t{20} << 30;  // engine_mirror_max_bytes
  std::int64_t MirrorsMaxBytes = std::int64_t{100} << 30;      // mirrors_max_bytes
  std::vector<std::string> SubmoduleHosts;                     // submodule_hosts
  // How long one fetch from a repository (clone, update, ls-remote) may go with no data
  // arriving, and may take in all.
  Duration FetchStallTimeout{std::chrono::minutes(5)};  // fetch_stall_timeout
  Duration FetchTimeout{std::chrono::hours(1)};         // fetch_timeout
  // What one build's sources (the engine tree with its modules and their submodules) may take.
  std::int64_t ExportMaxBytes = std::int64_t{4} << 30;  // export_max_bytes: content bytes
  std::int64_t ExportMaxFiles = 200000;     // export_max_files: files, directories and links
  std::int64_t ExportMaxDepth = 64;         // export_max_depth: path elements below the workspace
  std::int64_t ExportMaxPathLength = 1024;  // export_max_path_length: bytes of a relative path

  bool operator==(const ModulesConfig&) const = default;
};

// Credentials for pulling builder images (`build.registry`).
struct RegistryConfig {
  std::string Server;        // server
  std::string Username;      // username
  std::string Password;      // password
  std::string PasswordFile;  // password_file

  // "{Server:<server> Username:<username> Password:<password> PasswordFile:<password_file>}" with
  // the password as "[redacted]" when set and empty when not.
  std::string String() const;

  bool operator==(const RegistryConfig&) const = default;
};

// Distributed compilation (`build.distcc`).
struct DistccConfig {
  bool Enabled = false;            // enabled
  std::string Hosts;               // hosts: static list of compile servers
  std::string HostsService;        // hosts_service: DNS name resolving to the compile servers
  std::int64_t Port = 3632;        // port: port of the servers found through hosts_service
  std::int64_t SlotsPerHost = 16;  // slots_per_host
  std::int64_t Jobs = 0;           // jobs: 0 lets the build derive them

  bool operator==(const DistccConfig&) const = default;
};

// Queue, builder images, containers and distcc (`build`).
struct BuildConfig {
  std::int64_t Workers = 1;                        // workers
  std::int64_t Jobs = 0;                           // jobs: Default() sets the number of usable CPUs
  std::string ImagePrefix = "cvn/";                // image_prefix
  std::string MacOSImagePrefix;                    // macos_image_prefix
  std::string ImageTag = "latest";                 // image_tag
  RegistryConfig Registry;                         // registry
  Duration Timeout{std::chrono::hours(3)};         // timeout
  std::string CCacheVolume = "cvn-ccache";         // ccache_volume
  std::string NuGetVolume = "cvn-nuget";           // nuget_volume
  std::string WorkspaceVolume = "cvn-workspaces";  // workspace_volume
  config::WorkspaceMount WorkspaceMount{"volume"};  // workspace_mount
  std::string ContainerUser;                        // container_user
  std::int64_t Memory = 0;                          // memory: bytes
  double CPUs = 0;                                  // cpus: applied only when above 0
  std::int64_t LogCapacity = 4096;                  // log_capacity
  std::int64_t QueueCapacity = 100;                 // queue_capacity
  Duration Lease{std::chrono::seconds(90)};         // lease
  Duration HeartbeatInterval{0};                    // heartbeat_interval: 0 means a third of lease
  Duration PollInterval{std::chrono::seconds(5)};   // poll_interval
  std::int64_t MaxAttempts = 2;                     // max_attempts
  DistccConfig Distcc;                              // distcc

  // What one build may use of the host, each 0 for no limit.
  std::int64_t MaxLogBytes = std::int64_t{256} << 20;  // max_log_bytes: stored output of a build
  std::int64_t PidsLimit = 2048;                       // pids_limit: processes of a container
  std::int64_t DiskLimit = std::int64_t{32} << 30;     // disk_limit: bytes a build writes
  std::int64_t DiskReserve = std::int64_t{2} << 30;    // disk_reserve: free bytes kept in data_dir

  // A warning for start-up to log when `image_tag` is not a release tag (not empty, not "latest"
  // and not vMAJOR.MINOR.PATCH); "" otherwise.
  std::string ImageTagWarning() const;

  bool operator==(const BuildConfig&) const = default;
};

// Docker endpoint (`docker`); each value that is set replaces the standard client environment.
struct DockerConfig {
  std::string Host;         // host
  std::string APIVersion;   // api_version
  std::string TLSCertPath;  // tls_cert_path

  bool operator==(const DockerConfig&) const = default;
};

// Artifact storage and downloads (`artifacts`).
struct ArtifactsConfig {
  ArtifactBackend Backend = "s3";  // backend: "s3" or "fs"
  Duration DownloadTTL{
      std::chrono::hours(6)};   // download_ttl: lifetime of a presigned download link
  bool ProxyDownloads = false;  // proxy_downloads
  S3Config S3;                  // s3

  bool operator==(const ArtifactsConfig&) const = default;
};

// API-token browser session and last-use flushing (`auth`).
struct AuthConfig {
  Duration SessionTTL{std::chrono::hours(12)};       // session_ttl
  bool CookieSecure = true;                          // cookie_secure
  Duration LastUsedFlush{std::chrono::seconds(60)};  // last_used_flush

  bool operator==(const AuthConfig&) const = default;
};

// AWS WAF CAPTCHA settings (`captcha.aws_waf`).
struct AWSWAFConfig {
  std::string SDKURL;      // sdk_url: address of the CAPTCHA script
  std::string APIKey;      // api_key
  std::string APIKeyFile;  // api_key_file

  bool operator==(const AWSWAFConfig&) const = default;
};

// The host suffix under which AWS serves its WAF CAPTCHA script; an SDK URL must name a host
// below it.
inline constexpr std::string_view kAWSWAFCaptchaSDKDomain = "captcha-sdk.awswaf.com";

// Human verification (`captcha`).
struct CaptchaConfig {
  bool Enabled = false;                                 // enabled
  std::string Key;                                      // key: key of the sealed challenge tickets
  std::string KeyFile;                                  // key_file
  std::string Provider = "none";                        // provider: "none" or "aws-waf"
  AWSWAFConfig AWSWAF;                                  // aws_waf
  std::string Difficulty;                               // difficulty: retired, refused when set
  Duration ChallengeTTL{std::chrono::minutes(2)};       // challenge_ttl
  Duration AccessTTL{std::chrono::minutes(5)};          // access_ttl
  Duration RefreshTTL{std::chrono::minutes(5)};         // refresh_ttl
  Duration SessionMaxLifetime{std::chrono::hours(12)};  // session_max_lifetime
  Duration DeviceTTL{std::chrono::hours(720)};          // device_ttl
  std::int64_t IssuesPerMinute = 5;                     // issues_per_minute
  bool LegacyDeviceCookie = true;                       // legacy_device_cookie

  // The challenge key as bytes: the trimmed key decoded from hexadecimal, else from padded
  // standard base64, else from unpadded URL-safe base64, taking the first form that gives at
  // least 32 bytes; otherwise the trimmed text itself.
  std::string DecodedKey() const;
  // `provider`, or "none" when empty.
  std::string provider() const;
  // "file:<key_file>", "inline" or "unset": where the key came from, never the key.
  std::string keySource() const;
  // "captcha(enabled=<enabled> provider=<provider> key=<key> access_ttl=<access_ttl>)".
  std::string String() const;
  // A group of enabled, provider, key_source, waf_sdk_url, challenge_ttl, access_ttl,
  // refresh_ttl, session_max_lifetime and issues_per_minute; never a key.
  logging::Value LogValue() const;

  Status validate(std::string_view prefix) const;

  bool operator==(const CaptchaConfig&) const = default;
};

// The shared-secret header an edge proxy adds (`edge`).
struct EdgeConfig {
  std::string Header;      // header: empty means "X-CVN-Edge"
  std::string Secret;      // secret
  std::string SecretFile;  // secret_file
  std::string Enforce;     // enforce: "mint" or "public"; empty means "mint"

  // `header`, or "X-CVN-Edge".
  std::string HeaderName() const;
  // `enforce`, or "mint".
  std::string enforce() const;
  // "file:<secret_file>", "inline" or "unset".
  std::string secretSource() const;
  // Whether an edge secret is set (after secret files are resolved).
  bool Enabled() const;
  // "edge(header=<header> secret=<secret> enforce=<enforce>)".
  std::string String() const;
  // A group of header, secret_source and enforce.
  logging::Value LogValue() const;

  Status validate(std::string_view prefix) const;

  bool operator==(const EdgeConfig&) const = default;
};

// In-process API rate limits (`rate_limit`).
struct RateLimitConfig {
  bool Enabled = true;                  // enabled
  double PerTokenRPS = 10;              // per_token_rps
  std::int64_t PerTokenBurst = 40;      // per_token_burst
  double PerIPRPS = 2;                  // per_ip_rps
  std::int64_t PerIPBurst = 5;          // per_ip_burst
  std::int64_t MaxStreamsPerToken = 8;  // max_streams_per_token

  bool operator==(const RateLimitConfig&) const = default;
};

// Retention periods (`retention`); a period of 0 keeps forever.
struct RetentionConfig {
  Duration Artifacts{0};                     // artifacts
  Duration Logs{std::chrono::hours(720)};    // logs
  Duration Audit{std::chrono::hours(2160)};  // audit
  Duration Interval{std::chrono::hours(1)};  // interval: period of the collector
  std::int64_t Batch = 200;                  // batch

  bool operator==(const RetentionConfig&) const = default;
};

// Log level and build output files (`logging`).
struct LoggingConfig {
  std::string Level = "info";   // level: trace, debug, info, warn or error (any case, trimmed)
  bool BuildOutputFile = true;  // build_output_file

  Status validate(std::string_view prefix) const;

  bool operator==(const LoggingConfig&) const = default;
};

// One secret whose companion setting may name a file: `setting` is the name used in messages,
// `file` the field holding the path, `value` the field the file's content replaces. The pointers
// refer into the record secretRefs was called on and live as long as it does.
struct secretRef {
  std::string setting;
  const std::string* file;
  std::string* value;
};

struct Config {
  std::string Addr = ":8080";      // addr: listen address of the HTTP server
  std::string DataDir = "./data";  // data_dir: root of the data directory
  std::string GodotRepo = "https://github.com/godotengine/godot.git";  // godot_repo
  DatabaseConfig Database;                                             // database
  RedisConfig Redis;                                                   // redis
  ModulesConfig Modules;                                               // modules
  BuildConfig Build;                                                   // build
  DockerConfig Docker;                                                 // docker
  ArtifactsConfig Artifacts;                                           // artifacts
  AuthConfig Auth;                                                     // auth
  CaptchaConfig Captcha;                                               // captcha
  EdgeConfig Edge;                                                     // edge
  RateLimitConfig RateLimit;                                           // rate_limit
  RetentionConfig Retention;                                           // retention
  LoggingConfig Logging;                                               // logging

  // `data_dir` joined with "artifacts", "cache", "logs" and "workspaces"; the result is cleaned,
  // so the default data_dir gives "data/artifacts" and so on.
  std::string ArtifactDir() const;
  std::string CacheDir() const;
  std::string LogDir() const;
  std::string WorkDir() const;

  // Checks the whole record in a fixed order and returns the first problem.
  Status Validate() const;

  // Checks start-up makes where a deployment needs the component (not part of Validate).
  Status RequireDatabase() const;
  Status RequireRedis() const;
  Status RequireCaptcha() const;

  // The secrets that may come from files, in resolution order, pointing into this record.
  std::vector<secretRef> secretRefs();

  bool operator==(const Config&) const = default;
};

// The built-in configuration: every default, with build.jobs set to the number of CPUs this
// process may run on (its CPU affinity mask).
Config Default();

// Loads the configuration: defaults, then the YAML file at `path` (empty: none; a file that
// does not exist is no error), then the environment, then secret files, then Validate. Errors:
// "read <path>: <cause>" when the file cannot be read, "parse <path>: <cause>" when it does not
// decode, an environment integer out of range, "<setting>: read <file>: <cause>" for a secret
// file, or the first validation problem.
Result<Config> Load(std::string_view path);

}  // namespace cvn::config
