// Conn: one client connection on its strand, from the header of a request through its body and
// its handler's answer to the next request, and the watch on a client that may leave meanwhile.
#include <fmt/format.h>

#include <future>

#include "internal/base/http_status.h"
#include "internal/base/netip.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/httpserver/server_internal.h"

namespace cvn::httpserver::server_internal {
namespace {

// A request the parser refused (as opposed to a connection that ended or failed).
bool IsParseError(const error_code& ec) {
  static const auto& category = make_error_code(http::error::bad_target).category();
  return ec.category() == category;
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

}  // namespace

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
  client_left_.reset();
  discard_input_ = false;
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
  req->client_left_ = std::make_shared<std::atomic<bool>>(false);
  cancel_request_ = cancel;
  client_left_ = req->client_left_;
  // With the body read whole, whatever the client sends now is its next request or its leaving.
  // A body that was not read (too large, too slow) would be taken for either: its bytes are
  // thrown away instead, and the connection closes after the answer, so that the client's
  // leaving is still seen whatever it sent.
  discard_input_ = req->BodyError.has_value();
  WatchPeer();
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

error_code Conn::WriteBlocking(std::string data, std::optional<SteadyClock::time_point> deadline) {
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
  // Not the request's context: it ends when the client's input ends, and a client that only
  // ended its side reads on until the socket refuses the answer.
  CancelCallback on_cancel = server_->Base().OnCancel([weak = weak_from_this()] {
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
  if (close || peer_gone_ || discard_input_ || server_->Draining()) {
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
// answer to this one, so they are kept for the parser, up to one header's worth. Beyond that, and
// for the whole watch when the request's body was not read, they are thrown away and the
// connection closes after the answer: the watch goes on reading whatever the client sends, so its
// leaving is never missed.
bool Conn::KeepWatched(std::size_t n) {
  if (discard_input_) return false;
  if (buffer_.size() + n > server_->options().max_header) {
    discard_input_ = true;
    return false;
  }
  return true;
}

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
  if (n > 0 && KeepWatched(n)) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(watch_buf_, n)));
  }
  if (ec && ec != asio::error::operation_aborted) {
    peer_gone_ = true;
    if (client_left_) client_left_->store(true, std::memory_order_release);
    cancel_request_();
  }
  if (resume_after_watch_) {
    resume_after_watch_ = false;
    AfterResponse(/*close=*/false);
    return;
  }
  if (!ec) WatchPeer();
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

}  // namespace cvn::httpserver::server_internal
