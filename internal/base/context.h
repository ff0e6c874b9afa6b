// Cancellation, deadlines and request-scoped values.
//
// A `Context` is a cheap-to-copy handle on shared state. It is done when it is cancelled (its
// cancel function was called, or its parent became done) or when its deadline passes. Once done
// it stays done, and `Err()` gives "context canceled" (ErrCanceled) or "context deadline exceeded"
// (ErrDeadlineExceeded), recognisable with Is() through any wrapping.
//
// Every call to an outside service takes a Context. Blocking I/O that cannot poll registers an
// `OnCancel` callback that breaks the wait (cancel a libpq query, abort a curl transfer, kill a
// child process, close a socket).
//
// Deadlines fire on their own: a process-wide timer thread cancels a context when its deadline
// passes, so OnCancel callbacks also run for time-outs.
//
// Thread-safety: all operations may be called from any thread at any time.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace cvn {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

// A registered OnCancel callback. Destroying (or calling Stop on) the handle unregisters the
// callback; if the callback is running on another thread at that moment, Stop waits until it has
// returned, so that whatever the callback touches may be destroyed right after Stop.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept { *this = std::move(other); }
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { Stop(); }

  // Returns true when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  CancelCallback(std::shared_ptr<void> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// Cancels the context it was made with (and its descendants). Idempotent, copyable, callable
// from any thread. A default-constructed CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class ScopedCancel;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// Owns the cancel function of a context made with a time-out or deadline and calls it when it
// goes out of scope, so that the context, and whatever waits on it, ends with the code that made
// it. Calling it cancels early (idempotent, as the destructor's call then is). Func() gives a
// copy for cancelling from elsewhere (another thread, a table of running work); the owner still
// cancels at the end of its scope. Release() hands the function over to a longer-lived owner
// and leaves this one empty. Move-only; the calls may come from any thread.
class [[nodiscard]] ScopedCancel {
 public:
  ScopedCancel() = default;
  ScopedCancel(ScopedCancel&& other) noexcept : cancel_(other.Release()) {}
  ScopedCancel& operator=(ScopedCancel&& other) noexcept;
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { cancel_(); }

  void operator()() const { cancel_(); }
  CancelFunc Func() const { return cancel_; }
  [[nodiscard]] CancelFunc Release() { return std::exchange(cancel_, CancelFunc()); }

 private:
  friend std::pair<Context, ScopedCancel> WithDeadline(const Context& parent,
                                                       std::chrono::steady_clock::time_point when);
  explicit ScopedCancel(std::shared_ptr<void> state) : cancel_(std::move(state)) {}
  CancelFunc cancel_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never done, no deadline, no values. A default-constructed Context is the
  // background context.
  Context();
  static Context Background() { return Context(); }

  // Whether the context is done (cancelled or past its deadline).
  bool Done() const;
  // Success while not done; once done, the reason (ErrCanceled or ErrDeadlineExceeded).
  Status Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline, or nullopt without one (never negative).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context is done or `timeout` has passed; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done or `when` has come; returns Done().
  bool WaitUntil(Clock::time_point when) const;
  // Blocks until done. Only for contexts that are known to end.
  void Wait() const;

  // Registers `fn` to run once when the context becomes done. If it is done already, `fn` runs
  // inside this call. Callbacks run on the thread that cancels the context (or the timer thread
  // for deadlines) and must be quick and must not throw.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  // The value stored under `key` by WithValue on this context or an ancestor, or null.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, ScopedCancel> WithDeadline(const Context& parent,
                                                       Clock::time_point when);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithValue(const Context& parent, std::string key, std::any value);

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A child that is done when the parent is, or when the returned function is called. The caller
// decides when to call it: such contexts usually live as long as the work they stop.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at `when` (or at the parent's earlier deadline), and at the latest
// when the returned owner goes out of scope.
std::pair<Context, ScopedCancel> WithDeadline(const Context& parent,
                                              Context::Clock::time_point when);
std::pair<Context, ScopedCancel> WithTimeout(const Context& parent,
                                             Context::Clock::duration timeout);
// A child that keeps the parent's values but is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);
// A child carrying `value` under `key`.
Context WithValue(const Context& parent, std::string key, std::any value);

// Sleeps for `d` unless the context ends first; returns the context's error in that case.
Status SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace cvn
