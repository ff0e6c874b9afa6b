// The readers' side of LogBuffer: subscriptions, the lines each subscriber takes when its
// receiver asks (see log_internal.h for how a subscriber is fed without the writer's help), and
// the notifier thread that wakes blocked receivers in rounds.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/job/log_internal.h"
#include "internal/job/logs.h"

namespace cvn::job {

using log_internal::kBlock;

void LogBuffer::HandOver(const std::shared_ptr<Block>& block) {
  MutexLock lock(subs_mu_);
  // Every newcomer subscribed after the previous block was made, so this is the block it awaits.
  for (const auto& sub : newcomers_) {
    sub->awaiting = false;
    sub->handed = block;
    sub->has_handed.store(true, std::memory_order_release);
  }
  newcomers_.clear();
  newcomer_count_.store(0, std::memory_order_release);
}

LogSubscription LogBuffer::Subscribe() {
  auto sub = std::make_shared<LogChannel::Subscriber>();
  LogSubscription out;
  {
    MutexLock lock(mu_);
    // The writers' lock is held, so every line is published and no block is being made.
    const std::uint64_t from = total_ > capacity_ ? total_ - capacity_ : 0;
    out.Backlog.reserve(total_ - from);
    std::shared_ptr<const Block> block;
    for (std::uint64_t n = from; n < total_; ++n) {
      if (block == nullptr || block->index != n / kBlock) block = Find(n / kBlock);
      out.Backlog.emplace_back(block->lines[n % kBlock]);
    }
    if (closed_) {
      sub->StartAt(total_, nullptr);
      sub->end.store(total_);
    } else {
      // Owed: the lines from `total_` on, in the current block (if it has room) and the next.
      std::shared_ptr<const Block> held;
      if (total_ % kBlock != 0) held = current_;
      sub->StartAt(total_, std::move(held));
      MutexLock subs_lock(subs_mu_);
      sub->awaiting = true;
      newcomers_.push_back(sub);
      newcomer_count_.store(newcomers_.size(), std::memory_order_release);
      sub->registered = true;
      sub->slot = subs_.size();
      subs_.push_back(sub);
    }
  }
  std::shared_ptr<LogBuffer> self = shared_from_this();
  out.Lines.reset(new LogChannel(self, sub));
  out.Cancel = [self, sub] { self->Unsubscribe(sub); };
  return out;
}

void LogBuffer::Unsubscribe(const std::shared_ptr<LogChannel::Subscriber>& sub) {
  {
    // Under the writers' lock, so that the end is exactly the published count (see LimitOf).
    MutexLock lock(mu_);
    MutexLock subs_lock(subs_mu_);
    if (!sub->registered) return;
    sub->registered = false;
    // The lines published so far count as sent.
    sub->end.store(total_, std::memory_order_seq_cst);
    if (sub->awaiting) {
      sub->awaiting = false;
      std::erase(newcomers_, sub);
      newcomer_count_.store(newcomers_.size(), std::memory_order_release);
    }
    std::size_t i = sub->slot;
    if (i + 1 != subs_.size()) {
      subs_[i] = std::move(subs_.back());
      subs_[i]->slot = i;
    }
    subs_.pop_back();
  }
  sub->waiters.WakeAll();
}

std::uint64_t LogBuffer::LimitOf(const LogChannel::Subscriber& sub) const {
  // In this order: an end is set to the published count under the writers' lock, so an end set
  // after the published count was read is at least that count, and one set before it is seen.
  // (Read the other way round, a subscriber ending just then could be given lines published
  // after its end.)
  const std::uint64_t published = published_.load(std::memory_order_seq_cst);
  return std::min(published, sub.end.load(std::memory_order_seq_cst));
}

// The functions below that take a subscriber and end in Locked run with its lock held; the
// compiler checks their callers in this file for it.

const LogBuffer::Block* LogBuffer::HeldLocked(LogChannel::Subscriber& sub, std::uint64_t b)
    CVN_REQUIRES(sub.mu) {
  std::shared_ptr<const Block>& ref = sub.refs[b % 2];
  if (ref != nullptr && ref->index == b) return ref.get();
  if (sub.has_handed.load(std::memory_order_acquire)) {
    std::shared_ptr<const Block> handed;
    {
      MutexLock lock(subs_mu_);
      handed = std::move(sub.handed);
      sub.has_handed.store(false, std::memory_order_relaxed);
    }
    if (handed != nullptr && handed->index >= sub.next / kBlock) {
      sub.refs[handed->index % 2] = std::move(handed);
      if (ref != nullptr && ref->index == b) return ref.get();
    }
  }
  ref = Find(b);
  return ref.get();
}

std::size_t LogBuffer::TakeLocked(LogChannel::Subscriber& sub, std::size_t room,
                                  const TakeRun& take) CVN_REQUIRES(sub.mu) {
  const std::uint64_t limit = LimitOf(sub);
  if (limit <= sub.next) return 0;
  std::uint64_t n = sub.next;
  std::size_t taken = 0;
  while (n < limit && taken < room) {
    const std::uint64_t b = n / kBlock;
    if (HeldLocked(sub, b) == nullptr) {
      // Gone from the ring (see the comment on Block): the lines owed from here on are missed,
      // and the subscriber goes on with the block of the newest published line.
      const std::uint64_t newest = (limit - 1) / kBlock;
      n = b < newest ? newest * kBlock : limit;
      continue;
    }
    const std::uint64_t stop = std::min({limit, (b + 1) * kBlock, n + (room - taken)});
    // HeldLocked left the block in the subscriber's hold for it.
    take(sub.refs[b % 2], n % kBlock, (stop - 1) % kBlock + 1);
    taken += stop - n;
    n = stop;
  }
  // The lines not taken met a full queue: this subscriber misses them.
  sub.next = limit;
  if (taken > 0) taken_.fetch_add(taken, std::memory_order_relaxed);
  // Keep the block of `next`, so that a subscriber that stops receiving keeps its lines.
  if (limit % kBlock != 0) HeldLocked(sub, limit / kBlock);
  return taken;
}

std::size_t LogBuffer::TakeLinesLocked(LogChannel::Subscriber& sub, std::size_t room,
                                       const std::function<void(std::string_view)>& take)
    CVN_REQUIRES(sub.mu) {
  return TakeLocked(
      sub, room,
      [&take](const std::shared_ptr<const Block>& block, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) take(block->lines[i]);
      });
}

void LogBuffer::CatchUpLocked(LogChannel::Subscriber& sub) CVN_REQUIRES(sub.mu) {
  // The line handler runs inside TakeLinesLocked, under the subscriber's lock.
  TakeLinesLocked(sub, kLogSubscriberRoom - sub.queue.size(),
                  [&sub](std::string_view line)
                      CVN_NO_THREAD_SAFETY_ANALYSIS { sub.queue.emplace_back(line); });
}

void LogBuffer::WakeReceivers() {
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  int idle = kNotifierIdle;
  // Only the change from idle needs a wake-up; a pending one covers these lines too.
  if (notify_state_.compare_exchange_strong(idle, kNotifierPending)) notify_state_.notify_one();
}

void LogBuffer::StartNotifier() {
  if (notifier_started_.load(std::memory_order_acquire)) return;
  MutexLock lock(notify_mu_);
  if (notify_state_.load() == kNotifierStopped || notifier_.joinable()) return;
  notifier_ = std::jthread([this] { NotifierLoop(); });
  notifier_started_.store(true, std::memory_order_release);
}

void LogBuffer::StopNotifier() {
  std::jthread notifier;
  {
    MutexLock lock(notify_mu_);
    notify_state_.store(kNotifierStopped);
    notifier = std::move(notifier_);
  }
  notify_state_.notify_all();
  stop_cv_.notify_all();
  if (notifier.joinable()) notifier.join();
}

void LogBuffer::AddSleeper(const std::shared_ptr<LogChannel::Subscriber>& sub) {
  {
    MutexLock lock(sleep_mu_);
    if (sub->sleeping++ == 0) {
      sub->sleep_slot = sleepers_.size();
      sleepers_.push_back(sub);
    }
  }
  // seq_cst pairs with the writers' publishing (WakeReceivers).
  waiting_.fetch_add(1, std::memory_order_seq_cst);
}

void LogBuffer::RemoveSleeper(const std::shared_ptr<LogChannel::Subscriber>& sub) {
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
  MutexLock lock(sleep_mu_);
  if (--sub->sleeping != 0) return;
  std::size_t i = sub->sleep_slot;
  if (i + 1 != sleepers_.size()) {
    sleepers_[i] = std::move(sleepers_.back());
    sleepers_[i]->sleep_slot = i;
  }
  sleepers_.pop_back();
}

void LogBuffer::NotifierLoop() {
  std::vector<std::shared_ptr<LogChannel::Subscriber>> batch;
  std::vector<std::shared_ptr<const std::function<void()>>> wakers;
  for (;;) {
    notify_state_.wait(kNotifierIdle);
    int pending = kNotifierPending;
    // Back to idle before waking, so that lines published from here on signal again.
    if (!notify_state_.compare_exchange_strong(pending, kNotifierIdle)) {
      if (pending == kNotifierStopped) return;
      continue;
    }
    const auto round_start = std::chrono::steady_clock::now();
    const std::uint64_t taken_before = taken_.load(std::memory_order_relaxed);
    {
      MutexLock lock(sleep_mu_);
      batch.assign(sleepers_.begin(), sleepers_.end());
      for (const auto& sub : sleepers_) {
        if (sub->waker != nullptr) wakers.push_back(sub->waker);
      }
    }
    for (const auto& sub : batch) sub->waiters.WakeAll();
    for (const auto& wake : wakers) (*wake)();
    const std::size_t woken = batch.size();
    batch.clear();
    wakers.clear();
    // Under a steady stream of output, wake receivers at most once per round: each then takes a
    // batch instead of a line, which keeps many viewers from burning processor time on wake-ups
    // the build has to share the machine with. The pause grows with the receivers woken, so the
    // wake-ups a second stay bounded (about 1 / kWakeCost) while many viewers follow, and with the
    // lines the round's receivers took, so that the lines handed out a second stay bounded too
    // (about 1 / kLineCost) while output floods in. The first lines after a quiet spell still go
    // out at once.
    const auto pause = std::clamp<std::chrono::steady_clock::duration>(
        kWakeCost * static_cast<std::int64_t>(woken), kWakeInterval, kMaxWakeInterval);
    PauseAfterRound(round_start, taken_before, pause);
  }
}

void LogBuffer::PauseAfterRound(std::chrono::steady_clock::time_point start,
                                std::uint64_t taken_before,
                                std::chrono::steady_clock::duration pause) {
  MutexLock lock(notify_mu_);
  auto stopped = [this] { return notify_state_.load() == kNotifierStopped; };
  auto until = start + pause;
  // The receivers take their lines while the notifier waits; each look may find that the round
  // handed out more than its pause so far pays for.
  // The wait lets go of notify_mu_ and takes it again, as `lock` still holds it.
  while (!stop_cv_.wait_until(notify_mu_, until, stopped)) {
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed) - taken_before;
    const auto paid = start + std::min<std::chrono::steady_clock::duration>(
                                  kLineCost * static_cast<std::int64_t>(taken), kMaxLinePause);
    if (paid <= until) return;
    until = paid;
  }
}

void LogBuffer::SetWaker(const std::shared_ptr<LogChannel::Subscriber>& sub,
                         std::function<void()> wake) {
  std::shared_ptr<const std::function<void()>> fn;
  if (wake) {
    StartNotifier();
    fn = std::make_shared<const std::function<void()>>(std::move(wake));
  }
  bool had;
  {
    MutexLock lock(sleep_mu_);
    had = sub->waker != nullptr;
    sub->waker = fn;
    if (!had && fn != nullptr && sub->sleeping++ == 0) {
      sub->sleep_slot = sleepers_.size();
      sleepers_.push_back(sub);
    }
  }
  if (!had && fn != nullptr) {
    // seq_cst pairs with the writers' publishing (WakeReceivers).
    waiting_.fetch_add(1, std::memory_order_seq_cst);
  } else if (had && fn == nullptr) {
    RemoveSleeper(sub);
  }
  // Lines published (or a close) before the waker was in place would otherwise wait for the
  // next line.
  if (fn != nullptr) (*fn)();
}

// LogChannel.

LogChannel::~LogChannel() {
  buf_->SetWaker(sub_, nullptr);
  buf_->Unsubscribe(sub_);
}

void LogChannel::SetWaker(std::function<void()> wake) { buf_->SetWaker(sub_, std::move(wake)); }

std::size_t LogChannel::ReceiveAvailable(const std::function<void(std::string_view)>& fn,
                                         bool* closed) {
  MutexLock lock(sub_->mu);
  std::size_t n = sub_->queue.size();
  for (const std::string& line : sub_->queue) fn(line);
  sub_->queue.clear();
  n += buf_->TakeLinesLocked(*sub_, kLogSubscriberRoom, fn);
  *closed = sub_->next >= sub_->end.load(std::memory_order_seq_cst);
  return n;
}

std::size_t LogChannel::ReceiveEncoded(LineEncoder encode,
                                       const std::function<void(SharedBytes)>& fn, bool* closed) {
  // Lines this receiver holds on its own, or a block encoded for other receivers: encoded here,
  // into bytes of its own.
  auto own = [&fn](auto&& encode_into) {
    auto bytes = std::make_shared<std::string>();
    encode_into(*bytes);
    const std::string_view view(*bytes);
    if (!view.empty()) fn(SharedBytes{std::move(bytes), view});
  };
  MutexLock lock(sub_->mu);
  std::size_t n = sub_->queue.size();
  if (!sub_->queue.empty()) {
    // Runs within this call, under the subscriber's lock.
    own([&](std::string& out) CVN_NO_THREAD_SAFETY_ANALYSIS {
      for (const std::string& line : sub_->queue) encode(out, line);
    });
    sub_->queue.clear();
  }
  n += buf_->TakeLocked(
      *sub_, kLogSubscriberRoom,
      [&](const std::shared_ptr<const LogBuffer::Block>& block, std::size_t from, std::size_t to) {
        const bool shared = block->EncodedRun(encode, from, to, [&](std::string_view bytes) {
          fn(SharedBytes{block, bytes});
        });
        if (shared) return;
        own([&](std::string& out) {
          for (std::size_t i = from; i < to; ++i) encode(out, block->lines[i]);
        });
      });
  *closed = sub_->next >= sub_->end.load(std::memory_order_seq_cst);
  return n;
}

bool LogChannel::TryTake(std::optional<std::string>* out) {
  MutexLock lock(sub_->mu);
  buf_->CatchUpLocked(*sub_);
  if (!sub_->queue.empty()) {
    out->emplace(std::move(sub_->queue.front()));
    sub_->queue.pop_front();
    return true;
  }
  if (sub_->next >= sub_->end.load(std::memory_order_seq_cst)) {
    out->reset();
    return true;
  }
  return false;
}

std::optional<std::string> LogChannel::TryReceive() {
  std::optional<std::string> line;
  if (!TryTake(&line)) return std::nullopt;
  return line;
}

bool LogChannel::Drained() {
  MutexLock lock(sub_->mu);
  buf_->CatchUpLocked(*sub_);
  return sub_->queue.empty() && sub_->next >= sub_->end.load(std::memory_order_seq_cst);
}

SelectCase LogChannel::ReceiveCase(std::optional<std::string>* out) {
  // Counts this subscriber as a possible sleeper for as long as Select holds the case, so that
  // the notifier wakes its waiter list when lines are published.
  struct Sleeping {
    Sleeping(LogBuffer* buf, std::shared_ptr<Subscriber> sub) : buf(buf), sub(std::move(sub)) {
      buf->AddSleeper(this->sub);
    }
    ~Sleeping() { buf->RemoveSleeper(sub); }
    Sleeping(const Sleeping&) = delete;
    Sleeping& operator=(const Sleeping&) = delete;
    LogBuffer* buf;
    std::shared_ptr<Subscriber> sub;
  };
  buf_->StartNotifier();
  auto sleeping = std::make_shared<Sleeping>(buf_.get(), sub_);
  return SelectCase(&sub_->waiters, [this, out, sleeping] { return TryTake(out); });
}

Result<std::optional<std::string>> LogChannel::Receive(const Context& ctx) {
  CVN_RETURN_IF_ERROR(ctx.Err());
  std::optional<std::string> line;
  if (TryTake(&line)) return line;
  CVN_RETURN_IF_ERROR(Select(ctx, {ReceiveCase(&line)}));
  return line;
}

Result<std::optional<std::string>> LogChannel::ReceiveUntil(Clock::time_point deadline) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  return Receive(ctx);
}

}  // namespace cvn::job
