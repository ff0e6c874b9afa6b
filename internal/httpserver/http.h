// The HTTP types every handler of the API sees: the request, the response writer, the handler
// signature, and the asynchronous stream a handler may hand its connection over to.
//
// These types keep the HTTP server's library out of every file but the server's own: handlers,
// guards and middleware include only this header.
//
// Request: one parsed request, owned by the task that serves it. Its body has already been read
// (at most the server's body limit, within the body deadline); a body that could not be read
// whole is reported by `ReadBody` as an error, so each decoding handler answers it as it answers
// any other bad body. Guards pass values on by replacing `ctx` with a child context.
//
// ResponseWriter: set headers, then `WriteHeader` (once; later calls are ignored), then `Write`
// the body. A `Write` before `WriteHeader` sends status 200. Nothing reaches the client before
// the first `Flush`, or before the buffered body outgrows the writer's buffer, or before the
// handler returns; a response that is complete when the handler returns is sent with its length,
// any other one in chunks. For HEAD requests the body is counted, not sent. `Write` and `Flush`
// block the handler's thread until the bytes are handed to the socket, each bounded by the write
// deadline when one is set; after a failed write every later write fails at once.
//
// AsyncStream: `Detach` hands the connection over to the server's I/O threads, so a stream that
// lives for minutes (server-sent events, large downloads) holds no thread. The writer flushes
// what it holds, the handler may return at once, and the stream lives while anyone holds the
// returned handle and the connection is open. The connection is closed when the stream ends.
//
// Thread-safety: a Request and a ResponseWriter belong to the one thread serving the request.
// An AsyncStream may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/url.h"

namespace cvn::httpserver {

// "http: request body too large": a body over the server's limit or the handler's cap.
extern const Error ErrBodyTooLarge;
// "http: request body read timed out": the client did not send its body within the deadline.
extern const Error ErrBodyTimeout;
// "http: connection closed": the connection failed or was closed; nothing more can be written.
extern const Error ErrConnectionClosed;

// Header fields: names compared without regard to letter case, several values per name, kept
// in the order they were added.
class Header {
 public:
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;    // as sent, such as "GET"
  std::string Target;    // the request target as sent: escaped path and query
  std::string RawPath;   // the escaped path, without the query; starts with "/"
  std::string Path;      // the path with %XX escapes decoded
  std::string RawQuery;  // without "?"
  int VersionMajor = 1;
  int VersionMinor = 1;
  Header Headers;
  std::string Host;        // the Host header
  std::string RemoteAddr;  // the peer as "ip:port" or "[ipv6]:port", IPv4-mapped peers unmapped
  Context ctx;             // ends when the handler returns, the client leaves or the server stops

  // Values of the route's {name} segments, set by the router.
  std::map<std::string, std::string, std::less<>> PathValues;

  // Body as read by the server, and why it is incomplete (too large, timed out), if it is.
  std::string Body;
  std::optional<Error> BodyError;

  // The value of the route segment {name}, or "".
  std::string PathValue(std::string_view name) const;
  // The parsed query; malformed pairs are skipped.
  Values Query() const;
  // The body when it was read whole and holds at most `cap` bytes; otherwise ErrBodyTooLarge or
  // the reason the read failed.
  Result<std::string_view> ReadBody(std::size_t cap) const;

  // Whether the client left (closed or ended its side of the connection, or the connection
  // failed) while the request was handled. `ctx` has then ended too; what failed because of it
  // is the client's doing, not the server's. False for a request made without a server.
  bool ClientLeft() const {
    return client_left_ != nullptr && client_left_->load(std::memory_order_acquire);
  }

  // Set by the server when it reads the client's leaving.
  std::shared_ptr<std::atomic<bool>> client_left_;
};

class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  // Queues `data` for the client without blocking. False once the stream is closed (by Close,
  // the client, a failed or late write, or the server's shut-down).
  virtual bool Write(std::string data) = 0;
  // Write for bytes shared with other streams: queues `pieces`, in order, as one write, without
  // copying them; each piece's owner is held until the write is done or the stream closes.
  virtual bool WriteShared(std::vector<SharedBytes> pieces) = 0;
  // Ends the response after the queued data and closes the connection. Idempotent.
  virtual void Close() = 0;
  // `fn` runs once when the stream is closed for any reason, on an I/O thread (at once, inside
  // this call, when it is closed already). It must be quick; calling Close from it does
  // nothing.
  virtual void OnClose(std::function<void()> fn) = 0;
  // Bytes queued and not yet written: a producer that finds this growing is faster than the
  // client and may drop the client.
  virtual std::size_t Queued() const = 0;
  // Closes the stream when one queued write takes longer than `timeout` (zero: no limit).
  virtual void SetWriteTimeout(Duration timeout) = 0;
  // Runs `fn` on an I/O thread after `delay` (zero: as soon as one is free), unless the stream
  // is closed by then. Calls run one at a time, with the stream's writes.
  virtual void After(Duration delay, std::function<void()> fn) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the header is written have no effect.
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered (the header included) to the client now.
  virtual Status Flush() = 0;
  // Bounds each later Write and Flush: a write not done by `deadline` fails and the connection
  // is closed. nullopt removes the bound.
  virtual void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Flushes and hands the connection over to asynchronous writing (see the file comment). After
  // this call the writer itself accepts no more writes. Fails when the connection is gone.
  virtual Result<std::shared_ptr<AsyncStream>> Detach() = 0;
  // The writer this one wraps, or null for the server's own writer.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

}  // namespace cvn::httpserver
