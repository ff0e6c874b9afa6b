// The routes of human verification: tickets, minting, rotation and end of sessions, the session
// status, the verified-session guard, and the cookies they read and write.
#include <chrono>
#include <string>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/httpapi/abuse.h"
#include "internal/httpapi/server.h"
#include "internal/human/hash.h"

namespace cvn::httpapi {
namespace {

// Browsers accept a __Host- cookie only with Secure, Path=/ and no Domain attribute, so cookies
// with this prefix must be written with the path "/".
constexpr std::string_view kDeviceCookie = "__Host-cvn-device";
constexpr std::string_view kLegacyDeviceCookie = "__Host-cvn-browser";
constexpr std::string_view kAccessCookie = "__Host-cvn-access";
// This one has a narrower path, which the __Host- prefix forbids; __Secure- asks only for the
// Secure attribute. The browser sends it to kRefreshPath and the paths below it, not to the rest
// of the API.
constexpr std::string_view kRefreshCookie = "__Secure-cvn-refresh";
constexpr std::string_view kRefreshPath = "/api/v1/token";

constexpr Duration kDefaultChallengeTTL = std::chrono::seconds(120);
constexpr Duration kDefaultDeviceTTL = std::chrono::hours(24 * 30);

long long WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A Set-Cookie line with the attributes every verification cookie carries. `ttl` of nullopt
// clears the cookie: Max-Age=0 and no Expires.
std::string CookieLine(std::string_view name, std::string_view value, std::string_view path,
                       std::optional<Duration> ttl) {
  std::string line = std::string(name) + "=" + std::string(value) + "; Path=" + std::string(path);
  if (ttl) {
    // The cast brings the lifetime to the system clock's own tick, so the sum is a Time even where
    // that tick is coarser than Duration's.
    const Time expires = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(*ttl);
    line += "; Expires=" + FormatHTTPDate(expires);
    line += "; Max-Age=" + std::to_string(WholeSeconds(*ttl));
  } else {
    line += "; Max-Age=0";
  }
  line += "; HttpOnly; Secure; SameSite=Strict";
  return line;
}

void humanCookieSet(ResponseWriter& w, std::string_view name, std::string_view value,
                    Duration ttl) {
  // Add, not Set: one response may carry several Set-Cookie lines, and replacing the header would
  // drop those written before.
  w.Headers().Add("Set-Cookie", CookieLine(name, value, "/", ttl));
}

// Both cookies get the same lifetime. The refresh cookie is written directly because
// humanCookieSet fixes the path to "/".
void setSessionCookies(ResponseWriter& w, const human::Tokens& tokens, Duration ttl) {
  humanCookieSet(w, kAccessCookie, tokens.access, ttl);
  w.Headers().Add("Set-Cookie", CookieLine(kRefreshCookie, tokens.refresh, kRefreshPath, ttl));
}

// A browser replaces a cookie only when name and path match, so these paths must stay the same as
// in setSessionCookies or the old values would survive.
void clearSessionCookies(ResponseWriter& w) {
  w.Headers().Add("Set-Cookie", CookieLine(kAccessCookie, "", "/", std::nullopt));
  w.Headers().Add("Set-Cookie", CookieLine(kRefreshCookie, "", kRefreshPath, std::nullopt));
}

void NoStore(ResponseWriter& w) { w.Headers().Set("Cache-Control", "no-store"); }

void WriteVerified(ResponseWriter& w, Duration access) {
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("verified").Bool(true).Key("expires_in").Int(WholeSeconds(access));
    j.EndObject();
  });
}

// The one member of a mint body.
struct MintRequest {
  std::string ticket;
};
// An object without the member decodes to an empty ticket, which is then left for Tickets->Open to
// refuse.
void FromJson(JsonReader& r, MintRequest* m) { r.Get("ticket", &m->ticket); }

}  // namespace

// Returns the first match, going through the Cookie headers in order and through each from left to
// right; later duplicates are ignored. For "x=1; k=RT; k=second" and the name k the result is
// "RT". An absent cookie and an empty one both give "".
std::string cookieValue(const Request& r, std::string_view name) {
  for (const std::string& header : r.Headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view part = TrimAsciiSpace(rest.substr(0, semi));
      // Advanced before the checks below, so that each `continue` moves on to the next pair; after
      // the last pair it becomes empty and ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimAsciiSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of enclosing quotes is removed. The size check keeps a value that is a single
      // quote character from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

// The second member is true when the id came from the legacy cookie, which is consulted only if
// the current one is missing or malformed and LegacyDeviceCookie is on. An empty id means that the
// request carries no usable device.
std::pair<std::string, bool> Server::deviceID(const Request& r) const {
  std::string id = cookieValue(r, kDeviceCookie);
  if (ValidDeviceID(id)) return {id, false};
  if (LegacyDeviceCookie) {
    id = cookieValue(r, kLegacyDeviceCookie);
    if (ValidDeviceID(id)) return {id, true};
  }
  return {"", false};
}

// A bearer token takes precedence over the access cookie when a request has both. Rotation does
// not come through here: it reads the refresh cookie itself.
std::string Server::accessCredential(const Request& r) const {
  if (auto token = bearerToken(r)) return *token;
  return cookieValue(r, kAccessCookie);
}

Duration Server::EffectiveChallengeTTL() const {
  return ChallengeTTL > Duration::zero() ? ChallengeTTL : kDefaultChallengeTTL;
}

// While the legacy cookie is enabled, both names get the same id and lifetime, so the two copies
// cannot drift apart.
void Server::setDeviceCookie(ResponseWriter& w, std::string_view id) const {
  const Duration ttl = DeviceTTL > Duration::zero() ? DeviceTTL : kDefaultDeviceTTL;
  humanCookieSet(w, kDeviceCookie, id, ttl);
  if (LegacyDeviceCookie) humanCookieSet(w, kLegacyDeviceCookie, id, ttl);
}

// Keeps "not verified" (403) apart from "cannot tell" (503). Callers pass an "unconfigured" error
// to get the second answer; the error's own text is not sent.
void verificationError(ResponseWriter& w, const Error& err) {
  if (Is(err, human::ErrVerificationRequired)) {
    return writeError(w, 403, "human verification required");
  }
  ServiceUnavailable(w, "verification is temporarily unavailable; retry shortly");
}

// Best effort: the caller's refusal goes out whether or not the report is stored, and the
// three-second limit keeps a slow guard from holding that answer back for long.
void Server::reportVerificationFailure(const Context& ctx, std::string_view ip) const {
  if (Abuse == nullptr) return;
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  const Status st = Abuse->Report(limited, ip, "verification");
  if (!st) Log.Warn("could not record a verification failure", {{"error", st.error()}});
}

// The returned handler keeps `this`, so the Server must outlive it. `next` runs only after the
// origin check, a successful session lookup and a positive remaining time.
HandlerFunc Server::requireVerified(HandlerFunc next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    NoStore(w);
    // GET alone is exempt, so a HEAD request without a matching origin is refused too.
    if (r.Method != "GET" && !sameOrigin(r)) {
      return writeError(w, 403, "same-origin request required");
    }
    if (Sessions == nullptr) return verificationError(w, Error("unconfigured"));
    auto remaining = Sessions->Remaining(r.ctx, accessCredential(r), deviceID(r).first, humanIP(r));
    if (!remaining) return verificationError(w, remaining.error());
    if (*remaining <= Duration::zero()) return writeError(w, 403, "human verification required");
    next(w, r);
  };
}

void Server::handleIssueTicket(ResponseWriter& w, Request& r) const {
  NoStore(w);
  if (Sessions == nullptr || Tickets == nullptr) return verificationError(w, Error("unconfigured"));
  const std::string ip = humanIP(r);
  if (ip.empty()) return writeError(w, 400, "invalid client address");
  std::string device = deviceID(r).first;
  // The new id is bound into the ticket below and sent as the cookie after that. Both must be the
  // same value, or the later mint could not match the ticket.
  if (device.empty()) {
    auto fresh = human::Random();
    if (!fresh) return verificationError(w, fresh.error());
    device = *fresh;
  }
  auto allowed = Sessions->AllowIssue(r.ctx, ip);
  if (!allowed) return verificationError(w, allowed.error());
  if (!*allowed) return tooManyRequests(w, std::chrono::seconds(60));
  // handleMintSession passes the same two hashes in the same order to Open; a change to either
  // call must be made to both.
  auto issued = Tickets->Issue(human::Hash(device), human::Hash(ip));
  if (!issued) return verificationError(w, issued.error());
  // Written after the last check that can fail, so a refused request leaves the browser's cookies
  // as they were.
  setDeviceCookie(w, device);
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("ticket").String(issued->ticket);
    j.Key("expires_in").Int(WholeSeconds(EffectiveChallengeTTL())).EndObject();
  });
}

// kAnswered means the response is already written and the caller must return at once. Missing
// configuration is checked first, so it gives a 503 whatever the origin.
Step<> Server::SessionCallAccepted(ResponseWriter& w, const Request& r, bool needs_tickets) const {
  NoStore(w);
  if (Sessions == nullptr || (needs_tickets && Tickets == nullptr)) {
    verificationError(w, Error("unconfigured"));
    return kAnswered;
  }
  if (!sameOrigin(r)) {
    writeError(w, 403, "same-origin request required");
    return kAnswered;
  }
  return kGoOn;
}

void Server::handleMintSession(ResponseWriter& w, Request& r) const {
  if (SessionCallAccepted(w, r, /*needs_tickets=*/true).Answered()) return;
  const std::string ip = humanIP(r);
  if (ip.empty()) return writeError(w, 400, "invalid client address");
  const std::string device = deviceID(r).first;
  if (device.empty()) return writeError(w, 403, "human verification required");
  MintRequest body;
  bool trailing = false;
  const Status decoded = DecodeBody(r, kSmallBody, &body, &trailing);
  if (!decoded || trailing) return writeError(w, 400, "invalid verification request");
  auto id = Tickets->Open(body.ticket, human::Hash(device), human::Hash(ip));
  if (!id) {
    // An expired ticket is refused like the others but not reported, so a slow visitor does not
    // collect failures. The client sees the same answer either way.
    if (!Is(id.error(), challenge::ErrTicketExpired)) reportVerificationFailure(r.ctx, ip);
    return writeError(w, 403, "human verification required");
  }
  // The last argument outlasts the announced challenge lifetime by a minute: with the default that
  // is 120 + 60 = 180 seconds.
  auto tokens =
      Sessions->Mint(r.ctx, *id, device, ip, EffectiveChallengeTTL() + std::chrono::seconds(60));
  if (!tokens) return verificationError(w, tokens.error());
  const Duration access = Sessions->Access();
  // Restarts the device cookie's lifetime, and gives a device known by its legacy cookie the
  // current name as well.
  setDeviceCookie(w, device);
  setSessionCookies(w, *tokens, access);
  WriteVerified(w, access);
}

void Server::handleRotateTokens(ResponseWriter& w, Request& r) const {
  if (SessionCallAccepted(w, r, /*needs_tickets=*/false).Answered()) return;
  const std::string ip = humanIP(r);
  const std::string device = deviceID(r).first;
  if (ip.empty() || device.empty()) return writeError(w, 403, "human verification required");
  auto tokens = Sessions->Rotate(r.ctx, cookieValue(r, kRefreshCookie), device, ip);
  if (!tokens) {
    // The cookies are left alone here, so the client can simply try again a second later.
    if (Is(tokens.error(), human::ErrRotationInProgress)) {
      w.Headers().Set("Retry-After", "1");
      return writeError(w, 409, "rotation already in progress");
    }
    // A revoked session cannot be rotated again, so its cookies are removed. Other failures, such
    // as an outage, keep them for a later attempt.
    if (Is(tokens.error(), human::ErrSessionRevoked)) {
      clearSessionCookies(w);
      return writeError(w, 403, "human verification required");
    }
    return verificationError(w, tokens.error());
  }
  const Duration access = Sessions->Access();
  setSessionCookies(w, *tokens, access);
  WriteVerified(w, access);
}

void Server::handleEndSession(ResponseWriter& w, Request& r) const {
  NoStore(w);
  const std::string ip = humanIP(r);
  // Without sessions or a usable address there is nothing to end, but the cookies are still
  // cleared and the answer is still 204.
  if (Sessions != nullptr && !ip.empty()) {
    auto [limited, cancel] = WithTimeout(r.ctx, std::chrono::seconds(3));
    IgnoreError(Sessions->End(limited, accessCredential(r), ip),
                "ending is best effort; the cookies are cleared either way");
  }
  clearSessionCookies(w);
  w.WriteHeader(204);
}

void Server::handleSessionStatus(ResponseWriter& w, Request& r) const {
  NoStore(w);
  if (Sessions == nullptr) {
    return writeJSON(w, 200,
                     [](JsonWriter& j) { j.BeginObject().Key("enabled").Bool(false).EndObject(); });
  }
  auto remaining = Sessions->Remaining(r.ctx, accessCredential(r), deviceID(r).first, humanIP(r));
  if (!remaining) return verificationError(w, remaining.error());
  writeJSON(w, 200, [&](JsonWriter& j) {
    // Compares the exact duration, while expires_in is cut to whole seconds: with 500 ms left the
    // answer is verified true and expires_in 0.
    j.BeginObject().Key("enabled").Bool(true).Key("verified").Bool(*remaining > Duration::zero());
    j.Key("expires_in").Int(WholeSeconds(*remaining));
    if (!ChallengeProvider.empty() && ChallengeProvider != "none") {
      j.Key("challenge").BeginObject().Key("provider").String(ChallengeProvider);
      j.Key("sdk_url").String(ChallengeSDKURL).Key("api_key").String(ChallengeAPIKey).EndObject();
    }
    j.EndObject();
  });
}

void Server::retiredTurnstile(ResponseWriter& w, Request&) const {
  NoStore(w);
  writeError(w, 410,
             "Turnstile verification has been replaced; request a ticket from "
             "/api/v1/verify/ticket");
}

void Server::retiredPuzzle(ResponseWriter& w, Request&) const {
  NoStore(w);
  writeError(w, 410, "the puzzle has been replaced; request a ticket from /api/v1/verify/ticket");
}

}  // namespace cvn::httpapi
