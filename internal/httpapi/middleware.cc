#include "internal/httpapi/middleware.h"

#include <chrono>

#include "internal/httpapi/server.h"

namespace cvn::httpapi {

HandlerFunc Server::withLogging(HandlerFunc next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    statusRecorder rec(w);
    next(rec, r);
    const Duration elapsed = std::chrono::steady_clock::now() - start;
    const int status = rec.status();
    const logging::Logger& log = logger();
    log.Trace("request",
              {{"method", r.Method}, {"path", r.Path}, {"status", status}, {"duration", elapsed}});
    if (status >= 500) {
      log.Error(
          "request failed",
          {{"method", r.Method}, {"path", r.Path}, {"status", status}, {"duration", elapsed}});
    } else if (status >= 400) {
      log.Warn("request rejected",
               {{"method", r.Method}, {"path", r.Path}, {"status", status}, {"duration", elapsed}});
    }
  };
}

}  // namespace cvn::httpapi
