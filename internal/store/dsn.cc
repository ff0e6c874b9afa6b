/*
 * Turns a connection string into the keywords a session is opened with and the limits of the pool.
 * ParseConfig picks a splitter by the string's prefix, and the splitter sorts each parameter into
 * one of three places: pool settings, text for libpq, or run-time parameters for the server. libpq
 * then parses its share, and the run-time parameters are joined to its "options" value. Whatever
 * is malformed ends in the same fixed error. Redact works apart from this path and only derives a
 * name for messages.
 */
#include "internal/store/dsn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace cvn::store {
namespace {

constexpr std::string_view kTheConfiguredDatabase = "the configured database";

Error Invalid() { return Error("invalid connection string"); }

// Parameter names libpq understands, from libpq itself; plus "ssl", which its URL reader maps
// to sslmode.
const std::set<std::string, std::less<>>& LibpqKeywords() {
  // Built on the first call and never freed, so the returned reference stays valid until the
  // process ends. C++ runs the initialiser once even when threads race to it.
  static const auto* names = [] {
    auto* out = new std::set<std::string, std::less<>>();
    PQconninfoOption* opts = PQconndefaults();
    if (opts != nullptr) {
      // The array ends with an entry whose keyword is null. The names are copied into the set, so
      // the array can be freed right after.
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) out->insert(o->keyword);
      PQconninfoFree(opts);
    }
    out->insert("ssl");
    return out;
  }();
  return *names;
}

// The maximum is optional because its default depends on the machine and is filled in by
// ParseConfig. A duration left at zero is the same as one not given.
struct PoolSettings {
  std::optional<std::int32_t> max_conns;
  std::optional<std::int32_t> min_conns;
  Duration max_conn_lifetime{0};
  Duration max_conn_lifetime_jitter{0};
  Duration max_conn_idle_time{0};
};

// Takes `key` as a pool setting when it is one; false for any other key, an error for a bad
// value.
Result<bool> TakePoolSetting(std::string_view key, std::string_view value, PoolSettings* out) {
  auto int_value = [&](std::int32_t min) -> Result<std::int32_t> {
    std::int32_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must span the whole value: "10x", "+5" and an empty value are refused, as is one
    // too large for 32 bits. With the minimums passed below, "0" is refused for pool_max_conns but
    // accepted for pool_min_conns.
    if (ec != std::errc() || ptr != value.data() + value.size() || n < min) return Invalid();
    return n;
  };
  auto duration_value = [&]() -> Result<Duration> {
    auto d = ParseDuration(value);
    if (!d || *d < Duration::zero()) return Invalid();
    return *d;
  };
  if (key == "pool_max_conns") {
    CVN_ASSIGN_OR_RETURN(out->max_conns, int_value(1));
  } else if (key == "pool_min_conns") {
    CVN_ASSIGN_OR_RETURN(out->min_conns, int_value(0));
  } else if (key == "pool_max_conn_lifetime") {
    CVN_ASSIGN_OR_RETURN(out->max_conn_lifetime, duration_value());
  } else if (key == "pool_max_conn_lifetime_jitter") {
    CVN_ASSIGN_OR_RETURN(out->max_conn_lifetime_jitter, duration_value());
  } else if (key == "pool_max_conn_idle_time") {
    CVN_ASSIGN_OR_RETURN(out->max_conn_idle_time, duration_value());
  } else if (key == "pool_health_check_period") {
    // The value is checked and then dropped, so a malformed period still refuses the whole string.
    CVN_RETURN_IF_ERROR(duration_value());
  } else {
    return false;
  }
  return true;
}

// libpq's URL query decoding: %XX only ("+" stays as it is), and no NUL byte.
Result<std::string> PercentDecode(std::string_view s) {
  auto out = PathUnescape(s);
  // A "%00" would decode to a NUL, and a C string handed to libpq would end there.
  if (!out || out->find('\0') != std::string::npos) return Invalid();
  return out;
}

// Escapes a value for "-c name=value" inside libpq's options: blanks and backslashes are
// backslash-escaped.
std::string OptionEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsAsciiSpace(c) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A keyword=value value in single quotes.
std::string QuoteConninfoValue(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

struct Split {
  std::string conninfo;  // what libpq gets
  PoolSettings pool;
  std::vector<std::pair<std::string, std::string>> runtime;  // unknown parameters
};

Result<Split> SplitURL(std::string_view dsn) {
  Split out;
  auto q = dsn.find('?');
  if (q == std::string_view::npos) {
    out.conninfo = std::string(dsn);
    return out;
  }
  std::string kept;
  std::string_view query = dsn.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair has no "&" after it and needs its own case: npos + 1 wraps to 0, which would
    // leave the query unchanged and the loop without an end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return Invalid();
    CVN_ASSIGN_OR_RETURN(std::string key, PercentDecode(pair.substr(0, eq)));
    CVN_ASSIGN_OR_RETURN(std::string value, PercentDecode(pair.substr(eq + 1)));
    CVN_ASSIGN_OR_RETURN(bool pool, TakePoolSetting(key, value, &out.pool));
    if (pool) continue;
    if (LibpqKeywords().contains(key)) {
      if (!kept.empty()) kept += '&';
      // Keeps the pair in its encoded form, because libpq decodes it again. A decoded "%26" would
      // turn into a separator.
      kept += pair;
    } else {
      out.runtime.emplace_back(std::move(key), std::move(value));
    }
  }
  out.conninfo = std::string(dsn.substr(0, q));
  if (!kept.empty()) out.conninfo += "?" + kept;
  return out;
}

// keyword=value pairs as libpq reads them: blanks around "=", values optionally in single
// quotes, a backslash escaping the next character.
Result<Split> SplitKeywords(std::string_view dsn) {
  Split out;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < dsn.size() && IsAsciiSpace(dsn[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i >= dsn.size()) break;
    std::size_t start = i;
    while (i < dsn.size() && dsn[i] != '=' && !IsAsciiSpace(dsn[i])) ++i;
    std::string key(dsn.substr(start, i - start));
    skip_space();
    // A word with no "=" after it is refused, as in "host db".
    if (i >= dsn.size() || dsn[i] != '=') return Invalid();
    ++i;
    // Blanks after "=" are skipped, so an empty value before another pair must be written as ''.
    // In "password= host=db" the password becomes "host=db".
    skip_space();
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      for (;;) {
        if (i >= dsn.size()) return Invalid();
        char c = dsn[i++];
        if (c == '\'') break;
        if (c == '\\') {
          if (i >= dsn.size()) return Invalid();
          // The escaped character is taken after the quote test, so \' adds a quote to the value
          // instead of closing it.
          c = dsn[i++];
        }
        value += c;
      }
    } else {
      while (i < dsn.size() && !IsAsciiSpace(dsn[i])) {
        char c = dsn[i++];
        if (c == '\\') {
          if (i >= dsn.size()) return Invalid();
          c = dsn[i++];
        }
        value += c;
      }
    }
    CVN_ASSIGN_OR_RETURN(bool pool, TakePoolSetting(key, value, &out.pool));
    if (pool) continue;
    if (LibpqKeywords().contains(key)) {
      if (!out.conninfo.empty()) out.conninfo += ' ';
      // The value was unescaped above, so it is quoted again; a bare blank in it would start a new
      // keyword for libpq.
      out.conninfo += key + "=" + QuoteConninfoValue(value);
    } else {
      out.runtime.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

// One session per usable CPU, but at least four: 2 CPUs give 4, 16 give 16.
std::int32_t DefaultMaxConns() { return std::max(4, UsableCPUs()); }

// libpq's connect_timeout: whole seconds, 0 or less for none, and never below 2 s.
Duration ConnectTimeoutSetting(std::string_view v) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // "1" becomes 2 seconds and "10" stays 10, while "0", "-5" and text that does not start with a
  // number mean no timeout.
  if (ec != std::errc() || n <= 0) return Duration::zero();
  return std::chrono::seconds(std::max(n, 2));
}

}  // namespace

Result<PoolConfig> ParseConfig(std::string_view dsn) {
  bool url = dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
  CVN_ASSIGN_OR_RETURN(Split split, url ? SplitURL(dsn) : SplitKeywords(dsn));

  char* errmsg = nullptr;
  // Only parses; no connection is made. The returned array belongs to this function and has to be
  // released with PQconninfoFree.
  PQconninfoOption* opts = PQconninfoParse(split.conninfo.c_str(), &errmsg);
  if (errmsg != nullptr) PQfreemem(errmsg);  // it may quote the string: never shown
  if (opts == nullptr) return Invalid();

  PoolConfig cfg;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Parameters the string does not mention come back with a null value and are left out of the
    // keyword list.
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "client_encoding") continue;  // always UTF8, below
    // Held back so that the string's own options and the run-time parameters end up in a single
    // entry.
    if (key == "options") {
      options = o->val;
      continue;
    }
    if (key == "connect_timeout") cfg.conn.connect_timeout = ConnectTimeoutSetting(o->val);
    cfg.conn.keywords.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);

  for (const auto& [k, v] : split.runtime) {
    if (!options.empty()) options += ' ';
    options += "-c " + OptionEscape(k) + "=" + OptionEscape(v);
  }
  if (!options.empty()) options += ' ';
  // Comes last because the server applies "-c" settings in order and the later one wins, so a
  // DateStyle given in the string cannot displace ISO. Options "-c geqo=off" with search_path=app
  // become "-c geqo=off -c search_path=app -c DateStyle=ISO".
  options += "-c DateStyle=ISO";
  cfg.conn.keywords.emplace_back("options", options);
  cfg.conn.keywords.emplace_back("client_encoding", "UTF8");

  cfg.max_conns = split.pool.max_conns.value_or(DefaultMaxConns());
  cfg.min_conns = split.pool.min_conns.value_or(0);
  cfg.max_conn_lifetime = split.pool.max_conn_lifetime;
  cfg.max_conn_lifetime_jitter = split.pool.max_conn_lifetime_jitter;
  cfg.max_conn_idle_time = split.pool.max_conn_idle_time;
  return cfg;
}

std::string Redact(std::string_view dsn) {
  auto u = URL::Parse(dsn);
  // Keyword strings such as "host=db dbname=cvn" have no URL host and end here too, so nothing of
  // them is shown.
  if (!u || u->Host.empty()) return std::string(kTheConfiguredDatabase);
  std::string_view path = u->Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return u->Host;
  return u->Host + "/" + std::string(path);
}

}  // namespace cvn::store
