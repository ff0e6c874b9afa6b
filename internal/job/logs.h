// Job logs: where a running job's output goes and how it is read back.
//
// A job's output (the source assembler's messages, the builder container's output and the
// server's own "cvn: " and "warning: " lines) goes to up to three places:
//   - `LogBuffer`: the bounded in-memory tail of the job's current run, which live viewers
//     subscribe to, with the job's log file as an optional sink;
//   - the log file, "<Dir>/<job id>.log" of a `LogStore`, read back once the run has ended;
//   - `prefixWriter`: a copy of complete lines on standard error, used while trace logging is on.
//
// Lines. The byte stream is split at line feeds and one carriage return before a line feed is
// removed; an empty line is a line. A line is never longer than kMaxLogLine bytes: output that
// goes on longer without a line feed is cut there into a line of its own, so one runaway line
// cannot exhaust memory. The log file holds each line followed by a line feed, written as it
// arrives.
//
// Subscribers. `Subscribe` gives the retained tail, a `LogChannel` that receives every later line
// and a cancel function. Each channel has room for kLogSubscriberRoom lines; a line that arrives
// while a channel is full is missed by that subscriber only. Appending never waits for a
// subscriber, and its cost does not grow with the number of subscribers: lines are shared, and a
// subscriber takes what it is owed when it receives, so a slow or stalled viewer never holds up
// the build. One exception to the exact queue behaviour, for a subscriber that has received
// before, still has room, and then does not look while the build writes thousands of lines (the
// tail plus 4096): it misses the lines owed to it from blocks the buffer no longer keeps and goes
// on with the newest ones (see log_internal.h). Blocked receivers are woken by a notifier thread of
// the buffer, all of them in one round: at once after a quiet spell, and while output streams at
// most every 10 ms, or less often when a round wakes many receivers (a pause of 10 µs per receiver
// woken, at most 100 ms) or when its receivers took many lines (200 ns per line taken, at most
// 500 ms), so that the cost of waking and of passing lines on stays bounded however many viewers
// follow and however fast the build writes.
//
// Receivers that pass lines on in an encoding (ReceiveEncoded) share each line's encoding, made
// once per buffer, instead of making a copy each.
//
// Memory: a buffer keeps its `capacity` lines plus 4096 more, in shared blocks of 256 lines (with
// the lines' shared encodings once a receiver asked for them), and a few spare blocks for reuse;
// one unterminated line of at most kMaxLogLine bytes (and a carriage return held past the cut);
// and for each subscriber at most its 256 pending lines and two blocks it holds, and the blocks
// whose encodings its receiver still holds.
//
// Thread-safety: every member of LogBuffer, LogChannel, LogStore and prefixWriter may be called
// from any thread. Writers (Append, Write, Close) are serialised by the buffer's lock, the file
// sink is written under it; subscribing and cancelling take it briefly. A LogChannel is meant for
// one receiving task; concurrent receivers on one channel are serialised.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/io.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/logging/logger.h"

namespace cvn::job {

// Lines a buffer retains when it is made with a capacity of zero or less.
inline constexpr int kDefaultLogCapacity = 4096;
// Lines a subscriber's channel holds before it misses lines.
inline constexpr std::size_t kLogSubscriberRoom = 256;
// The longest line kept whole (64 KiB); longer output without a line feed is cut.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;
// The most bytes of the last lines a bounded log file keeps in memory until it is closed (1 MiB).
inline constexpr std::int64_t kLogTailBytes = 1 << 20;

// A log file open for appending lines. Owns its descriptor.
//
// Bounded files. With a positive `max_bytes`, the file keeps at most about that many bytes of
// the lines written to it (counting what it held when it was opened, so that a job claimed again
// does not start afresh): lines go straight to the file until the next one would pass the head
// part (`max_bytes` less the tail part); from then on lines are held in memory, in a tail of at
// most kLogTailBytes (or a quarter of `max_bytes` when that is smaller), the oldest giving way
// to the newest. Close writes the note "cvn: <n> bytes of output (<m> lines) left out here; ..."
// when any line gave way, and then the held tail, so that the file holds the beginning, the note
// and the end, where a failing build's errors are. A line that does not fit in the tail on its own
// gives way with every line held before it, so that what is left out is one run of lines. Until
// Close the file holds the head part only.
class LogFile {
 public:
  // Takes ownership of `fd`; `path` only names the file in errors. `max_bytes` <= 0: no bound.
  LogFile(UniqueFd fd, std::string path, std::int64_t max_bytes = 0);

  // Writes `line` and a line feed with one system call (repeated only for a short write), or
  // holds it in the tail once the head part is full. Errors read "write <path>: <reason>".
  Status WriteLine(std::string_view line);
  // Writes the note and the held tail of a bounded file, then closes the file; "write <path>:
  // <reason>" or "close <path>: <reason>" on failure. Later calls fail with
  // "close <path>: file already closed".
  Status Close();

  const std::string& Path() const { return path_; }

 private:
  Status WriteNow(std::string_view line);
  // Holds `line` in the tail, letting the oldest lines give way.
  void Hold(std::string_view line);
  Status FlushTail();

  UniqueFd fd_;
  std::string path_;
  // Constant after construction: the bound (0: none) and how much of it the tail may take.
  std::int64_t max_bytes_;
  std::int64_t tail_budget_;
  std::int64_t written_ = 0;  // bytes in the file: those found at opening and those written since
  bool tailing_ = false;      // the head part is full; lines go to the tail
  std::deque<std::string> tail_;
  std::int64_t tail_bytes_ = 0;  // of tail_, a line feed counted per line
  std::int64_t omitted_bytes_ = 0;
  std::int64_t omitted_lines_ = 0;
};

class LogBuffer;

// How ReceiveEncoded turns a line into bytes: appends the encoding of `line` to `out`. A plain
// function, so that receivers using the same encoding can be told apart from others.
using LineEncoder = void (*)(std::string& out, std::string_view line);

// The receiving end of one subscription: a queue of new lines with room for kLogSubscriberRoom
// lines, closed when the buffer closes or the subscription is cancelled. Lines sent before the
// close can still be received; after them the channel reports that it is closed.
//
// Destroying the channel cancels the subscription. It keeps the buffer's shared state alive, so
// it may outlive the LogBuffer handle it came from.
class LogChannel {
 public:
  using Clock = std::chrono::steady_clock;

  ~LogChannel();
  LogChannel(const LogChannel&) = delete;
  LogChannel& operator=(const LogChannel&) = delete;

  // The next line, waiting for one:
  // - a line;
  // - std::nullopt: the channel is closed and every line sent to it has been received;
  // - an error: the context ended first (its error; nothing is received).
  Result<std::optional<std::string>> Receive(const Context& ctx);
  // Receive with a deadline in place of a context: ErrDeadlineExceeded when it comes first.
  Result<std::optional<std::string>> ReceiveUntil(Clock::time_point deadline);
  // The next line without waiting; nullopt when none is pending (see Drained).
  std::optional<std::string> TryReceive();
  // Whether the channel is closed and every line sent to it has been received.
  bool Drained();

  // A Select case (sync.h) that is ready when a line is pending or the channel is closed and
  // drained. When Select takes it, `*out` holds the line, or nullopt when closed and drained.
  SelectCase ReceiveCase(std::optional<std::string>* out);

  // For receivers that do not block a thread: hands every line pending now to `fn`, oldest first,
  // without waiting and without copying the lines (the views are valid during the call only).
  // Returns the number of lines handed over; `*closed` tells whether the channel is closed and
  // every line sent to it has now been taken. `fn` runs under the channel's lock and must not
  // call into this channel.
  std::size_t ReceiveAvailable(const std::function<void(std::string_view)>& fn, bool* closed);

  // ReceiveAvailable for receivers that pass lines on in an encoding of their own (an event
  // frame, say): hands every line pending now to `fn` encoded with `encode`, oldest first, as
  // pieces of bytes that each hold the encodings of one or more consecutive lines. A line's
  // encoding is made once per buffer and shared by every receiver that asks for it with the same
  // encoder, so that many receivers of one buffer cost one encoding per line and no copy each.
  // Returns the number of lines handed over; `*closed` as for ReceiveAvailable. `fn` runs under
  // the channel's lock and must not call into this channel.
  std::size_t ReceiveEncoded(LineEncoder encode, const std::function<void(SharedBytes)>& fn,
                             bool* closed);

  // Registers `wake`, called whenever lines may be pending or the channel may have closed: from
  // the buffer's notifier thread (in its rounds, see the file comment), from Close, and once
  // from inside this call. It must be quick and must not call into the channel or the buffer;
  // it is meant to schedule a ReceiveAvailable elsewhere. A later call replaces it, an empty
  // function removes it; a call in flight may still run after its removal. Destroying the
  // channel removes it too.
  void SetWaker(std::function<void()> wake);

  std::size_t Capacity() const { return kLogSubscriberRoom; }

 private:
  friend class LogBuffer;
  struct Subscriber;
  LogChannel(std::shared_ptr<LogBuffer> buf, std::shared_ptr<Subscriber> sub)
      : buf_(std::move(buf)), sub_(std::move(sub)) {}

  // Takes a pending line into `*out`, or notes closed-and-drained; false when neither.
  bool TryTake(std::optional<std::string>* out);

  std::shared_ptr<LogBuffer> buf_;  // constant after construction
  std::shared_ptr<Subscriber> sub_;
};

// What Subscribe returns.
struct LogSubscription {
  // The lines the buffer retained when the subscription began, oldest first.
  std::vector<std::string> Backlog;
  // Every line appended after Backlog's last one, while there is room.
  std::unique_ptr<LogChannel> Lines;
  // Ends the subscription: no later line is sent and the channel is closed. May be called from
  // any thread, more than once, and after the buffer has closed; later calls do nothing.
  std::function<void()> Cancel;
};

// The live tail of one run of a job, with its subscribers and optional log file.
class LogBuffer : public std::enable_shared_from_this<LogBuffer> {
 public:
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Adds one line (a text without a line end). Ignored once the buffer is closed.
  void Append(std::string_view line);

  // The byte-stream writer used by the preparer and the runner: splits `bytes` into lines as
  // described in the file comment; the bytes after the last line feed wait for the next write
  // (or Close). Never fails; ignored once the buffer is closed.
  void Write(std::string_view bytes);

  // A copy of the retained lines and a channel of every later line. On a closed buffer the
  // channel is closed at once and Cancel does nothing.
  LogSubscription Subscribe();

  // Ends the run's log: an unterminated last line becomes a line, the file sink is closed, and
  // every subscriber's channel is closed (a viewer sees it end once it has received what was sent
  // to it). Later Append and Write calls are ignored. Idempotent.
  void Close();

  // The first failure of the file sink (a write or the close); success while there was none.
  cvn::Status SinkErr() const;

 private:
  friend std::shared_ptr<LogBuffer> NewLogBuffer(int capacity);
  friend std::shared_ptr<LogBuffer> NewLogBufferWithSink(int capacity,
                                                         std::unique_ptr<LogFile> file);
  friend class LogChannel;

  // Lines are stored in shared, append-only blocks; a block's lines never change once published.
  static constexpr std::size_t kBlockLines = 256;
  // How many blocks the ring keeps beyond those of the retained tail.
  static constexpr std::size_t kSlackBlocks = 16;
  struct Block;
  struct BlockPool;

  LogBuffer(int capacity, std::unique_ptr<LogFile> sink);

  void appendLocked(std::string_view line) CVN_REQUIRES(mu_);
  // Makes the lines appended so far visible to receivers (the offer to every subscriber). Done
  // once per Append, Write or Close and before each new block rather than per line, so that a
  // busy build does not bounce the shared counter between processors for every line.
  void PublishLocked() CVN_REQUIRES(mu_);
  // Hands a newly made block to the subscribers that have been waiting for it.
  void HandOver(const std::shared_ptr<Block>& block);
  // Block `b` from the ring, or null when it is not made yet or no longer kept.
  std::shared_ptr<const Block> Find(std::uint64_t b) const;
  // Wakes blocked receivers after lines were published, when any may be waiting: signals the
  // notifier, which does the waking, so a writer pays for one wake-up at most however many
  // receivers are blocked.
  void WakeReceivers();
  // Starts the notifier unless it runs or has been stopped.
  void StartNotifier();
  // Stops and joins the notifier; idempotent.
  void StopNotifier();
  void NotifierLoop();
  // The notifier's wait after the round that began at `start`, when the receivers had taken
  // `taken_before` lines in all: `pause`, or longer while the lines taken since call for more.
  // Ends early when the notifier is stopped.
  void PauseAfterRound(std::chrono::steady_clock::time_point start, std::uint64_t taken_before,
                       std::chrono::steady_clock::duration pause);
  // Registers and unregisters a live receive case of `sub`.
  void AddSleeper(const std::shared_ptr<LogChannel::Subscriber>& sub);
  void RemoveSleeper(const std::shared_ptr<LogChannel::Subscriber>& sub);
  // Ends `sub` at the current end of the published lines (cancel).
  void Unsubscribe(const std::shared_ptr<LogChannel::Subscriber>& sub);
  // The number of lines `sub` may have looked at: the published ones, up to its end.
  //
  // The *Locked functions of a subscriber below are called with its lock held; their
  // definitions say so to the compiler, since LogChannel::Subscriber is not complete here.
  std::uint64_t LimitOf(const LogChannel::Subscriber& sub) const;
  // Block `b` for `sub`, which then holds it; null when gone. The subscriber's lock is held; the
  // pointer is valid until the next call for the same subscriber.
  const Block* HeldLocked(LogChannel::Subscriber& sub, std::uint64_t b);
  // Brings `sub`'s queue up to date with the published lines; the subscriber's lock is held.
  void CatchUpLocked(LogChannel::Subscriber& sub);
  // Consecutive lines of one block that a subscriber takes: slots [from, to) of `block`.
  using TakeRun = std::function<void(const std::shared_ptr<const Block>& block, std::size_t from,
                                     std::size_t to)>;
  // Looks at every line published since `sub` last looked and hands the first `room` of them to
  // `take`, a run of lines per block; the rest are missed. Returns the number of lines taken; the
  // subscriber's lock is held.
  std::size_t TakeLocked(LogChannel::Subscriber& sub, std::size_t room, const TakeRun& take);
  // The same, handing each line to `take` (a view into the block).
  std::size_t TakeLinesLocked(LogChannel::Subscriber& sub, std::size_t room,
                              const std::function<void(std::string_view)>& take);
  // Sets or clears (empty `wake`) the waker of `sub` (LogChannel::SetWaker).
  void SetWaker(const std::shared_ptr<LogChannel::Subscriber>& sub, std::function<void()> wake);

  // The members below are grouped by what guards them. Locks, in the order they are taken when
  // one is held inside another: mu_ before subs_mu_ and a ring slot's lock; a subscriber's own
  // lock (LogChannel::Subscriber::mu) before subs_mu_, a ring slot's lock and a block's encoding
  // lock. The block pool's lock comes last, under any of them, since a block goes back to the
  // pool wherever its last handle is dropped. sleep_mu_ and notify_mu_ are taken with none of
  // the others held.

  // Constant after construction.
  const std::size_t capacity_;
  const std::size_t ring_size_;
  // The newest ring_size_ blocks, block b at b % ring_size_, each slot under its own lock, which
  // receivers take only to pick up a block they do not hold yet. (The array is constant, the
  // slots are not.)
  struct alignas(64) RingSlot {
    // Shared by receivers, which may all want the newest block at once; exclusive for the writer.
    std::shared_mutex mu;
    std::shared_ptr<const Block> block;  // protected by mu
  };
  const std::unique_ptr<RingSlot[]> ring_;
  const std::shared_ptr<BlockPool> pool_;

  // The writers' state, protected by mu_.
  mutable Mutex mu_;
  std::shared_ptr<Block> current_ CVN_GUARDED_BY(mu_);  // the block the last line went to
  std::uint64_t total_ CVN_GUARDED_BY(mu_) = 0;         // lines appended; the next line's number
  bool closed_ CVN_GUARDED_BY(mu_) = false;
  std::optional<Error> sink_err_ CVN_GUARDED_BY(mu_);
  // Bytes of an unterminated last line (at most kMaxLogLine + 1).
  std::string partial_ CVN_GUARDED_BY(mu_);
  // Null: no file, or abandoned after a failure.
  std::unique_ptr<LogFile> sink_ CVN_GUARDED_BY(mu_);

  // The subscriber registry, protected by subs_mu_, as are the registry fields of each
  // subscriber (LogChannel::Subscriber).
  Mutex subs_mu_;
  std::vector<std::shared_ptr<LogChannel::Subscriber>> subs_
      CVN_GUARDED_BY(subs_mu_);  // open subscriptions
  std::vector<std::shared_ptr<LogChannel::Subscriber>> newcomers_
      CVN_GUARDED_BY(subs_mu_);  // awaiting the next block
  // newcomers_.size(), written under subs_mu_ and read without it.
  std::atomic<std::size_t> newcomer_count_{0};

  // Shared with receivers without a lock; each on a cache line of its own, away from the
  // writers' state, since receivers read them all the time.
  // The number of lines receivers may read; written under mu_.
  alignas(64) std::atomic<std::uint64_t> published_{0};
  alignas(64) std::atomic<int> waiting_{0};  // receive cases that may be blocked in Select
  // Lines receivers have taken, all subscribers together; the notifier paces its rounds by it.
  alignas(64) std::atomic<std::uint64_t> taken_{0};

  // The subscribers with live receive cases or a waker, whom the notifier wakes; protected by
  // sleep_mu_, as are the sleeper fields of each subscriber.
  Mutex sleep_mu_;
  std::vector<std::shared_ptr<LogChannel::Subscriber>> sleepers_ CVN_GUARDED_BY(sleep_mu_);

  // The notifier thread. It runs from the first blocked receive until Close (or destruction) and
  // wakes the blocked receivers whenever a writer has published lines. Its state word is an
  // atomic that writers and the notifier hand back and forth without a lock; notify_mu_ guards
  // starting and stopping the thread and the notifier's pause between rounds.
  static constexpr int kNotifierIdle = 0;
  static constexpr int kNotifierPending = 1;  // lines were published since the last wake-up
  static constexpr int kNotifierStopped = 2;  // final; no notifier starts after it
  // The pause after a round of wake-ups: kWakeCost per receiver woken, within these bounds.
  static constexpr std::chrono::milliseconds kWakeInterval{10};
  static constexpr std::chrono::milliseconds kMaxWakeInterval{100};
  static constexpr std::chrono::microseconds kWakeCost{10};
  // The pause after a round also lasts kLineCost per line its receivers took, at most
  // kMaxLinePause.
  static constexpr std::chrono::nanoseconds kLineCost{200};
  static constexpr std::chrono::milliseconds kMaxLinePause{500};
  alignas(64) std::atomic<int> notify_state_{kNotifierIdle};
  std::atomic<bool> notifier_started_{false};  // set once the notifier has been started
  Mutex notify_mu_;
  std::condition_variable_any stop_cv_;  // with notify_mu_: ends the pause between wake-ups
  std::jthread notifier_ CVN_GUARDED_BY(notify_mu_);
};

// A buffer retaining `capacity` lines (kDefaultLogCapacity when zero or less), without a file.
std::shared_ptr<LogBuffer> NewLogBuffer(int capacity);
// The same with `file` as its sink: every line is written to it as it arrives. When a write
// fails the file is closed and abandoned, the tail receives the line "cvn: this job's log file
// could not be written, so only the retained tail survives: <error>", and SinkErr holds the
// error; no later line goes to the file.
std::shared_ptr<LogBuffer> NewLogBufferWithSink(int capacity, std::unique_ptr<LogFile> file);

// The directory of the jobs' log files: a job's file is Dir joined with "<job id>.log", opened
// for appending, so a job claimed again continues its earlier file. Ids must match
// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$" (job ids always do), which keeps every path inside Dir.
//
// Error contract: every case of a log that cannot or does not exist (no directory for Open, an
// invalid id, a missing file) wraps ErrJobNotFound, recognised with Is(); a missing file is no
// error for Remove.
struct LogStore {
  std::string Dir;
  // The bound of each file Create opens (see LogFile); 0: none.
  std::int64_t MaxBytes = 0;

  // The job's log file path. Fails with "job: LogStore.Dir is not set" (not ErrJobNotFound) or
  // "job not found: invalid job id <quoted id>".
  Result<std::string> path(std::string_view id) const;
  // Creates Dir with its parents (0755) and opens the job's file for appending (0644), bounded
  // by MaxBytes.
  // "create log dir <dir>: <cause>", "create log file for job <id>: <cause>".
  Result<std::unique_ptr<LogFile>> Create(std::string_view id) const;
  // Opens the job's file for reading. "job not found: no log directory is configured" (without
  // touching the file system), "job not found: no log for <id>", or
  // "open log file for job <id>: <cause>".
  Result<std::unique_ptr<ReadCloser>> Open(std::string_view id) const;
  // Removes the job's file. "remove the log file for job <id>: <cause>".
  Status Remove(std::string_view id) const;
};

// The build queue's buffer for one run of a job: with `logs.Dir` set, the job's file is created
// and becomes the sink; when that fails the failure is logged at ERROR ("could not open a job's
// log file", with `job` and `error`) and the buffer has no sink. `capacity` as for NewLogBuffer.
std::shared_ptr<LogBuffer> newBuffer(const LogStore& logs, int capacity, std::string_view job_id,
                                     const logging::Logger& log);

// Copies the complete lines of a job's output to a file descriptor (standard error) as
// "<job id> | <line>\n", one write per line; write errors are ignored. A carriage return before a
// line feed is dropped; an unterminated last line is never written, except that output running
// past kMaxLogLine bytes without a line feed is cut into a line there, as in LogBuffer.
class prefixWriter {
 public:
  // Writes to `fd`, which must stay open while the writer is used (it is not closed).
  explicit prefixWriter(std::string_view job_id, int fd = 2);
  prefixWriter(const prefixWriter&) = delete;
  prefixWriter& operator=(const prefixWriter&) = delete;

  // Never fails.
  void Write(std::string_view bytes);

 private:
  void EmitLocked(std::string_view line) CVN_REQUIRES(mu_);

  const int fd_;              // constant after construction
  const std::string prefix_;  // constant after construction: the job id and " | "
  Mutex mu_;
  std::string partial_ CVN_GUARDED_BY(mu_);
};

}  // namespace cvn::job
