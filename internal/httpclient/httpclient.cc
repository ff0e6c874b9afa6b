#include "internal/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cvn::httpclient {

namespace {

constexpr std::size_t kMaxIdleSlots = 16;
// A streamed body buffers at most this much beyond what its reader has taken.
constexpr std::size_t kStreamBufferLimit = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the extra trusted roots to the connection's store, on top of the system's roots that
// curl has already loaded into it.
CURLcode AddRoots(CURL* /*easy*/, void* ssl_ctx, void* data) {
  const auto* roots = static_cast<const CertList*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : roots->certs()) X509_STORE_add_cert(store, cert);  // duplicates are fine
  return CURLE_OK;
}

void SetTLS(CURL* easy, const HttpClientOptions& o) {
  const TLSSettings& tls = *o.tls;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, tls.InsecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, tls.InsecureSkipVerify ? 0L : 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
  if (tls.ExtraRoots) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddRoots);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, tls.ExtraRoots.get());
    // The store is changed per connection; a cached store would miss the extra roots.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (!tls.ClientCertPEM.empty()) {
    curl_blob cert{const_cast<char*>(tls.ClientCertPEM.data()), tls.ClientCertPEM.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.ClientKeyPEM.data()), tls.ClientKeyPEM.size(),
                  CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    return;
  }
  if (!o.client_cert_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, o.client_cert_file.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!o.client_key_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLKEY, o.client_key_file.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

}  // namespace

const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// One reusable transfer: an easy handle and the multi handle that drives it (and keeps its
// connections alive between requests), plus the state of the request in flight.
struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The request in flight.
  const HttpClientOptions* opts = nullptr;
  const Context* ctx = nullptr;
  std::string body_copy;    // Stream: the request body, which outlives the call
  std::string_view upload;  // what is left to send
  HttpResponse resp;
  bool headers_done = false;
  bool streaming = false;
  std::size_t max_body = 0;
  bool too_big = false;
  std::size_t body_off = 0;  // streaming: bytes of resp.body already handed out
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool added = false;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Slot() {
    Detach();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Ends the request in flight (an unfinished transfer is aborted and its connection closed).
  void Detach() {
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
    curl_slist_free_all(header_list);
    header_list = nullptr;
    curl_slist_free_all(connect_to);
    connect_to = nullptr;
    ctx = nullptr;
    body_copy.clear();
    upload = {};
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response block (after a 1xx): forget what came before.
      s->resp.headers.clear();
      s->headers_done = false;
      const std::size_t sp = line.find(' ');
      s->resp.status = sp == std::string_view::npos ? 0 : std::atol(line.data() + sp + 1);
      return size * n;
    }
    const std::string_view trimmed = TrimAsciiSpace(line);
    if (trimmed.empty()) {
      if (s->resp.status >= 200) s->headers_done = true;
      return size * n;
    }
    const std::size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      s->resp.headers.emplace_back(AsciiLower(TrimAsciiSpace(trimmed.substr(0, colon))),
                                   std::string(TrimAsciiSpace(trimmed.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    const std::size_t len = size * n;
    if (s->streaming) {
      if (s->resp.body.size() - s->body_off >= kStreamBufferLimit) {
        s->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (s->body_off > 0) {
        s->resp.body.erase(0, s->body_off);
        s->body_off = 0;
      }
    } else if (s->resp.body.size() + len > s->max_body) {
      s->too_big = true;
      return 0;  // aborts the transfer with a write error
    }
    s->resp.body.append(data, len);
    return len;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    const std::size_t len = std::min(size * n, s->upload.size());
    std::memcpy(buf, s->upload.data(), len);
    s->upload.remove_prefix(len);
    return len;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<Slot*>(user);
    return s->ctx != nullptr && s->ctx->Done() ? 1 : 0;
  }

  // Sets the request up and adds it to the multi handle.
  Status Start(const Context& c, const HttpRequest& req, const HttpClientOptions& o) {
    if (multi == nullptr || easy == nullptr) return Error("curl: out of memory");
    curl_easy_reset(easy);
    Reset(c, req, o);
    SetTransfer(req, o);
    SetMethod(req.method, o);
    SetHeaders(req, o);
    if (o.tls) SetTLS(easy, o);
    if (o.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error("curl: cannot start transfer");
    added = true;
    return OkStatus();
  }

  // The state of the previous request forgotten; the body to send kept (copied when streaming,
  // whose body outlives the call).
  void Reset(const Context& c, const HttpRequest& req, const HttpClientOptions& o) {
    opts = &o;
    ctx = &c;
    if (streaming) {
      body_copy.assign(req.body);
      upload = body_copy;
    } else {
      upload = req.body;
    }
    resp = HttpResponse{};
    headers_done = false;
    too_big = false;
    body_off = 0;
    paused = false;
    finished = false;
    result = CURLE_OK;
    errbuf[0] = '\0';
  }

  // The URL, the protocols allowed, the connection and the callbacks.
  void SetTransfer(const HttpRequest& req, const HttpClientOptions& o) {
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Slot::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Slot::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Slot::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (!o.unix_socket.empty()) {
      curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    }
  }

  // The method, and for PUT and POST the body to send: as an upload of its size, or as a form
  // post where the options ask for one.
  void SetMethod(const std::string& method, const HttpClientOptions& o) {
    const auto size = static_cast<curl_off_t>(upload.size());
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "PUT" || method == "POST") {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Slot::OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      if (method == "POST" && o.post_as_form) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      } else {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
        if (method == "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "POST");
      }
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  // The request's headers, without the "Expect" curl would add (and without its "Accept"
  // unless the options keep it), and the address the request connects to instead.
  void SetHeaders(const HttpRequest& req, const HttpClientOptions& o) {
    header_list = curl_slist_append(header_list, "Expect:");
    if (!o.default_accept) header_list = curl_slist_append(header_list, "Accept:");
    for (const auto& [name, value] : req.headers) {
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    if (!req.connect_to.empty()) {
      connect_to = curl_slist_append(connect_to, req.connect_to.c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    }
  }

  // Drives the transfer until it ends or `until` holds; the context's error when it ends first.
  template <typename Until>
  Status Pump(Until until) {
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Error(std::string("curl: ") + curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (finished || until()) return OkStatus();
      CVN_RETURN_IF_ERROR(ctx->Err());
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // The outcome of a finished transfer.
  Status Outcome() const {
    if (result == CURLE_OK) return OkStatus();
    CVN_RETURN_IF_ERROR(ctx->Err());
    if (too_big) return Error(opts->what + " response body too large");
    const char* text = curl_easy_strerror(result);
    if (opts->transport_error) return opts->transport_error(static_cast<int>(result), text, errbuf);
    if (errbuf[0] == '\0') return Error(text);
    return Error(std::string(text) + ": " + errbuf);
  }
};

// A response body read as it arrives.
class HttpBodyStream final : public ReadCloser {
 public:
  HttpBodyStream(std::shared_ptr<HttpClient> client, std::unique_ptr<HttpClient::Slot> slot,
                 Context ctx)
      : client_(std::move(client)), slot_(std::move(slot)), ctx_(std::move(ctx)) {
    slot_->ctx = &ctx_;
    CURLM* multi = slot_->multi;
    wake_ = ctx_.OnCancel([multi] { curl_multi_wakeup(multi); });
  }
  ~HttpBodyStream() override {
    IgnoreError(Close(), "closing only detaches the transfer and cannot fail");
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!slot_) return Error("read on closed " + client_->options_.what + " body");
    HttpClient::Slot& s = *slot_;
    while (s.resp.body.size() == s.body_off) {
      if (s.finished) {
        CVN_RETURN_IF_ERROR(s.Outcome());
        return std::size_t{0};
      }
      if (s.paused) {
        s.paused = false;
        curl_easy_pause(s.easy, CURLPAUSE_CONT);  // may deliver data right here
        continue;
      }
      CVN_RETURN_IF_ERROR(s.Pump([&s] { return s.resp.body.size() > s.body_off || s.paused; }));
    }
    const std::size_t n = std::min(buf.size(), s.resp.body.size() - s.body_off);
    std::memcpy(buf.data(), s.resp.body.data() + s.body_off, n);
    s.body_off += n;
    return n;
  }

  HttpClient::Slot& slot() { return *slot_; }

  Status Close() override {
    if (!slot_) return OkStatus();
    wake_.Stop();
    client_->Release(std::move(slot_));  // detaches the transfer
    return OkStatus();
  }

 private:
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<HttpClient::Slot> slot_;
  Context ctx_;
  CancelCallback wake_;
};

std::shared_ptr<HttpClient> HttpClient::New(HttpClientOptions options) {
  GlobalInit();
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Slot> HttpClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Slot> s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

void HttpClient::Release(std::unique_ptr<Slot> slot) {
  slot->Detach();
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

void HttpClient::CloseIdle() {
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  // Destroying the slots closes their connections, outside the lock.
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req,
                                    std::size_t max_body) {
  CVN_RETURN_IF_ERROR(ctx.Err());
  std::unique_ptr<Slot> slot = Acquire();
  slot->streaming = false;
  slot->max_body = max_body;
  Status st = slot->Start(ctx, req, options_);
  if (st) {
    CURLM* multi = slot->multi;
    CancelCallback wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    st = slot->Pump([] { return false; });
    wake.Stop();
    if (st) st = slot->Outcome();
  }
  HttpResponse resp = std::move(slot->resp);
  Release(std::move(slot));
  if (!st) return st.error();
  return resp;
}

Result<std::unique_ptr<ReadCloser>> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                                       HttpResponse* head) {
  CVN_RETURN_IF_ERROR(ctx.Err());
  std::unique_ptr<Slot> slot = Acquire();
  slot->streaming = true;
  if (Status st = slot->Start(ctx, req, options_); !st) {
    Release(std::move(slot));
    return st.error();
  }
  auto stream = std::make_unique<HttpBodyStream>(shared_from_this(), std::move(slot), ctx);
  Slot& s = stream->slot();
  Status st = s.Pump([&s] { return s.headers_done; });
  if (st && s.finished && (options_.stream_fails_early || !s.headers_done)) st = s.Outcome();
  if (!st) return st.error();
  head->status = s.resp.status;
  head->headers = s.resp.headers;
  return std::unique_ptr<ReadCloser>(std::move(stream));
}

}  // namespace cvn::httpclient
