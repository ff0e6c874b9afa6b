// The HTTP transport of the S3 store: libcurl, used for the transfer only (signing, XML and
// errors are the caller's).
//
// Every request runs on a pooled transfer slot, a curl easy handle driven by a multi handle of
// its own, so connections are kept alive and reused between requests. A request ends early when
// its Context ends: the Context's cancel callback wakes the transfer's wait and the progress
// callback aborts it, and the call returns the context's error.
//
// Requests are plain HTTP/1.1 without redirects and without "Expect: 100-continue". Bodies are
// sent from memory with a Content-Length. Response bodies are either collected (bounded) or
// streamed through a ReadCloser that buffers at most about 1 MiB ahead of its reader.
//
// Verbose output is never enabled: it would print the Authorization header.
//
// Thread-safety: an HttpClient may be used from any number of threads at once; each call takes
// its own slot. A streamed body is used by one thread at a time and may outlive the call that
// opened it (it keeps the client alive).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/artifact/reader.h"
#include "internal/artifact/s3_tls.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn::artifact {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;     // scheme://authority/encoded-path?encoded-query
  HttpHeaders headers;
  std::string_view body;   // PUT and POST only; must stay valid during the call
  std::string connect_to;  // a curl CONNECT_TO entry ("host:port:connect-host:connect-port"), or ""
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in arrival order
  std::string body;

  // The first header named `name` (lower case), or null.
  const std::string* Header(std::string_view name) const;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // `tls`: nullopt for the transport's defaults.
  static std::shared_ptr<HttpClient> New(std::optional<TLSSettings> tls);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and collects the whole response. A body longer than `max_body` fails the
  // call. Transport failures read as curl describes them ("Couldn't connect to server: ...").
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                          std::size_t max_body = 16 << 20);

  // Sends the request and returns once the response headers are in; `head` receives status and
  // headers, and the body is read through the returned stream, which stays bound to `ctx`.
  Result<std::unique_ptr<ReadCloser>> Stream(const Context& ctx, const HttpRequest& req,
                                             HttpResponse* head);

  struct Slot;

 private:
  friend class HttpBodyStream;
  explicit HttpClient(std::optional<TLSSettings> tls);

  std::unique_ptr<Slot> Acquire();
  void Release(std::unique_ptr<Slot> slot);

  const std::optional<TLSSettings> tls_;  // constant after construction

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // protected by mu_
};

}  // namespace cvn::artifact
