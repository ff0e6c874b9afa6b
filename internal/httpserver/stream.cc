// StreamImpl: a detached response, written on the connection's strand with no thread of its own.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/httpserver/server_internal.h"

namespace cvn::httpserver::server_internal {

// The executor is kept apart from conn_ because MarkClosed drops the connection while posts and
// timers may still need the executor. strand_ points into executor_ and is null when that holds
// another executor type; Direct then stays false and everything is posted.
StreamImpl::StreamImpl(std::shared_ptr<Conn> conn, bool chunked, bool discard)
    : executor_(conn->Executor()),
      strand_(executor_.target<Strand>()),
      conn_(std::move(conn)),
      chunked_(chunked),
      discard_(discard) {}

bool StreamImpl::Write(std::string data) {
  const std::size_t payload = data.size();
  return Enqueue(Piece{.data = std::move(data), .payload = payload});
}

bool StreamImpl::WriteShared(std::vector<SharedBytes> pieces) {
  std::size_t payload = 0;
  for (const SharedBytes& p : pieces) payload += p.data.size();
  return Enqueue(Piece{.payload = payload, .shared = std::move(pieces)});
}

void StreamImpl::Close() {
  if (Direct()) {
    closing_ = true;
    Pump();
    return;
  }
  // Counted until the handler runs: while it is above zero Direct is false, so a later call from
  // the strand cannot overtake work that was posted earlier.
  posted_.fetch_add(1);
  asio::post(executor_, [self = shared_from_this()] {
    self->posted_.fetch_sub(1);
    self->closing_ = true;
    self->Pump();
  });
}

void StreamImpl::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  // Already closed, so MarkClosed will not run it; it runs here on the caller's thread, outside
  // mu_ so that it may call IsOpen or Queued.
  fn();
}

std::size_t StreamImpl::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void StreamImpl::SetWriteTimeout(Duration timeout) {
  // Posted because Pump and the write timer read write_timeout_ on the strand.
  asio::post(executor_, [self = shared_from_this(), timeout] { self->write_timeout_ = timeout; });
}

void StreamImpl::After(Duration delay, std::function<void()> fn) {
  if (delay <= Duration::zero()) {
    // Run soon, without a timer: producers use this to hand work to the stream's I/O thread.
    asio::post(executor_, [self = shared_from_this(), fn = std::move(fn)] {
      if (self->IsOpen()) fn();
    });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_);
  timer->expires_after(delay);
  timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](error_code ec) {
    if (!ec && self->IsOpen()) fn();
  });
}

bool StreamImpl::IsOpen() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

// Runs the registered callbacks once, outside the lock; a second call returns early. current_ is
// left alone because a write in flight may still read its buffers, and OnWritten clears it
// afterwards.
void StreamImpl::MarkClosed() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queued_ = 0;
    callbacks.swap(on_close_);
  }
  pending_.clear();
  conn_.reset();
  if (timer_) timer_->cancel();
  for (auto& fn : callbacks) fn();
}

bool StreamImpl::Enqueue(Piece piece) {
  // An empty piece must not be framed, since a chunk of size 0 ends the body.
  if (piece.payload == 0 || discard_) return IsOpen();
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queued_ += piece.payload;
  }
  if (chunked_) {
    // A 26-byte payload gets the head "1a\r\n".
    piece.head = fmt::format("{:x}\r\n", piece.payload);
    piece.tail = "\r\n";
  }
  Queue(std::move(piece));
  return true;
}

void StreamImpl::Queue(Piece piece) {
  if (Direct()) {
    pending_.push_back(std::move(piece));
    Pump();
    return;
  }
  posted_.fetch_add(1);
  asio::post(executor_, [self = shared_from_this(), piece = std::move(piece)]() mutable {
    self->posted_.fetch_sub(1);
    self->pending_.push_back(std::move(piece));
    self->Pump();
  });
}

bool StreamImpl::Direct() const {
  return strand_ != nullptr && strand_->running_in_this_thread() && posted_.load() == 0;
}

// Starts at most one write at a time; OnWritten calls back here until pending_ is empty, and only
// then does closing_ take effect, so pieces queued before Close go out first.
void StreamImpl::Pump() {
  if (writing_ || !conn_) return;
  if (pending_.empty()) {
    if (!closing_) return;
    if (!chunked_) {
      conn_->Close();
      return;
    }
    pending_.push_back(Piece{"0\r\n\r\n", std::string(), std::string_view(), 0});
    last_ = true;
  }
  writing_ = true;
  // Held in a member because async_write copies only the buffer descriptors; the bytes must stay
  // put until OnWritten.
  current_ = std::move(pending_.front());
  pending_.pop_front();
  if (write_timeout_ > Duration::zero()) {
    write_started_ = SteadyClock::now();
    if (!timer_armed_) ArmWriteTimer(write_started_ + write_timeout_);
  }
  auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->OnWritten(ec); };
  if (!current_.shared.empty()) {
    std::vector<asio::const_buffer> wire;
    wire.reserve(current_.shared.size() + 2);
    wire.push_back(asio::buffer(current_.head));
    for (const SharedBytes& p : current_.shared) wire.push_back(asio::buffer(p.data));
    wire.push_back(asio::buffer(current_.tail));
    asio::async_write(conn_->socket(), wire, std::move(done));
    return;
  }
  const std::array<asio::const_buffer, 3> wire{
      asio::buffer(current_.head), asio::buffer(current_.data), asio::buffer(current_.tail)};
  asio::async_write(conn_->socket(), wire, std::move(done));
}

// One timer serves many writes instead of being reset for each. With a 30 s timeout, a timer set
// by a write at 0 s fires at 30 s; if the current write began at 20 s, it is armed again for 50 s.
void StreamImpl::ArmWriteTimer(SteadyClock::time_point at) {
  if (!timer_) timer_.emplace(executor_);
  timer_armed_ = true;
  timer_->expires_at(at);
  timer_->async_wait([self = shared_from_this()](error_code ec) {
    self->timer_armed_ = false;
    if (ec || !self->conn_ || !self->writing_) return;  // the next write arms it again
    const auto due = self->write_started_ + self->write_timeout_;
    if (SteadyClock::now() >= due) {
      self->conn_->Close();
    } else {
      self->ArmWriteTimer(due);
    }
  });
}

void StreamImpl::OnWritten(error_code ec) {
  writing_ = false;
  {
    std::lock_guard lock(mu_);
    // MarkClosed may have zeroed queued_ during the write, so the subtraction is clamped to keep
    // it from wrapping.
    queued_ -= std::min(queued_, current_.payload);
  }
  current_ = Piece{};
  if (!conn_) return;
  if (ec || last_) {
    conn_->Close();
    return;
  }
  Pump();
}

}  // namespace cvn::httpserver::server_internal
