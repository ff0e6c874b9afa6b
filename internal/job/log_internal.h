// The pieces the live log's files share (logs.h is the interface): the line splitting that
// LogBuffer::Write and prefixWriter::Write both use, the blocks the buffer keeps its lines in, and
// a subscriber's state.
//
//   log_ring.cc           the writers: lines into blocks, the ring of blocks, the block pool
//   log_subscriptions.cc  the readers: subscribers taking their lines, the notifier waking them
//   log_files.cc          the log files, the store of them, the trace copy on standard error
//
// Internal to the job package: nothing outside these files includes it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/job/logs.h"

namespace cvn::job {
namespace log_internal {

// Lines per block (LogBuffer::kBlockLines, which is private).
inline constexpr std::uint64_t kBlock = 256;

// Removes one carriage return at the end of a line.
inline std::string_view trimCR(std::string_view line) {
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

}  // namespace log_internal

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
struct LogBuffer::Block {
  // Copies `line` into the block's pages; the writers' lock is held.
  std::string_view Store(std::string_view line) { return text.Store(line); }

  // Makes the block ready for reuse as block `i`. Nobody holds it, so no lock is needed.
  void Reset(std::uint64_t i) CVN_NO_THREAD_SAFETY_ANALYSIS {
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
      MutexLock lock(encode_mu);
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
  // The lines' bytes; only the writers touch it (under the writers' lock).
  log_internal::Pages text;

  // The lines' encodings for receivers (EncodedRun). Slots below `encoded` are written once,
  // under encode_mu, before `encoded` passes them, and read without the lock after that.
  mutable Mutex encode_mu;
  mutable LineEncoder encoder = nullptr;  // written under encode_mu before the first slot
  mutable std::atomic<std::size_t> encoded{0};
  mutable std::array<std::string_view, kBlockLines> encodings;
  mutable log_internal::Pages encoded_text CVN_GUARDED_BY(encode_mu);
  mutable std::string scratch CVN_GUARDED_BY(encode_mu);
};

struct LogChannel::Subscriber {
  static constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

  // Where a new subscriber starts: `first` is the first line it is owed, `held` the block of
  // that line when the block is made already. Called before anyone else can see the subscriber,
  // hence without its lock.
  void StartAt(std::uint64_t first,
               std::shared_ptr<const LogBuffer::Block> held) CVN_NO_THREAD_SAFETY_ANALYSIS {
    next = first;
    if (held != nullptr) refs[held->index % 2] = std::move(held);
  }

  // The receiving side, protected by mu.
  Mutex mu;
  std::deque<std::string> queue CVN_GUARDED_BY(mu);  // lines taken but not yet received
  std::uint64_t next CVN_GUARDED_BY(mu) = 0;         // the first line not yet looked at
  // Blocks held, by block number modulo 2.
  std::shared_ptr<const LogBuffer::Block> refs[2] CVN_GUARDED_BY(mu);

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

}  // namespace cvn::job
