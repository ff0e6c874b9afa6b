/*
 * Talks to the Docker daemon's HTTP API over a unix socket or TCP, with or without TLS.
 * ResolveClientConfig merges arguments and environment, and New checks the result and sets up the
 * HTTP client. The API methods describe a request as a Call and pass it to Do, which returns the
 * whole body, or to Stream, which hands back an open body. Both first obtain the API version,
 * which may trigger a Ping, and turn answers outside 2xx into errors. The version and the flag
 * that it is still to be negotiated are shared between threads under mu_.
 */
#include "internal/runner/docker_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/runner/docker_errors.h"

namespace cvn::runner {

namespace {

// The version a daemon that sends no Api-Version header is taken to speak.
constexpr std::string_view kFallbackAPIVersion = "1.24";
// Error bodies and small answers are collected up to this size.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// The characters a URL may carry unescaped anywhere. Plain comparisons keep the answer independent
// of the process locale.
bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Checking up front yields an error that names the file and its role, where a later TLS failure
// might not.
Status CheckReadable(std::string_view what, const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) {
    return Wrap(ErrnoError("open", path), fmt::format("could not read {}", what));
  }
  return OkStatus();
}

// Reads a (bounded) error body from a stream that answered outside 2xx.
Error StreamError(long status, ReadCloser& stream) {
  std::string body;
  char buf[16384];
  // The size is tested before each read, so the body can exceed the limit by up to one buffer. A
  // read error just ends the loop: what has arrived by then still goes into the error.
  while (body.size() < kMaxErrorBody) {
    Result<std::size_t> n = stream.Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  IgnoreError(stream.Close(), "the status and the body are the error to report");
  return DockerAPIError(status, body);
}

// The string member `member` of the JSON object of a `what` response.
Result<std::string> StringMember(std::string_view body, std::string_view what, const char* member) {
  // The parser reports malformed JSON by throwing, and this is where that becomes an Error. A body
  // that is no object, lacks the member or holds another type there ends in the message after the
  // catch.
  try {
    const nlohmann::json doc = nlohmann::json::parse(body);
    if (doc.is_object() && doc.contains(member) && doc[member].is_string()) {
      return doc[member].get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("decode {} response: {}", what, e.what()));
  }
  return Error(fmt::format("decode {} response: no {} member", what, member));
}

}  // namespace

EnvLookup ProcessEnv() {
  // The name is copied because getenv needs a terminated string, which a string_view does not
  // promise. The value is copied too, so the result does not point into the environment.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Environment values are applied first and non-empty arguments then overwrite them. An environment
// variable that is set but empty counts as not set.
ClientConfig ResolveClientConfig(const EnvLookup& env, std::string_view host,
                                 std::string_view tls_cert_path, std::string_view api_version) {
  ClientConfig cfg;
  bool pinned = false;
  if (auto h = env("DOCKER_HOST"); h && !h->empty()) cfg.Host = *h;
  if (auto p = env("DOCKER_CERT_PATH"); p && !p->empty()) cfg.TLSCertPath = *p;
  if (auto v = env("DOCKER_API_VERSION"); v && !v->empty()) {
    cfg.APIVersion = *v;
    pinned = true;
  }
  if (!host.empty()) cfg.Host = std::string(host);
  if (!tls_cert_path.empty()) cfg.TLSCertPath = std::string(tls_cert_path);
  if (!api_version.empty()) {
    std::string_view v = api_version;
    // Accepts "v1.41" as well as "1.41". The prefix has to go because Build puts its own "v" in
    // front of the version.
    if (v.starts_with('v')) v.remove_prefix(1);
    if (!v.empty()) {
      cfg.APIVersion = std::string(v);
      pinned = true;
    }
  } else {
    // Without a version argument, the client negotiates exactly when the environment gave no
    // version either.
    cfg.Negotiate = !pinned;
  }
  return cfg;
}

// Compares part by part as numbers, so "1.9" is older than "1.24", which a text comparison would
// get wrong. A missing part counts as 0, making "1.40" equal to "1.40.0", and so does a part that
// does not start with a number.
int CompareAPIVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    auto next = [](std::string_view& s) {
      const std::size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      long n = 0;
      std::from_chars(part.data(), part.data() + part.size(), n);
      return n;
    };
    const long x = next(a);
    const long y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Slash, colon and at sign stay as they are because image names such as "localhost:5000/img" are
// placed in paths whole. Everything else outside the unreserved set is escaped byte by byte: a
// blank becomes "%20".
std::string EscapePath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c) || c == '/' || c == ':' || c == '@') {
      out += c;
    } else {
      // Without the cast, a byte above 0x7F could be negative where char is signed and would be
      // formatted with a minus sign.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<std::shared_ptr<DockerClient>> DockerClient::New(const ClientConfig& config) {
  const std::string& host = config.Host;
  const std::size_t sep = host.find("://");
  // Prepared once because each rejection of the host string below returns the same message.
  const Error bad(fmt::format("unable to parse docker host `{}`", host));
  if (sep == std::string::npos || sep == 0) return bad;
  const std::string proto = host.substr(0, sep);
  const std::string addr = host.substr(sep + 3);
  if (addr.empty()) return bad;

  // The daemon's peculiarities: curl's "Accept: */*" and form-style POSTs as the Docker client
  // has always sent them, its own error wording, and a stream that breaks after its headers
  // still handing out what arrived.
  httpclient::HttpClientOptions opts{.post_as_form = true,
                                     .default_accept = true,
                                     .stream_fails_early = false,
                                     .what = "docker api",
                                     .transport_error = &TransportError};
  bool tls = proto == "https";
  if (!config.TLSCertPath.empty()) {
    tls = true;
    opts.ca_file = config.TLSCertPath + "/ca.pem";
    opts.client_cert_file = config.TLSCertPath + "/cert.pem";
    opts.client_key_file = config.TLSCertPath + "/key.pem";
    CVN_RETURN_IF_ERROR(CheckReadable("CA certificate", opts.ca_file));
    CVN_RETURN_IF_ERROR(CheckReadable("client certificate", opts.client_cert_file));
    CVN_RETURN_IF_ERROR(CheckReadable("client key", opts.client_key_file));
  }
  std::string base_url;
  if (proto == "unix") {
    if (!addr.starts_with('/')) return bad;
    opts.unix_socket = addr;
    base_url = "http://docker";  // the daemon ignores the authority
  } else if (proto == "tcp" || proto == "http" || proto == "https") {
    std::string authority = addr;
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    if (authority.empty() || authority.find('/') != std::string::npos) return bad;
    base_url = (tls ? "https://" : "http://") + authority;
    if (tls) opts.tls = httpclient::TLSSettings{};  // verified, against ca.pem when given
  } else {
    return bad;
  }
  // The version may stay empty only while negotiation is due, since Ping fills it in. Without
  // negotiation an empty one would make Build leave the version out of the URL, so the default
  // takes its place.
  std::string version = config.APIVersion.empty() && !config.Negotiate
                            ? std::string(kDefaultAPIVersion)
                            : config.APIVersion;
  return std::shared_ptr<DockerClient>(new DockerClient(host, std::move(base_url),
                                                        HttpClient::New(std::move(opts)),
                                                        std::move(version), config.Negotiate));
}

DockerClient::DockerClient(std::string host, std::string base_url, std::shared_ptr<HttpClient> http,
                           std::string version, bool negotiate)
    : host_(std::move(host)),
      base_url_(std::move(base_url)),
      http_(std::move(http)),
      version_(std::move(version)),
      negotiate_(negotiate) {}

// Sends no request. Before negotiation has settled a version it reports the default, so the answer
// can change after the first call to the daemon.
std::string DockerClient::APIVersion() const {
  std::lock_guard lock(mu_);
  if (negotiate_ && version_.empty()) return std::string(kDefaultAPIVersion);
  return version_;
}

void DockerClient::Close() { http_->CloseIdle(); }

// Rewords only a failed connection, where the host is the useful thing to know, and keeps the
// original error as the cause. Other errors pass through unchanged.
Error DockerClient::Translate(Error err) const {
  if (const TransportFailure* tf = As<TransportFailure>(err);
      tf != nullptr && tf->CurlCode == CURLE_COULDNT_CONNECT) {
    return Error::WithCause(
        fmt::format("Cannot connect to the Docker daemon at {}. Is the docker daemon running?",
                    host_),
        std::move(err));
  }
  return err;
}

// Version "1.41", path "/containers/json" and the query all=1 give the base URL followed by
// "/v1.41/containers/json?all=1". The path is escaped here, so callers insert names and IDs raw;
// escaping them earlier would do it twice.
HttpRequest DockerClient::Build(const Call& call, std::string_view version) const {
  HttpRequest req;
  req.method = call.Method;
  req.url = base_url_;
  if (!version.empty()) req.url += fmt::format("/v{}", version);
  req.url += EscapePath(call.Path);
  char sep = '?';
  for (const auto& [k, v] : call.Query) {
    req.url += sep;
    req.url += QueryEscape(k);
    req.url += '=';
    req.url += QueryEscape(v);
    sep = '&';
  }
  req.headers = call.Headers;
  // A body is sent for POST alone, and the JSON content type is added only when there is something
  // in it.
  if (call.Method == "POST") {
    req.body = call.Body;
    if (!call.Body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  }
  return req;
}

// Uses the URL without a version, as the version may not be known yet, and calls http_ directly:
// going through Do would lead back here by way of VersionFor.
Status DockerClient::Ping(const Context& ctx) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = base_url_ + "/_ping";
  Result<HttpResponse> resp = http_->Do(ctx, req, kMaxErrorBody);
  // Only an answer other than 200 is asked again. A transport failure is returned at once.
  if (resp && resp->status != 200) {
    // Daemons that do not answer HEAD get the same question as a GET.
    req.method = "GET";
    resp = http_->Do(ctx, req, kMaxErrorBody);
  }
  if (!resp) return Translate(resp.error());
  if (resp->status < 200 || resp->status > 299) return DockerAPIError(resp->status, resp->body);
  // Locked only after the exchange, so other threads are not held up by the network. When several
  // pings overlap, the first to get here settles the version and the others find negotiate_
  // already false.
  std::lock_guard lock(mu_);
  if (negotiate_) {
    const std::string* server = resp->Header("api-version");
    std::string v =
        server != nullptr && !server->empty() ? *server : std::string(kFallbackAPIVersion);
    // The lower of the daemon's version and this client's default is used: a newer daemon is
    // addressed in the default version, an older one in its own.
    if (CompareAPIVersions(v, kDefaultAPIVersion) > 0) v = std::string(kDefaultAPIVersion);
    version_ = v;
    negotiate_ = false;
  }
  return OkStatus();
}

// The lock is released before Ping, which takes the same mutex itself. A failed ping leaves
// negotiate_ set, so the next call tries again.
Result<std::string> DockerClient::VersionFor(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!negotiate_) return version_;
  }
  CVN_RETURN_IF_ERROR(Ping(ctx));
  std::lock_guard lock(mu_);
  return version_;
}

Result<HttpResponse> DockerClient::Do(const Context& ctx, const Call& call) {
  CVN_ASSIGN_OR_RETURN(std::string version, VersionFor(ctx));
  Result<HttpResponse> resp = http_->Do(ctx, Build(call, version));
  if (!resp) return Translate(resp.error());
  if (resp->status < 200 || resp->status > 299) return DockerAPIError(resp->status, resp->body);
  return resp;
}

// The caller gets the body unread and has to consume and close it. `head` may be null and is
// written only on success; on a status outside 2xx the stream is read for its error text and
// closed here.
Result<std::unique_ptr<ReadCloser>> DockerClient::Stream(const Context& ctx, const Call& call,
                                                         HttpResponse* head) {
  CVN_ASSIGN_OR_RETURN(std::string version, VersionFor(ctx));
  HttpResponse h;
  Result<std::unique_ptr<ReadCloser>> stream = http_->Stream(ctx, Build(call, version), &h);
  if (!stream) return Translate(stream.error());
  if (h.status < 200 || h.status > 299) return StreamError(h.status, **stream);
  if (head != nullptr) *head = std::move(h);
  return stream;
}

Result<std::string> DockerClient::ServerVersion(const Context& ctx) {
  CVN_ASSIGN_OR_RETURN(HttpResponse resp, Do(ctx, Call{.Method = "GET", .Path = "/version"}));
  return StringMember(resp.body, "version", "Version");
}

// Only the status matters: success means the daemon knows the image, and the body is dropped.
Status DockerClient::ImageInspect(const Context& ctx, std::string_view image) {
  CVN_RETURN_IF_ERROR(
      Do(ctx, Call{.Method = "GET", .Path = fmt::format("/images/{}/json", image)}));
  return OkStatus();
}

Result<std::unique_ptr<ReadCloser>> DockerClient::ImagePull(const Context& ctx,
                                                            std::string_view image,
                                                            std::string_view auth) {
  // The tag follows the last ":" after the last "/", so a registry port stays in the name.
  std::string_view name = image;
  std::string_view tag = "latest";
  const std::size_t slash = image.rfind('/');
  const std::size_t colon = image.rfind(':');
  // In "localhost:5000/img" the last colon comes before the last slash, so it belongs to the port
  // and the tag stays "latest". In "localhost:5000/img:2" it comes after, which gives the tag "2".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    name = image.substr(0, colon);
    tag = image.substr(colon + 1);
  }
  Call call{.Method = "POST",
            .Path = "/images/create",
            .Query = {{"fromImage", std::string(name)}, {"tag", std::string(tag)}}};
  if (!auth.empty()) call.Headers.emplace_back("X-Registry-Auth", std::string(auth));
  // The daemon reports progress in the body while it pulls, so getting the stream back does not
  // mean that the image has arrived. The caller has to read it to the end.
  return Stream(ctx, call);
}

// Asks for stopped containers too (all=1), which the daemon otherwise leaves out.
Result<std::vector<ContainerSummary>> DockerClient::ContainerList(const Context& ctx,
                                                                  std::string_view label) {
  std::string filters;
  JsonWriter w(&filters);
  // For the label "a=b" this writes {"label":["a=b"]}. Build escapes it for the query string.
  w.BeginObject().Key("label").Strings({std::string(label)}).EndObject();
  IgnoreError(w.Finish(), "only NaN or infinities fail, and the filter holds no number");
  CVN_ASSIGN_OR_RETURN(HttpResponse resp,
                       Do(ctx, Call{.Method = "GET",
                                    .Path = "/containers/json",
                                    .Query = {{"all", "1"}, {"filters", filters}}}));
  std::vector<ContainerSummary> out;
  try {
    const nlohmann::json doc = nlohmann::json::parse(resp.body);
    // A wrong overall shape fails the whole call, whereas a missing or mistyped member of an entry
    // merely leaves its field unset.
    if (!doc.is_array()) return Error("decode container list: not an array");
    for (const nlohmann::json& item : doc) {
      if (!item.is_object()) return Error("decode container list: an entry is not an object");
      ContainerSummary c;
      if (auto id = item.find("Id"); id != item.end() && id->is_string()) {
        c.ID = id->get<std::string>();
      }
      // Takes the first name only. The daemon puts a slash in front of names, so "/job1" is stored
      // as "job1".
      if (auto names = item.find("Names"); names != item.end() && names->is_array() &&
                                           !names->empty() && names->front().is_string()) {
        c.Name = names->front().get<std::string>();
        if (c.Name.starts_with('/')) c.Name.erase(0, 1);
      }
      if (auto labels = item.find("Labels"); labels != item.end() && labels->is_object()) {
        for (const auto& [key, value] : labels->items()) {
          if (value.is_string()) c.Labels.emplace(key, value.get<std::string>());
        }
      }
      // An entry without an ID is left out, as there would be nothing to address the container by.
      if (!c.ID.empty()) out.push_back(std::move(c));
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("decode container list: {}", e.what()));
  }
  return out;
}

// As with images, success only says that the container exists; its details are not returned.
Status DockerClient::ContainerInspect(const Context& ctx, std::string_view name) {
  CVN_RETURN_IF_ERROR(
      Do(ctx, Call{.Method = "GET", .Path = fmt::format("/containers/{}/json", name)}));
  return OkStatus();
}

// With force the daemon also removes a running container, killing it first. Without it, the
// request would be refused for one that still runs.
Status DockerClient::ContainerRemove(const Context& ctx, std::string_view id) {
  CVN_RETURN_IF_ERROR(Do(ctx, Call{.Method = "DELETE",
                                   .Path = fmt::format("/containers/{}", id),
                                   .Query = {{"force", "1"}}}));
  return OkStatus();
}

// `body` must already be JSON, since it is sent unchanged under that content type. The returned ID
// is what the other container calls take.
Result<std::string> DockerClient::ContainerCreate(const Context& ctx, std::string_view name,
                                                  std::string body) {
  CVN_ASSIGN_OR_RETURN(HttpResponse resp, Do(ctx, Call{.Method = "POST",
                                                       .Path = "/containers/create",
                                                       .Query = {{"name", std::string(name)}},
                                                       .Body = std::move(body)}));
  return StringMember(resp.body, "create", "Id");
}

Status DockerClient::ContainerStart(const Context& ctx, std::string_view id) {
  CVN_RETURN_IF_ERROR(
      Do(ctx, Call{.Method = "POST", .Path = fmt::format("/containers/{}/start", id)}));
  return OkStatus();
}

// Follows the output until the container stops. Because tail=all includes what was written before
// the request, nothing is lost if this is called after the start. The bytes are passed on as the
// daemon sends them, without separating stdout from stderr.
Result<std::unique_ptr<ReadCloser>> DockerClient::ContainerLogs(const Context& ctx,
                                                                std::string_view id) {
  return Stream(
      ctx, Call{.Method = "GET",
                .Path = fmt::format("/containers/{}/logs", id),
                .Query = {{"stdout", "1"}, {"stderr", "1"}, {"follow", "1"}, {"tail", "all"}}});
}

// The daemon holds its answer back until the container is not running, so this call can last as
// long as the build. A container that was created but not yet started already meets the condition,
// so it has to be started before the wait.
Result<WaitResult> DockerClient::ContainerWait(const Context& ctx, std::string_view id) {
  CVN_ASSIGN_OR_RETURN(HttpResponse resp,
                       Do(ctx, Call{.Method = "POST",
                                    .Path = fmt::format("/containers/{}/wait", id),
                                    .Query = {{"condition", "not-running"}}}));
  WaitResult result;
  try {
    const nlohmann::json doc = nlohmann::json::parse(resp.body);
    // The exit code is required: reading its absence as 0 would turn an unreadable answer into a
    // successful run.
    if (!doc.is_object() || !doc.contains("StatusCode") || !doc["StatusCode"].is_number_integer()) {
      return Error("decode wait response: no StatusCode member");
    }
    result.StatusCode = doc["StatusCode"].get<std::int64_t>();
    // The error object is optional, and the message stays at its default unless the daemon sent
    // one as a string.
    if (auto it = doc.find("Error"); it != doc.end() && it->is_object()) {
      if (auto m = it->find("Message"); m != it->end() && m->is_string()) {
        result.ErrorMessage = m->get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("decode wait response: {}", e.what()));
  }
  return result;
}

// The answer is a tar stream, even when the path names a single file. It is not unpacked here, so
// the caller needs a tar reader.
Result<std::unique_ptr<ReadCloser>> DockerClient::CopyFromContainer(const Context& ctx,
                                                                    std::string_view id,
                                                                    std::string_view path) {
  return Stream(ctx, Call{.Method = "GET",
                          .Path = fmt::format("/containers/{}/archive", id),
                          .Query = {{"path", std::string(path)}}});
}

}  // namespace cvn::runner
