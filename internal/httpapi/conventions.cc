// The answer and request conventions every handler shares.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "internal/base/format.h"
#include "internal/base/storable.h"
#include "internal/base/strings.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// Request-context keys. Only this file knows their texts; guards store through WithToken and
// WithAdminActor, everyone else reads through TokenFrom and AdminActor.
constexpr std::string_view kTokenKey = "cvn.httpapi.api-token";
constexpr std::string_view kActorKey = "cvn.httpapi.authelia-actor";

// The pattern is compiled on first use and then shared; C++ runs the initialisation of a local
// static once even when several threads arrive together.
const RE2& CacheKeyPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}
// A separate copy on purpose: device ids and cache keys look alike today, but they are
// different things and may part.
const RE2& DeviceIDPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}
const RE2& IdempotencyKeyPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{16,128}$");
  return re;
}

}  // namespace

// The whole body is built before anything is sent. Headers that a caller wants in the answer must
// be set before this call, because the status goes out here. When encoding fails the status is
// still sent, with an empty body and a log entry.
void writeJSON(ResponseWriter& w, int status, const std::function<void(JsonWriter&)>& write) {
  std::string body;
  JsonWriter json(&body);
  write(json);
  const Status encoded = json.Finish();
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (!encoded) {
    logging::Default().Error("write response", {{"error", encoded.error()}});
    return;
  }
  body.push_back('\n');
  IgnoreError(w.Write(body), "a client that went away is nobody's error");
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status,
            [&](JsonWriter& j) { j.BeginObject().Key("error").String(message).EndObject(); });
}

void tooManyRequests(ResponseWriter& w, Duration delay,
                     const std::function<void(JsonWriter&)>& more) {
  delay = std::max<Duration>(delay, std::chrono::seconds(1));
  // Rounds up to whole seconds, so a client is not told to return too early: 1.2 s is
  // 1,200,000,000 ns, adding 999,999,999 gives 2,199,999,999, and the division leaves 2. The clamp
  // above keeps the header from saying 0.
  const auto seconds = (delay.count() + 999'999'999) / 1'000'000'000;
  w.Headers().Set("Retry-After", std::to_string(seconds));
  writeJSON(w, 429, [&](JsonWriter& j) {
    j.BeginObject().Key("error").String("too many requests");
    // `more` may be empty; otherwise it adds keys to the object that is still open and must leave
    // it open.
    if (more) more(j);
    j.EndObject();
  });
}

void ServiceUnavailable(ResponseWriter& w, std::string_view message) {
  w.Headers().Set("Retry-After", "5");
  writeError(w, 503, message);
}

// Drops the port: `[::1]:80` has `]:` at index 4, so three characters from index 1 give `::1`. An
// address without a port comes back whole, and so does a bare IPv6 address, whose several colons
// cannot be told from a port separator.
std::string clientIP(const Request& r) {
  const std::string& addr = r.RemoteAddr;
  std::string_view host;
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find("]:");
    if (close == std::string::npos) return addr;
    host = std::string_view(addr).substr(1, close - 1);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos || addr.find(':') != colon) return addr;
    host = std::string_view(addr).substr(0, colon);
  }
  return std::string(host);
}

// With kWholeBody a body over the cap is refused before parsing. Otherwise just the first `cap`
// bytes are parsed, and a value complete within them is accepted. `trailing` is written only on
// success, so a caller must not rely on it after an error.
Result<nlohmann::json> ReadBodyValue(const Request& r, const BodyRules& rules, bool* trailing) {
  if (r.BodyError) return *r.BodyError;
  std::string_view body = r.Body;
  const bool over = body.size() > rules.cap;
  if (over) {
    if (rules.reading == BodyReading::kWholeBody) return ErrBodyTooLarge;
    body = body.substr(0, rules.cap);
  }
  std::string_view rest;
  auto value = ParseJsonPrefix(body, &rest);
  // Past the cap the reading stops: a value cut short there is a body too large, not bad JSON.
  if (!value && over) return ErrBodyTooLarge;
  if (value && trailing != nullptr) {
    *trailing = over || !std::all_of(rest.begin(), rest.end(), IsJsonSpace);
  }
  return value;
}

// A missing header, another scheme and a blank token give the same nullopt. The scheme's case is
// ignored and space around the token is dropped, so `bearer   abc ` yields `abc`.
std::optional<std::string> bearerToken(const Request& r) {
  const std::string value = r.Headers.Get("Authorization");
  const std::size_t blank = value.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::string_view scheme = std::string_view(value).substr(0, blank);
  if (!AsciiEqualFold(scheme, "bearer")) return std::nullopt;
  const std::string_view token = TrimAsciiSpace(std::string_view(value).substr(blank + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<store::Token> TokenFrom(const Context& ctx) {
  if (const auto* token = ctx.ValueAs<store::Token>(kTokenKey)) return *token;
  return std::nullopt;
}

Context WithToken(const Context& ctx, const store::Token& token) {
  return WithValue(ctx, std::string(kTokenKey), token);
}

std::string AdminActor(const Context& ctx) {
  if (const auto* actor = ctx.ValueAs<std::string>(kActorKey)) return *actor;
  return "";
}

Context WithAdminActor(const Context& ctx, std::string actor) {
  return WithValue(ctx, std::string(kActorKey), std::move(actor));
}

bool ValidCacheKey(std::string_view s) { return RE2::FullMatch(s, CacheKeyPattern()); }
bool ValidDeviceID(std::string_view s) { return RE2::FullMatch(s, DeviceIDPattern()); }
bool ValidIdempotencyKey(std::string_view s) { return RE2::FullMatch(s, IdempotencyKeyPattern()); }

bool StorableJobID(std::string_view id) { return IsStorableText(id); }

}  // namespace cvn::httpapi
