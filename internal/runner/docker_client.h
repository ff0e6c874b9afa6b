// The Docker Engine API client: the daemon address and API version from the standard client
// environment and the runner's settings, and the engine calls the runner makes.
//
// Address and version (ResolveClientConfig), in this order:
//   1. the standard environment: DOCKER_HOST (default "unix:///var/run/docker.sock"),
//      DOCKER_CERT_PATH (TLS with that directory's cert.pem, key.pem and ca.pem),
//      DOCKER_API_VERSION (pins the version and turns negotiation off);
//   2. the `host` setting, when set;
//   3. the `tls_cert_path` setting, when set (TLS as above);
//   4. the `api_version` setting with one leading "v" removed: a version pins it; nothing left
//      sets neither a version nor negotiation (the client's built-in default, API 1.45, applies);
//      an empty setting asks for negotiation (unless the environment pinned a version).
// The daemon's certificate is always verified against ca.pem, also when DOCKER_CERT_PATH is set
// without DOCKER_TLS_VERIFY (which other clients take as "skip verification").
//
// Negotiation pings the daemon once, before the first request that needs a version, and uses
// the lower of the built-in default and the daemon's Api-Version header ("1.24" when the daemon
// sends none). Paths then carry the "/v<version>" prefix.
//
// Every call takes a Context that bounds it: a call whose Context ends is aborted at once and
// returns the context's error. Daemon error responses read "Error response from daemon:
// <message>" (docker_errors.h).
//
// Thread-safety: one client serves every worker at once; all methods may be called
// concurrently. Close may be called while requests are in flight (it only drops idle
// connections).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
#include "internal/httpclient/httpclient.h"

namespace cvn::runner {

// The transport: the shared pooled HTTP client, set up for the daemon in DockerClient::New.
using httpclient::HttpClient;
using httpclient::HttpHeaders;
using httpclient::HttpRequest;
using httpclient::HttpResponse;

// The API version the client speaks when nothing else is said, and the highest it negotiates.
inline constexpr std::string_view kDefaultAPIVersion = "1.45";
// The daemon address without DOCKER_HOST or a setting.
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct ClientConfig {
  std::string Host{kDefaultDockerHost};
  // Directory holding ca.pem, cert.pem and key.pem; empty: no client certificate.
  std::string TLSCertPath{};
  // The pinned API version ("1.41"); empty: kDefaultAPIVersion unless Negotiate.
  std::string APIVersion{};
  bool Negotiate = false;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup ProcessEnv();

// Applies the standard environment and then the settings (see the file comment).
ClientConfig ResolveClientConfig(const EnvLookup& env, std::string_view host,
                                 std::string_view tls_cert_path, std::string_view api_version);

// The answer of the container wait call.
struct WaitResult {
  std::int64_t StatusCode = 0;
  std::string ErrorMessage;  // empty when the daemon reported none
};

// One container of a listing.
struct ContainerSummary {
  std::string ID;
  std::string Name;  // the first of its names, without the leading "/"
  std::map<std::string, std::string> Labels;
};

// Compares dotted API versions numerically: negative, 0 or positive.
int CompareAPIVersions(std::string_view a, std::string_view b);

class DockerClient {
 public:
  // A request: method, path without the version prefix ("/containers/x/start"), query
  // parameters (escaped here), extra headers and a JSON body (POST).
  struct Call {
    std::string Method{};
    std::string Path{};
    std::vector<std::pair<std::string, std::string>> Query{};
    HttpHeaders Headers{};
    std::string Body{};
  };

  // Fails with "unable to parse docker host `<host>`" for an address it cannot use, and when a
  // TLS file cannot be read ("could not read CA certificate ...").
  static Result<std::shared_ptr<DockerClient>> New(const ClientConfig& config);

  // The daemon address in effect, as configured ("unix:///run/docker.sock").
  const std::string& DaemonHost() const { return host_; }
  // The API version requests use now; before a pending negotiation, the built-in default.
  std::string APIVersion() const;

  // HEAD /_ping (GET when the daemon refuses HEAD); negotiates the version when asked to and not
  // done yet. Fails when the daemon cannot be reached or answers with an error.
  Status Ping(const Context& ctx);

  // Drops idle connections. Always succeeds.
  void Close();

  // A whole request; a status outside 2xx gives the daemon's error.
  Result<HttpResponse> Do(const Context& ctx, const Call& call);
  // A streamed request; a status outside 2xx gives the daemon's error (the stream is closed).
  Result<std::unique_ptr<ReadCloser>> Stream(const Context& ctx, const Call& call,
                                             HttpResponse* head = nullptr);

  // GET /version: the "Version" member.
  Result<std::string> ServerVersion(const Context& ctx);
  // GET /images/<name>/json: success when present; IsNotFound when absent.
  Status ImageInspect(const Context& ctx, std::string_view image);
  // POST /images/create: the progress stream. `auth` is the X-Registry-Auth value or empty.
  Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, std::string_view image,
                                                std::string_view auth);
  // GET /containers/json?all=1 filtered by `label` ("key=value"): every container that carries
  // it, running or not.
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx, std::string_view label);
  // GET /containers/<name>/json: success when it exists; IsNotFound when not.
  Status ContainerInspect(const Context& ctx, std::string_view name);
  // DELETE /containers/<id>?force=1 (volumes and links kept).
  Status ContainerRemove(const Context& ctx, std::string_view id);
  // POST /containers/create?name=<name> with the configuration as JSON; the new id.
  Result<std::string> ContainerCreate(const Context& ctx, std::string_view name, std::string body);
  // POST /containers/<id>/start.
  Status ContainerStart(const Context& ctx, std::string_view id);
  // GET /containers/<id>/logs, stdout and stderr, followed, all of it, no time stamps: the
  // multiplexed stream.
  Result<std::unique_ptr<ReadCloser>> ContainerLogs(const Context& ctx, std::string_view id);
  // POST /containers/<id>/wait?condition=not-running: blocks until the container stops.
  Result<WaitResult> ContainerWait(const Context& ctx, std::string_view id);
  // GET /containers/<id>/archive?path=<path>: the tar stream.
  Result<std::unique_ptr<ReadCloser>> CopyFromContainer(const Context& ctx, std::string_view id,
                                                        std::string_view path);

 private:
  DockerClient(std::string host, std::string base_url, std::shared_ptr<HttpClient> http,
               std::string version, bool negotiate);

  // The version prefix for a request, negotiating first when that is still pending.
  Result<std::string> VersionFor(const Context& ctx);
  // The request refers to call.Body; `call` must outlive it.
  HttpRequest Build(const Call& call, std::string_view version) const;
  // Turns a transport failure into the client's wording.
  Error Translate(Error err) const;

  const std::string host_;  // constant after construction
  // "http://docker" for a Unix socket, else "http(s)://host:port"; constant after construction.
  const std::string base_url_;
  const std::shared_ptr<HttpClient> http_;  // constant after construction

  mutable std::mutex mu_;
  std::string version_;     // protected by mu_
  bool negotiate_ = false;  // protected by mu_; true while a negotiation is pending
};

// Percent-encodes a path piece, keeping "/", ":" and "@" (image names travel unescaped). Query
// values are form-encoded with QueryEscape (url.h).
std::string EscapePath(std::string_view s);

}  // namespace cvn::runner
