// Liveness and readiness.
#include <chrono>

#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// Answers liveness with a constant 200 and readiness with the outcome of the Ready callback, both
// as a small JSON object such as {"status":"ok"}.
void WriteStatus(ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status,
            [&](JsonWriter& j) { j.BeginObject().Key("status").String(text).EndObject(); });
}

}  // namespace

void Server::handleHealth(ResponseWriter& w, Request&) const { WriteStatus(w, 200, "ok"); }

void Server::handleReady(ResponseWriter& w, Request& r) const {
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(3));
  // A server without a readiness callback counts as not ready.
  if (!Ready) return WriteStatus(w, 503, "unavailable");
  const Status ready = Ready(ctx);
  if (!ready) {
    // The cause goes to the log only; the client just sees "unavailable".
    logger().Warn("readiness check failed", {{"error", ready.error()}});
    WriteStatus(w, 503, "unavailable");
  } else {
    WriteStatus(w, 200, "ok");
  }
}

}  // namespace cvn::httpapi
