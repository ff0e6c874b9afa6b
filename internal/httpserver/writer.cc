// ConnWriter: the ResponseWriter a handler writes its answer through, on the handler's thread.
// It buffers the body, frames the response by its length, in chunks, or up to the end of the
// connection, and hands the bytes to its connection's strand.
#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "internal/base/http_status.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/httpserver/server_internal.h"

namespace cvn::httpserver::server_internal {
namespace {

// Body bytes a writer holds before it starts sending in chunks.
constexpr std::size_t kWriteBuffer = 32 * 1024;

// Statuses whose answers never carry a body.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The Date field, formatted once per second per thread.
const std::string& DateField() {
  // The returned reference stays valid for the thread's life, but its text changes on a call in a
  // later second.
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

}  // namespace

ConnWriter::ConnWriter(std::shared_ptr<Conn> conn, ServerImpl* server, bool head, bool http10,
                       bool keep_alive)
    : conn_(std::move(conn)),
      server_(server),
      head_(head),
      http10_(http10),
      keep_alive_(keep_alive) {}

void ConnWriter::WriteHeader(int status) {
  // The first valid status stands; later or out-of-range ones are ignored, and a response without
  // one gets 200.
  if (status_ != 0 || status < 100 || status > 999) return;
  status_ = status;
}

Status ConnWriter::Write(std::string_view data) {
  if (detached_) return ErrConnectionClosed;
  if (failed_) return *failed_;
  if (status_ == 0) WriteHeader(200);
  if (data.empty()) return OkStatus();
  if (head_ || !BodyAllowed(status_)) {
    // Counted though not sent, so that Finish can give a HEAD answer the Content-Length its body
    // would have had.
    body_bytes_ += data.size();
    return OkStatus();
  }
  body_bytes_ += data.size();
  buffer_.append(data);
  // Two writes of 20000 bytes reach 40000, above 32768, so the second sends both together.
  if (buffer_.size() >= kWriteBuffer) return Send(false);
  return OkStatus();
}

Status ConnWriter::Flush() {
  if (detached_) return ErrConnectionClosed;
  if (failed_) return *failed_;
  if (status_ == 0) WriteHeader(200);
  return Send(false);
}

std::string ConnWriter::HeaderBlock(std::optional<std::size_t> length) {
  // Decided before the Connection field is written below; Send later passes the same flag to
  // FinishResponse.
  if (server_->Draining()) keep_alive_ = false;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  bool has_date = false;
  for (const auto& [name, value] : headers_.Fields()) {
    // The writer owns framing and connection reuse, so the handler's values are dropped here; a
    // numeric Content-Length comes back through length.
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

// The first call fixes the framing for good. A declared length wins; otherwise a last call knows
// the whole body and states its size, an earlier one uses chunks, and HTTP/1.0 reads up to the
// close. On HTTP/1.1 one short Write and Finish thus give a Content-Length, while a Flush in
// between gives chunks.
Status ConnWriter::Send(bool last) {
  std::string out;
  if (!header_sent_) {
    header_sent_ = true;
    if (const std::string cl = headers_.Get("Content-Length"); !cl.empty()) {
      std::uint64_t n = 0;
      const auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // The whole field must parse: "12a" stops before the end and counts as undeclared.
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
      // 40000 bytes get the size line "9c40".
      out.append(fmt::format("{:x}\r\n", buffer_.size())).append(buffer_).append("\r\n");
    } else {
      out.append(buffer_);
    }
    sent_bytes_ += buffer_.size();
    buffer_.clear();
  }
  if (last) {
    if (chunked_) out.append("0\r\n\r\n");
    // A body shorter or longer than declared would make the client misread the next response, so
    // the connection is not reused.
    if (declared_length_ && !head_ && sent_bytes_ != *declared_length_) keep_alive_ = false;
    conn_->FinishResponse(std::move(out), !keep_alive_);
    return OkStatus();
  }
  if (out.empty()) return OkStatus();
  const error_code ec = conn_->WriteBlocking(std::move(out), deadline_);
  if (ec) {
    // Kept, so later Write, Flush and Detach calls return it and Finish closes the connection.
    failed_ =
        Error::WithCause(fmt::format("write response: {}", ec.message()), ErrConnectionClosed);
    return *failed_;
  }
  return OkStatus();
}

void ConnWriter::Finish() {
  // After Detach the stream owns the rest of the response.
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
  // Set only after the header went out: a failed Send leaves the writer attached, so Finish still
  // closes the connection. Send has also settled chunked_, which the stream needs.
  detached_ = true;
  auto impl = std::make_shared<StreamImpl>(conn_, chunked_, head_ || !BodyAllowed(status_));
  conn_->BeginStream(impl);
  return std::shared_ptr<AsyncStream>(std::make_shared<StreamHandle>(std::move(impl)));
}

}  // namespace cvn::httpserver::server_internal
