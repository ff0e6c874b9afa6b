// The writers' side of LogBuffer: lines stored into blocks, the ring of the newest blocks that
// receivers pick their blocks from, and the pool that keeps spare blocks for reuse. A line goes
// from Append or Write (split at line feeds) into the current block and the file sink, under the
// writers' lock, and becomes visible to receivers when the published count passes it.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/job/log_internal.h"
#include "internal/job/logs.h"

namespace cvn::job {

using log_internal::kBlock;
using log_internal::SplitLines;
using log_internal::trimCR;

namespace {

constexpr std::string_view kSinkLostLine =
    "cvn: this job's log file could not be written, so only the retained tail survives: ";

}  // namespace

// Blocks no longer referenced, kept for reuse. Shared by the buffer and every block handle: the
// handle's deleter returns the block here, from whichever thread drops the last reference. The
// pool owns the blocks it keeps; one handed out is owned by its handles until it comes back.
struct LogBuffer::BlockPool {
  static constexpr std::size_t kMaxFree = 16;

  // The deleter of a block handle: gives the block back to its pool.
  struct GiveBack {
    std::shared_ptr<BlockPool> pool;
    void operator()(Block* done) const { pool->Put(std::unique_ptr<Block>(done)); }
  };

  std::shared_ptr<Block> Get(std::uint64_t index, const std::shared_ptr<BlockPool>& self) {
    std::unique_ptr<Block> b;
    {
      MutexLock lock(mu);
      if (!free.empty()) {
        b = std::move(free.back());
        free.pop_back();
      }
    }
    if (b == nullptr) b = std::make_unique<Block>();
    b->Reset(index);
    return std::unique_ptr<Block, GiveBack>(b.release(), GiveBack{self});
  }

  void Put(std::unique_ptr<Block> b) {
    {
      MutexLock lock(mu);
      if (free.size() < kMaxFree) {
        free.push_back(std::move(b));
        return;
      }
    }
    // More spare blocks than the pool keeps: this one is freed here, outside the lock.
  }

  Mutex mu;
  std::vector<std::unique_ptr<Block>> free CVN_GUARDED_BY(mu);
};

// LogBuffer.

LogBuffer::LogBuffer(int capacity, std::unique_ptr<LogFile> sink)
    : capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : kDefaultLogCapacity),
      ring_size_((capacity_ + kBlock - 1) / kBlock + 1 + kSlackBlocks),
      ring_(std::make_unique<RingSlot[]>(ring_size_)),
      pool_(std::make_shared<BlockPool>()),
      sink_(std::move(sink)) {
  static_assert(kBlockLines == kBlock);
  static_assert(kLogSubscriberRoom <= kBlock, "what a subscriber is owed spans two blocks");
}

LogBuffer::~LogBuffer() { StopNotifier(); }

std::shared_ptr<LogBuffer> NewLogBuffer(int capacity) {
  return std::shared_ptr<LogBuffer>(new LogBuffer(capacity, nullptr));
}

std::shared_ptr<LogBuffer> NewLogBufferWithSink(int capacity, std::unique_ptr<LogFile> file) {
  return std::shared_ptr<LogBuffer>(new LogBuffer(capacity, std::move(file)));
}

std::shared_ptr<const LogBuffer::Block> LogBuffer::Find(std::uint64_t b) const {
  RingSlot& slot = ring_[b % ring_size_];
  std::shared_lock lock(slot.mu);
  if (slot.block == nullptr || slot.block->index != b) return nullptr;  // not made yet, or gone
  return slot.block;
}

void LogBuffer::appendLocked(std::string_view line) {
  if (closed_) return;
  const std::uint64_t n = total_;
  if (n % kBlock == 0) {
    // Receivers may only rely on the ring for blocks at most kSlackBlocks behind the newest
    // one, counted from what they have seen published.
    PublishLocked();
    std::shared_ptr<Block> block = pool_->Get(n / kBlock, pool_);
    std::shared_ptr<const Block> evicted;  // released outside the lock
    {
      // Receivers look only for blocks with published lines, so they seldom want this slot.
      RingSlot& slot = ring_[block->index % ring_size_];
      std::lock_guard lock(slot.mu);
      evicted = std::exchange(slot.block, block);
    }
    if (newcomer_count_.load(std::memory_order_acquire) > 0) HandOver(block);
    current_ = std::move(block);
  }
  const std::string_view stored = current_->lines[n % kBlock] = current_->Store(line);
  total_ = n + 1;

  if (sink_ != nullptr) {
    Status written = sink_->WriteLine(stored);
    if (!written.has_value()) {
      Error err = written.error();
      if (!sink_err_) sink_err_ = err;
      IgnoreError(sink_->Close(), "the write error is the one worth keeping");
      sink_.reset();
      appendLocked(fmt::format("{}{}", kSinkLostLine, err.Text()));
    }
  }
}

void LogBuffer::PublishLocked() {
  if (published_.load(std::memory_order_relaxed) == total_) return;
  // seq_cst pairs with the receivers' count of waiting selects (WakeReceivers).
  published_.store(total_, std::memory_order_seq_cst);
}

void LogBuffer::Append(std::string_view line) {
  {
    MutexLock lock(mu_);
    appendLocked(line);
    PublishLocked();
  }
  WakeReceivers();
}

void LogBuffer::Write(std::string_view bytes) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // The line handler runs inside SplitLines, under mu_.
    SplitLines(partial_, bytes,
               [this](std::string_view line) CVN_NO_THREAD_SAFETY_ANALYSIS { appendLocked(line); });
    PublishLocked();
  }
  WakeReceivers();
}

void LogBuffer::Close() {
  std::vector<std::shared_ptr<LogChannel::Subscriber>> ended;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    if (!partial_.empty()) {
      appendLocked(trimCR(partial_));
      partial_.clear();
    }
    PublishLocked();
    closed_ = true;
    if (sink_ != nullptr) {
      Status closed = sink_->Close();
      if (!closed.has_value() && !sink_err_) sink_err_ = closed.error();
      sink_.reset();
    }
    MutexLock subs_lock(subs_mu_);
    for (const auto& sub : subs_) {
      sub->registered = false;
      sub->end.store(total_, std::memory_order_seq_cst);
    }
    ended = std::move(subs_);
    subs_.clear();
    for (const auto& sub : newcomers_) sub->awaiting = false;
    newcomers_.clear();
    newcomer_count_.store(0, std::memory_order_release);
  }
  StopNotifier();
  std::vector<std::shared_ptr<const std::function<void()>>> wakers;
  {
    MutexLock lock(sleep_mu_);
    for (const auto& sub : ended) {
      if (sub->waker != nullptr) wakers.push_back(sub->waker);
    }
  }
  for (const auto& sub : ended) sub->waiters.WakeAll();
  for (const auto& wake : wakers) (*wake)();
}

cvn::Status LogBuffer::SinkErr() const {
  MutexLock lock(mu_);
  if (sink_err_) return *sink_err_;
  return OkStatus();
}

}  // namespace cvn::job
