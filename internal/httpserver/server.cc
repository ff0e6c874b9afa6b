// The only translation unit that sees Boost.Beast: request parsing and every socket operation
// happen here, on the connection's strand. Responses are framed by hand (status line, fields,
// Content-Length or chunks), so the write path needs no serializer.
#include "internal/httpserver/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/http_status.h"
#include "internal/base/netip.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/httpserver/thread_cache.h"

namespace cvn::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Body bytes a writer holds before it starts sending in chunks.
constexpr std::size_t kWriteBuffer = 32 * 1024;

// A request the parser refused (as opposed to a connection that ended or failed).
bool IsParseError(const error_code& ec) {
  static const auto& category = make_error_code(http::error::bad_target).category();
  return ec.category() == category;
}

// Statuses whose answers never carry a body.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The Date field, formatted once per second per thread.
const std::string& DateField() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cached) {
    cached = sec;
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(sec));
  }
  return text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const IPAddr ip = IPAddr::FromAsio(ep.address()).Unmap();
  if (ip.Is6()) return fmt::format("[{}]:{}", ip.String(), ep.port());
  return fmt::format("{}:{}", ip.String(), ep.port());
}

// The request target in origin form (path and query), or nullopt for a target this server does
// not serve. Origin form ("/path?query") is taken as it is; absolute form
// ("http://host/path?query", as clients of a proxy send it) gives its path, "/" when it has none,
// and its query. The asterisk form ("*"), the authority form ("host:port") and everything else are
// refused, so every path that the middleware and the route table read starts with "/" and both read
// it alike: a path without its "/" would reach a route while passing for no API path.
std::optional<std::string> OriginForm(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  auto url = URL::Parse(target);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->OmitHost ||
      url->Host.empty() || !url->Opaque.empty()) {
    return std::nullopt;
  }
  std::string out = url->EscapedPath();
  if (out.empty()) out = "/";
  if (!url->RawQuery.empty() || url->ForceQuery) out.append("?").append(url->RawQuery);
  return out;
}

class ServerImpl;
class StreamImpl;

// One client connection. Every member is used on the connection's strand only, except where a
// comment says otherwise.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { kIdle, kReading, kHandling, kWriting, kStreaming, kClosed };

  Conn(ServerImpl* server, tcp::socket socket);
  ~Conn();

  void Start() { ReadHeader(); }
  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // Called from a handler thread: writes `data` and waits for the result, bounded by `deadline`.
  // Ends of `ctx` close the connection.
  error_code WriteBlocking(std::string data, std::optional<SteadyClock::time_point> deadline,
                           const Context& ctx);
  // Called from a handler thread when the handler returned: writes the last bytes, then reads the
  // next request, or closes the connection when `close` is set, the server drains or the client
  // has left.
  void FinishResponse(std::string data, bool close);
  // Called from a handler thread: the connection now belongs to `stream`.
  void BeginStream(std::shared_ptr<StreamImpl> stream);

  // Closes the socket; a streaming connection tells its stream.
  void Close();
  // A streaming connection ends its response after what the stream has queued.
  void EndStream();
  // Closes the connection if it waits for a request header (drain).
  void CloseIfIdle() {
    if (state_ == State::kIdle) Close();
  }

  tcp::socket& socket() { return socket_; }
  void set_id(std::uint64_t id) { id_ = id; }

 private:
  void ArmReadTimer(Duration timeout, bool close_on_expiry);
  void ReadHeader();
  void OnHeader(error_code ec);
  void ReadBody();
  void OnBody(error_code ec);
  void Dispatch(std::optional<Error> body_error);
  void Reject(int status);
  // Reads from the client while nobody else does: while a handler runs, and while a detached
  // stream writes. See OnWatch.
  void WatchPeer();
  void OnWatch(error_code ec, std::size_t n);
  // After a response: the next request, unless the connection is to close.
  void AfterResponse(bool close);

  ServerImpl* const server_;
  std::uint64_t id_ = 0;  // set once by the server before the connection runs
  tcp::socket socket_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  std::uint64_t read_timer_gen_ = 0;
  std::uint64_t write_timer_gen_ = 0;
  bool read_timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  State state_ = State::kIdle;
  std::shared_ptr<StreamImpl> stream_;  // while streaming
  // The watch on the client (WatchPeer): a read is outstanding; the client closed its side or
  // the connection failed; the response is done and the next request waits for the watch to
  // end.
  bool watching_ = false;
  bool peer_gone_ = false;
  bool resume_after_watch_ = false;
  CancelFunc cancel_request_;  // ends the context of the request being handled
  char watch_buf_[4096];
};

// The asynchronous side of a detached response. Its state is used on the connection's strand;
// `closed_`, `queued_` and the close callbacks are shared with other threads under mu_.
//
// Calls made on the strand itself (from an After callback, say) take effect at once; calls from
// other threads are posted to it. Each write is bounded by the write timeout through one timer
// that is armed when a write starts and none is armed, and that on expiry either closes the
// stream (the write in progress began a timeout ago) or waits for the rest of the current write's
// time: a stream writing many small pieces pays for a timer once per timeout, not once per write.
class StreamImpl : public AsyncStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  StreamImpl(std::shared_ptr<Conn> conn, bool chunked, bool discard)
      : executor_(conn->Executor()),
        strand_(executor_.target<Strand>()),
        conn_(std::move(conn)),
        chunked_(chunked),
        discard_(discard) {}

  bool Write(std::string data) override {
    const std::size_t payload = data.size();
    return Enqueue(Piece{.data = std::move(data), .payload = payload});
  }

  bool WriteShared(std::vector<SharedBytes> pieces) override {
    std::size_t payload = 0;
    for (const SharedBytes& p : pieces) payload += p.data.size();
    return Enqueue(Piece{.payload = payload, .shared = std::move(pieces)});
  }

  void Close() override {
    if (Direct()) {
      closing_ = true;
      Pump();
      return;
    }
    posted_.fetch_add(1);
    asio::post(executor_, [self = shared_from_this()] {
      self->posted_.fetch_sub(1);
      self->closing_ = true;
      self->Pump();
    });
  }

  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  std::size_t Queued() const override {
    std::lock_guard lock(mu_);
    return queued_;
  }

  void SetWriteTimeout(Duration timeout) override {
    asio::post(executor_, [self = shared_from_this(), timeout] { self->write_timeout_ = timeout; });
  }

  void After(Duration delay, std::function<void()> fn) override {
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

  bool IsOpen() const {
    std::lock_guard lock(mu_);
    return !closed_;
  }

  // On the strand: the connection is closed (by anyone). Runs the close callbacks once.
  void MarkClosed() {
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

 private:
  struct Piece {
    std::string head = {};                 // a chunk's size line, or empty
    std::string data = {};                 // the payload as the producer queued it
    std::string_view tail = {};            // a chunk's closing line feed, or empty
    std::size_t payload = 0;               // bytes the producer queued
    std::vector<SharedBytes> shared = {};  // or the payload in shared pieces (data empty)
  };

  // Counts the payload of `piece` (in `data` or `shared`) as queued, frames it as one chunk of a
  // chunked body and adds it to the writes. An empty payload or a discarded body queues nothing
  // (true while the stream is open); false once the stream is closed.
  bool Enqueue(Piece piece) {
    if (piece.payload == 0 || discard_) return IsOpen();
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queued_ += piece.payload;
    }
    if (chunked_) {
      piece.head = fmt::format("{:x}\r\n", piece.payload);
      piece.tail = "\r\n";
    }
    Queue(std::move(piece));
    return true;
  }

  // Adds `piece` to the writes, at once on the strand, else posted to it.
  void Queue(Piece piece) {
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

  // Whether a write or close may take effect at once: on the strand, with none posted before it
  // still waiting there (which would otherwise be overtaken).
  bool Direct() const {
    return strand_ != nullptr && strand_->running_in_this_thread() && posted_.load() == 0;
  }

  // On the strand: starts the next write, or ends the stream when asked and drained.
  void Pump() {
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

  void ArmWriteTimer(SteadyClock::time_point at) {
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

  void OnWritten(error_code ec) {
    writing_ = false;
    {
      std::lock_guard lock(mu_);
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

  const asio::any_io_executor executor_;
  const Strand* const strand_;  // the connection's strand inside executor_, or null
  std::shared_ptr<Conn> conn_;  // null once closed
  const bool chunked_;
  const bool discard_;  // a HEAD request: nothing of the body is sent
  std::deque<Piece> pending_;
  Piece current_;
  bool writing_ = false;
  bool closing_ = false;
  bool last_ = false;
  Duration write_timeout_ = Duration::zero();
  std::optional<asio::steady_timer> timer_;
  bool timer_armed_ = false;
  std::atomic<int> posted_{0};             // writes and closes posted to the strand and not yet run
  SteadyClock::time_point write_started_;  // of the write in progress

  mutable std::mutex mu_;
  bool closed_ = false;                          // protected by mu_
  std::size_t queued_ = 0;                       // protected by mu_
  std::vector<std::function<void()>> on_close_;  // protected by mu_
};

class StreamHandle;

// The writer a handler sees. Used on the handler's thread only.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> conn, ServerImpl* server, bool head, bool http10,
             bool keep_alive)
      : conn_(std::move(conn)),
        server_(server),
        head_(head),
        http10_(http10),
        keep_alive_(keep_alive) {}

  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }

  Status Write(std::string_view data) override {
    if (detached_) return ErrConnectionClosed;
    if (failed_) return *failed_;
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return OkStatus();
    if (head_ || !BodyAllowed(status_)) {
      body_bytes_ += data.size();
      return OkStatus();
    }
    body_bytes_ += data.size();
    buffer_.append(data);
    if (buffer_.size() >= kWriteBuffer) return Send(false);
    return OkStatus();
  }

  Status Flush() override {
    if (detached_) return ErrConnectionClosed;
    if (failed_) return *failed_;
    if (status_ == 0) WriteHeader(200);
    return Send(false);
  }

  void SetWriteDeadline(std::optional<SteadyClock::time_point> deadline) override {
    deadline_ = deadline;
  }

  Result<std::shared_ptr<AsyncStream>> Detach() override;

  // After the handler returned: sends the rest of the response.
  void Finish();

 private:
  // Sends the header when not sent yet and the buffered body. `last` completes a response that
  // may still be framed with its length.
  Status Send(bool last);
  std::string HeaderBlock(std::optional<std::size_t> length);

  std::shared_ptr<Conn> conn_;
  ServerImpl* server_;
  const bool head_;
  const bool http10_;
  bool keep_alive_;
  Context ctx_;
  Header headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool detached_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t body_bytes_ = 0;  // body bytes the handler wrote
  std::uint64_t sent_bytes_ = 0;  // body bytes sent
  std::string buffer_;
  std::optional<SteadyClock::time_point> deadline_;
  std::optional<Error> failed_;
};

// What a handler holds: closing the stream when the last holder lets go.
class StreamHandle : public AsyncStream {
 public:
  explicit StreamHandle(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
  ~StreamHandle() override { impl_->Close(); }
  bool Write(std::string data) override { return impl_->Write(std::move(data)); }
  bool WriteShared(std::vector<SharedBytes> pieces) override {
    return impl_->WriteShared(std::move(pieces));
  }
  void Close() override { impl_->Close(); }
  void OnClose(std::function<void()> fn) override { impl_->OnClose(std::move(fn)); }
  std::size_t Queued() const override { return impl_->Queued(); }
  void SetWriteTimeout(Duration timeout) override { impl_->SetWriteTimeout(timeout); }
  void After(Duration delay, std::function<void()> fn) override {
    impl_->After(delay, std::move(fn));
  }

 private:
  std::shared_ptr<StreamImpl> impl_;
};

class ServerImpl : public HttpServer {
 public:
  ServerImpl(HttpServerOptions options, HandlerFunc handler, Context base)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        base_(std::move(base)),
        work_(asio::make_work_guard(ioc_)),
        acceptor_(asio::make_strand(ioc_)) {}

  ~ServerImpl() override {
    base_ended_.Stop();
    if (io_threads_.empty()) return;  // never ran: nothing was accepted or posted
    IgnoreError(
        Shutdown(Duration::zero()),
        "with no grace any open connection is closed and reported, which is the point here");
    threads_.reset();  // every handler has returned; their last writes are posted
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [this, &closed] {
      CloseAll();
      closed.set_value();
    });
    closed.get_future().wait();
    work_.reset();
    ioc_.stop();
    io_threads_.clear();
  }

  Status Listen();
  void Run();

  std::string Addr() const override { return addr_; }
  Status Wait() override;
  Status Shutdown(Duration grace) override;
  std::size_t Connections() const override {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  const HttpServerOptions& options() const { return options_; }
  bool Draining() const { return draining_.load(std::memory_order_acquire); }
  bool BaseEnded() const { return base_.Done(); }

  std::uint64_t Register(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    conns_.emplace(id, conn);
    return id;
  }
  void Unregister(std::uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    if (conns_.empty()) drained_.notify_all();
  }

  // A new request's context: it ends with the base, when `cancel` is called, and at the latest
  // when the handler returns.
  std::pair<Context, CancelFunc> RequestContext() const { return WithCancel(base_); }

  // Runs the handler for `req`, whose context `cancel` ends, on a thread of its own.
  void Handle(std::shared_ptr<Request> req, std::shared_ptr<ConnWriter> writer, CancelFunc cancel) {
    threads_->Run([this, req = std::move(req), writer = std::move(writer), cancel] {
      writer->SetContext(req->ctx);
      try {
        handler_(*writer, *req);
      } catch (const std::exception& e) {
        options_.log.Error("http handler failed", {{"path", req->Path}, {"error", e.what()}});
        writer->WriteHeader(500);
      }
      cancel();
      writer->Finish();
    });
  }

 private:
  void Accept();
  void CloseAll();
  template <typename Fn>
  void ForEachConn(Fn fn) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, weak] : conns_) {
        if (auto c = weak.lock()) conns.push_back(std::move(c));
      }
    }
    for (auto& c : conns) asio::post(c->Executor(), [c, fn] { fn(*c); });
  }

  const HttpServerOptions options_;
  const HandlerFunc handler_;
  const Context base_;

  // Declared before the I/O context: connections destroyed with its pending handlers still
  // unregister here.
  mutable std::mutex mu_;
  std::condition_variable drained_;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns_;  // protected by mu_
  std::uint64_t next_id_ = 0;                           // protected by mu_
  bool shutdown_started_ = false;                       // protected by mu_
  std::optional<Status> shutdown_result_;               // protected by mu_
  std::condition_variable shutdown_done_;

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::string addr_;  // constant after Listen
  std::atomic<bool> draining_{false};
  std::unique_ptr<ThreadCache> threads_ = std::make_unique<ThreadCache>();
  std::vector<std::jthread> io_threads_;
  CancelCallback base_ended_;
};

// ---- Conn ----

Conn::Conn(ServerImpl* server, tcp::socket socket)
    : server_(server),
      socket_(std::move(socket)),
      read_timer_(socket_.get_executor()),
      write_timer_(socket_.get_executor()) {
  error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string() : EndpointText(ep);
  socket_.set_option(tcp::no_delay(true), ec);
}

Conn::~Conn() {
  if (id_ != 0) server_->Unregister(id_);
}

void Conn::ArmReadTimer(Duration timeout, bool close_on_expiry) {
  const std::uint64_t gen = ++read_timer_gen_;
  read_timed_out_ = false;
  read_timer_.expires_after(timeout);
  read_timer_.async_wait([self = shared_from_this(), gen, close_on_expiry](error_code ec) {
    if (ec || gen != self->read_timer_gen_) return;
    self->read_timed_out_ = true;
    error_code ignored;
    if (close_on_expiry) {
      self->Close();
    } else {
      self->socket_.cancel(ignored);
    }
  });
}

void Conn::ReadHeader() {
  if (server_->Draining()) {
    Close();
    return;
  }
  state_ = State::kIdle;
  cancel_request_ = CancelFunc();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options().max_header));
  parser_->body_limit(boost::none);
  ArmReadTimer(server_->options().header_timeout, /*close_on_expiry=*/true);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Conn::OnHeader(error_code ec) {
  ++read_timer_gen_;
  read_timer_.cancel();
  if (state_ == State::kClosed) return;
  if (ec) {
    if (ec == http::error::header_limit) {
      Reject(431);
    } else if (IsParseError(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      Reject(400);
    } else {
      Close();
    }
    return;
  }
  state_ = State::kReading;
  const auto length = parser_->content_length();
  if (length && *length > server_->options().max_body) {
    Dispatch(ErrBodyTooLarge);
    return;
  }
  if (parser_->is_done()) {
    Dispatch(std::nullopt);
    return;
  }
  parser_->body_limit(server_->options().max_body);
  const auto expect = parser_->get()[http::field::expect];
  if (AsciiEqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Conn::ReadBody() {
  ArmReadTimer(server_->options().body_timeout, /*close_on_expiry=*/false);
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
}

void Conn::OnBody(error_code ec) {
  ++read_timer_gen_;
  read_timer_.cancel();
  if (state_ == State::kClosed) return;
  if (!ec) {
    Dispatch(std::nullopt);
  } else if (ec == http::error::body_limit) {
    Dispatch(ErrBodyTooLarge);
  } else if (read_timed_out_) {
    Dispatch(ErrBodyTimeout);
  } else if (IsParseError(ec) && ec != http::error::end_of_stream &&
             ec != http::error::partial_message) {
    Reject(400);
  } else {
    Close();
  }
}

void Conn::Dispatch(std::optional<Error> body_error) {
  state_ = State::kHandling;
  auto& msg = parser_->get();
  auto req = std::make_shared<Request>();
  req->Method = std::string(msg.method_string());
  req->Target = std::string(msg.target());
  const std::optional<std::string> origin_form = OriginForm(req->Target);
  if (!origin_form) {
    Reject(400);
    return;
  }
  const std::string_view target = *origin_form;
  const std::size_t q = target.find('?');
  req->RawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req->RawQuery = std::string(target.substr(q + 1));
  auto path = PathUnescape(req->RawPath);
  if (!path) {
    Reject(400);
    return;
  }
  req->Path = std::move(*path);
  req->VersionMajor = static_cast<int>(msg.version() / 10);
  req->VersionMinor = static_cast<int>(msg.version() % 10);
  for (const auto& field : msg) {
    req->Headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req->Host = req->Headers.Get("Host");
  req->RemoteAddr = remote_;
  req->Body = std::move(msg.body());
  const bool keep_alive = parser_->keep_alive() && !body_error;
  req->BodyError = std::move(body_error);
  const bool head = msg.method() == http::verb::head;
  const bool http10 = msg.version() < 11;
  auto [ctx, cancel] = server_->RequestContext();
  req->ctx = std::move(ctx);
  cancel_request_ = cancel;
  // With the body read whole, whatever the client sends now is its next request or its leaving;
  // an unread body would be taken for either, and its connection closes after the answer anyway.
  if (!req->BodyError) WatchPeer();
  auto writer = std::make_shared<ConnWriter>(shared_from_this(), server_, head, http10, keep_alive);
  server_->Handle(std::move(req), std::move(writer), std::move(cancel));
}

void Conn::Reject(int status) {
  state_ = State::kWriting;
  const std::string_view text = StatusText(status);
  auto data = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{} {}",
      status, text, text.size() + 4, status, text));
  asio::async_write(socket_, asio::buffer(*data),
                    [self = shared_from_this(), data](error_code, std::size_t) { self->Close(); });
}

error_code Conn::WriteBlocking(std::string data, std::optional<SteadyClock::time_point> deadline,
                               const Context& ctx) {
  auto done = std::make_shared<std::promise<error_code>>();
  auto result = done->get_future();
  auto buffer = std::make_shared<std::string>(std::move(data));
  asio::post(Executor(), [self = shared_from_this(), buffer, deadline, done] {
    if (self->state_ == State::kClosed) {
      done->set_value(asio::error::not_connected);
      return;
    }
    const std::uint64_t gen = ++self->write_timer_gen_;
    if (deadline) {
      self->write_timer_.expires_at(*deadline);
      self->write_timer_.async_wait([self, gen](error_code ec) {
        if (!ec && gen == self->write_timer_gen_) self->Close();
      });
    }
    asio::async_write(self->socket_, asio::buffer(*buffer),
                      [self, buffer, done](error_code ec, std::size_t) {
                        ++self->write_timer_gen_;
                        self->write_timer_.cancel();
                        done->set_value(ec);
                      });
  });
  CancelCallback on_cancel = ctx.OnCancel([weak = weak_from_this()] {
    if (auto self = weak.lock()) asio::post(self->Executor(), [self] { self->Close(); });
  });
  return result.get();
}

void Conn::FinishResponse(std::string data, bool close) {
  asio::post(Executor(), [self = shared_from_this(), data = std::move(data), close]() mutable {
    if (self->state_ == State::kClosed) return;
    self->state_ = State::kWriting;
    if (data.empty()) {
      self->AfterResponse(close);
      return;
    }
    auto buffer = std::make_shared<std::string>(std::move(data));
    asio::async_write(self->socket_, asio::buffer(*buffer),
                      [self, buffer, close](error_code ec, std::size_t) {
                        if (ec) {
                          self->Close();
                        } else {
                          self->AfterResponse(close);
                        }
                      });
  });
}

void Conn::AfterResponse(bool close) {
  if (state_ == State::kClosed) return;
  if (close || peer_gone_ || server_->Draining()) {
    Close();
    return;
  }
  if (watching_) {
    // The parser reads next; the watch's read ends first, and OnWatch goes on from there.
    resume_after_watch_ = true;
    error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  ReadHeader();
}

void Conn::BeginStream(std::shared_ptr<StreamImpl> stream) {
  asio::post(Executor(), [self = shared_from_this(), stream = std::move(stream)]() mutable {
    if (self->state_ == State::kClosed) {
      stream->MarkClosed();
      return;
    }
    self->state_ = State::kStreaming;
    self->stream_ = std::move(stream);
    if (self->peer_gone_) {
      self->Close();
      return;
    }
    if (!self->watching_) self->WatchPeer();
    // Detached after the base context ended: it would miss the end of streams (see Run).
    if (self->server_->BaseEnded()) self->EndStream();
  });
}

void Conn::EndStream() {
  if (state_ == State::kStreaming && stream_) stream_->Close();
}

void Conn::WatchPeer() {
  watching_ = true;
  socket_.async_read_some(
      asio::buffer(watch_buf_),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->OnWatch(ec, n); });
}

// Nothing else reads while a handler runs or a stream writes, so this read is what learns that a
// client went away: a stream that waits for something else to happen (a build to start, the next
// poll of the store) would otherwise notice only at a write that fails, and a HEAD request, whose
// body is never sent, never. The end of the read (end of file or an error) ends the request's
// context. Bytes are not a departure: a keep-alive client may send its next request before the
// answer to this one, so they are kept for the parser, up to one header's worth; beyond that the
// client waits in the socket and is no longer watched.
void Conn::OnWatch(error_code ec, std::size_t n) {
  watching_ = false;
  if (state_ == State::kClosed) return;
  if (state_ == State::kStreaming) {
    // A streaming client sends nothing more that is read.
    if (ec) {
      Close();
    } else {
      WatchPeer();
    }
    return;
  }
  if (n > 0) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(watch_buf_, n)));
  }
  if (ec && ec != asio::error::operation_aborted) {
    peer_gone_ = true;
    cancel_request_();
  }
  if (resume_after_watch_) {
    resume_after_watch_ = false;
    AfterResponse(/*close=*/false);
    return;
  }
  if (!ec && buffer_.size() < server_->options().max_header) WatchPeer();
}

void Conn::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  ++read_timer_gen_;
  ++write_timer_gen_;
  read_timer_.cancel();
  write_timer_.cancel();
  if (stream_) {
    auto stream = std::move(stream_);
    stream->MarkClosed();
  }
}

// ---- ConnWriter ----

std::string ConnWriter::HeaderBlock(std::optional<std::size_t> length) {
  if (server_->Draining()) keep_alive_ = false;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  bool has_date = false;
  for (const auto& [name, value] : headers_.Fields()) {
    if (AsciiEqualFold(name, "Content-Length") || AsciiEqualFold(name, "Transfer-Encoding") ||
        AsciiEqualFold(name, "Connection")) {
      continue;
    }
    if (AsciiEqualFold(name, "Date")) has_date = true;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(DateField()).append("\r\n");
  if (BodyAllowed(status_)) {
    if (length) {
      out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    } else if (chunked_) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
  }
  if (!keep_alive_) {
    out.append("Connection: close\r\n");
  } else if (http10_) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return out;
}

Status ConnWriter::Send(bool last) {
  std::string out;
  if (!header_sent_) {
    header_sent_ = true;
    if (const std::string cl = headers_.Get("Content-Length"); !cl.empty()) {
      std::uint64_t n = 0;
      const auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size()) declared_length_ = n;
    }
    std::optional<std::size_t> length;
    if (declared_length_) {
      length = *declared_length_;
    } else if (last) {
      length = head_ || !BodyAllowed(status_) ? body_bytes_ : buffer_.size();
      if (!BodyAllowed(status_)) length.reset();
    } else if (!http10_) {
      chunked_ = BodyAllowed(status_) && !head_;
    } else {
      keep_alive_ = false;  // the body ends when the connection does
    }
    out = HeaderBlock(length);
  }
  if (!buffer_.empty()) {
    if (chunked_) {
      out.append(fmt::format("{:x}\r\n", buffer_.size())).append(buffer_).append("\r\n");
    } else {
      out.append(buffer_);
    }
    sent_bytes_ += buffer_.size();
    buffer_.clear();
  }
  if (last) {
    if (chunked_) out.append("0\r\n\r\n");
    if (declared_length_ && !head_ && sent_bytes_ != *declared_length_) keep_alive_ = false;
    conn_->FinishResponse(std::move(out), !keep_alive_);
    return OkStatus();
  }
  if (out.empty()) return OkStatus();
  const error_code ec = conn_->WriteBlocking(std::move(out), deadline_, ctx_);
  if (ec) {
    failed_ =
        Error::WithCause(fmt::format("write response: {}", ec.message()), ErrConnectionClosed);
    return *failed_;
  }
  return OkStatus();
}

void ConnWriter::Finish() {
  if (detached_) return;
  if (failed_) {
    conn_->FinishResponse("", /*close=*/true);
    return;
  }
  if (status_ == 0) WriteHeader(200);
  IgnoreError(Send(/*last=*/true), "the last send only queues the response and cannot fail");
}

Result<std::shared_ptr<AsyncStream>> ConnWriter::Detach() {
  if (detached_) return ErrConnectionClosed;
  if (failed_) return *failed_;
  if (status_ == 0) WriteHeader(200);
  // The header goes out now, with whatever is buffered.
  if (Status st = Send(false); !st) return st.error();
  detached_ = true;
  auto impl = std::make_shared<StreamImpl>(conn_, chunked_, head_ || !BodyAllowed(status_));
  conn_->BeginStream(impl);
  return std::shared_ptr<AsyncStream>(std::make_shared<StreamHandle>(std::move(impl)));
}

// ---- ServerImpl ----

Result<tcp::endpoint> ResolveListen(asio::io_context& ioc, std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("listen tcp {}: missing port in address", addr));
  }
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned short port_number = 0;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size()) {
    return Error(fmt::format("listen tcp {}: invalid port {}", addr, Quote(port)));
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), port_number);
  if (auto ip = IPAddr::Parse(host); ip) {
    error_code bad;
    const auto address = asio::ip::make_address(ip->WithZone("").String(), bad);
    if (!bad) return tcp::endpoint(address, port_number);
  }
  tcp::resolver resolver(ioc);
  error_code rec;
  auto results = resolver.resolve(host, port, rec);
  if (rec || results.empty()) {
    return Error(fmt::format("listen tcp {}: {}", addr, rec ? rec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

Status ServerImpl::Listen() {
  auto endpoint = ResolveListen(ioc_, options_.addr);
  if (!endpoint) return endpoint.error();
  error_code ec;
  auto fail = [&](std::string_view what) {
    return Error(fmt::format("listen tcp {}: {}: {}", options_.addr, what, ec.message()));
  };
  acceptor_.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 here: every IPv4 address instead.
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    acceptor_.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("open");
  if (endpoint->address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const auto local = acceptor_.local_endpoint(ec);
  if (local.address().is_v6()) {
    addr_ = fmt::format("[{}]:{}", IPAddr::FromAsio(local.address()).String(), local.port());
  } else {
    addr_ = fmt::format("{}:{}", local.address().to_string(), local.port());
  }
  return OkStatus();
}

void ServerImpl::Run() {
  int n = options_.io_threads;
  if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
  for (int i = 0; i < n; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
  // A detached stream outlives its handler and the handler's context, so the end of the base
  // context reaches it here: every stream ends its response after what it has queued, and the
  // drain that follows does not wait for its producer.
  base_ended_ = base_.OnCancel([this] { ForEachConn([](Conn& c) { c.EndStream(); }); });
}

void ServerImpl::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor());
      timer->expires_after(std::chrono::milliseconds(10));
      timer->async_wait([this, timer](error_code) {
        if (acceptor_.is_open()) Accept();
      });
      return;
    }
    if (Draining()) {
      error_code ignored;
      socket.close(ignored);
    } else {
      auto conn = std::make_shared<Conn>(this, std::move(socket));
      conn->set_id(Register(conn));
      asio::post(conn->Executor(), [conn] { conn->Start(); });
    }
    Accept();
  });
}

void ServerImpl::CloseAll() {
  error_code ignored;
  acceptor_.close(ignored);
  ForEachConn([](Conn& c) { c.Close(); });
}

Status ServerImpl::Wait() {
  std::unique_lock lock(mu_);
  shutdown_done_.wait(lock, [&] { return shutdown_result_.has_value(); });
  return *shutdown_result_;
}

Status ServerImpl::Shutdown(Duration grace) {
  {
    std::unique_lock lock(mu_);
    if (shutdown_started_) {
      shutdown_done_.wait(lock, [&] { return shutdown_result_.has_value(); });
      return *shutdown_result_;
    }
    shutdown_started_ = true;
  }
  draining_.store(true, std::memory_order_release);
  {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [this, &closed] {
      error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  ForEachConn([](Conn& c) { c.CloseIfIdle(); });
  const auto deadline = SteadyClock::now() + grace;
  Status result;
  {
    std::unique_lock lock(mu_);
    if (!drained_.wait_until(lock, deadline, [&] { return conns_.empty(); })) {
      lock.unlock();
      ForEachConn([](Conn& c) { c.Close(); });
      result =
          Error::WithCause("http server drain: context deadline exceeded", ErrDeadlineExceeded);
    }
  }
  std::lock_guard lock(mu_);
  shutdown_result_ = result;
  shutdown_done_.notify_all();
  return result;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options,
                                                      HandlerFunc handler, Context base) {
  auto server =
      std::make_unique<ServerImpl>(std::move(options), std::move(handler), std::move(base));
  CVN_RETURN_IF_ERROR(server->Listen());
  server->Run();
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace cvn::httpserver
