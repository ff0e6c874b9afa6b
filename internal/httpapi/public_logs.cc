// The public progress stream of an anonymous deployment: fixed sentences per recorded progress
// event, resumable with Last-Event-ID, under a per-address stream lease and the ban check.
//
// The stream runs on its request's thread: it reads the job and its events from the store every
// poll interval, which is blocking work, and the per-address leases bound how many streams one
// client holds. The lease, once granted, is released by one scope guard on every way out, with
// a context of its own, since the request's may have ended: a client that leaves ends it, which
// wakes the stream's wait at once.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/sync.h"
#include "internal/httpapi/abuse.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/sse.h"
#include "internal/human/hash.h"
#include "internal/job/errors.h"

namespace cvn::httpapi {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kPublicLogPage = 256;
constexpr std::string_view kUnavailable =
    "event: unavailable\ndata: Public logs temporarily unavailable.\n\n";
constexpr std::string_view kNoProgress =
    "No public progress was recorded. Historical detailed logs remain administrative.";

std::string_view ClosingSentence(const job::Status& status) {
  if (status == job::kStatusFailed) {
    return "Build failed. Detailed diagnostics are available to administrators.";
  }
  if (status == job::kStatusExpired) return "Build artifacts have expired.";
  if (status == job::kStatusCanceled) return "Build canceled.";
  if (status == job::kStatusSucceeded) return "Build succeeded.";
  return "Build finished.";
}

// A decimal of digits only, at most the largest 64-bit integer; "" is 0.
std::optional<std::int64_t> ParseCursor(std::string_view text) {
  if (text.empty()) return 0;
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The stream's headers and status, flushed. The stream keeps the "Cache-Control" set before.
Status WriteStreamHead(ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  return w.Flush();
}

// Releases the stream's lease when it goes out of scope.
class LeaseGuard {
 public:
  LeaseGuard(const Server& s, std::string subject, std::string token)
      : s_(s), subject_(std::move(subject)), token_(std::move(token)) {}
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  ~LeaseGuard() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), s_.Streams.CallTimeout);
    Status st = s_.LogLeases->ReleaseLogStream(ctx, subject_, token_);
    if (!st) s_.logger().Warn("release a log stream lease", {{"error", st.error()}});
  }

 private:
  const Server& s_;
  const std::string subject_;
  const std::string token_;
};

}  // namespace

void Server::handlePublicBuildLogs(ResponseWriter& w, Request& r) const {
  w.Headers().Set("Cache-Control", "no-store");
  if (Jobs == nullptr || PublicLogs == nullptr || LogLeases == nullptr) {
    writeError(w, 503, "public logs are unavailable");
    return;
  }
  const auto start = ParseCursor(r.Headers.Get("Last-Event-ID"));
  if (!start) {
    writeError(w, 400, "invalid log cursor");
    return;
  }
  std::int64_t cursor = *start;
  const std::string id = r.PathValue("id");
  if (!storableJobID(id)) {
    writeError(w, 404, "no such build");
    return;
  }
  {
    // A store that does not answer holds the client no longer than any other call of the stream.
    auto [ctx, cancel] = WithTimeout(r.ctx, Streams.CallTimeout);
    if (auto j = Jobs->Get(ctx, id); !j) {
      if (Is(j.error(), job::ErrJobNotFound)) {
        writeError(w, 404, "no such build");
      } else {
        serviceUnavailable(w, "public logs are unavailable");
      }
      return;
    }
  }
  const std::string ip = humanIP(r);
  if (ip.empty()) {
    writeError(w, 400, "invalid client address");
    return;
  }
  if (r.Method == "HEAD") {
    // The stream's headers and no stream: a HEAD request, whose body is never sent, holds no
    // lease. Sent now, the headers carry no length, as the stream's have none.
    w.SetWriteDeadline(SteadyClock::now() + Streams.WriteTimeout);
    IgnoreError(WriteStreamHead(w), "the answer ends here either way");
    w.SetWriteDeadline(std::nullopt);
    return;
  }
  const std::string subject = human::Hash(ip);
  auto token = human::Random();
  if (!token) {
    writeError(w, 503, "public logs are unavailable");
    return;
  }
  {
    auto [ctx, cancel] = WithTimeout(r.ctx, Streams.CallTimeout);
    auto acquired = LogLeases->AcquireLogStream(ctx, subject, *token);
    if (!acquired) {
      serviceUnavailable(w, "public logs are unavailable");
      return;
    }
    if (!*acquired) {
      tooManyRequests(w, std::chrono::seconds(10));
      return;
    }
  }
  LeaseGuard lease(*this, subject, *token);
  struct DeadlineReset {
    ResponseWriter& w;
    ~DeadlineReset() { w.SetWriteDeadline(std::nullopt); }
  } deadline_reset{w};

  auto fresh_deadline = [&] { w.SetWriteDeadline(SteadyClock::now() + Streams.WriteTimeout); };
  auto unavailable = [&] {
    fresh_deadline();
    if (w.Write(kUnavailable)) IgnoreError(w.Flush(), "the stream ends after this either way");
  };

  fresh_deadline();
  if (!WriteStreamHead(w)) return;

  Ticker poll(Streams.Poll);
  Ticker renew(Streams.Renew);
  job::Status status;
  for (;;) {
    std::vector<publiclog::Event> page;
    {
      // The job first: a terminal status seen here means the page read after it holds every
      // event the build recorded.
      auto [ctx, cancel] = WithTimeout(r.ctx, Streams.CallTimeout);
      auto j = Jobs->Get(ctx, id);
      Result<std::vector<publiclog::Event>> events =
          j ? PublicLogs->ReadPublicLogs(ctx, id, cursor, kPublicLogPage)
            : Result<std::vector<publiclog::Event>>(j.error());
      if (!events) {
        unavailable();
        return;
      }
      status = j->Status;
      page = std::move(*events);
    }
    fresh_deadline();
    std::string out;
    for (const publiclog::Event& e : page) {
      const std::string_view message = e.Kind.Message();
      if (message.empty() || e.Sequence <= cursor) {
        if (!out.empty() && !w.Write(out)) return;
        unavailable();
        return;
      }
      fmt::format_to(std::back_inserter(out), "id: {}\ndata: Attempt {}: {}\n\n", e.Sequence,
                     e.Attempt, message);
      cursor = e.Sequence;
    }
    if (!out.empty() && !w.Write(out)) return;
    if (!w.Flush()) return;
    if (page.size() == static_cast<std::size_t>(kPublicLogPage)) continue;
    if (status.Terminal()) break;

    auto which = Select(r.ctx, {renew.TickCase(), poll.TickCase()});
    if (!which) return;  // the client left or the server stops
    if (*which == 0) {
      auto [ctx, cancel] = WithTimeout(r.ctx, Streams.CallTimeout);
      auto held = LogLeases->RenewLogStream(ctx, subject, *token);
      Result<bool> banned = false;
      if (held && *held && Abuse != nullptr) banned = Abuse->CheckSubject(ctx, subject);
      if (!held || !*held || !banned || *banned) {
        unavailable();
        return;
      }
      fresh_deadline();
      if (!w.Write(kSSEKeepAlive) || !w.Flush()) return;
    }
  }

  fresh_deadline();
  if (cursor == 0 && !sseLine(w, kNoProgress)) return;
  if (!sseLine(w, ClosingSentence(status))) return;
  IgnoreError(sseEnd(w),
              "the stream ends here either way; a client that went away is nobody's error");
}

}  // namespace cvn::httpapi
