// Waiting between threads: the channel, done-signal, wait-group, ticker and first-error pieces
// the server's tasks coordinate with, plus Select to wait for the first of several of them.
//
// - Channel<T>: a bounded multi-producer, multi-consumer queue that can be closed. A one-slot
//   wake-up signal whose sender never blocks is a Channel<std::monostate>(1) fed with TrySend: a
//   wake-up sent while one is pending is dropped, so at most one is ever pending.
// - Notification: a done signal that flips once and stays flipped.
// - WaitGroup: waits until a counted set of tasks has finished.
// - Ticker: a steady-clock ticker that holds at most one pending tick.
// - FirstError: keeps the first error a set of tasks reports.
// - Select: waits for the first of a value (or the close) of a channel, a tick, a notification,
//   or the end of a Context.
//
// Every wait that can last is bounded by a Context or a deadline; the waits without one
// (WaitGroup::Wait, Notification::WaitForNotification) are for what is known to end, such as
// tasks that have been told to stop.
//
// A wait bounded by a Context is woken as soon as the context ends (through Context::OnCancel),
// not at the next poll, and watches the context's deadline on its own clock as well. When the
// context has ended, the call reports the context's error even if something else is ready at the
// same moment; the exceptions (Notification::Wait and FirstError::Wait) say so.
//
// Thread-safety: every member of every class here may be called from any thread at any time,
// except destruction, which must not overlap any other call on the same object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn {

// "send on closed channel": Channel::Send on a closed channel.
extern const Error ErrChannelClosed;

namespace sync_internal {

using Clock = std::chrono::steady_clock;

// One blocked Select call. A source bumps `gen` when its state changes, so the waiter knows to
// look at its cases again; comparing generations avoids lost wake-ups between look and wait.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t gen = 0;  // protected by mu

  void Wake() {
    {
      std::lock_guard lock(mu);
      ++gen;
    }
    cv.notify_all();
  }
};

// The Select calls currently blocked on one source. Remove returns only when no WakeAll is
// touching the waiter any more, so the waiter may be destroyed right after.
class WaiterList {
 public:
  void Add(Waiter* w);
  void Remove(Waiter* w);
  void WakeAll();

 private:
  std::mutex mu_;
  std::vector<Waiter*> waiters_;  // protected by mu_
};

// Aborts the process with `message`: misuse that no caller can recover from (a negative
// WaitGroup counter, a ticker without a positive period).
[[noreturn]] void Fatal(const char* message);

// The earlier of two optional time points.
inline std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                                std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

// The end of a wait's Context (or deadline) as seen by a wait that holds a lock of its own.
//
// The context is never asked under that lock: a context that notices its passed deadline when
// asked runs its OnCancel callbacks on the spot, and ours takes the same lock. Instead the
// callback raises a flag under the lock, and the deadline is compared with the clock directly.
// Construct it without holding `mu` (the callback runs inside the constructor when the context
// has already ended).
class ContextWatch {
 public:
  // `ctx` may be null: then only `deadline` (if any) ends the wait.
  ContextWatch(const Context* ctx, std::optional<Clock::time_point> deadline, std::mutex& mu,
               std::condition_variable& cv)
      : ctx_(ctx), deadline_(ctx ? Earlier(deadline, ctx->Deadline()) : deadline) {
    if (ctx) {
      on_cancel_ = ctx->OnCancel([this, &mu, &cv] {
        {
          std::lock_guard lock(mu);
          cancelled_ = true;
        }
        cv.notify_all();
      });
    }
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // With `mu` held.
  bool EndedLocked() const { return cancelled_ || (deadline_ && Clock::now() >= *deadline_); }
  // With `mu` held through `lock`: waits on `cv` until woken, the deadline, or `until`.
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::optional<Clock::time_point> until = std::nullopt) const {
    if (auto at = Earlier(deadline_, until)) {
      cv.wait_until(lock, *at);
    } else {
      cv.wait(lock);
    }
  }
  // Without `mu` held, once EndedLocked: the error to report.
  Error Err() const {
    if (ctx_) {
      if (Status ended = ctx_->Err(); !ended) return ended.error();
    }
    return ErrDeadlineExceeded;
  }

 private:
  const Context* ctx_;
  std::optional<Clock::time_point> deadline_;
  bool cancelled_ = false;    // protected by the waiter's mutex
  CancelCallback on_cancel_;  // last member: unregistered before the rest goes
};

}  // namespace sync_internal

// One alternative of Select, made by Channel::ReceiveCase, Ticker::TickCase or
// Notification::NotifiedCase. It refers to its source (and output), which must outlive the
// Select call; build cases inside the Select expression.
class SelectCase {
 public:
  using Clock = std::chrono::steady_clock;

  // `try_take` takes the case if it is ready (consuming what it consumes) and says whether it
  // did; `ready_at`, for time-driven sources, gives when it will become ready by itself.
  SelectCase(sync_internal::WaiterList* waiters, std::function<bool()> try_take,
             std::function<std::optional<Clock::time_point>()> ready_at = nullptr)
      : waiters_(waiters), try_take_(std::move(try_take)), ready_at_(std::move(ready_at)) {}

 private:
  friend Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases);
  sync_internal::WaiterList* waiters_;
  std::function<bool()> try_take_;
  std::function<std::optional<Clock::time_point>()> ready_at_;
};

// Waits until one of `cases` is ready, takes it (a channel case receives its value) and returns
// its index in `cases`. When several are ready, which one is taken is not fixed (the starting
// case rotates from call to call), so a busy case cannot starve the others. When the context
// ends first, or has already ended, returns the context's error and takes nothing.
Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases);

// A bounded FIFO queue for passing values between threads, closable by any party.
//
// Close is final: sends fail from then on, while receivers still get every value buffered
// before the close and only then see the channel as closed ("closed and drained"). Values are
// received in the order they were sent; each is received exactly once.
template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // A channel that buffers up to `capacity` values (at least 1; 0 is raised to 1).
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Buffers `v` without waiting. False when the buffer is full or the channel is closed; `v` is
  // then dropped.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || buf_.size() >= capacity_) return false;
      buf_.push_back(std::move(v));
    }
    not_empty_.notify_all();
    waiters_.WakeAll();
    return true;
  }

  // Buffers `v`, waiting while the buffer is full. Fails with ErrChannelClosed when the channel
  // is or becomes closed before `v` is buffered, or with the context's error when the context
  // ends first; `v` is then dropped.
  Status Send(const Context& ctx, T v) {
    sync_internal::ContextWatch watch(&ctx, std::nullopt, mu_, not_full_);
    std::unique_lock lock(mu_);
    while (!closed_ && buf_.size() >= capacity_ && !watch.EndedLocked()) {
      watch.WaitLocked(lock, not_full_);
    }
    if (watch.EndedLocked()) {
      lock.unlock();
      return watch.Err();
    }
    if (closed_) return ErrChannelClosed;
    buf_.push_back(std::move(v));
    lock.unlock();
    not_empty_.notify_all();
    waiters_.WakeAll();
    return OkStatus();
  }

  // Receives the oldest buffered value, waiting while the channel is empty and open.
  // - a value: the received value;
  // - std::nullopt: the channel is closed and every buffered value has been received;
  // - an error: the context ended first (its error; nothing is received).
  Result<std::optional<T>> Receive(const Context& ctx) { return ReceiveImpl(&ctx, std::nullopt); }

  // Receive with a deadline in place of a context: ErrDeadlineExceeded when `deadline` comes
  // first.
  Result<std::optional<T>> ReceiveUntil(Clock::time_point deadline) {
    return ReceiveImpl(nullptr, deadline);
  }

  // The oldest buffered value, without waiting; nullopt when none is buffered (whether or not
  // the channel is closed: see Closed).
  std::optional<T> TryReceive() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (buf_.empty()) return std::nullopt;
      v.emplace(std::move(buf_.front()));
      buf_.pop_front();
    }
    not_full_.notify_all();
    return v;
  }

  // Closes the channel; idempotent. Wakes every blocked sender (which fails) and receiver.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    waiters_.WakeAll();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The number of buffered values.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // A Select case that is ready when a value is buffered or the channel is closed. When Select
  // takes it, `*out` holds the received value, or nullopt when the channel is closed and drained.
  SelectCase ReceiveCase(std::optional<T>* out) {
    return SelectCase(&waiters_, [this, out] {
      {
        std::lock_guard lock(mu_);
        if (buf_.empty()) {
          if (!closed_) return false;
          out->reset();
          return true;
        }
        out->emplace(std::move(buf_.front()));
        buf_.pop_front();
      }
      not_full_.notify_all();
      return true;
    });
  }

 private:
  Result<std::optional<T>> ReceiveImpl(const Context* ctx,
                                       std::optional<Clock::time_point> deadline) {
    sync_internal::ContextWatch watch(ctx, deadline, mu_, not_empty_);
    std::unique_lock lock(mu_);
    while (buf_.empty() && !closed_ && !watch.EndedLocked()) watch.WaitLocked(lock, not_empty_);
    if (watch.EndedLocked()) {
      lock.unlock();
      return watch.Err();
    }
    if (buf_.empty()) return std::optional<T>();  // closed and drained
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    lock.unlock();
    not_full_.notify_all();
    return v;
  }

  const std::size_t capacity_;  // constant after construction

  mutable std::mutex mu_;
  std::condition_variable not_empty_;  // a value was buffered or the channel closed
  std::condition_variable not_full_;   // a value was taken or the channel closed
  std::deque<T> buf_;                  // protected by mu_
  bool closed_ = false;                // protected by mu_

  sync_internal::WaiterList waiters_;  // blocked Select calls with a ReceiveCase on this channel
};

// A done signal: Notify flips it once; every wait that starts or is blocked when it flips
// returns. Memory written before Notify is visible to a thread that sees it notified.
class Notification {
 public:
  using Clock = std::chrono::steady_clock;

  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Idempotent.
  void Notify();
  bool HasBeenNotified() const;

  // Waits without a bound: only for signals that are known to come.
  void WaitForNotification() const;
  // True when notified within `timeout` (or before).
  bool WaitForNotificationWithTimeout(Clock::duration timeout) const;
  // True when notified by `deadline` (or before).
  bool WaitForNotificationWithDeadline(Clock::time_point deadline) const;
  // True when notified; false when the context ends first. A notification that has already
  // happened wins over an ended context.
  bool Wait(const Context& ctx) const;

  // A Select case that is ready once notified (and stays ready).
  SelectCase NotifiedCase() const;

 private:
  bool WaitImpl(const Context* ctx, std::optional<Clock::time_point> deadline) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;  // protected by mu_
  mutable sync_internal::WaiterList waiters_;
};

// Counts running tasks: Add before starting them, Done as each finishes, Wait for zero.
class WaitGroup {
 public:
  using Clock = std::chrono::steady_clock;

  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` (which may be negative) to the counter. A counter below zero is a programming error
  // and aborts the process.
  void Add(int n);
  void Done() { Add(-1); }
  // Waits until the counter is zero.
  void Wait() const;
  // True when the counter reached zero within `timeout`.
  bool WaitFor(Clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  long count_ = 0;  // protected by mu_
};

// Ticks on the steady clock every period, the first tick one period after construction (or
// Reset). A tick stays pending until it is taken; ticks that fall due while one is pending are
// dropped, so a slow consumer sees one tick and then the grid resumes: taking a late tick does
// not shift later ticks, which stay on the original multiples of the period.
//
// The ticker needs no thread of its own: a tick is pending when its time has come.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive (a programming error aborts the process otherwise).
  explicit Ticker(Clock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Takes a pending tick, waiting for one: true on a tick, false when the context ends first.
  // On a stopped ticker, waits for the end of the context.
  bool Wait(const Context& ctx);
  // Takes a pending tick without waiting.
  bool TryTick();
  // Restarts the ticker with `period` (positive): the next tick comes one period from now; a
  // pending tick is dropped. Also restarts a stopped ticker.
  void Reset(Clock::duration period);
  // No further ticks; a pending tick is dropped.
  void Stop();

  // A Select case that is ready when a tick is pending; taking it takes the tick.
  SelectCase TickCase();

 private:
  bool TryTickLocked(Clock::time_point now);
  std::optional<Clock::time_point> NextLocked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // Reset, Stop or the context ended
  Clock::duration period_;      // protected by mu_
  Clock::time_point next_;      // protected by mu_; when the next tick falls due
  bool stopped_ = false;        // protected by mu_
  sync_internal::WaiterList waiters_;
};

// Keeps the first error reported by a group of tasks; later ones are dropped (their reporters
// learn so from Set and may log them). The server's main loop waits on it for the first failure
// of a supervised task.
class FirstError {
 public:
  FirstError() = default;
  FirstError(const FirstError&) = delete;
  FirstError& operator=(const FirstError&) = delete;

  // Records `err` if no error was recorded yet; returns whether it was the first.
  bool Set(Error err);
  // The first error, or success while none was recorded.
  Status Get() const;
  // Waits for the first error: it, or success when the context ends first. An error already
  // recorded wins over an ended context.
  Status Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;  // protected by mu_; written once
  Notification set_;          // notified once err_ is written
};

}  // namespace cvn
