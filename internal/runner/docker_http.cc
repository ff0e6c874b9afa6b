/*
 * Runs HTTP requests through curl on pooled slots. Do and Stream both take a slot from the idle
 * list, set it up with Start and drive it with Pump; while Pump runs, curl calls OnHeader and
 * OnBody on the same thread, and these fill the slot's response. Do then takes the response out
 * and gives the slot back at once, while Stream hands the slot to a BodyStream that keeps pumping
 * on demand and gives it back on Close. The idle list is shared between threads under a mutex,
 * whereas a slot in use belongs to one call or stream. HTTP statuses are passed on unjudged.
 */
#include "internal/runner/docker_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>

#include "internal/runner/docker_errors.h"

namespace cvn::runner {

namespace {

constexpr std::size_t kMaxIdleSlots = 16;
// A streamed body buffers at most this much beyond what its reader has taken.
constexpr std::size_t kStreamBufferLimit = 1 << 20;

// curl's global set-up must come before other curl use and is not thread-safe in every build, so
// New runs it through a once flag before a slot can exist.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Compares exactly, which works because OnHeader stores names in lower case; a name passed with
// capitals finds nothing. The pointer refers into headers and is invalid once they change.
const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// One reusable transfer: an easy handle and the multi handle that drives it (and keeps its
// connections alive between requests), plus the state of the request in flight.
struct Transport::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The request in flight.
  const Context* ctx = nullptr;
  // A copy kept in the slot because curl does not copy CURLOPT_POSTFIELDS data; it must stay
  // unchanged until the transfer is detached.
  std::string post_body;
  HttpResponse resp;
  bool headers_done = false;
  bool streaming = false;
  std::size_t max_body = 0;
  // Tells Outcome that OnBody refused the data, since curl itself reports just a generic write
  // error.
  bool too_big = false;
  std::size_t body_off = 0;  // streaming: bytes of resp.body already handed out
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // True while the easy handle is in the multi handle, so that Detach can be called repeatedly or
  // after a failed Start.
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
    // The handle leaves the multi handle before the header list is freed, because curl uses the
    // list without copying it for as long as the transfer lives.
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
    curl_slist_free_all(header_list);
    header_list = nullptr;
    ctx = nullptr;
  }

  // Called by curl once per header line, line ending included. "HTTP/1.1 404 Not Found" sets
  // status 404, and "Content-Type: text/plain" is stored as ("content-type", "text/plain").
  // Returning anything but the full length would make curl fail the transfer.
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
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      // A blank line ends a header block, but after a 1xx status the real response is still to
      // come, so Stream must go on waiting.
      if (s->resp.status >= 200) s->headers_done = true;
      return size * n;
    }
    // Splits at the first colon, so a value that contains colons stays whole.
    const std::size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      s->resp.headers.emplace_back(Lower(TrimSpace(trimmed.substr(0, colon))),
                                   std::string(TrimSpace(trimmed.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    const std::size_t len = size * n;
    if (s->streaming) {
      // Tested before appending, so the unread part can pass the limit by one chunk. On a pause
      // curl keeps this chunk and delivers it again after Read resumes the transfer, so nothing is
      // lost.
      if (s->resp.body.size() - s->body_off >= kStreamBufferLimit) {
        s->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // Bytes already read are dropped when new ones arrive, which keeps a long stream from
      // growing the buffer without bound. Both the data and the offset shift, so the unread count
      // is unchanged.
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

  // A nonzero return makes curl abort the transfer; Outcome then reports the context's error in
  // place of curl's abort code.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<Slot*>(user);
    return s->ctx != nullptr && s->ctx->Done() ? 1 : 0;
  }

  // Sets the request up and adds it to the multi handle.
  Status Start(const Context& c, const HttpRequest& req, const TransportSettings& ts) {
    if (multi == nullptr || easy == nullptr) return Error("curl: out of memory");
    // Clears the options of the previous request, so a HEAD or a certificate setting cannot leak
    // into this one. Live connections survive the reset.
    curl_easy_reset(easy);
    ctx = &c;
    post_body = req.body;
    resp = HttpResponse{};
    headers_done = false;
    too_big = false;
    body_off = 0;
    paused = false;
    finished = false;
    result = CURLE_OK;
    errbuf[0] = '\0';

    const std::string url = ts.BaseURL + req.target;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which would be unsound in a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Limits the connection phase alone. No limit is set on the whole transfer, so a long-running
    // response lasts until it ends or its context does.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Slot::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Slot::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Slot::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (!ts.UnixSocket.empty()) {
      curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, ts.UnixSocket.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    }

    if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(post_body.size()));
    } else {
      // Changes just the method word; the request is otherwise sent like a GET, and req.body is
      // not used.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // An empty value removes the header curl may add by itself to larger POSTs, which would make
    // it wait for a 100 response before sending the body.
    header_list = curl_slist_append(header_list, "Expect:");
    for (const auto& [name, value] : req.headers) {
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (ts.BaseURL.starts_with("https:")) {
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, ts.Verify ? 1L : 0L);
      // 2 makes curl match the certificate against the host name, separately from the chain check
      // above.
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, ts.Verify ? 2L : 0L);
      if (!ts.CAFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ts.CAFile.c_str());
      if (!ts.CertFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSLCERT, ts.CertFile.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      }
      if (!ts.KeyFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSLKEY, ts.KeyFile.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
      }
    }

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error("curl: cannot start transfer");
    added = true;
    return OkStatus();
  }

  // Drives the transfer until it ends or `until` holds; the context's error when it ends first.
  Status Pump(const std::function<bool()>& until) {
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
      if (std::optional<Error> err = ctx->Err()) return *err;
      // Sleeps until there is socket activity, a curl timer, a wakeup from the cancel callback, or
      // one second has passed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // The outcome of a finished transfer.
  Status Outcome() const {
    if (result == CURLE_OK) return OkStatus();
    // The context comes first because an abort by OnProgress reaches this point as an ordinary
    // curl failure.
    if (std::optional<Error> err = ctx->Err()) return *err;
    if (too_big) return Error("docker api response body too large");
    return TransportError(static_cast<int>(result), curl_easy_strerror(result), errbuf);
  }
};

// A response body read as it arrives.
class BodyStream final : public artifact::ReadCloser {
 public:
  BodyStream(std::shared_ptr<Transport> transport, std::unique_ptr<Transport::Slot> slot,
             Context ctx)
      : transport_(std::move(transport)), slot_(std::move(slot)), ctx_(std::move(ctx)) {
    // Start pointed the slot at the caller's context, which may be gone before the stream is; from
    // here on it uses the stream's own copy.
    slot_->ctx = &ctx_;
    CURLM* multi = slot_->multi;
    wake_ = ctx_.OnCancel([multi] { curl_multi_wakeup(multi); });
  }
  ~BodyStream() override { IgnoreError(Close()); }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!slot_) return Error("read on closed docker api body");
    Transport::Slot& s = *slot_;
    // Buffered bytes go out before the outcome is looked at, so a broken transfer yields what
    // arrived first and its error afterwards. A return of 0 at the end of a successful transfer
    // marks the end of the body.
    while (s.resp.body.size() == s.body_off) {
      if (s.finished) {
        CVN_RETURN_IF_ERROR(s.Outcome());
        return std::size_t{0};
      }
      if (s.paused) {
        // Cleared before resuming, since curl may call OnBody inside the next call and that may
        // pause the transfer again.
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

  Transport::Slot& slot() { return *slot_; }

  Status Close() override {
    if (!slot_) return OkStatus();
    // The callback must be stopped before the slot is given back, or a late cancel would touch a
    // multi handle that is destroyed or serving another request. Moving the slot out makes a
    // second Close do nothing.
    wake_.Stop();
    slot_->Detach();
    transport_->Release(std::move(slot_));
    return OkStatus();
  }

 private:
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Transport::Slot> slot_;
  Context ctx_;
  CancelCallback wake_;
};

std::shared_ptr<Transport> Transport::New(TransportSettings settings) {
  GlobalInit();
  // The constructor is private, which rules out make_shared. Stream relies on shared ownership
  // when it calls shared_from_this.
  return std::shared_ptr<Transport>(new Transport(std::move(settings)));
}

Transport::Transport(TransportSettings settings) : settings_(std::move(settings)) {}
// Defined here because destroying the idle list needs the complete Slot type, which the header
// just declares.
Transport::~Transport() = default;

std::unique_ptr<Transport::Slot> Transport::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the slot released last, or makes a new one when none is idle, so callers do not wait
      // for each other's transfers.
      std::unique_ptr<Slot> s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

void Transport::Release(std::unique_ptr<Slot> slot) {
  slot->Detach();
  std::lock_guard lock(mu_);
  // When 16 slots are idle already, this one is destroyed with the parameter, after the lock is
  // released.
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

void Transport::CloseIdle() {
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  // Destroying the slots closes their connections, outside the lock.
}

Result<HttpResponse> Transport::Do(const Context& ctx, const HttpRequest& req,
                                   std::size_t max_body) {
  CVN_RETURN_IF_ERROR(ctx.Check());
  std::unique_ptr<Slot> slot = Acquire();
  slot->streaming = false;
  slot->max_body = max_body;
  Status st = slot->Start(ctx, req, settings_);
  if (st) {
    CURLM* multi = slot->multi;
    CancelCallback wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    st = slot->Pump([] { return false; });
    wake.Stop();
    if (st) st = slot->Outcome();
  }
  // Taken out before the release, after which another thread may acquire the slot and reset its
  // response.
  HttpResponse resp = std::move(slot->resp);
  Release(std::move(slot));
  if (!st) return st.error();
  return resp;
}

Result<std::unique_ptr<artifact::ReadCloser>> Transport::Stream(const Context& ctx,
                                                                const HttpRequest& req,
                                                                HttpResponse* head) {
  CVN_RETURN_IF_ERROR(ctx.Check());
  std::unique_ptr<Slot> slot = Acquire();
  slot->streaming = true;
  if (Status st = slot->Start(ctx, req, settings_); !st) {
    Release(std::move(slot));
    return st.error();
  }
  // From here the stream owns the slot, so the error returns below give it back through the
  // stream's destructor.
  auto stream = std::make_unique<BodyStream>(shared_from_this(), std::move(slot), ctx);
  Slot& s = stream->slot();
  Status st = s.Pump([&s] { return s.headers_done; });
  // A transfer that broke after its headers still hands out what arrived; the reader sees the
  // failure once that is read.
  if (st && s.finished && !s.headers_done) st = s.Outcome();
  if (!st) return st.error();
  head->status = s.resp.status;
  head->headers = s.resp.headers;
  return std::unique_ptr<artifact::ReadCloser>(std::move(stream));
}

}  // namespace cvn::runner
