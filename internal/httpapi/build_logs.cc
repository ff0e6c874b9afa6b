// The full build log as an event stream: live from the build's shared log tail, replayed from the
// stored log file, or after waiting for a queued build.
//
// A live viewer holds no thread. Once the request's checks are done and the headers are out, the
// handler hands the connection to the server's I/O threads and returns. The viewer is a cursor
// into the build's LogBuffer: the buffer's notifier wakes it when lines are published, and on the
// connection's I/O strand it takes every pending line and queues their events on the socket as
// one write. Each line's event is framed once per build and shared by all its viewers, so a
// viewer copies no line. Keep-alives come from one timer per
// viewer that is rearmed to the last write. A viewer whose socket still holds more than
// kMaxViewerBacklog unsent bytes takes nothing until it drains; its subscription then misses
// lines like that of any slow subscriber, and the build never waits.
//
// One owner releases everything: LiveViewer::Finish runs once, when the stream closes for any
// reason (end of the build's log, the client gone, a write that missed its deadline, the server's
// shut-down), and gives back the subscription and the stream slot. Waiting and replaying run on
// the request's thread, where the slot and the open file are released by scope; a client that
// leaves ends the request's context, which wakes a waiting stream at once.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/sync.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/transport.h"
#include "internal/job/errors.h"

namespace cvn::httpapi {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A replayed line may be this long, its line feed included.
constexpr std::size_t kMaxReplayLine = 1 << 20;
constexpr std::size_t kReplayReadSize = 64 * 1024;
// Unsent bytes a live viewer's socket may hold before the viewer stops taking lines.
constexpr std::size_t kMaxViewerBacklog = 16 * 1024;

// Gives a stream slot back when it goes out of scope, unless handed on with Take.
class SlotGuard {
 public:
  SlotGuard() = default;
  explicit SlotGuard(std::function<void()> release) : release_(std::move(release)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (release_) release_();
  }
  std::function<void()> Take() { return std::exchange(release_, nullptr); }

 private:
  std::function<void()> release_;
};

// One live viewer of a build's log (see the file comment). Created on the request's thread by
// Start; from then on used on the stream's I/O strand only, except Wake, which the buffer's
// notifier calls.
class LiveViewer : public std::enable_shared_from_this<LiveViewer> {
 public:
  LiveViewer(std::shared_ptr<AsyncStream> stream, std::unique_ptr<job::LogChannel> lines,
             std::function<void()> cancel, std::function<void()> release, StreamTimings timings)
      : stream_(std::move(stream)),
        timings_(timings),
        lines_(std::move(lines)),
        cancel_(std::move(cancel)),
        release_(std::move(release)) {}

  // Sends `backlog`, then follows the buffer until the stream ends.
  static void Start(std::shared_ptr<AsyncStream> stream, job::LogSubscription sub,
                    std::function<void()> release, StreamTimings timings) {
    auto viewer = std::make_shared<LiveViewer>(std::move(stream), std::move(sub.Lines),
                                               std::move(sub.Cancel), std::move(release), timings);
    viewer->stream_->SetWriteTimeout(timings.WriteTimeout);
    // The stream's close callback is the viewer's owner: it keeps the viewer until the stream
    // closes, then releases what the viewer holds. On a stream closed already it runs at once.
    viewer->stream_->OnClose([viewer] { viewer->Finish(); });
    viewer->stream_->After(Duration::zero(),
                           [viewer, backlog = std::move(sub.Backlog)] { viewer->Begin(backlog); });
  }

 private:
  void Begin(const std::vector<std::string>& backlog) {
    if (finished_) return;
    std::string out;
    for (const std::string& line : backlog) AppendSSELine(out, line);
    Send(std::move(out));
    ArmKeepAlive(timings_.KeepAlive);
    std::weak_ptr<LiveViewer> weak = weak_from_this();
    lines_->SetWaker([weak] {
      if (auto self = weak.lock()) self->Wake();
    });
  }

  // Any thread: schedules one Pump, however often it is called before that runs.
  void Wake() {
    if (wake_pending_.exchange(true)) return;
    stream_->After(Duration::zero(), [self = shared_from_this()] { self->Pump(); });
  }

  void Pump() {
    wake_pending_.store(false);
    if (finished_ || ended_) return;
    if (stream_->Queued() > kMaxViewerBacklog) {
      std::weak_ptr<LiveViewer> weak = weak_from_this();
      stream_->After(timings_.Poll / 10, [weak] {
        if (auto self = weak.lock()) self->Wake();
      });
      return;
    }
    // The lines' events are framed once for all viewers of the build and shared, not copied.
    std::vector<SharedBytes> events;
    bool closed = false;
    lines_->ReceiveEncoded(
        AppendSSELine, [&events](SharedBytes bytes) { events.push_back(std::move(bytes)); },
        &closed);
    if (!events.empty() && stream_->WriteShared(std::move(events))) {
      last_write_ = SteadyClock::now();
    }
    if (closed) {
      // The build's run ended: the end event, once, then the stream closes and Finish runs (a
      // Pump scheduled before the close completes finds the channel closed again).
      ended_ = true;
      stream_->Write(std::string(kSSEEnd));
      stream_->Close();
    }
  }

  void Send(std::string data) {
    if (data.empty()) return;
    if (stream_->Write(std::move(data))) last_write_ = SteadyClock::now();
  }

  void ArmKeepAlive(Duration delay) {
    std::weak_ptr<LiveViewer> weak = weak_from_this();
    stream_->After(delay, [weak] {
      if (auto self = weak.lock()) self->KeepAlive();
    });
  }

  // Keep-alives come only after KeepAlive of silence: a write in between moves the next one.
  void KeepAlive() {
    if (finished_ || ended_) return;
    const Duration idle = SteadyClock::now() - last_write_;
    if (idle < timings_.KeepAlive) {
      ArmKeepAlive(timings_.KeepAlive - idle);
      return;
    }
    Send(std::string(kSSEKeepAlive));
    ArmKeepAlive(timings_.KeepAlive);
  }

  // The stream closed: gives back the subscription and the stream slot. Once.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (lines_ != nullptr) lines_->SetWaker(nullptr);
    if (cancel_) std::exchange(cancel_, nullptr)();
    lines_.reset();
    if (release_) std::exchange(release_, nullptr)();
  }

  const std::shared_ptr<AsyncStream> stream_;
  const StreamTimings timings_;
  // Used on the stream's strand only.
  std::unique_ptr<job::LogChannel> lines_;
  std::function<void()> cancel_;
  std::function<void()> release_;
  SteadyClock::time_point last_write_ = SteadyClock::now();
  bool finished_ = false;
  bool ended_ = false;  // the end event is written
  // Set from any thread: a Pump is scheduled.
  std::atomic<bool> wake_pending_{false};
};

// What a waiting stream turns into.
struct Awaited {
  std::shared_ptr<job::LogBuffer> live;
  std::unique_ptr<ReadCloser> file;
};

// Waits for a queued build to start in this process (its live buffer) or to end (its stored
// log), writing keep-alives meanwhile. Neither when the client leaves, the store fails, or a
// finished build has no log.
Awaited awaitQueuedLogs(const Server& s, const Context& ctx, const std::string& id,
                        ResponseWriter& w) {
  Ticker poll(s.Streams.Poll);
  Ticker keep_alive(s.Streams.KeepAlive);
  for (;;) {
    auto which = Select(ctx, {poll.TickCase(), keep_alive.TickCase()});
    if (!which) return {};
    if (*which == 1) {
      w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout);
      if (!w.Write(kSSEKeepAlive) || !w.Flush()) return {};
      continue;
    }
    if (auto live = s.Queue->Logs(id)) return {std::move(live), nullptr};
    auto j = s.Jobs->Get(ctx, id);
    if (!j) {
      const bool gone = ctx.Done() && Is(j.error(), ErrCanceled);
      if (!gone) s.logger().Error("poll a queued build", {{"job", id}, {"error", j.error()}});
      return {};
    }
    if (j->Status.Terminal()) {
      auto file = s.Queue->LogFile(id);
      if (!file) return {};
      return {nullptr, std::move(*file)};
    }
  }
}

// Sends the stored log line by line, then the end event. Lines end at a line feed, one carriage
// return before it (or at the end of the file) is dropped; a line longer than kMaxReplayLine
// ends the replay there.
void replayLog(const Server& s, ResponseWriter& w, const std::string& id, ReadCloser& file) {
  std::string line;  // the line being read, without its line feed
  std::vector<char> chunk(kReplayReadSize);
  std::string out;
  auto flush_out = [&]() -> bool {
    if (out.empty()) return true;
    w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout);
    const bool ok = w.Write(out).has_value();
    out.clear();
    return ok;
  };
  auto emit = [&](std::string_view text) -> bool {
    if (text.ends_with('\r')) text.remove_suffix(1);
    AppendSSELine(out, text);
    // The writer buffers on its own; this only bounds what is framed here between writes.
    return out.size() < kReplayReadSize || flush_out();
  };
  std::optional<Error> failed;
  for (;;) {
    auto n = file.Read(chunk);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) {
      if (!line.empty() && !emit(line)) return;
      break;
    }
    std::string_view data(chunk.data(), *n);
    bool too_long = false;
    while (!data.empty()) {
      const std::size_t lf = data.find('\n');
      const std::size_t take = lf == std::string_view::npos ? data.size() : lf;
      if (line.size() + take + 1 > kMaxReplayLine) {
        too_long = true;
        break;
      }
      if (lf == std::string_view::npos) {
        line.append(data);
        break;
      }
      bool ok;
      if (line.empty()) {
        ok = emit(data.substr(0, lf));
      } else {
        line.append(data.substr(0, lf));
        ok = emit(line);
        line.clear();
      }
      if (!ok) return;
      data.remove_prefix(lf + 1);
    }
    if (too_long) {
      failed = Error(fmt::format("a line is longer than {} bytes", kMaxReplayLine));
      break;
    }
  }
  if (failed) s.logger().Warn("read build log", {{"job", id}, {"error", *failed}});
  if (!flush_out()) return;
  w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout);
  IgnoreError(sseEnd(w),
              "the stream ends here either way; a client that went away is nobody's error");
}

// Hands the connection to the I/O threads and follows `buf` there; the stream slot goes with it.
void streamLive(const Server& s, ResponseWriter& w, const std::shared_ptr<job::LogBuffer>& buf,
                SlotGuard& slot) {
  auto stream = w.Detach();
  if (!stream) return;  // the client is gone; the slot goes back by scope
  LiveViewer::Start(std::move(*stream), buf->Subscribe(), slot.Take(), s.Streams);
}

// The build whose log is asked for, or the refusal answered: 404 for an id no build has, 500
// when the job store fails.
Step<job::Job> FindLogBuild(const Server& s, ResponseWriter& w, const Request& r,
                            const std::string& id) {
  if (!StorableJobID(id)) {
    writeError(w, 404, "no such build");
    return kAnswered;
  }
  auto j = s.Jobs->Get(r.ctx, id);
  if (!j) {
    if (Is(j.error(), job::ErrJobNotFound)) {
      writeError(w, 404, "no such build");
    } else {
      s.logger().Error("get build for logs", {{"job", id}, {"error", j.error()}});
      writeError(w, 500, "could not read the job store");
    }
    return kAnswered;
  }
  return std::move(*j);
}

// The stream's headers and no stream: a HEAD request, whose body is never sent, holds no slot
// and no thread. Sent now, the headers carry no length, as the stream's have none.
void AnswerLogHead(const Server& s, ResponseWriter& w) {
  sseHeaders(w);
  w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout);
  IgnoreError(w.Flush(), "the answer ends here either way");
  w.SetWriteDeadline(std::nullopt);
}

// Takes one of the caller's stream slots: what gives it back (empty when the caller is not
// capped), or 429 answered. Requests without a token (forward-authenticated administrators) are
// not capped.
Step<std::function<void()>> AcquireStreamSlot(const Server& s, ResponseWriter& w,
                                              const Request& r) {
  std::function<void()> release;
  if (s.limits == nullptr) return release;
  const auto token = TokenFrom(r.ctx);
  if (!token) return release;
  auto [acquired, ok] = s.limits->streams.acquire(token->ID);
  if (!ok) {
    tooManyRequests(w, std::chrono::seconds(1));
    return kAnswered;
  }
  return std::move(acquired);
}

// Where a build's log comes from: its live buffer, its stored file, or neither yet (`wait`: a
// build that has not started, whose log is waited for).
struct LogSource {
  std::shared_ptr<job::LogBuffer> live;
  std::unique_ptr<ReadCloser> file;
  bool wait = false;
};

// The source of build `j`'s log, or 500 answered for a log file that cannot be opened.
Step<LogSource> FindLogSource(const Server& s, ResponseWriter& w, const std::string& id,
                              const job::Job& j) {
  LogSource source;
  source.live = s.Queue->Logs(id);
  if (source.live != nullptr) return source;
  auto opened = s.Queue->LogFile(id);
  if (opened) {
    source.file = std::move(*opened);
    // A build claimed between the two looks has its file and its live buffer now (the queue
    // makes them together): follow it live rather than replay that file, still empty, and end.
    if (!j.Status.Terminal()) {
      if ((source.live = s.Queue->Logs(id)) != nullptr) source.file.reset();
    }
  } else if (!Is(opened.error(), job::ErrJobNotFound)) {
    s.logger().Error("open build log", {{"job", id}, {"error", opened.error()}});
    writeError(w, 500, "could not read the build log");
    return kAnswered;
  } else {
    source.wait = !j.Status.Terminal();
  }
  return source;
}

// Sends the stream's headers, then the log from `source`: followed live (the slot goes with
// the stream), or replayed from its file after waiting for the build when it has not started.
void SendLog(const Server& s, ResponseWriter& w, const Request& r, const std::string& id,
             LogSource source, SlotGuard& slot) {
  sseHeaders(w);
  if (source.live != nullptr) return streamLive(s, w, source.live, slot);
  w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout);
  if (!w.Flush()) return;
  if (source.wait) {
    Awaited next = awaitQueuedLogs(s, r.ctx, id, w);
    if (next.live != nullptr) return streamLive(s, w, next.live, slot);
    source.file = std::move(next.file);
  }
  if (source.file != nullptr) {
    replayLog(s, w, id, *source.file);
    IgnoreError(source.file->Close(), "the log was only read; closing it loses nothing");
  } else {
    w.SetWriteDeadline(SteadyClock::now() + s.Streams.WriteTimeout);
    IgnoreError(sseEnd(w),
                "the stream ends here either way; a client that went away is nobody's error");
  }
  w.SetWriteDeadline(std::nullopt);
}

}  // namespace

void Server::handleBuildLogs(ResponseWriter& w, Request& r) const {
  if (Queue == nullptr || Jobs == nullptr) {
    return writeError(w, 503, "this server does not run builds");
  }
  const std::string id = r.PathValue("id");
  const Step<job::Job> j = FindLogBuild(*this, w, r, id);
  if (j.Answered()) return;
  if (r.Method == "HEAD") return AnswerLogHead(*this, w);
  auto release = AcquireStreamSlot(*this, w, r);
  if (release.Answered()) return;
  SlotGuard slot(std::move(*release));
  auto source = FindLogSource(*this, w, id, *j);
  if (source.Answered()) return;
  SendLog(*this, w, r, id, std::move(*source), slot);
}

}  // namespace cvn::httpapi
