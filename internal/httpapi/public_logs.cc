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
#include "internal/httpapi/transport.h"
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

// Puts the write deadline back to none when the stream ends, however it ends.
struct DeadlineReset {
  ResponseWriter& w;
  ~DeadlineReset() { w.SetWriteDeadline(std::nullopt); }
};

// The checks that need no store: the stream's services, the resume cursor and the build's id.
// The cursor to start after, or the error answered.
Step<std::int64_t> CheckRequest(const Server& s, ResponseWriter& w, const Request& r,
                                const std::string& id) {
  if (s.Jobs == nullptr || s.PublicLogs == nullptr || s.LogLeases == nullptr) {
    writeError(w, 503, "public logs are unavailable");
    return kAnswered;
  }
  const auto start = ParseCursor(r.Headers.Get("Last-Event-ID"));
  if (!start) {
    writeError(w, 400, "invalid log cursor");
    return kAnswered;
  }
  if (!StorableJobID(id)) {
    writeError(w, 404, "no such build");
    return kAnswered;
  }
  return *start;
}

// Goes on when the build exists, asked before any lease is taken; otherwise the error is
// answered.
Step<> FindBuild(const Server& s, ResponseWriter& w, Request& r, const std::string& id) {
  // A store that does not answer holds the client no longer than any other call of the stream.
  auto [ctx, cancel] = WithTimeout(r.ctx, s.Streams.CallTimeout);
  if (auto j = s.Jobs->Get(ctx, id); !j) {
    if (Is(j.error(), job::ErrJobNotFound)) {
      writeError(w, 404, "no such build");
    } else {
      ServiceUnavailable(w, "public logs are unavailable");
    }
    return kAnswered;
  }
  return kGoOn;
}

// The stream's headers and no stream: a HEAD request, whose body is never sent, holds no lease.
// Sent now, the headers carry no length, as the stream's have none.
void AnswerHead(const Server& s, ResponseWriter& w) {
  w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout);
  IgnoreError(WriteStreamHead(w), "the answer ends here either way");
  w.SetWriteDeadline(std::nullopt);
}

// Takes one of the address's stream leases. The lease's token, or the refusal answered.
Step<std::string> AcquireLease(const Server& s, ResponseWriter& w, Request& r,
                               const std::string& subject) {
  auto token = human::Random();
  if (!token) {
    writeError(w, 503, "public logs are unavailable");
    return kAnswered;
  }
  auto [ctx, cancel] = WithTimeout(r.ctx, s.Streams.CallTimeout);
  auto acquired = s.LogLeases->AcquireLogStream(ctx, subject, *token);
  if (!acquired) {
    ServiceUnavailable(w, "public logs are unavailable");
    return kAnswered;
  }
  if (!*acquired) {
    tooManyRequests(w, std::chrono::seconds(10));
    return kAnswered;
  }
  return std::move(*token);
}

// One stream under its lease: where it stands and what it writes to.
struct LogStream {
  const Server& s;
  ResponseWriter& w;
  Request& r;
  const std::string& id;
  const std::string& subject;
  const std::string& token;
  std::int64_t cursor;
  job::Status status{};

  void FreshDeadline() const { w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout); }

  // Tells the client the stream stops here.
  void Unavailable() const {
    FreshDeadline();
    if (w.Write(kUnavailable)) IgnoreError(w.Flush(), "the stream ends after this either way");
  }
};

// The build's status and the next page of its events; nothing once the stream has ended.
std::optional<std::vector<publiclog::Event>> ReadPage(LogStream& st) {
  // The job first: a terminal status seen here means the page read after it holds every event
  // the build recorded.
  auto [ctx, cancel] = WithTimeout(st.r.ctx, st.s.Streams.CallTimeout);
  auto j = st.s.Jobs->Get(ctx, st.id);
  Result<std::vector<publiclog::Event>> events =
      j ? st.s.PublicLogs->ReadPublicLogs(ctx, st.id, st.cursor, kPublicLogPage)
        : Result<std::vector<publiclog::Event>>(j.error());
  if (!events) {
    st.Unavailable();
    return std::nullopt;
  }
  st.status = j->Status;
  return std::move(*events);
}

// Sends a page's sentences and moves the cursor past them; false once the stream has ended.
bool WritePage(LogStream& st, const std::vector<publiclog::Event>& page) {
  st.FreshDeadline();
  std::string out;
  for (const publiclog::Event& e : page) {
    const std::string_view message = e.Kind.Message();
    if (message.empty() || e.Sequence <= st.cursor) {
      if (!out.empty() && !st.w.Write(out)) return false;
      st.Unavailable();
      return false;
    }
    fmt::format_to(std::back_inserter(out), "id: {}\ndata: Attempt {}: {}\n\n", e.Sequence,
                   e.Attempt, message);
    st.cursor = e.Sequence;
  }
  if (!out.empty() && !st.w.Write(out)) return false;
  return static_cast<bool>(st.w.Flush());
}

// Keeps the lease, checks the address is not banned, and keeps the connection alive; false once
// the stream has ended.
bool RenewLease(LogStream& st) {
  auto [ctx, cancel] = WithTimeout(st.r.ctx, st.s.Streams.CallTimeout);
  auto held = st.s.LogLeases->RenewLogStream(ctx, st.subject, st.token);
  Result<bool> banned = false;
  if (held && *held && st.s.Abuse != nullptr) banned = st.s.Abuse->CheckSubject(ctx, st.subject);
  if (!held || !*held || !banned || *banned) {
    st.Unavailable();
    return false;
  }
  st.FreshDeadline();
  return st.w.Write(kSSEKeepAlive) && st.w.Flush();
}

// Waits for the next poll, renewing the lease when its turn comes first; false once the stream
// has ended.
bool WaitForMore(LogStream& st, Ticker& poll, Ticker& renew) {
  auto which = Select(st.r.ctx, {renew.TickCase(), poll.TickCase()});
  if (!which) return false;  // the client left or the server stops
  if (*which == 0) return RenewLease(st);
  return true;
}

// The sentences that end a finished build's stream.
void WriteClosing(const LogStream& st) {
  st.FreshDeadline();
  if (st.cursor == 0 && !sseLine(st.w, kNoProgress)) return;
  if (!sseLine(st.w, ClosingSentence(st.status))) return;
  IgnoreError(sseEnd(st.w),
              "the stream ends here either way; a client that went away is nobody's error");
}

// Sends the stream's headers, then pages of events until the build has finished and its last
// page is sent, or the stream ends.
void StreamEvents(LogStream& st) {
  DeadlineReset deadline_reset{st.w};
  st.FreshDeadline();
  if (!WriteStreamHead(st.w)) return;

  Ticker poll(st.s.Streams.Poll);
  Ticker renew(st.s.Streams.Renew);
  for (;;) {
    auto page = ReadPage(st);
    if (!page) return;
    if (!WritePage(st, *page)) return;
    if (page->size() == static_cast<std::size_t>(kPublicLogPage)) continue;
    if (st.status.Terminal()) break;
    if (!WaitForMore(st, poll, renew)) return;
  }
  WriteClosing(st);
}

}  // namespace

void Server::handlePublicBuildLogs(ResponseWriter& w, Request& r) const {
  w.Headers().Set("Cache-Control", "no-store");
  const std::string id = r.PathValue("id");
  const auto cursor = CheckRequest(*this, w, r, id);
  if (cursor.Answered()) return;
  if (FindBuild(*this, w, r, id).Answered()) return;
  const std::string ip = humanIP(r);
  if (ip.empty()) return writeError(w, 400, "invalid client address");
  if (r.Method == "HEAD") return AnswerHead(*this, w);
  const std::string subject = human::Hash(ip);
  const auto token = AcquireLease(*this, w, r, subject);
  if (token.Answered()) return;
  LeaseGuard lease(*this, subject, *token);
  LogStream stream{*this, w, r, id, subject, *token, *cursor};
  StreamEvents(stream);
}

}  // namespace cvn::httpapi
