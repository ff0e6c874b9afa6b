#include <fmt/format.h>

#include <array>
#include <string>

#include "internal/base/format.h"
#include "internal/base/netip.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace cvn::config {
namespace {

constexpr std::int64_t kDefaultPostgresPort = 5432;
constexpr std::array<std::string_view, 6> kSSLModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

std::int64_t PortOrDefault(std::int64_t port) { return port == 0 ? kDefaultPostgresPort : port; }

// A form-encoded query component in the spelling libpq decodes back exactly: libpq's URI parser
// turns %XX into bytes but keeps "+" as it stands, so the blank that form encoding writes as "+"
// is written %20 instead. (A "+" in the value is already %2B.)
std::string LibpqQueryEscape(std::string_view s) {
  std::string escaped = QueryEscape(s);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trimLeadingSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string DatabaseConfig::ConnString() const {
  if (!DSN.empty()) return DSN;
  if (Host.empty()) return "";

  URL u;
  u.Scheme = "postgres";
  u.Host = JoinHostPort(Host, std::to_string(PortOrDefault(Port)));
  u.Path = "/" + Name;
  if (!User.empty()) {
    u.User = Password.empty() ? Userinfo::User(User) : Userinfo::UserPassword(User, Password);
  }

  std::map<std::string, std::string> query;
  query["sslmode"] = SSLMode.empty() ? "require" : SSLMode;
  if (!SSLRootCert.empty()) query["sslrootcert"] = SSLRootCert;
  if (!SSLCert.empty()) query["sslcert"] = SSLCert;
  if (!SSLKey.empty()) query["sslkey"] = SSLKey;
  if (!ApplicationName.empty()) query["application_name"] = ApplicationName;
  for (const auto& [k, v] : Params) query[k] = v;

  std::string raw_query;
  for (const auto& [k, v] : query) {  // std::map: keys in sorted order
    if (!raw_query.empty()) raw_query += '&';
    raw_query += LibpqQueryEscape(k);
    raw_query += '=';
    raw_query += LibpqQueryEscape(v);
  }
  u.RawQuery = std::move(raw_query);
  return u.String();
}

DatabaseAddressing DatabaseConfig::addressing() const {
  if (!Host.empty()) return {JoinHostPort(Host, std::to_string(PortOrDefault(Port))), Name, User};
  if (DSN.empty()) return {};
  auto u = URL::Parse(DSN);
  if (u && !u->Host.empty()) {
    return {u->Host, std::string(trimLeadingSlash(u->Path)),
            u->User ? u->User->Username() : std::string()};
  }
  return {"the configured database", "", ""};
}

std::string DatabaseConfig::String() const {
  DatabaseAddressing a = addressing();
  if (a.address.empty()) return "no database configured";
  return fmt::format("postgres {}/{}", a.address, a.database);
}

logging::Value DatabaseConfig::LogValue() const {
  DatabaseAddressing a = addressing();
  return logging::Value({{"host", a.address}, {"database", a.database}, {"user", a.user}});
}

Status DatabaseConfig::validate(std::string_view prefix) const {
  if (!DSN.empty() && !Host.empty()) {
    return Error(fmt::format(
        "{0}.dsn and {0}.host are both set: a dsn is used whole, so set one or the other", prefix));
  }
  if (!Host.empty()) {
    if (Name.empty()) {
      return Error(fmt::format("{0}.name is required when {0}.host is set", prefix));
    }
    if (static_cast<std::uint64_t>(Port) > 65535) {
      return Error(fmt::format("{}.port {} is out of range", prefix, Port));
    }
  }
  if (!SSLMode.empty()) {
    bool known = false;
    for (std::string_view m : kSSLModes) known = known || SSLMode == m;
    if (!known) {
      std::vector<std::string> modes(kSSLModes.begin(), kSSLModes.end());
      return Error(fmt::format("unknown {}.sslmode {} (want one of {})", prefix, Quote(SSLMode),
                               FormatList(modes)));
    }
  }
  if (!SSLCert.empty() && SSLKey.empty()) {
    return Error(fmt::format("{0}.ssl_key is required alongside {0}.ssl_cert", prefix));
  }
  if (MaxConns < 0) return Error(fmt::format("{}.max_conns cannot be negative", prefix));
  if (ConnectTimeout < Duration::zero()) {
    return Error(fmt::format("{}.connect_timeout cannot be negative", prefix));
  }
  return OkStatus();
}

}  // namespace cvn::config
