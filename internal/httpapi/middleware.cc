#include "internal/httpapi/middleware.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// The request this thread serves, while withLogging runs its handler. Each request has a thread
// of its own for as long as its handler runs, so this names the request every record of
// logger() on the thread is about.
thread_local const Request* serving = nullptr;

// Sets `serving` for one handler's run.
class Serving {
 public:
  explicit Serving(const Request& r) : before_(std::exchange(serving, &r)) {}
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() { serving = before_; }

 private:
  const Request* before_;
};

// A logger that writes nothing.
const logging::Logger& Silent() {
  static const logging::Logger silent = logging::NewWithWriter(
      std::make_shared<logging::LevelVar>(logging::kLevelError + 1), [](std::string_view) {});
  return silent;
}

}  // namespace

const logging::Logger& Server::logger() const {
  if (serving != nullptr && serving->ClientLeft()) return Silent();
  return Log;
}

// A client that leaves before its answer ends the request's context, and with it whatever the
// handler was still doing: the store's calls fail, and the handler would answer 5xx and log
// why. None of that is the server's fault: such a request is logged once, at INFO, as the
// client's leaving, and the handler's own records are dropped (logger()).
HandlerFunc Server::withLogging(HandlerFunc next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    statusRecorder rec(w);
    {
      Serving serving_r(r);
      next(rec, r);
    }
    const Duration elapsed = std::chrono::steady_clock::now() - start;
    const int status = rec.status();
    const logging::Logger& log = Log;
    log.Trace("request",
              {{"method", r.Method}, {"path", r.Path}, {"status", status}, {"duration", elapsed}});
    if (r.ClientLeft()) {
      log.Info("client left", {{"method", r.Method}, {"path", r.Path}, {"duration", elapsed}});
    } else if (status >= 500) {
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
