// The HTTP client package: a pooled HTTP/1.1 client on libcurl, for the peers this system speaks
// to over HTTP: the S3 store, the Docker Engine API and the forges' APIs. It does the transfer
// only; signing, payload formats and the peer's error responses are the caller's. TLS settings
// are in tls.h, the status texts of HTTP in status.h.
//
// Every request runs on a pooled transfer slot, a curl easy handle driven by a multi handle of
// its own, so connections are kept alive and reused between requests. A request ends as soon as
// its Context ends: the Context's cancel callback wakes the transfer's wait (curl_multi_wakeup)
// and the progress callback aborts it; the call then returns the context's error. This matters
// for long-running requests (a followed log, a container wait), which would otherwise only end
// with the peer.
//
// Requests are plain HTTP/1.1 without redirects and without "Expect: 100-continue"; a body is
// sent with a Content-Length. Response bodies are either collected (bounded) or streamed through
// a ReadCloser that buffers at most about 1 MiB ahead of its reader. Where the peers want
// different things (a Unix socket, TLS from memory or from files, the wording of errors), the
// difference is an HttpClientOptions field.
//
// Verbose output is never enabled: it would print Authorization headers.
//
// Thread-safety: an HttpClient may be used from any number of threads at once; each call takes
// its own slot. A streamed body is used by one thread at a time and may outlive the call that
// opened it (it keeps the client alive). CloseIdle may run at any time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/httpclient/tls.h"

namespace cvn::httpclient {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;     // scheme://authority/encoded-path?encoded-query
  HttpHeaders headers;
  // PUT and POST only. Do reads it during the call; Stream keeps a copy, as its transfer
  // outlives the call.
  std::string_view body;
  std::string connect_to;  // a curl CONNECT_TO entry ("host:port:connect-host:connect-port"), or ""
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in arrival order
  std::string body;

  // The first header named `name` (lower case), or null.
  const std::string* Header(std::string_view name) const;
};

// What differs between the peers. The defaults suit the S3 store.
struct HttpClientOptions {
  // Connect through this Unix socket instead of to the URL's host; empty: TCP (with keep-alive
  // probes).
  std::string unix_socket = {};

  // TLS for https URLs, at least TLS 1.2; nullopt: curl's defaults. The extra roots are added to
  // the system's; with `ca_file` set, that file is the only trust anchor instead.
  std::optional<TLSSettings> tls = {};
  std::string ca_file = {};           // PEM; with `tls` only
  std::string client_cert_file = {};  // PEM; with `tls` only, used when tls->ClientCertPEM is empty
  std::string client_key_file = {};   // PEM; with `tls` only, used when tls->ClientCertPEM is empty

  // POST the way HTML forms do: curl adds "Content-Type: application/x-www-form-urlencoded"
  // unless the request sets a Content-Type. Off: a POST body travels like a PUT's, with no
  // Content-Type of curl's.
  bool post_as_form = false;
  // Send curl's "Accept: */*"; off: no Accept header unless the request sets one.
  bool default_accept = false;
  // Ask for a compressed response (every encoding curl can decode) and hand out the decoded body;
  // the bound of Do then applies to the decoded bytes. Off: no Accept-Encoding is sent.
  bool decompress = false;
  // Stream: when the transfer has already failed by the time the headers are in, fail the call.
  // Off: hand out the stream, whose reader gets what arrived and then the failure.
  bool stream_fails_early = true;

  // The peer's name in the client's own errors: "<what> response body too large" (Do beyond its
  // bound) and "read on closed <what> body".
  std::string what = "http";
  // Turns a failed transfer into an error; null: "<curl's text>: <curl's detail>" (without ": "
  // and the detail when curl gives none).
  std::function<Error(int curl_code, std::string_view text, std::string_view detail)>
      transport_error = {};
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::shared_ptr<HttpClient> New(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and collects the whole response. A body longer than `max_body` fails the
  // call. Transport failures read as curl describes them ("Couldn't connect to server: ...",
  // through options.transport_error); a Context that ends gives its error.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                          std::size_t max_body = 16 << 20);

  // Sends the request and returns once the response headers are in; `head` receives status and
  // headers, and the body is read through the returned stream, which stays bound to `ctx`.
  Result<std::unique_ptr<ReadCloser>> Stream(const Context& ctx, const HttpRequest& req,
                                             HttpResponse* head);

  // Closes the idle connections (the pooled slots). Requests in flight are not affected.
  void CloseIdle();

  struct Slot;

 private:
  friend class HttpBodyStream;
  explicit HttpClient(HttpClientOptions options);

  std::unique_ptr<Slot> Acquire();
  void Release(std::unique_ptr<Slot> slot);

  const HttpClientOptions options_;  // constant after construction

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // protected by mu_
};

}  // namespace cvn::httpclient
