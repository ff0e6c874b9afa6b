// The pieces of the HTTP server that its files share (server.h is the interface). Only these
// files see Boost.Beast: request parsing and every socket operation happen on the connection's
// strand. Responses are framed by hand (status line, fields, Content-Length or chunks), so the
// write path needs no serializer.
//
//   connection.cc  Conn: one client connection, from the request header to the next request
//   writer.cc      ConnWriter: the ResponseWriter a handler writes its answer through
//   stream.cc      StreamImpl and StreamHandle: a detached response, written without a thread
//   server.cc      ServerImpl: the listener, the connection registry, the handler threads, the
//                  graceful drain
//
// Internal to the httpserver package: nothing outside these files includes it.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/thread_cache.h"

namespace cvn::httpserver {
namespace server_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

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

  // Called from a handler thread: writes `data` and waits for the result, bounded by `deadline`
  // and by the server's base context, whose end closes the connection. The end of the request's
  // context does not: a client that only ended its side still reads the whole answer.
  error_code WriteBlocking(std::string data, std::optional<SteadyClock::time_point> deadline);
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
  // Whether `n` bytes the watch read are kept for the parser as the client's next request.
  bool KeepWatched(std::size_t n);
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
  // What the client sends while its request is handled is thrown away, and the connection closes
  // after the answer: the request's body was not read (too large, too slow), or the client sent
  // more than one header's worth ahead.
  bool discard_input_ = false;
  CancelFunc cancel_request_;                       // ends the context of the request being handled
  std::shared_ptr<std::atomic<bool>> client_left_;  // the request's Request::ClientLeft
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

  StreamImpl(std::shared_ptr<Conn> conn, bool chunked, bool discard);

  bool Write(std::string data) override;
  bool WriteShared(std::vector<SharedBytes> pieces) override;
  void Close() override;
  void OnClose(std::function<void()> fn) override;
  std::size_t Queued() const override;
  void SetWriteTimeout(Duration timeout) override;
  void After(Duration delay, std::function<void()> fn) override;

  bool IsOpen() const;

  // On the strand: the connection is closed (by anyone). Runs the close callbacks once.
  void MarkClosed();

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
  bool Enqueue(Piece piece);
  // Adds `piece` to the writes, at once on the strand, else posted to it.
  void Queue(Piece piece);
  // Whether a write or close may take effect at once: on the strand, with none posted before it
  // still waiting there (which would otherwise be overtaken).
  bool Direct() const;
  // On the strand: starts the next write, or ends the stream when asked and drained.
  void Pump();
  void ArmWriteTimer(SteadyClock::time_point at);
  void OnWritten(error_code ec);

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

// The writer a handler sees. Used on the handler's thread only.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> conn, ServerImpl* server, bool head, bool http10,
             bool keep_alive);

  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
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

class ServerImpl : public HttpServer {
 public:
  ServerImpl(HttpServerOptions options, HandlerFunc handler, Context base);
  ~ServerImpl() override;

  Status Listen();
  void Run();

  std::string Addr() const override { return addr_; }
  Status Wait() override;
  Status Shutdown(Duration grace) override;
  std::size_t Connections() const override;

  const HttpServerOptions& options() const { return options_; }
  bool Draining() const { return draining_.load(std::memory_order_acquire); }
  bool BaseEnded() const { return base_.Done(); }
  const Context& Base() const { return base_; }

  std::uint64_t Register(const std::shared_ptr<Conn>& conn);
  void Unregister(std::uint64_t id);

  // A new request's context: it ends with the base, when `cancel` is called, and at the latest
  // when the handler returns.
  std::pair<Context, CancelFunc> RequestContext() const { return WithCancel(base_); }

  // Runs the handler for `req`, whose context `cancel` ends, on a thread of its own.
  void Handle(std::shared_ptr<Request> req, std::shared_ptr<ConnWriter> writer, CancelFunc cancel);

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

}  // namespace server_internal
}  // namespace cvn::httpserver
