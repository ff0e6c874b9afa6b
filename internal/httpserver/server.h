// The HTTP/1.1 server under the API: the listener, connections and their time-outs on I/O
// threads, each request's handler on a thread of its own, and the graceful drain.
//
// Connections: a connection waits at most `header_timeout` for the header of its next request
// (this is also how long an idle keep-alive connection stays open), then at most `body_timeout`
// for the body. A body larger than `max_body` is not read: the request goes to the handler with
// ErrBodyTooLarge as its body error, and the connection is closed after the answer; a body that
// does not arrive in time goes to the handler with ErrBodyTimeout, and the connection is closed
// too. Peers of a dual-stack socket arrive as IPv4 when they are IPv4-mapped.
//
// Request targets: origin form ("/path?query") and absolute form ("http://host/path?query",
// whose path and query are used) are served; any other target (such as "*" or a path without its
// leading "/") is answered 400 and the connection closed. Every Request's RawPath starts with "/".
//
// Handlers run on a ThreadCache and see each request through the types of http.h. The request's
// context is a child of `base`: it ends when the handler returns, at once for every request
// when `base` ends, and when the client closes its side of the connection or the connection fails
// while the handler runs (Request::ClientLeft then tells so). The server watches the connection
// for that whatever the request's body: bytes that arrive meanwhile are kept as the client's next
// request, up to one header's worth; beyond that, and when the body was not read (too large, too
// slow), they are thrown away and the connection closes after the answer. The end of the
// client's input ends the request's context but not its answer: the handler's writes go on until
// the socket refuses them, so a client that only ended its side reads the whole answer. A
// detached stream, which outlives its handler, is closed when the client closes its side, and
// ends its response (after what it has queued) when `base` ends.
//
// Shut-down: Shutdown(grace) closes the listener (new connections are refused), closes idle
// connections, lets requests in flight finish (their connections close after the answer), and
// waits for the last connection, detached streams included, up to `grace`; then it closes what is
// left and reports ErrDeadlineExceeded. Threads are joined by the destructor: the handler threads
// first (a handler that never returns keeps the destructor waiting), then the I/O threads.
//
// Thread-safety: Addr, Wait and Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpserver/http.h"
#include "internal/logging/logger.h"

namespace cvn::httpserver {

struct HttpServerOptions {
  // "host:port"; an empty host listens on every address (both families when possible), port 0
  // picks a free port.
  std::string addr = ":8080";
  Duration header_timeout = std::chrono::seconds(10);
  Duration body_timeout = std::chrono::seconds(30);
  // The largest request body read; every body cap of the API is at most this.
  std::size_t max_body = 65536;
  std::size_t max_header = 64 * 1024;
  // I/O threads; 0 means one per processor, at most 4.
  int io_threads = 0;
  logging::Logger log;
};

class HttpServer {
 public:
  // Binds the listener and starts serving `handler` at once. Fails when the address cannot be
  // parsed or bound ("listen tcp <addr>: <reason>").
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options, HandlerFunc handler,
                                                   Context base);
  virtual ~HttpServer() = default;

  // The bound address as "ip:port" ("[::]:8080" for every address).
  virtual std::string Addr() const = 0;
  // Blocks until Shutdown has finished; returns Shutdown's result.
  virtual Status Wait() = 0;
  // The graceful drain described in the file comment. A second call waits for the first.
  virtual Status Shutdown(Duration grace) = 0;

  // Connections open now (idle, busy and streaming). For tests and benchmarks.
  virtual std::size_t Connections() const = 0;
};

}  // namespace cvn::httpserver
