/*
 * Works out who sent a request and wraps route handlers in that check. On the token path,
 * authorize calls authenticate, which takes the Bearer token or else the login cookie and looks it
 * up, and the token found goes into r.ctx. On the forward-auth path, requireAuthelia puts the name
 * accepted by autheliaActor there instead. The identity and session views read the caller back
 * from r.ctx, so they depend on a guard having run first. Sign-in looks its token up itself, and
 * sign-out asks for no credential.
 */
#include "internal/httpapi/auth.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/base/strings.h"
#include "internal/httpapi/auditor.h"
#include "internal/httpapi/limits.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

constexpr auto kDefaultSessionTTL = std::chrono::hours(12);
constexpr std::size_t kMaxRemoteUser = 256;

void unauthorized(ResponseWriter& w) { writeError(w, 401, "unauthorized"); }

// The token store failed: the credential may be fine, so the client is told to retry rather
// than to sign in again.
void TokenStoreUnavailable(const Server& s, const Request& r, const Error& err, ResponseWriter& w) {
  s.logger().Warn("token lookup failed", {{"path", r.Path}, {"error", err}});
  ServiceUnavailable(w, "token store unavailable");
}

// Sign-in, the session view and the admin identity all answer through here, so clients see one
// shape.
void WriteSessionView(ResponseWriter& w, std::string_view name, bool is_admin) {
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("name").String(name).Key("is_admin").Bool(is_admin).EndObject();
  });
}

// The login cookie with `value`, or its removal when `value` is empty.
void SetSessionCookie(const Server& s, ResponseWriter& w, std::string_view value) {
  // Max-Age=0 tells the browser to drop the cookie, which is what a removal sends.
  std::int64_t max_age = 0;
  if (!value.empty()) {
    // A TTL of zero or less falls back to 12 hours, sent as 43200. The cast below drops fractions,
    // so 90.5 seconds become 90.
    const Duration ttl = s.SessionTTL > Duration::zero() ? s.SessionTTL : kDefaultSessionTTL;
    max_age = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  }
  // Browsers match a cookie by name and path, so setting and removal share this format; with a
  // different Path the removal would leave the old cookie in place.
  w.Headers().Add("Set-Cookie",
                  fmt::format("{}={}; Path=/api/; Max-Age={}; HttpOnly{}; "
                              "SameSite=Strict",
                              kSessionCookie, value, max_age, s.CookieSecure ? "; Secure" : ""));
}

// The login body {"token": text}.
struct SessionBody {
  std::string token;
};

void FromJson(JsonReader& r, SessionBody* b) { r.Get("token", &b->token); }

}  // namespace

std::optional<std::string> sessionCookie(const Request& r) {
  const std::string cookie = cookieValue(r, kSessionCookie);
  // The view points into the local string, so the value is copied before it is returned.
  std::string_view value = TrimAsciiSpace(cookie);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

void retiredAuth(ResponseWriter& w, Request&) {
  w.Headers().Set("Cache-Control", "no-store");
  writeError(w, 410, "API-token authentication has been retired");
}

Result<store::Token> Server::authenticate(const Request& r) const {
  // Having no store counts as a refused credential, so callers answer 401 and keep 503 for a store
  // that fails.
  if (Tokens == nullptr) return store::ErrInvalidToken;
  std::optional<std::string> token = bearerToken(r);
  // The cookie is read only without a Bearer token: a refused Bearer token is not retried.
  if (!token) token = sessionCookie(r);
  if (!token) return store::ErrInvalidToken;
  return Tokens->LookupToken(r.ctx, *token);
}

HandlerFunc Server::authorize(HandlerFunc next, bool admin) const {
  // The handler keeps a pointer to this Server, which must outlive it; Tokens and limits are read
  // again on each request.
  return [this, next = std::move(next), admin](ResponseWriter& w, Request& r) {
    Result<store::Token> token = authenticate(r);
    // This must come before the refusal below: a failed lookup also leaves no token and would
    // otherwise be answered 401.
    if (!token && !Is(token.error(), store::ErrInvalidToken)) {
      return TokenStoreUnavailable(*this, r, token.error(), w);
    }
    // An unknown token and a valid non-admin one get the same answer; only the trace line tells
    // them apart.
    if (!token || (admin && !token->IsAdmin)) {
      logging::Trace(
          &Log, "refused: credential",
          {{"path", r.Path}, {"authenticated", token.has_value()}, {"admin_required", admin}});
      return unauthorized(w);
    }
    if (admin && token->IsBootstrap) {
      logger().Warn(
          "request authenticated with the bootstrap admin token; issue a real token and revoke it",
          {{"path", r.Path}, {"token_id", token->ID}});
    }
    // Buckets are keyed by token ID and charged after admission, so a refused credential uses up
    // nobody's allowance.
    if (limits != nullptr) {
      auto [ok, delay] = limits->byToken.allow(std::to_string(token->ID));
      if (!ok) {
        logging::Trace(&Log, "rate limited by token",
                       {{"path", r.Path}, {"token_id", token->ID}, {"retry_after", delay}});
        return tooManyRequests(w, delay);
      }
    }
    logging::Trace(&Log, "authorized",
                   {{"path", r.Path}, {"token_id", token->ID}, {"admin", token->IsAdmin}});
    r.ctx = WithToken(r.ctx, *token);
    next(w, r);
  };
}

HandlerFunc Server::requireToken(HandlerFunc next) const {
  return authorize(std::move(next), /*admin=*/false);
}

HandlerFunc Server::requireAdmin(HandlerFunc next) const {
  // Decided when the route is wrapped, not per request: with an admin group set, API tokens no
  // longer open admin routes.
  if (!AdminGroup.empty()) return requireAuthelia(std::move(next));
  return authorize(std::move(next), /*admin=*/true);
}

std::string Server::autheliaActor(const Request& r) const {
  if (AdminGroup.empty()) return "";
  // The peer itself, never a forwarded address: only a trusted proxy may vouch for a user.
  Result<IPAddr> peer = IPAddr::Parse(clientIP(r));
  if (!peer) return "";
  if (!TrustedProxy(peer->Unmap())) return "";
  const std::string user = r.Headers.Get("Remote-User");
  // The limit counts bytes: 256 pass, 257 do not. A bad name means no actor at all; it is never
  // shortened or repaired.
  if (user.empty() || user.size() > kMaxRemoteUser ||
      user.find_first_of("\r\n") != std::string::npos) {
    return "";
  }
  const std::string groups = r.Headers.Get("Remote-Groups");
  // Whole entries are compared, case included: "users , admins" contains admins, but "admins-ro"
  // and "Admins" do not match it.
  for (std::string_view group : SplitCommaList(groups)) {
    if (group == AdminGroup) return user;
  }
  return "";
}

HandlerFunc Server::requireAuthelia(HandlerFunc next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string actor = autheliaActor(r);
    if (actor.empty()) return unauthorized(w);
    if (r.Method != "GET" && r.Method != "HEAD" && r.Method != "OPTIONS") {
      // The emptiness check matters: without it, an empty Origin header would equal an unset
      // PublicOrigin and pass.
      if (PublicOrigin.empty() || !r.Headers.Has("Origin") ||
          r.Headers.Get("Origin") != PublicOrigin) {
        return writeError(w, 403, "same-origin request required");
      }
    }
    w.Headers().Set("Cache-Control", "no-store");
    r.ctx = WithAdminActor(r.ctx, std::move(actor));
    next(w, r);
  };
}

void Server::handleCreateSession(ResponseWriter& w, Request& r) const {
  if (!sameOriginOrAbsent(r)) return writeError(w, 403, "cross-origin request refused");
  std::string token;
  // A Bearer token wins, and the body is then not even read.
  if (std::optional<std::string> bearer = bearerToken(r)) {
    token = std::move(*bearer);
  } else {
    SessionBody body;
    bool trailing = false;
    // A body that is not one value that decodes (malformed, too large, unknown members,
    // something after the value) gives no token.
    if (DecodeBody(r, kSmallBody, &body, &trailing) && !trailing) {
      token = std::string(TrimAsciiSpace(body.token));
    }
  }
  if (Tokens == nullptr || token.empty()) return unauthorized(w);
  Result<store::Token> found = Tokens->LookupToken(r.ctx, token);
  if (!found) {
    if (Is(found.error(), store::ErrInvalidToken)) return unauthorized(w);
    return TokenStoreUnavailable(*this, r, found.error(), w);
  }
  SetSessionCookie(*this, w, token);
  // The event names the token that signed in, though the route itself is unguarded.
  const Context saved = r.ctx;
  r.ctx = WithToken(r.ctx, *found);
  audit(r, "session.create", found->Name, {}, 200);
  // The token was attached only for the audit event; the request gets its own context back.
  r.ctx = saved;
  WriteSessionView(w, found->Name, found->IsAdmin);
}

void Server::handleGetSession(ResponseWriter& w, Request& r) const {
  if (std::optional<store::Token> token = TokenFrom(r.ctx)) {
    return WriteSessionView(w, token->Name, token->IsAdmin);
  }
  unauthorized(w);
}

void Server::handleDeleteSession(ResponseWriter& w, Request& r) const {
  // This clears the browser's cookie only; the token itself is not revoked and still works
  // elsewhere.
  SetSessionCookie(*this, w, "");
  audit(r, "session.delete", "", {}, 204);
  w.WriteHeader(204);
}

void Server::handleAdminIdentity(ResponseWriter& w, Request& r) const {
  // The actor exists only behind requireAuthelia; behind the token guard it is empty and the
  // token's view is used.
  if (std::string actor = AdminActor(r.ctx); !actor.empty()) {
    return WriteSessionView(w, actor, true);
  }
  handleGetSession(w, r);
}

}  // namespace cvn::httpapi
