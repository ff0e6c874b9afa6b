// ServerImpl: the listener and its accept loop, the registry of open connections, the threads
// that run handlers, and the graceful drain.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <future>

#include "internal/base/format.h"
#include "internal/base/netip.h"
#include "internal/httpserver/server_internal.h"

namespace cvn::httpserver {
namespace server_internal {
namespace {

Result<tcp::endpoint> ResolveListen(asio::io_context& ioc, std::string_view addr) {
  // The last colon separates the port, so the colons inside "[::1]:80" stay with the host.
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
  // The whole text must be a number that fits 16 bits: "80x", "70000" and an empty port are all
  // refused.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size()) {
    return Error(fmt::format("listen tcp {}: invalid port {}", addr, Quote(port)));
  }
  // The IPv6 wildcard stands for every address; Listen makes the socket dual-stack or falls back
  // to IPv4.
  if (host.empty()) return tcp::endpoint(tcp::v6(), port_number);
  if (auto ip = IPAddr::Parse(host); ip) {
    error_code bad;
    const auto address = asio::ip::make_address(ip->WithZone("").String(), bad);
    if (!bad) return tcp::endpoint(address, port_number);
  }
  // Names that are not IP literals are looked up synchronously, and only the first address found
  // is used.
  tcp::resolver resolver(ioc);
  error_code rec;
  auto results = resolver.resolve(host, port, rec);
  if (rec || results.empty()) {
    return Error(fmt::format("listen tcp {}: {}", addr, rec ? rec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace

// The work guard keeps the I/O threads running while nothing is pending. The acceptor has its own
// strand, so accept completions, retries and the posted closes never overlap.
ServerImpl::ServerImpl(HttpServerOptions options, HandlerFunc handler, Context base)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      base_(std::move(base)),
      work_(asio::make_work_guard(ioc_)),
      acceptor_(asio::make_strand(ioc_)) {}

ServerImpl::~ServerImpl() {
  base_ended_.Stop();
  if (io_threads_.empty()) return;  // never ran: nothing was accepted or posted
  IgnoreError(Shutdown(Duration::zero()),
              "with no grace any open connection is closed and reported, which is the point here");
  // The I/O threads must still be running here, since a handler may be blocked on a write that
  // they carry out.
  threads_.reset();  // every handler has returned; their last writes are posted
  std::promise<void> closed;
  // The acceptor is touched on its own strand. The wait below keeps `closed` alive until the task
  // has used it, and has to come before ioc_.stop(), after which the task might never run.
  asio::post(acceptor_.get_executor(), [this, &closed] {
    CloseAll();
    closed.set_value();
  });
  closed.get_future().wait();
  work_.reset();
  ioc_.stop();
  io_threads_.clear();
}

std::size_t ServerImpl::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::uint64_t ServerImpl::Register(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++next_id_;
  conns_.emplace(id, conn);
  return id;
}

void ServerImpl::Unregister(std::uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
  // Wakes the drain in Shutdown, which waits under the same mutex for the registry to become
  // empty.
  if (conns_.empty()) drained_.notify_all();
}

void ServerImpl::Handle(std::shared_ptr<Request> req, std::shared_ptr<ConnWriter> writer,
                        CancelFunc cancel) {
  // The task shares ownership of the request and the writer, so both last until Finish returns,
  // even if the connection lets go of them earlier.
  threads_->Run([this, req = std::move(req), writer = std::move(writer), cancel] {
    try {
      handler_(*writer, *req);
    } catch (const std::exception& e) {
      options_.log.Error("http handler failed", {{"path", req->Path}, {"error", e.what()}});
      // Takes effect only if the handler had not sent a header yet; otherwise the earlier status
      // stands.
      writer->WriteHeader(500);
    }
    // The context ends before the response is finished, so work tied to it does not wait for the
    // last bytes to go out.
    cancel();
    writer->Finish();
  });
}

// Runs before any I/O thread exists, so it uses the acceptor directly instead of going through its
// strand.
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
  // Both options must be set before bind to count. If one cannot be set, listening still goes
  // ahead, because bind overwrites `ec`.
  if (endpoint->address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Asks the socket rather than the options, so port 0 shows the port really chosen: ":0" may
  // become "[::]:41000".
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
  // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1; 16
  // processors give 4.
  if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
  for (int i = 0; i < n; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
  // A detached stream outlives its handler and the handler's context, so the end of the base
  // context reaches it here: every stream ends its response after what it has queued, and the
  // drain that follows does not wait for its producer.
  base_ended_ = base_.OnCancel([this] { ForEachConn([](Conn& c) { c.EndStream(); }); });
}

void ServerImpl::Accept() {
  // One accept is pending at a time, and its completion starts the next. Each socket gets a strand
  // of its own, so connections run in parallel while each one's handlers stay in sequence.
  acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    // The open check catches a completion that was already queued when the acceptor was closed.
    // Returning without another Accept ends the loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor());
      timer->expires_after(std::chrono::milliseconds(10));
      // The handler holds the timer, which would otherwise be destroyed at once and cancel the
      // wait. It runs on the acceptor's strand, so the open check cannot race with a close.
      timer->async_wait([this, timer](error_code) {
        if (acceptor_.is_open()) Accept();
      });
      return;
    }
    // Catches a connection accepted after Shutdown set the flag but before it closed the listener.
    if (Draining()) {
      error_code ignored;
      socket.close(ignored);
    } else {
      auto conn = std::make_shared<Conn>(this, std::move(socket));
      // The connection is registered and has its id before Start is posted, so it cannot begin
      // work while the registry does not know it.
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
  // The stored result is the condition, so a call made after the drain has finished returns at
  // once. Waiting does not start a shutdown.
  shutdown_done_.wait(lock, [&] { return shutdown_result_.has_value(); });
  return *shutdown_result_;
}

Status ServerImpl::Shutdown(Duration grace) {
  {
    std::unique_lock lock(mu_);
    // Only the first caller's `grace` counts; later callers wait and get the same result.
    if (shutdown_started_) {
      shutdown_done_.wait(lock, [&] { return shutdown_result_.has_value(); });
      return *shutdown_result_;
    }
    shutdown_started_ = true;
  }
  draining_.store(true, std::memory_order_release);
  {
    // Waiting for the close means no connection can be registered afterwards, so the sweep below
    // misses none. An I/O thread must be free to run the task, so calling this from the only one
    // would block for ever.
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
    // The condition is tested before the deadline, so zero grace still succeeds when no connection
    // is open.
    if (!drained_.wait_until(lock, deadline, [&] { return conns_.empty(); })) {
      // Unregister takes this mutex too, so it is released before connections are closed. The call
      // then returns without waiting for them to leave the registry.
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

}  // namespace server_internal

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options,
                                                      HandlerFunc handler, Context base) {
  auto server = std::make_unique<server_internal::ServerImpl>(std::move(options),
                                                              std::move(handler), std::move(base));
  // On failure no I/O thread has started yet, so the destructor returns early instead of running a
  // drain.
  CVN_RETURN_IF_ERROR(server->Listen());
  server->Run();
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace cvn::httpserver
