// The ban administration routes: the list of banned addresses and their release.
#include <chrono>
#include <string>

#include "internal/base/netip.h"
#include "internal/base/time.h"
#include "internal/httpapi/abuse.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// Both handlers work through the shared Abuse service, answering 503 when it is null or its call
// fails. Listing writes the returned bans as JSON. Releasing decodes an address into this type,
// normalizes it, settles who is acting and passes both on. Calls into Abuse run under a deadline
// derived from the request's context.
struct UnblockRequest {
  std::string ip;
};
void FromJson(JsonReader& r, UnblockRequest* u) { r.Get("ip", &u->ip); }

}  // namespace

void Server::handleListBans(ResponseWriter& w, Request& r) const {
  // Set ahead of the early returns, so refusals are covered as well.
  w.Headers().Set("Cache-Control", "no-store");
  if (Abuse == nullptr) return writeError(w, 503, "abuse enforcement unavailable");
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(3));
  auto bans = Abuse->List(ctx);
  if (!bans) {
    Log.Error("list bans", {{"error", bans.error()}});
    return writeError(w, 503, "abuse enforcement unavailable");
  }
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("bans").BeginArray();
    for (const enforcement::Ban& ban : *bans) {
      j.BeginObject().Key("ip").String(ban.ip).Key("until").String(FormatRFC3339Nano(ban.until));
      j.Key("strikes").Int(ban.strikes).EndObject();
    }
    j.EndArray().EndObject();
  });
}

void Server::handleUnblockBan(ResponseWriter& w, Request& r) const {
  w.Headers().Set("Cache-Control", "no-store");
  if (!sameOrigin(r)) return writeError(w, 403, "same-origin request required");
  if (Abuse == nullptr) return writeError(w, 503, "abuse enforcement unavailable");
  UnblockRequest body;
  bool trailing = false;
  const Status decoded = DecodeBody(r, kSmallBody, &body, &trailing);
  if (!decoded) return writeError(w, 400, "invalid unblock request");
  auto ip = IPAddr::Parse(body.ip);
  // A zoned address such as fe80::1%eth0 parses but is still refused, as is data after the JSON
  // body.
  if (trailing || !ip || !ip->Zone().empty()) return writeError(w, 400, "invalid IP");
  std::string actor = AdminActor(r.ctx);
  if (actor.empty()) {
    // The token is only a fallback when no administrator is named: ID 7 becomes "token:7".
    if (auto token = TokenFrom(r.ctx)) actor = "token:" + std::to_string(token->ID);
  }
  if (actor.empty()) return writeError(w, 401, "unauthorized");
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(5));
  const Status st = Abuse->Unblock(ctx, ip->Unmap().String(), actor);
  if (!st) {
    Log.Error("unblock", {{"error", st.error()}});
    return writeError(w, 503, "unblock unavailable");
  }
  w.WriteHeader(204);
}

}  // namespace cvn::httpapi
