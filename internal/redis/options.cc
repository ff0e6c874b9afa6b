#include "internal/redis/options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/netip.h"
#include "internal/base/url.h"

namespace cvn::redis {
namespace {

// A base-10 integer with an optional sign that fits in 64 bits. Errors: "<quoted s> is not a
// base-10 integer" and "<quoted s> is out of range".
Result<std::int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  bool negative = !digits.empty() && digits.front() == '-';
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  bool bad_syntax = digits.empty() || (negative && s.front() == '+') ||
                    (ec != std::errc() && ec != std::errc::result_out_of_range) ||
                    end != digits.data() + digits.size();
  if (bad_syntax) return Error(fmt::format("{} is not a base-10 integer", Quote(s)));
  if (ec == std::errc::result_out_of_range) {
    return Error(fmt::format("{} is out of range", Quote(s)));
  }
  return v;
}

// ParseDecimal narrowed to int; a value beyond a 32-bit int is out of range.
Result<int> ParseDecimalInt(std::string_view s) {
  CVN_ASSIGN_OR_RETURN(std::int64_t v, ParseDecimal(s));
  if (v < INT_MIN || v > INT_MAX) {
    return Error(fmt::format("{} is out of range", Quote(s)));
  }
  return static_cast<int>(v);
}

// The query options, consumed one by one so that whatever is left over can be refused as an
// unknown option. The first malformed value is kept as the error.
class QueryOptions {
 public:
  explicit QueryOptions(Values q) : q_(std::move(q)) {}

  bool Has(std::string_view name) const { return q_.Has(name); }

  // The last value of `name`, or "" when absent; removes the option.
  std::string String(std::string_view name) {
    std::vector<std::string> all = q_.All(name);
    q_.Del(name);
    return all.empty() ? std::string() : all.back();
  }

  int Int(std::string_view name) {
    std::string s = String(name);
    if (s.empty()) return 0;
    auto v = ParseDecimalInt(s);
    if (v) return *v;
    Fail(fmt::format("redis: invalid {} number: {}", name, v.error().Text()));
    return 0;
  }

  // A whole number of seconds (0 or less: no time-out, shown as a negative value) or a duration
  // text. Absent or empty: zero, which means the default.
  Duration Dur(std::string_view name) {
    std::string s = String(name);
    if (s.empty()) return Duration(0);
    if (auto secs = ParseDecimal(s)) {
      if (*secs <= 0) return Duration(-1);
      if (*secs > std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count()) {
        Fail(fmt::format("redis: invalid {} duration: value out of range", name));
        return Duration(0);
      }
      return std::chrono::seconds(*secs);
    }
    auto d = ParseDuration(s);
    if (d) return *d;
    Fail(fmt::format("redis: invalid {} duration: {}", name, d.error().Text()));
    return Duration(0);
  }

  bool Bool(std::string_view name) {
    std::string s = String(name);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0" || s.empty()) return false;
    Fail(
        fmt::format("redis: invalid {} boolean: expected true/false/1/0 or an empty string, got {}",
                    name, Quote(s)));
    return false;
  }

  // The first bad option, or success.
  Status Err() const {
    if (err_) return *err_;
    return OkStatus();
  }

  // The names of the options nobody consumed, sorted.
  std::vector<std::string> Remaining() const {
    std::vector<std::string> names;
    for (const auto& [k, v] : q_.Entries()) names.push_back(k);
    return names;
  }

 private:
  void Fail(std::string text) {
    if (!err_) err_ = Error(std::move(text));
  }

  Values q_;
  std::optional<Error> err_;
};

void SetUser(const URL& u, Options& o) {
  if (!u.User) return;
  o.username = u.User->Username();
  if (u.User->HasPassword()) o.password = u.User->Password();
}

Result<Options> SetupConnParams(const URL& u, Options o) {
  QueryOptions q(u.Query());

  if (std::string db = q.String("db"); !db.empty()) {
    auto v = ParseDecimalInt(db);
    if (!v) return Error("redis: invalid database number: " + v.error().Text());
    o.db = *v;
  }
  int protocol = q.Int("protocol");
  o.client_name = q.String("client_name");
  o.dial_timeout = q.Dur("dial_timeout");
  o.read_timeout = q.Dur("read_timeout");
  o.write_timeout = q.Dur("write_timeout");
  o.pool_size = q.Int("pool_size");
  o.pool_timeout = q.Dur("pool_timeout");
  CVN_RETURN_IF_ERROR(q.Err());
  // hiredis 0.14 parses RESP2 replies only; asking for RESP3 cannot be honoured.
  if (protocol != 0 && protocol != 2) {
    return Error(
        fmt::format("redis: unsupported protocol {}: this client speaks RESP2 only", protocol));
  }
  if (o.tls && q.Has("skip_verify")) {
    o.tls->insecure_skip_verify = q.Bool("skip_verify");
    CVN_RETURN_IF_ERROR(q.Err());
  }
  if (auto rest = q.Remaining(); !rest.empty()) {
    return Error("redis: unexpected option: " + fmt::format("{}", fmt::join(rest, ", ")));
  }
  return o;
}

Result<Options> SetupTCP(const URL& u) {
  Options o;
  o.network = "tcp";
  SetUser(u, o);
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (host.empty()) host = "localhost";
  if (port.empty()) port = "6379";
  o.addr = JoinHostPort(host, port);

  std::vector<std::string_view> parts;
  std::string_view path = u.Path;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() == 1) {
    auto db = ParseDecimalInt(parts[0]);
    if (!db) return Error("redis: invalid database number: " + Quote(parts[0]));
    o.db = *db;
  } else if (parts.size() > 1) {
    return Error("redis: invalid URL path: " + u.Path);
  }

  if (u.Scheme == "rediss") {
    TLSOptions tls;
    tls.server_name = host;
    o.tls = std::move(tls);
  }
  return SetupConnParams(u, std::move(o));
}

Result<Options> SetupUnix(const URL& u) {
  Options o;
  o.network = "unix";
  if (u.Path.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return Error("redis: empty unix socket path");
  }
  o.addr = u.Path;
  SetUser(u, o);
  return SetupConnParams(u, std::move(o));
}

}  // namespace

Result<Options> ParseURL(std::string_view url) {
  auto u = URL::Parse(url);
  if (!u) {
    // The URL parser's reason may quote pieces of the input; with user information in the text
    // those pieces could be part of a password, so the reason is dropped then.
    const URLError* detail = As<URLError>(u.error());
    if (url.find('@') != std::string_view::npos || detail == nullptr) {
      return Error("redis: invalid URL");
    }
    return Error("redis: invalid URL: " + detail->Reason);
  }
  if (u->Scheme == "redis" || u->Scheme == "rediss") return SetupTCP(*u);
  if (u->Scheme == "unix") return SetupUnix(*u);
  return Error("redis: invalid URL scheme: " + u->Scheme);
}

}  // namespace cvn::redis
