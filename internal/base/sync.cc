/*
 * Waiting primitives that each guard their state with a mutex, plus Select, which waits on several
 * sources at once. A state change is made under the object's own mutex; after its release, direct
 * waiters are woken through the condition variable and, where the object has a WaiterList, blocked
 * Select calls through that. Select registers one Waiter with its sources, polls the cases, and
 * sleeps until the waiter's generation moves or a known time comes. Context-bounded waits on a
 * Notification or Ticker use a ContextWatch, built before the mutex is locked.
 */
#include "internal/base/sync.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cvn {

const Error ErrChannelClosed = Error::Sentinel("send on closed channel");

namespace sync_internal {

void WaiterList::Add(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void WaiterList::Remove(Waiter* w) {
  std::lock_guard lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::WakeAll() {
  // The lock is kept through the loop, which is what makes Remove wait for a Wake in progress. The
  // order is list mutex first, then waiter mutex.
  std::lock_guard lock(mu_);
  for (Waiter* w : waiters_) w->Wake();
}

void Fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

}  // namespace sync_internal

using Clock = std::chrono::steady_clock;

namespace {

// Keeps a waiter registered on the sources of a Select for the duration of the wait.
class Registration {
 public:
  Registration(sync_internal::Waiter* w, std::vector<sync_internal::WaiterList*> lists)
      : w_(w), lists_(std::move(lists)) {
    // A source named by two cases gets the waiter twice; the destructor calls Remove as often, and
    // each call erases one entry.
    for (sync_internal::WaiterList* l : lists_) l->Add(w_);
  }
  ~Registration() {
    for (sync_internal::WaiterList* l : lists_) l->Remove(w_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  sync_internal::Waiter* w_;
  std::vector<sync_internal::WaiterList*> lists_;
};

std::atomic<std::size_t> select_rotation{0};

}  // namespace

Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  const std::size_t n = cases.size();
  // With three cases and a counter of 4, polling starts at case 1, then tries 2 and 0. The test
  // for no cases avoids a modulo by zero; such a call waits only for the context.
  const std::size_t start = n == 0 ? 0 : select_rotation.fetch_add(1) % n;
  const SelectCase* first = cases.begin();
  auto try_all = [&]() -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (first[i].try_take_()) return i;
    }
    return std::nullopt;
  };

  CVN_RETURN_IF_ERROR(ctx.Err());
  // A case that is ready now is taken without registering a waiter or a callback.
  if (auto i = try_all()) return *i;

  sync_internal::Waiter waiter;
  std::vector<sync_internal::WaiterList*> lists;
  for (const SelectCase& c : cases) {
    if (c.waiters_) lists.push_back(c.waiters_);
  }
  // The waiter is declared before the registration and the callback, so it is destroyed after
  // both, when nothing can wake it any more.
  Registration reg(&waiter, std::move(lists));
  CancelCallback on_cancel = ctx.OnCancel([&waiter] { waiter.Wake(); });
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(waiter.mu);
      // The generation is read before the cases are polled. A change after the poll then makes it
      // differ from seen and the wait returns at once; read later, that wake-up would be lost.
      seen = waiter.gen;
    }
    // Asked without waiter.mu held, because the cancel callback locks it.
    CVN_RETURN_IF_ERROR(ctx.Err());
    if (auto i = try_all()) return *i;
    std::optional<Clock::time_point> wake_at = ctx.Deadline();
    for (const SelectCase& c : cases) {
      if (c.ready_at_) wake_at = sync_internal::Earlier(wake_at, c.ready_at_());
    }
    std::unique_lock lock(waiter.mu);
    auto changed = [&] { return waiter.gen != seen; };
    if (wake_at) {
      waiter.cv.wait_until(lock, *wake_at, changed);
    } else {
      waiter.cv.wait(lock, changed);
    }
  }
}

// Notification.

void Notification::Notify() {
  {
    std::lock_guard lock(mu_);
    if (notified_) return;
    notified_ = true;
  }
  cv_.notify_all();
  waiters_.WakeAll();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

void Notification::WaitForNotification() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return notified_; });
}

bool Notification::WaitForNotificationWithTimeout(Clock::duration timeout) const {
  return WaitImpl(nullptr, Clock::now() + timeout);
}

bool Notification::WaitForNotificationWithDeadline(Clock::time_point deadline) const {
  return WaitImpl(nullptr, deadline);
}

bool Notification::Wait(const Context& ctx) const { return WaitImpl(&ctx, std::nullopt); }

bool Notification::WaitImpl(const Context* ctx, std::optional<Clock::time_point> deadline) const {
  sync_internal::ContextWatch watch(ctx, deadline, mu_, cv_);
  // Declared after the watch, the lock is released before the watch unregisters its callback,
  // which takes the same mutex.
  std::unique_lock lock(mu_);
  while (!notified_ && !watch.EndedLocked()) watch.WaitLocked(lock, cv_);
  // The flag decides, not the reason the loop ended, so a notification counts even if the deadline
  // has passed too.
  return notified_;
}

SelectCase Notification::NotifiedCase() const {
  return SelectCase(&waiters_, [this] { return HasBeenNotified(); });
}

// WaitGroup.

void WaitGroup::Add(int n) {
  bool zero;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) sync_internal::Fatal("sync: negative WaitGroup counter");
    zero = count_ == 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

// Ticker.

Ticker::Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {
  if (period <= Clock::duration::zero()) sync_internal::Fatal("non-positive interval for Ticker");
}

// Call with mu_ held. With a tick due at 10 and a period of 5, a call at 22 advances next_ by 12 /
// 5 + 1 = 3 periods, to 25.
bool Ticker::TryTickLocked(Clock::time_point now) {
  if (stopped_ || now < next_) return false;
  // Ticks that fell due while this one was pending are dropped; the next one stays on the grid.
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

std::optional<Clock::time_point> Ticker::NextLocked() const {
  if (stopped_) return std::nullopt;
  return next_;
}

bool Ticker::TryTick() {
  std::lock_guard lock(mu_);
  return TryTickLocked(Clock::now());
}

bool Ticker::Wait(const Context& ctx) {
  sync_internal::ContextWatch watch(&ctx, std::nullopt, mu_, cv_);
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked before the tick, so an ended context wins over a pending one.
    if (watch.EndedLocked()) return false;
    if (TryTickLocked(Clock::now())) return true;
    // NextLocked is read afresh each round, so a Reset or Stop that wakes this wait also changes
    // how long it sleeps next.
    watch.WaitLocked(lock, cv_, NextLocked());
  }
}

void Ticker::Reset(Clock::duration period) {
  if (period <= Clock::duration::zero()) sync_internal::Fatal("non-positive interval for Ticker");
  {
    std::lock_guard lock(mu_);
    period_ = period;
    next_ = Clock::now() + period;
    stopped_ = false;
  }
  cv_.notify_all();
  // No tick is ready yet, but a Select asleep until the old time must work out its wake-up again.
  waiters_.WakeAll();
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  waiters_.WakeAll();
}

SelectCase Ticker::TickCase() {
  // The last function tells Select when to wake by itself, since nothing calls WakeAll when a tick
  // falls due.
  return SelectCase(
      &waiters_, [this] { return TryTick(); },
      [this] {
        std::lock_guard lock(mu_);
        return NextLocked();
      });
}

// FirstError.

bool FirstError::Set(Error err) {
  {
    std::lock_guard lock(mu_);
    if (err_) return false;
    err_ = std::move(err);
  }
  // Reached only by the first reporter, after err_ is written, so a waiter released by set_ finds
  // the error in Get.
  set_.Notify();
  return true;
}

Status FirstError::Get() const {
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return OkStatus();
}

Status FirstError::Wait(const Context& ctx) const {
  if (!set_.Wait(ctx)) return OkStatus();
  return Get();
}

}  // namespace cvn
