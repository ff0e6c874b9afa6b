// Who is calling: API tokens (Bearer header or the login cookie "cvn_session") in a token
// deployment, forward-authenticated administrators (Remote-User and Remote-Groups from a trusted
// proxy) in an anonymous one. The guards themselves are members of Server (server.h):
// authenticate, authorize, requireToken, requireAdmin, requireAuthelia, autheliaActor and the
// session routes.
//
// A refused credential is 401 "unauthorized" (never 403, even for a non-admin token on an admin
// route). A token store that fails is not a refused credential: it is answered 503 with
// Retry-After 5, so that clients keep their sign-in through an outage.
//
// Thread-safety: pure functions of the request.
#pragma once

#include <optional>
#include <string>

#include "internal/httpapi/transport.h"

namespace cvn::httpapi {

// The login cookie of a token deployment: it holds the API token itself.
inline constexpr std::string_view kSessionCookie = "cvn_session";

// The value of the first "cvn_session" cookie, trimmed; nothing when there is none or it is
// empty.
std::optional<std::string> sessionCookie(const Request& r);

// Whether the request may create a login session: true without an Origin header; otherwise
// only when the Origin parses as a URL whose host (with port) is byte-equal to the request's
// Host. The scheme is not compared. "Origin: null" is refused.
bool sameOriginOrAbsent(const Request& r);

// The 410 answer of token authentication in an anonymous deployment.
void retiredAuth(ResponseWriter& w, Request& r);

}  // namespace cvn::httpapi
