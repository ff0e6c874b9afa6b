// The HTTP/1.1 transport of the Docker client, on libcurl: a Unix socket, or TCP with optional
// TLS and a client certificate.
//
// Every request runs on a pooled transfer slot, a curl easy handle driven by a multi handle of
// its own, so connections to the daemon are kept alive and reused. A request ends as soon as its
// Context ends: the Context's cancel callback wakes the transfer's wait (curl_multi_wakeup) and
// the progress callback aborts it; the call then returns the context's error. This matters for
// the long-running requests (log follow, container wait, pull progress), which would otherwise
// only end with the container.
//
// Response bodies are either collected (bounded) or streamed through a ReadCloser that buffers at
// most about 1 MiB ahead of its reader.
//
// Thread-safety: a Transport may be used from any number of threads at once; each call takes its
// own slot. A streamed body is used by one thread at a time and may outlive the call that opened
// it (it keeps the transport alive). CloseIdle may run at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/artifact/reader.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn::runner {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Where and how to reach the daemon.
struct TransportSettings {
  // Unix socket path; empty for TCP.
  std::string UnixSocket;
  // For TCP: "http://host:port" or "https://host:port". For a Unix socket the authority is
  // ignored by the daemon; "http://docker".
  std::string BaseURL;
  // TLS files (https only); empty: none. The CA file, when set, is the only trust anchor.
  std::string CAFile, CertFile, KeyFile;
  // Verify the daemon's certificate and host name.
  bool Verify = true;
};

struct HttpRequest {
  std::string method;  // GET, HEAD, POST, DELETE
  std::string target;  // encoded path and query, starting with "/"
  HttpHeaders headers;
  std::string body;  // POST only; sent with a Content-Length
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in arrival order
  std::string body;

  // The first header named `name` (lower case), or null.
  const std::string* Header(std::string_view name) const;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> New(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and collects the whole response; a body longer than `max_body` fails the
  // call. Transport failures carry curl's description; a Context that ends gives its error.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                          std::size_t max_body = 16 << 20);

  // Sends the request and returns once the response headers are in; `head` receives status and
  // headers, and the body is read through the returned stream, which stays bound to `ctx`.
  Result<std::unique_ptr<artifact::ReadCloser>> Stream(const Context& ctx, const HttpRequest& req,
                                                       HttpResponse* head);

  // Closes the idle connections (the pooled slots). Requests in flight are not affected.
  void CloseIdle();

  const TransportSettings& settings() const { return settings_; }

  struct Slot;

 private:
  friend class BodyStream;
  explicit Transport(TransportSettings settings);

  std::unique_ptr<Slot> Acquire();
  void Release(std::unique_ptr<Slot> slot);

  const TransportSettings settings_;  // constant after construction

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // protected by mu_
};

}  // namespace cvn::runner
