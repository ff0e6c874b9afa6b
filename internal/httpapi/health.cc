// Liveness and readiness.
#include <chrono>

#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

void writeStatus(ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status,
            [&](JsonWriter& j) { j.BeginObject().Key("status").String(text).EndObject(); });
}

}  // namespace

void Server::handleHealth(ResponseWriter& w, Request&) const { writeStatus(w, 200, "ok"); }

void Server::handleReady(ResponseWriter& w, Request& r) const {
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(3));
  if (!Ready) return writeStatus(w, 503, "unavailable");
  const Status ready = Ready(ctx);
  if (!ready) {
    logger().Warn("readiness check failed", {{"error", ready.error()}});
    writeStatus(w, 503, "unavailable");
  } else {
    writeStatus(w, 200, "ok");
  }
}

}  // namespace cvn::httpapi
