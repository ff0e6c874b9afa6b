#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace cvn {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

using Clock = Context::Clock;

struct Context::State {
  // Constant after construction.
  std::shared_ptr<State> parent;      // values are looked up through it
  std::shared_ptr<State> cancel_src;  // the node holding this context's cancellation; null: never
  std::optional<Clock::time_point> deadline;
  bool has_value = false;
  std::string key;
  std::any value;

  // Registration of this (cancel) node on its parent's cancellation node, and on the timer.
  std::shared_ptr<State> reg_on;
  std::uint64_t reg_id = 0;

  // Protected by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id running_thread;

  ~State();

  // An owning pointer on this context's cancellation node (an ancestor or the node itself).
  static std::shared_ptr<State> OwningSrc(const std::shared_ptr<State>& self) {
    if (!self->cancel_src) return nullptr;
    for (std::shared_ptr<State> s = self; s; s = s->parent) {
      if (s.get() == self->cancel_src.get()) return s;
    }
    return nullptr;
  }

  bool IsDone();
  std::optional<Error> ErrNow();
  void Cancel(const Error& reason);
  std::uint64_t Add(std::function<void()> fn, bool* ran_inline);
  bool Remove(std::uint64_t id);
};

namespace {

// Fires deadlines: one thread for the process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      entries_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        // Wake at the earliest deadline, or earlier when a new, earlier one is scheduled.
        const Clock::time_point target = first->first;
        cv_.wait_until(lock, st, target, [&] {
          return entries_.empty() || entries_.begin()->first < target ||
                 entries_.begin()->first <= Clock::now();
        });
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> entries_;
  std::jthread thread_;  // last member: starts after the others exist, stops first
};

}  // namespace

Context::State::~State() {
  if (reg_on) reg_on->Remove(reg_id);
}

// A context past its deadline reads as done at once, even before the timer thread has cancelled
// it; the callbacks always run on the timer thread (or the cancelling thread), never inside a
// query such as Done or Err, so callers may ask while holding locks their callbacks take.
std::optional<Error> Context::State::ErrNow() {
  std::lock_guard lock(mu);
  if (done) return err;
  if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::State::IsDone() { return ErrNow().has_value(); }

void Context::State::Cancel(const Error& reason) {
  std::unique_lock lock(mu);
  if (done) return;
  done = true;
  // Past the deadline the context has already read as "deadline exceeded"; keep that reason even
  // when an explicit cancel gets here before the timer thread does.
  err = deadline && Clock::now() >= *deadline ? ErrDeadlineExceeded : reason;
  cv.notify_all();
  running_thread = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
  running_thread = std::thread::id();
  std::shared_ptr<State> on = std::move(reg_on);
  lock.unlock();
  if (on) on->Remove(reg_id);
}

std::uint64_t Context::State::Add(std::function<void()> fn, bool* ran_inline) {
  std::unique_lock lock(mu);
  if (done || (deadline && Clock::now() >= *deadline)) {
    lock.unlock();
    *ran_inline = true;
    fn();
    return 0;
  }
  *ran_inline = false;
  std::uint64_t id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

bool Context::State::Remove(std::uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return true;
  // The callback may be running right now on the cancelling thread: wait for it unless that is us.
  if (running_id == id && running_thread != std::this_thread::get_id()) {
    cv.wait(lock, [&] { return running_id != id; });
  }
  return false;
}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool CancelCallback::Stop() {
  if (!state_) return false;
  auto state = std::static_pointer_cast<Context::State>(std::move(state_));
  state_.reset();
  bool removed = id_ != 0 && state->Remove(id_);
  id_ = 0;
  return removed;
}

void CancelFunc::operator()() const {
  if (state_) std::static_pointer_cast<Context::State>(state_)->Cancel(ErrCanceled);
}

ScopedCancel& ScopedCancel::operator=(ScopedCancel&& other) noexcept {
  if (this != &other) {
    cancel_();
    cancel_ = other.Release();
  }
  return *this;
}

Context::Context() : state_(std::make_shared<State>()) {}

bool Context::Done() const { return state_->cancel_src && state_->cancel_src->IsDone(); }

Status Context::Err() const {
  if (!state_->cancel_src) return OkStatus();
  if (std::optional<Error> err = state_->cancel_src->ErrNow()) return *err;
  return OkStatus();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_->cancel_src) return std::nullopt;
  return state_->cancel_src->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitUntil(Clock::time_point when) const {
  const auto& src = state_->cancel_src;
  if (!src) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock lock(src->mu);
  auto limit = when;
  if (src->deadline && *src->deadline < limit) limit = *src->deadline;
  src->cv.wait_until(lock, limit, [&] { return src->done; });
  if (src->done) return true;
  lock.unlock();
  return src->IsDone();
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

void Context::Wait() const {
  const auto& src = state_->cancel_src;
  if (!src) {
    // Never done: block "forever" the way waiting on a channel that is never closed would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  auto src = State::OwningSrc(state_);
  if (!src) return CancelCallback();
  bool ran = false;
  std::uint64_t id = src->Add(std::move(fn), &ran);
  if (ran) return CancelCallback();
  return CancelCallback(src, id);
}

const std::any* Context::Value(std::string_view key) const {
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

std::pair<Context, ScopedCancel> WithDeadline(const Context& parent, Clock::time_point when) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  auto parent_deadline = parent.Deadline();
  if (when != Clock::time_point::max()) {
    state->deadline = parent_deadline && *parent_deadline < when ? *parent_deadline : when;
  } else {
    state->deadline = parent_deadline;
  }
  // The node refers to itself as its cancellation source; keep that reference out of the
  // ownership graph by aliasing a non-owning pointer.
  state->cancel_src = std::shared_ptr<Context::State>(std::shared_ptr<Context::State>(), state.get());

  if (auto psrc = Context::State::OwningSrc(parent.state_)) {
    std::weak_ptr<Context::State> weak = state;
    bool ran = false;
    std::uint64_t id = psrc->Add(
        [weak, psrc_raw = psrc.get()] {
          if (auto s = weak.lock()) {
            std::optional<Error> reason;
            {
              std::lock_guard lock(psrc_raw->mu);
              reason = psrc_raw->err;
            }
            s->Cancel(reason.value_or(ErrCanceled));
          }
        },
        &ran);
    if (!ran) {
      state->reg_on = psrc;
      state->reg_id = id;
    }
  }
  if (state->deadline && !state->done) {
    DeadlineTimer::Get().Schedule(*state->deadline, state);
  }
  Context ctx(state);
  return {ctx, ScopedCancel(state)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, owner] = WithDeadline(parent, Clock::time_point::max());
  return {ctx, owner.Release()};
}

std::pair<Context, ScopedCancel> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  return Context(state);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->cancel_src = parent.state_->cancel_src;
  state->has_value = true;
  state->key = std::move(key);
  state->value = std::move(value);
  return Context(state);
}

Status SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return OkStatus();
}

}  // namespace cvn
