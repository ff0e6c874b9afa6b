/*
 * Turns the Redis settings into client options, and into text for messages and logs that leaves
 * the password out. `validate` checks the record without touching files; `Options` then picks the
 * URL or the separate fields, lays the TLS settings over the result and fills in timeouts, and
 * `Client` builds on that. Certificate files are read only at that later stage, so their errors
 * appear there and not in validation.
 */
#include <fmt/format.h>

#include <climits>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/netip.h"
#include "internal/config/config.h"
#include "internal/redis/tls.h"

namespace cvn::config {
namespace {

constexpr std::int64_t kDefaultRedisPort = 6379;
constexpr Duration kDefaultRedisTimeout = std::chrono::seconds(3);

std::string RedisHostPort(const std::string& host, std::int64_t port) {
  // An unset port is 0 and becomes 6379: host "cache" with port 0 gives "cache:6379".
  return JoinHostPort(host, std::to_string(port == 0 ? kDefaultRedisPort : port));
}

Duration orDefaultDuration(Duration d, Duration fallback) {
  return d > Duration::zero() ? d : fallback;
}

}  // namespace

bool RedisConfig::Configured() const { return !URL.empty() || !Host.empty(); }

std::string RedisConfig::addr() const {
  // The host is looked at first here, while `Options` looks at the URL first. The two name the
  // same server only because `validate` refuses a record that sets both.
  if (!Host.empty()) return RedisHostPort(Host, Port);
  if (URL.empty()) return "";
  auto opts = redis::ParseURL(URL);
  // A fixed text instead of the URL, which may carry a password.
  if (!opts) return "the configured redis";
  return opts->addr;
}

std::string RedisConfig::String() const {
  std::string a = addr();
  if (a.empty()) return "no redis configured";
  return fmt::format("redis {} db={}", a, DB);
}

logging::Value RedisConfig::LogValue() const {
  std::string a = addr();
  return logging::Value({{"addr", a}, {"db", DB}, {"user", User}});
}

Status RedisConfig::validate(std::string_view prefix) const {
  if (!URL.empty() && !Host.empty()) {
    return Error(fmt::format(
        "{0}.url and {0}.host are both set: a url is used whole, so set one or the other", prefix));
  }
  // The cast turns a negative port into a huge number, so one comparison covers both ends. 0
  // passes and later means the default port.
  if (!Host.empty() && static_cast<std::uint64_t>(Port) > 65535) {
    return Error(fmt::format("{}.port {} is out of range", prefix, Port));
  }
  if (DB < 0) return Error(fmt::format("{}.db cannot be negative", prefix));
  if (!TLS.CertFile.empty() && TLS.KeyFile.empty()) {
    return Error(fmt::format("{0}.tls.key_file is required alongside {0}.tls.cert_file", prefix));
  }
  const std::pair<std::string_view, Duration> timeouts[] = {{"dial_timeout", DialTimeout},
                                                            {"read_timeout", ReadTimeout},
                                                            {"write_timeout", WriteTimeout}};
  for (const auto& [key, d] : timeouts) {
    if (d < Duration::zero()) return Error(fmt::format("{}.{} cannot be negative", prefix, key));
  }
  if (PoolSize < 0) return Error(fmt::format("{}.pool_size cannot be negative", prefix));
  return OkStatus();
}

Result<std::optional<redis::TLSOptions>> RedisTLSConfig::tlsConfig() const {
  // No value means "no TLS settings of our own", not "TLS off": `Options` then keeps whatever TLS
  // the URL brought.
  if (!Enabled && CABundlePath.empty() && ServerName.empty() && CertFile.empty() &&
      !InsecureSkipVerify) {
    return std::optional<redis::TLSOptions>();
  }
  redis::TLSOptions tls;
  tls.server_name = ServerName;
  tls.insecure_skip_verify = InsecureSkipVerify;
  if (!CABundlePath.empty()) {
    auto pem = ReadFile(CABundlePath);
    if (!pem) {
      return Wrap(pem.error(), fmt::format("redis.tls.ca_bundle_path: read {}", CABundlePath));
    }
    // Checked here so that a wrong or empty file fails with the name of its setting.
    if (redis::CountPEMCertificates(*pem) == 0) {
      return Error(
          fmt::format("redis.tls.ca_bundle_path: {} contains no certificates", CABundlePath));
    }
    // The content read here, not the path, so that the client trusts what was checked.
    tls.ca_pem = std::move(*pem);
  }
  if (!CertFile.empty()) {
    auto loaded = redis::CheckClientCertificate(CertFile, KeyFile);
    if (!loaded) return Wrap(loaded.error(), "redis.tls.cert_file: load client certificate");
    tls.cert_file = CertFile;
    tls.key_file = KeyFile;
  }
  return std::optional<redis::TLSOptions>(std::move(tls));
}

Result<redis::Options> RedisConfig::Options() const {
  redis::Options opts;
  if (!URL.empty()) {
    auto parsed = redis::ParseURL(URL);
    // The parser's cause may quote the URL, password included: never pass it on.
    if (!parsed) return Error("parse redis url: invalid connection url");
    opts = std::move(*parsed);
  } else if (Host.empty()) {
    return Error("no redis is configured: set redis.url or redis.host");
  } else {
    // The client holds the database number as an int; a larger one must not wrap into another
    // database.
    if (DB > INT_MAX) return Error(fmt::format("redis.db {} is out of range", DB));
    opts.addr = RedisHostPort(Host, Port);
    opts.username = User;
    opts.password = Password;
    opts.db = static_cast<int>(DB);
  }

  CVN_ASSIGN_OR_RETURN(auto tls, TLS.tlsConfig());
  if (tls) {
    // The TLS settings replace those from the URL as a whole, so the server name found there is
    // carried over first unless `redis.tls.server_name` overrides it.
    if (opts.tls && tls->server_name.empty()) tls->server_name = opts.tls->server_name;
    opts.tls = std::move(tls);
  }

  // This also replaces timeouts that the URL parser may have set, since only the record's own
  // values are consulted.
  opts.dial_timeout = orDefaultDuration(DialTimeout, kDefaultRedisTimeout);
  opts.read_timeout = orDefaultDuration(ReadTimeout, kDefaultRedisTimeout);
  opts.write_timeout = orDefaultDuration(WriteTimeout, kDefaultRedisTimeout);
  // Capped at INT_MAX, because the option is an int and a larger value would not survive the cast.
  if (PoolSize > 0) opts.pool_size = PoolSize > INT_MAX ? INT_MAX : static_cast<int>(PoolSize);
  return opts;
}

Result<std::unique_ptr<redis::Client>> RedisConfig::Client() const {
  CVN_ASSIGN_OR_RETURN(auto opts, Options());
  return redis::Client::New(std::move(opts));
}

}  // namespace cvn::config
