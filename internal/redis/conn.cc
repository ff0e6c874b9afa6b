#include "internal/redis/conn.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <new>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/redis/reply_reader.h"

namespace cvn::redis::internal {

namespace asio = boost::asio;

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Tcp = asio::ip::tcp::socket;
using Unix = asio::local::stream_protocol::socket;
using TlsTcp = asio::ssl::stream<Tcp>;
using TlsUnix = asio::ssl::stream<Unix>;

// The earlier of the context's deadline and `timeout` from now; none when neither applies.
std::optional<TimePoint> OpDeadline(const Context& ctx, Duration timeout) {
  std::optional<TimePoint> d;
  if (timeout > Duration::zero()) d = Clock::now() + timeout;
  if (auto c = ctx.Deadline(); c && (!d || *c < *d)) d = *c;
  return d;
}

// One translation for every Asio and OpenSSL error: "redis: <step>: <reason>".
Error IoError(std::string_view what, const error_code& ec) {
  std::string reason;
  if (ec == asio::error::eof) {
    reason = "EOF";
  } else if (ec == asio::ssl::error::stream_truncated) {
    reason = "unexpected EOF";
  } else if (ec.category() == boost::system::system_category() ||
             ec.category() == boost::system::generic_category()) {
    reason = ErrnoText(ec.value());
  } else {
    reason = ec.message();
  }
  return Error(fmt::format("redis: {}: {}", what, reason));
}

template <typename S>
auto& Lowest(S& s) {
  if constexpr (std::is_same_v<S, TlsTcp> || std::is_same_v<S, TlsUnix>) {
    return s.next_layer();
  } else {
    return s;
  }
}

template <typename S>
constexpr bool kIsTls = std::is_same_v<S, TlsTcp> || std::is_same_v<S, TlsUnix>;

// SNI and the name the certificate must carry, set on each connection explicitly: OpenSSL checks
// neither unless told to.
Status PrepareTLS(SSL* ssl, const std::string& name, bool verify) {
  error_code ec;
  asio::ip::make_address(name, ec);
  bool is_ip = !ec;
  // SNI carries host names only; an IP address there is not allowed.
  if (!is_ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Error("redis: tls: cannot set the server name");
  }
  if (!verify) return OkStatus();
  if (name.empty()) return Error("redis: tls: no server name to verify the certificate against");
  int ok = 0;
  if (is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, name.c_str());
  }
  if (ok != 1) return Error("redis: tls: cannot set the name to verify");
  return OkStatus();
}

}  // namespace

std::shared_ptr<asio::ssl::context> WrapSSLContext(SSL_CTX* ctx) {
  return std::make_shared<asio::ssl::context>(ctx);
}

std::string FormatCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (len < 0 || cmd == nullptr) throw std::bad_alloc();
  std::string out(cmd, static_cast<size_t>(len));
  redisFreeCommand(cmd);
  return out;
}

struct Conn::Impl {
  explicit Impl(const ConnConfig& c) : cfg(c) {}

  template <typename F>
  void WithStream(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        stream);
  }

  void CloseSocket() {
    WithStream([](auto& s) {
      error_code ignored;
      Lowest(s).close(ignored);
    });
  }

  // Runs one asynchronous step to its end. `start` begins it with a completion function taking an
  // error_code; `cancel` makes a pending step complete (closing the socket by default). When the
  // step does not finish in time, or the context ends, or Abort is called, the step is cancelled
  // and its handler awaited (it refers to this frame) before returning the reason.
  template <typename Start, typename Cancel>
  Status Run(const Context& ctx, std::optional<TimePoint> deadline, std::string_view what,
             Start&& start, Cancel&& cancel) {
    bool finished = false;
    error_code result;
    start([&finished, &result](const error_code& ec) {
      finished = true;
      result = ec;
    });
    io.restart();
    while (!finished) {
      // Abort and OnCancel raise their flag before stopping the io_context, so a stop that lands
      // anywhere in this loop is seen at the top of the next round.
      if (aborted.load() || ctx.Done()) break;
      if (deadline && Clock::now() >= *deadline) break;
      if (deadline) {
        io.run_one_until(*deadline);
      } else {
        io.run_one();
      }
      if (io.stopped()) io.restart();
    }
    if (finished) {
      if (result) return IoError(what, result);
      return OkStatus();
    }
    cancel();
    while (!finished) {
      io.restart();
      io.run();
    }
    if (aborted.load()) return ErrClosed;
    CVN_RETURN_IF_ERROR(ctx.Err());
    return Error(fmt::format("redis: {}: i/o timeout", what));
  }

  template <typename Start>
  Status Run(const Context& ctx, std::optional<TimePoint> deadline, std::string_view what,
             Start&& start) {
    return Run(ctx, deadline, what, std::forward<Start>(start), [this] { CloseSocket(); });
  }

  Status Connect(const Context& ctx, std::optional<TimePoint> deadline, const std::string& what);
  Status Handshake(const Context& ctx, std::optional<TimePoint> deadline);

  const ConnConfig& cfg;
  asio::io_context io{1};
  std::variant<std::monostate, Tcp, Unix, TlsTcp, TlsUnix> stream;
  ReplyReader reader;
  std::array<char, 16384> buf{};
  std::atomic<bool> aborted{false};
};

Status Conn::Impl::Connect(const Context& ctx, std::optional<TimePoint> deadline,
                           const std::string& what) {
  if (cfg.unix_socket) {
    Unix& sock = stream.emplace<Unix>(io);
    return Run(ctx, deadline, what, [&](auto done) {
      sock.async_connect(asio::local::stream_protocol::endpoint(cfg.path), done);
    });
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(cfg.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, cfg.port_number);
  } else {
    // Name resolution runs getaddrinfo on Asio's resolver thread: a deadline ends the wait for
    // it only once the system call returns.
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::resolver::results_type results;
    CVN_RETURN_IF_ERROR(Run(
        ctx, deadline, what,
        [&](auto done) {
          resolver.async_resolve(cfg.host, cfg.port, [&results, done](const error_code& e, auto r) {
            results = std::move(r);
            done(e);
          });
        },
        [&] { resolver.cancel(); }));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // One address after the other, each attempt a single step: Asio's composed connect would move
  // on to the next address by itself when a time-out closes the socket.
  std::optional<Error> first_error;
  for (const asio::ip::tcp::endpoint& endpoint : endpoints) {
    Tcp& sock = stream.emplace<Tcp>(io);
    Status st = Run(ctx, deadline, what, [&](auto done) { sock.async_connect(endpoint, done); });
    if (st) {
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      sock.set_option(asio::socket_base::keep_alive(true), ec);
      return OkStatus();
    }
    if (aborted.load() || ctx.Done() || (deadline && Clock::now() >= *deadline)) return st;
    if (!first_error) first_error = st.error();
  }
  if (first_error) return *first_error;
  return Error(fmt::format("redis: {}: no address found", what));
}

Status Conn::Impl::Handshake(const Context& ctx, std::optional<TimePoint> deadline) {
  SSL* ssl = nullptr;
  if (auto* tcp = std::get_if<Tcp>(&stream)) {
    Tcp sock = std::move(*tcp);
    ssl = stream.emplace<TlsTcp>(std::move(sock), *cfg.tls).native_handle();
  } else {
    Unix sock = std::move(std::get<Unix>(stream));
    ssl = stream.emplace<TlsUnix>(std::move(sock), *cfg.tls).native_handle();
  }
  CVN_RETURN_IF_ERROR(PrepareTLS(ssl, cfg.server_name, cfg.verify));
  std::string what = "tls handshake with " + cfg.server_name;
  Status st = Run(ctx, deadline, what, [&](auto done) {
    WithStream([&](auto& s) {
      if constexpr (kIsTls<std::decay_t<decltype(s)>>) {
        s.async_handshake(asio::ssl::stream_base::client, done);
      }
    });
  });
  if (!st && cfg.verify) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      return Error(fmt::format("redis: {}: certificate verify failed: {}", what,
                               X509_verify_cert_error_string(v)));
    }
  }
  return st;
}

Conn::Conn(const ConnConfig& cfg) : impl_(std::make_unique<Impl>(cfg)) {}

Conn::~Conn() { impl_->CloseSocket(); }

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const ConnConfig& cfg) {
  CVN_RETURN_IF_ERROR(ctx.Err());
  std::unique_ptr<Conn> conn(new Conn(cfg));
  Impl& m = *conn->impl_;
  {
    CancelCallback on_cancel = ctx.OnCancel([&m] { m.io.stop(); });
    auto deadline = OpDeadline(ctx, cfg.dial_timeout);
    std::string what = cfg.unix_socket ? "dial unix " + cfg.path : "dial tcp " + cfg.addr;
    CVN_RETURN_IF_ERROR(m.Connect(ctx, deadline, what));
    if (cfg.tls) CVN_RETURN_IF_ERROR(m.Handshake(ctx, deadline));
  }

  auto init = [&](std::vector<std::string> args) -> Status {
    CVN_ASSIGN_OR_RETURN(Reply r, conn->Roundtrip(ctx, FormatCommand(args)));
    if (r.kind == ReplyKind::kError) return ServerErrorFrom(std::move(r.str));
    return OkStatus();
  };
  if (!cfg.password.empty()) {
    if (cfg.username.empty()) {
      CVN_RETURN_IF_ERROR(init({"AUTH", cfg.password}));
    } else {
      CVN_RETURN_IF_ERROR(init({"AUTH", cfg.username, cfg.password}));
    }
  }
  if (cfg.db != 0) CVN_RETURN_IF_ERROR(init({"SELECT", std::to_string(cfg.db)}));
  if (!cfg.client_name.empty()) {
    CVN_RETURN_IF_ERROR(init({"CLIENT", "SETNAME", cfg.client_name}));
  }
  return conn;
}

Result<Reply> Conn::Roundtrip(const Context& ctx, std::string_view wire) {
  if (broken_) return Error("redis: connection is broken");
  CVN_RETURN_IF_ERROR(ctx.Err());  // nothing sent yet: the connection stays usable
  Impl& m = *impl_;
  CancelCallback on_cancel = ctx.OnCancel([&m] { m.io.stop(); });
  auto fail = [&](Error err) -> Error {
    broken_ = true;
    m.CloseSocket();
    return err;
  };

  Status st = m.Run(ctx, OpDeadline(ctx, m.cfg.write_timeout), "write", [&](auto done) {
    m.WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(wire.data(), wire.size()),
                        [done](const error_code& e, size_t) { done(e); });
    });
  });
  if (!st) return fail(st.error());

  auto deadline = OpDeadline(ctx, m.cfg.read_timeout);
  for (;;) {
    Result<std::optional<Reply>> next = m.reader.Next();
    if (!next) return fail(next.error());
    if (*next) return std::move(**next);
    size_t n = 0;
    st = m.Run(ctx, deadline, "read", [&](auto done) {
      m.WithStream([&](auto& s) {
        s.async_read_some(asio::buffer(m.buf), [&n, done](const error_code& e, size_t k) {
          n = k;
          done(e);
        });
      });
    });
    if (!st) return fail(st.error());
    if (Status fed = m.reader.Feed(std::string_view(m.buf.data(), n)); !fed) {
      return fail(fed.error());
    }
  }
}

bool Conn::LooksHealthy() {
  if (broken_) return false;
  int fd = -1;
  bool tls = false;
  impl_->WithStream([&](auto& s) {
    fd = Lowest(s).native_handle();
    tls = kIsTls<std::decay_t<decltype(s)>>;
  });
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
  // Input nobody asked for: on a plain connection a stray reply, so the stream is out of step; on
  // TLS it may be session tickets that the TLS layer consumes with the next read.
  return tls;
}

void Conn::Abort() {
  impl_->aborted.store(true);
  impl_->io.stop();
}

}  // namespace cvn::redis::internal
