// Forge release notes: `HTTPForge` asks the REST API of the forge that hosts a module for the
// release of a tag and returns the release's body text.
//
// It knows the forge hosts an operator configured with an API token, maps a module's git
// endpoint (an http, https or ssh URL, or the scp form user@host:owner/repo) to a host, owner and
// repository, and speaks two APIs:
//  - "github": GET <api>/repos/{owner}/{repo}/releases/tags/{tag} with "Authorization: Bearer
//    <token>". For the public host github.com, <api> is the public API (https://api.github.com);
//    for any other host (a self-hosted instance) it is the host's base_url, or
//    https://<host>/api/v3 without one, so a token is only ever sent to the host it was
//    configured for.
//  - "forgejo": GET <base_url or https://<host>>/api/v1/repos/{owner}/{repo}/releases/tags/{tag}
//    with "Authorization: token <token>".
// Both send "Accept: application/json" and a User-Agent, and accept a compressed answer.
//
// The token is a secret: it is never logged, never sent over plain http except to a loopback
// address (such a request is not made at all), and not carried along a redirect to another
// origin (scheme, host and port); redirects are followed up to 10 times, to http and https only.
//
// Every request is bounded by Timeout (10 s, the whole exchange with redirects and body) and the
// caller's context; the answer by 262144 bytes after decompression. Any failure (an unknown
// host, an endpoint of another shape, a refused request, a status other than 200, a transport
// error, a time-out, an oversized body, JSON that is not one object with a text "body") gives an
// empty text: release notes are an optional extra source.
//
// Thread-safety: an HTTPForge is built at start-up and only read afterwards; ReleaseBody may run
// on any number of threads at once (the HTTP client is pooled).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/discoverer.h"
#include "internal/httpclient/httpclient.h"

namespace cvn::discover {

// Which API a forge speaks: "github" or "forgejo".
using ForgeKind = std::string;
inline constexpr std::string_view kForgeGitHub = "github";
inline constexpr std::string_view kForgeForgejo = "forgejo";

// The public API of github.com.
inline constexpr std::string_view kGitHubAPIBase = "https://api.github.com";
// The most bytes of a release answer, after decompression.
inline constexpr std::size_t kMaxReleaseBody = 262144;

// One configured forge.
struct ForgeHost {
  std::string Host;     // host name as module endpoints name it, no port
  ForgeKind Kind;       // "github" or "forgejo"
  std::string Token;    // API token: a secret, never logged
  std::string BaseURL;  // the API's base address when it is not the default; may be empty
};

// One request to a forge: the address and its headers.
struct ForgeRequest {
  std::string URL;
  httpclient::HttpHeaders Headers;
};

// The host, owner and repository of a module endpoint.
struct ForgeRepo {
  std::string Host;  // lower-cased, without port
  std::string Owner;
  std::string Repo;
  friend bool operator==(const ForgeRepo&, const ForgeRepo&) = default;
};

class HTTPForge final : public Forge {
 public:
  // Configured forges by host name, trimmed and lower-cased.
  std::map<std::string, ForgeHost> Hosts;
  // The pooled client every request goes through.
  std::shared_ptr<httpclient::HttpClient> Client;
  // The limit of one whole exchange.
  std::chrono::milliseconds Timeout{10000};
  // The API base of github.com; tests point it at a local server.
  std::string GitHubAPIBase{kGitHubAPIBase};

  // Forge:
  std::string ReleaseBody(const Context& ctx, std::string_view endpoint,
                          std::string_view tag) const override;

  // The request for the release of `tag`. Errors: "unknown forge kind "<kind>"", and "forge address
  // <address> is not https; the token is sent only over https or to a loopback address".
  Result<ForgeRequest> request(std::string_view owner, std::string_view repo, std::string_view tag,
                               const ForgeHost& host) const;
};

// The forge over the entries whose host and token both hold more than white space, keyed by the
// host trimmed and lower-cased (a later entry replaces an earlier one); null when none
// qualifies.
std::shared_ptr<HTTPForge> NewHTTPForge(const std::vector<ForgeHost>& list);

// The host, owner and repository of an endpoint: "http://", "https://" and "ssh://" endpoints
// are parsed as URLs (host name lower-cased, without port; the path decoded); other endpoints
// holding "@" and ":" are read in the scp form "user@host:owner/repo". Anything else (git://, a
// local path, a nested group) gives nothing.
std::optional<ForgeRepo> splitEndpoint(std::string_view endpoint);
// The release text of a forge answer: the member "body" of the one JSON object the answer holds
// (nothing but white space may follow it), its name matched without regard to ASCII case, the
// last such member winning and a null one leaving it unset. "" when the member is absent, and
// for anything else: malformed JSON, not an object, a body that is not text.
std::string ReleaseBodyMember(std::string_view answer);

// Owner and repository of a path: slashes trimmed at both ends, one ".git" removed, exactly two
// non-empty segments.
std::optional<std::pair<std::string, std::string>> splitPath(std::string_view path);

}  // namespace cvn::discover
