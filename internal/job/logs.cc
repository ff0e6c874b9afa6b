#include "internal/job/logs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/job/errors.h"

namespace cvn::job {

namespace {

constexpr std::string_view kSinkLostLine =
    "cvn: this job's log file could not be written, so only the retained tail survives: ";

// Removes one carriage return at the end of a line.
std::string_view trimCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Adds the bytes of an unterminated line to `partial`, handing full kMaxLogLine pieces to `emit`
// as lines. At the end of a write (`at_end`), a carriage return right after a full piece is held
// in `partial` past the cut: when the next write starts with a line feed, it ends that line
// instead of making an empty one, so the lines do not depend on where the writes end.
template <typename Emit>
void FeedLine(std::string& partial, std::string_view bytes, Emit& emit, bool at_end) {
  while (partial.size() + bytes.size() > kMaxLogLine) {
    if (at_end && partial.size() + bytes.size() == kMaxLogLine + 1 && bytes.ends_with('\r')) {
      break;
    }
    if (partial.size() > kMaxLogLine) {
      // A held carriage return that no line feed followed: it starts the next piece.
      partial.pop_back();
      emit(std::string_view(partial));
      partial.assign("\r");
      continue;
    }
    std::size_t take = kMaxLogLine - partial.size();
    if (partial.empty()) {
      emit(bytes.substr(0, take));
    } else {
      partial.append(bytes.substr(0, take));
      emit(std::string_view(partial));
      partial.clear();
    }
    bytes.remove_prefix(take);
  }
  partial.append(bytes);
}

// The line splitting of LogBuffer::Write and prefixWriter::Write (see logs.h): hands each line of
// `bytes` to `emit`, as a view valid only during the call, and keeps the bytes of an unterminated
// last line in `partial`, the caller's, for the next write.
template <typename Emit>
void SplitLines(std::string& partial, std::string_view bytes, Emit&& emit) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      FeedLine(partial, bytes, emit, /*at_end=*/true);
      return;
    }
    auto len = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    std::string_view rest = bytes.substr(0, len);
    bytes.remove_prefix(len + 1);
    // One carriage return before the line feed goes, whichever write brought it.
    if (!rest.empty()) {
      rest = trimCR(rest);
    } else if (!partial.empty() && partial.back() == '\r') {
      partial.pop_back();
    }
    if (partial.empty() && rest.size() <= kMaxLogLine) {
      emit(rest);  // a whole line in this write: no copy
      continue;
    }
    FeedLine(partial, rest, emit, /*at_end=*/false);
    emit(std::string_view(partial));
    partial.clear();
  }
}

// Writes all of `iov` (two parts) to `fd`, restarting after EINTR and short writes.
int WriteFull(int fd, std::array<iovec, 2> iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$".
bool ValidLogID(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// "job not found: <detail>", recognisable as ErrJobNotFound.
Error NotFound(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", ErrJobNotFound.Text(), detail), ErrJobNotFound);
}

}  // namespace

// LogFile.

LogFile::LogFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

Status LogFile::WriteLine(std::string_view line) {
  if (!fd_.Valid()) return ErrnoError("write", path_, EBADF);
  static char lf = '\n';
  std::array<iovec, 2> iov{iovec{const_cast<char*>(line.data()), line.size()}, iovec{&lf, 1}};
  if (int err = WriteFull(fd_.Get(), iov); err != 0) return ErrnoError("write", path_, err);
  return OkStatus();
}

Status LogFile::Close() { return fd_.Close(path_); }

// The buffer's line storage and the subscribers.
//
// Every appended line gets a number (0, 1, ...) and is stored in block number/kBlockLines at
// slot number%kBlockLines. Blocks are shared and append-only: the writer fills a slot, then
// raises `published_`; a slot below `published_` never changes again, so receivers read it
// without a lock. The writer keeps the newest blocks in a ring (`ring_`), at least the retained
// tail and kSlackBlocks more; receivers take the blocks they read from there.
//
// A subscriber stands for a queue of at most kLogSubscriberRoom lines that is filled lazily: it
// remembers `next`, the first line it has not yet looked at, and when its receiver asks for a
// line, it looks at every line published since, in order, and takes each while its queue has
// room. Since the queue only shrinks when the receiver takes a line, and the receiver first
// catches up, every line is judged against the same fill level it would have met had it been
// offered at the moment it was appended: the subscriber gets the lines a queue of that size fed
// without waiting would have given it. The writer does no work per subscriber and line, and
// none per subscriber and block except for subscribers that have not received anything yet.
//
// What a subscriber may still take lies in the 256 lines from `next` on, in the block of `next`
// and perhaps the one after. It holds the block of `next` (`refs`, indexed by block number
// modulo 2), so a subscriber that stops receiving keeps what it is owed from there. The block
// after is taken from the ring when it is needed; a new subscriber, which may never receive at
// all, is handed that block by the writer when it is made, so it is owed exactly the first 256
// lines after it subscribed. A subscriber that received before, still has room, and then does
// not look for so long that the writer has moved kSlackBlocks blocks past its next block, finds
// that block gone: it misses the lines it was owed from there on and goes on with the newest
// block instead; it still never gets more lines than its room, nor a line twice or out of order.
// Memory: the ring, the unterminated line, and per subscriber at most two blocks it holds and its
// queue.
namespace {

// Text kept in a few large pages rather than one allocation per line, which keeps the writer out
// of the allocator for most lines; the pages are reused with their block (BlockPool). Texts
// stored one after another in a page lie next to each other.
class Pages {
 public:
  // Copies `text` into the pages; the copy stays put until Reset.
  std::string_view Store(std::string_view text) {
    if (text.empty()) return {};
    char* at;
    if (text.size() > kPageBytes) {
      big_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      at = big_.back().get();
    } else {
      if (text.size() > left_) {
        if (++page_ == pages_.size())
          pages_.push_back(std::make_unique_for_overwrite<char[]>(kPageBytes));
        cursor_ = pages_[page_].get();
        left_ = kPageBytes;
      }
      at = cursor_;
      cursor_ += text.size();
      left_ -= text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

  // Forgets every text, keeping a few pages.
  void Reset() {
    big_.clear();
    if (pages_.size() > kKeptPages) pages_.resize(kKeptPages);
    page_ = kNoPage;
    cursor_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr std::size_t kPageBytes = 32768;
  static constexpr std::size_t kKeptPages = 1;
  static constexpr std::size_t kNoPage = static_cast<std::size_t>(-1);

  std::vector<std::unique_ptr<char[]>> pages_;  // kPageBytes each
  std::vector<std::unique_ptr<char[]>> big_;    // one longer text each
  std::size_t page_ = kNoPage;                  // the page being filled
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

struct LogBuffer::Block {
  // Copies `line` into the block's pages; the writers' lock is held.
  std::string_view Store(std::string_view line) { return text.Store(line); }

  // Makes the block ready for reuse as block `i`. Nobody holds it.
  void Reset(std::uint64_t i) {
    index = i;
    text.Reset();
    encoder = nullptr;
    encoded.store(0, std::memory_order_relaxed);
    encoded_text.Reset();
  }

  // Hands the encodings with `encode` of the published slots [from, to) to `emit`, in order, as
  // pieces of adjacent encodings; each encoding is made once, by the first receiver that wants
  // it. False (and nothing emitted) when the block's encodings are made with another encoder.
  template <typename Emit>
  bool EncodedRun(LineEncoder encode, std::size_t from, std::size_t to, Emit&& emit) const {
    if (encoded.load(std::memory_order_acquire) < to) {
      std::lock_guard lock(encode_mu);
      if (encoder == nullptr) encoder = encode;
      if (encoder != encode) return false;
      std::size_t n = encoded.load(std::memory_order_relaxed);
      for (; n < to; ++n) {
        scratch.clear();
        encode(scratch, lines[n]);
        encodings[n] = encoded_text.Store(scratch);
      }
      encoded.store(n, std::memory_order_release);
    } else if (encoder != encode) {  // set before the slots it encoded were published
      return false;
    }
    std::string_view piece;
    for (std::size_t n = from; n < to; ++n) {
      const std::string_view e = encodings[n];
      if (!piece.empty() && piece.data() + piece.size() == e.data()) {
        piece = std::string_view(piece.data(), piece.size() + e.size());
        continue;
      }
      if (!piece.empty()) emit(piece);
      piece = e;
    }
    if (!piece.empty()) emit(piece);
    return true;
  }

  std::uint64_t index = 0;  // holds the lines index*kBlockLines and on; set before use
  // A slot is written once, before it is published; receivers read only published slots.
  std::array<std::string_view, kBlockLines> lines;
  Pages text;  // the lines' bytes; only the writers touch it (under the writers' lock)

  // The lines' encodings for receivers (EncodedRun). Slots below `encoded` are written once,
  // under encode_mu, before `encoded` passes them, and read without the lock after that.
  mutable std::mutex encode_mu;
  mutable LineEncoder encoder = nullptr;  // written under encode_mu before the first slot
  mutable std::atomic<std::size_t> encoded{0};
  mutable std::array<std::string_view, kBlockLines> encodings;
  mutable Pages encoded_text;   // protected by encode_mu
  mutable std::string scratch;  // protected by encode_mu
};

// Blocks no longer referenced, kept for reuse. Shared by the buffer and every block handle (the
// handle's deleter returns the block here, from whichever thread drops the last reference).
struct LogBuffer::BlockPool {
  static constexpr std::size_t kMaxFree = 16;

  ~BlockPool() {
    for (Block* b : free) delete b;
  }

  std::shared_ptr<Block> Get(std::uint64_t index, const std::shared_ptr<BlockPool>& self) {
    Block* b = nullptr;
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        b = free.back();
        free.pop_back();
      }
    }
    if (b == nullptr) b = new Block();
    b->Reset(index);
    return std::shared_ptr<Block>(b, [self](Block* done) { self->Put(done); });
  }

  void Put(Block* b) {
    {
      std::lock_guard lock(mu);
      if (free.size() < kMaxFree) {
        free.push_back(b);
        return;
      }
    }
    delete b;
  }

  std::mutex mu;
  std::vector<Block*> free;  // protected by mu
};

struct LogChannel::Subscriber {
  static constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

  // The receiving side, protected by mu.
  std::mutex mu;
  std::deque<std::string> queue;                    // lines taken but not yet received
  std::uint64_t next = 0;                           // the first line not yet looked at
  std::shared_ptr<const LogBuffer::Block> refs[2];  // blocks held, by block number modulo 2

  // Lines from this number on are never sent (cancelled or closed); kOpen while open.
  std::atomic<std::uint64_t> end{kOpen};

  // Protected by the buffer's subs_mu_.
  std::size_t slot = 0;  // index in the buffer's subs_ while registered
  bool registered = false;
  bool awaiting = false;  // a new subscriber, in newcomers_, to be handed the next block made
  std::shared_ptr<const LogBuffer::Block> handed;  // that block, until the receiver takes it
  std::atomic<bool> has_handed{false};             // `handed` is set (read without the lock)

  // Blocked Select calls with a receive case on this subscriber.
  sync_internal::WaiterList waiters;
  // Protected by the buffer's sleep_mu_: live receive cases and a waker (each counts as one
  // sleeper), the index in sleepers_, and the waker.
  int sleeping = 0;
  std::size_t sleep_slot = 0;
  std::shared_ptr<const std::function<void()>> waker;
};

namespace {

constexpr std::uint64_t kBlock = 256;

}  // namespace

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

void LogBuffer::HandOver(const std::shared_ptr<Block>& block) {
  std::lock_guard lock(subs_mu_);
  // Every newcomer subscribed after the previous block was made, so this is the block it awaits.
  for (const auto& sub : newcomers_) {
    sub->awaiting = false;
    sub->handed = block;
    sub->has_handed.store(true, std::memory_order_release);
  }
  newcomers_.clear();
  newcomer_count_.store(0, std::memory_order_release);
}

void LogBuffer::PublishLocked() {
  if (published_.load(std::memory_order_relaxed) == total_) return;
  // seq_cst pairs with the receivers' count of waiting selects (WakeReceivers).
  published_.store(total_, std::memory_order_seq_cst);
}

void LogBuffer::Append(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    appendLocked(line);
    PublishLocked();
  }
  WakeReceivers();
}

void LogBuffer::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    SplitLines(partial_, bytes, [this](std::string_view line) { appendLocked(line); });
    PublishLocked();
  }
  WakeReceivers();
}

void LogBuffer::Close() {
  std::vector<std::shared_ptr<LogChannel::Subscriber>> ended;
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard subs_lock(subs_mu_);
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
    std::lock_guard lock(sleep_mu_);
    for (const auto& sub : ended) {
      if (sub->waker != nullptr) wakers.push_back(sub->waker);
    }
  }
  for (const auto& sub : ended) sub->waiters.WakeAll();
  for (const auto& wake : wakers) (*wake)();
}

cvn::Status LogBuffer::SinkErr() const {
  std::lock_guard lock(mu_);
  if (sink_err_) return *sink_err_;
  return OkStatus();
}

LogSubscription LogBuffer::Subscribe() {
  auto sub = std::make_shared<LogChannel::Subscriber>();
  LogSubscription out;
  {
    std::lock_guard lock(mu_);
    // The writers' lock is held, so every line is published and no block is being made.
    const std::uint64_t from = total_ > capacity_ ? total_ - capacity_ : 0;
    out.Backlog.reserve(total_ - from);
    std::shared_ptr<const Block> block;
    for (std::uint64_t n = from; n < total_; ++n) {
      if (block == nullptr || block->index != n / kBlock) block = Find(n / kBlock);
      out.Backlog.emplace_back(block->lines[n % kBlock]);
    }
    sub->next = total_;
    if (closed_) {
      sub->end.store(total_);
    } else {
      // Owed: the lines from `total_` on, in the current block (if it has room) and the next.
      if (total_ % kBlock != 0) sub->refs[(total_ / kBlock) % 2] = current_;
      std::lock_guard subs_lock(subs_mu_);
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
    std::lock_guard lock(mu_);
    std::lock_guard subs_lock(subs_mu_);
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

const LogBuffer::Block* LogBuffer::HeldLocked(LogChannel::Subscriber& sub, std::uint64_t b) {
  std::shared_ptr<const Block>& ref = sub.refs[b % 2];
  if (ref != nullptr && ref->index == b) return ref.get();
  if (sub.has_handed.load(std::memory_order_acquire)) {
    std::shared_ptr<const Block> handed;
    {
      std::lock_guard lock(subs_mu_);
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

void LogBuffer::CatchUpLocked(LogChannel::Subscriber& sub) {
  TakeLinesLocked(sub, kLogSubscriberRoom - sub.queue.size(),
                  [&sub](std::string_view line) { sub.queue.emplace_back(line); });
}

std::size_t LogBuffer::TakeLinesLocked(LogChannel::Subscriber& sub, std::size_t room,
                                       const std::function<void(std::string_view)>& take) {
  return TakeLocked(
      sub, room,
      [&take](const std::shared_ptr<const Block>& block, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) take(block->lines[i]);
      });
}

std::size_t LogBuffer::TakeLocked(LogChannel::Subscriber& sub, std::size_t room,
                                  const TakeRun& take) {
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

void LogBuffer::WakeReceivers() {
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  int idle = kNotifierIdle;
  // Only the change from idle needs a wake-up; a pending one covers these lines too.
  if (notify_state_.compare_exchange_strong(idle, kNotifierPending)) notify_state_.notify_one();
}

void LogBuffer::StartNotifier() {
  if (notifier_started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(notify_mu_);
  if (notify_state_.load() == kNotifierStopped || notifier_.joinable()) return;
  notifier_ = std::jthread([this] { NotifierLoop(); });
  notifier_started_.store(true, std::memory_order_release);
}

void LogBuffer::StopNotifier() {
  std::jthread notifier;
  {
    std::lock_guard lock(notify_mu_);
    notify_state_.store(kNotifierStopped);
    notifier = std::move(notifier_);
  }
  notify_state_.notify_all();
  stop_cv_.notify_all();
  if (notifier.joinable()) notifier.join();
}

void LogBuffer::AddSleeper(const std::shared_ptr<LogChannel::Subscriber>& sub) {
  {
    std::lock_guard lock(sleep_mu_);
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
  std::lock_guard lock(sleep_mu_);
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
      std::lock_guard lock(sleep_mu_);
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
  std::unique_lock lock(notify_mu_);
  auto stopped = [this] { return notify_state_.load() == kNotifierStopped; };
  auto until = start + pause;
  // The receivers take their lines while the notifier waits; each look may find that the round
  // handed out more than its pause so far pays for.
  while (!stop_cv_.wait_until(lock, until, stopped)) {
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
    std::lock_guard lock(sleep_mu_);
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
  std::lock_guard lock(sub_->mu);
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
  std::lock_guard lock(sub_->mu);
  std::size_t n = sub_->queue.size();
  if (!sub_->queue.empty()) {
    own([&](std::string& out) {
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
  std::lock_guard lock(sub_->mu);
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
  std::lock_guard lock(sub_->mu);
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

// LogStore.

Result<std::string> LogStore::path(std::string_view id) const {
  if (Dir.empty()) return Error("job: LogStore.Dir is not set");
  if (!ValidLogID(id)) return NotFound(fmt::format("invalid job id {}", Quote(id)));
  return JoinPath(Dir, fmt::format("{}.log", id));
}

Result<std::unique_ptr<LogFile>> LogStore::Create(std::string_view id) const {
  CVN_ASSIGN_OR_RETURN(std::string file, path(id));
  if (Status made = MkdirAll(Dir, 0755); !made.has_value()) {
    return Wrap(made.error(), fmt::format("create log dir {}", Dir));
  }
  Result<UniqueFd> fd = OpenFile(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return Wrap(fd.error(), fmt::format("create log file for job {}", id));
  return std::make_unique<LogFile>(std::move(*fd), std::move(file));
}

Result<std::unique_ptr<ReadCloser>> LogStore::Open(std::string_view id) const {
  if (Dir.empty()) return NotFound("no log directory is configured");
  CVN_ASSIGN_OR_RETURN(std::string file, path(id));
  Result<UniqueFd> fd = OpenFile(file, O_RDONLY);
  if (!fd) {
    if (Is(fd.error(), ErrNotExist)) return NotFound(fmt::format("no log for {}", id));
    return Wrap(fd.error(), fmt::format("open log file for job {}", id));
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<FileReader>(std::move(*fd), std::move(file)));
}

Status LogStore::Remove(std::string_view id) const {
  CVN_ASSIGN_OR_RETURN(std::string file, path(id));
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Wrap(ErrnoError("remove", file, errno),
                fmt::format("remove the log file for job {}", id));
  }
  return OkStatus();
}

std::shared_ptr<LogBuffer> newBuffer(const LogStore& logs, int capacity, std::string_view job_id,
                                     const logging::Logger& log) {
  if (logs.Dir.empty()) return NewLogBuffer(capacity);
  auto file = logs.Create(job_id);
  if (!file.has_value()) {
    log.Error("could not open a job's log file", {{"job", job_id}, {"error", file.error()}});
    return NewLogBuffer(capacity);
  }
  return NewLogBufferWithSink(capacity, std::move(*file));
}

// prefixWriter.

prefixWriter::prefixWriter(std::string_view job_id, int fd)
    : fd_(fd), prefix_(fmt::format("{} | ", job_id)) {}

void prefixWriter::EmitLocked(std::string_view line) {
  std::string out;
  out.reserve(prefix_.size() + line.size() + 1);
  out.append(prefix_).append(line).push_back('\n');
  std::array<iovec, 2> iov{iovec{out.data(), out.size()}, iovec{nullptr, 0}};
  WriteFull(fd_, iov);  // a lost copy on standard error is not worth failing a build for
}

void prefixWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  SplitLines(partial_, bytes, [this](std::string_view line) { EmitLocked(line); });
}

}  // namespace cvn::job
