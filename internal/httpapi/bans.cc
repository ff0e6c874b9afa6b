// The ban administration routes: the list of banned addresses and their release.
#include <chrono>
#include <string>

#include "internal/base/netip.h"
#include "internal/base/time.h"
#include "internal/httpapi/abuse.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

struct unblockRequest {
  std::string ip;
};
void FromJson(JsonReader& r, unblockRequest* u) { r.Get("ip", &u->ip); }

}  // namespace

void Server::handleListBans(ResponseWriter& w, Request& r) const {
  w.Headers().Set("Cache-Control", "no-store");
  if (Abuse == nullptr) {
    writeError(w, 503, "abuse enforcement unavailable");
    return;
  }
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(3));
  auto bans = Abuse->List(ctx);
  if (!bans) {
    Log.Error("list bans", {{"error", bans.error()}});
    writeError(w, 503, "abuse enforcement unavailable");
    return;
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
  if (!sameOrigin(r)) {
    writeError(w, 403, "same-origin request required");
    return;
  }
  if (Abuse == nullptr) {
    writeError(w, 503, "abuse enforcement unavailable");
    return;
  }
  unblockRequest body;
  bool trailing = false;
  const Status decoded = decodeSmallObject(
      r,
      [&](const nlohmann::json& v) { return JsonReader::DecodeValue(v, &body, /*strict=*/true); },
      &trailing);
  if (!decoded) {
    writeError(w, 400, "invalid unblock request");
    return;
  }
  auto ip = IPAddr::Parse(body.ip);
  if (trailing || !ip || !ip->Zone().empty()) {
    writeError(w, 400, "invalid IP");
    return;
  }
  std::string actor = AdminActor(r.ctx);
  if (actor.empty()) {
    if (auto token = TokenFrom(r.ctx)) actor = "token:" + std::to_string(token->ID);
  }
  if (actor.empty()) {
    writeError(w, 401, "unauthorized");
    return;
  }
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(5));
  const Status st = Abuse->Unblock(ctx, ip->Unmap().String(), actor);
  if (!st) {
    Log.Error("unblock", {{"error", st.error()}});
    writeError(w, 503, "unblock unavailable");
    return;
  }
  w.WriteHeader(204);
}

}  // namespace cvn::httpapi
