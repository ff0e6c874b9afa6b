/*
 * Fetches the text of a tag's release from the API of a configured forge. ReleaseBody splits the
 * module's endpoint, looks its host up among the configured ones, and lets request build the
 * address and the token header. It then follows redirects itself, one hop at a time, because the
 * token has to be dropped as soon as the origin changes. ReleaseBodyMember finally picks the text
 * out of the JSON. Each failure on this path ends in an empty string, so a caller cannot tell it
 * from a release without notes.
 */
#include "internal/discover/forge.h"

#include <fmt/format.h>

#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/netip.h"
#include "internal/base/url.h"
#include "internal/discover/text.h"

namespace cvn::discover {

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "cvn-server";

std::string TrimSlashesRight(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  if (AsciiLower(host) == "localhost") return true;
  Result<IPAddr> ip = IPAddr::Parse(host);
  return ip.has_value() && ip->IsLoopback();
}

// Scheme, host and port of an absolute URL; the port defaults by scheme.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view address) {
  Result<URL> u = URL::Parse(address);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Hostname().empty()) {
    return std::nullopt;
  }
  std::string port = u->Port();
  if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
  return Origin{u->Scheme, AsciiLower(u->Hostname()), port};
}

// Whether a token may travel to this address: over https, or over http to a loopback host.
bool TokenAllowed(const Origin& o) {
  return o.scheme == "https" || (o.scheme == "http" && IsLoopbackHost(o.host));
}

// The target of a redirect, resolved against the address it came from; nothing when it does not
// parse.
std::optional<std::string> Resolve(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  dest.remove_fragment();
  return std::string(dest.buffer());
}

// Other 3xx statuses, such as 304, are not followed and end at the check for 200 in ReleaseBody.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string ReleaseBodyMember(std::string_view answer) {
  // Parsing without exceptions gives a discarded value for malformed text. The ordered type keeps
  // members in document order, which "the last one wins" depends on: sorted keys would put "BODY"
  // before "body" and change the result.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  std::string body;
  for (const auto& [key, value] : doc.items()) {
    if (AsciiLower(key) != "body" || value.is_null()) continue;
    // A body of another type voids the whole answer, even when an earlier member held text.
    if (!value.is_string()) return "";
    body = value.get<std::string>();
  }
  return body;
}

std::shared_ptr<HTTPForge> NewHTTPForge(const std::vector<ForgeHost>& list) {
  std::map<std::string, ForgeHost> hosts;
  for (const ForgeHost& h : list) {
    const std::string_view host = TrimUnicodeSpace(h.Host);
    if (host.empty() || TrimUnicodeSpace(h.Token).empty()) continue;
    // Only the key is normalised. The stored entry keeps its host as written, so request trims and
    // lower-cases it again.
    hosts[AsciiLower(host)] = h;
  }
  if (hosts.empty()) return nullptr;
  auto forge = std::make_shared<HTTPForge>();
  forge->Hosts = std::move(hosts);
  httpclient::HttpClientOptions opts;
  opts.decompress = true;
  opts.what = "forge";
  forge->Client = httpclient::HttpClient::New(std::move(opts));
  return forge;
}

std::optional<std::pair<std::string, std::string>> splitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // This has to follow the trimming of slashes, or "Owner/Repo.git/" would keep its suffix.
  if (path.ends_with(".git")) path.remove_suffix(4);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = path.substr(0, slash);
  const std::string_view repo = path.substr(slash + 1);
  if (owner.empty() || repo.empty() || repo.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(owner), std::string(repo));
}

std::optional<ForgeRepo> splitEndpoint(std::string_view endpoint) {
  const std::string_view e = TrimUnicodeSpace(endpoint);
  if (e.empty()) return std::nullopt;
  std::string host;
  std::optional<std::pair<std::string, std::string>> path;
  if (e.starts_with("http://") || e.starts_with("https://") || e.starts_with("ssh://")) {
    Result<URL> u = URL::Parse(e);
    if (!u) return std::nullopt;
    host = AsciiLower(u->Hostname());
    path = splitPath(u->Path);
  } else {
    const std::size_t at = e.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = e.substr(at + 1);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = AsciiLower(rest.substr(0, colon));
    path = splitPath(rest.substr(colon + 1));
  }
  if (host.empty() || !path) return std::nullopt;
  return ForgeRepo{std::move(host), std::move(path->first), std::move(path->second)};
}

Result<ForgeRequest> HTTPForge::request(std::string_view owner, std::string_view repo,
                                        std::string_view tag, const ForgeHost& host) const {
  // Each part is escaped separately, so a slash inside a tag stays within one segment: release/1.0
  // becomes release%2F1.0.
  const std::string path =
      PathEscape(owner) + "/" + PathEscape(repo) + "/releases/tags/" + PathEscape(tag);
  const std::string host_name = AsciiLower(TrimUnicodeSpace(host.Host));
  std::string base = TrimSlashesRight(host.BaseURL);
  ForgeRequest req;
  if (host.Kind == kForgeGitHub) {
    if (host_name == "github.com") {
      // A configured BaseURL is ignored for github.com, so its token goes to GitHubAPIBase and
      // nowhere else.
      base = TrimSlashesRight(GitHubAPIBase);
    } else if (base.empty()) {
      base = "https://" + host_name + "/api/v3";
    }
    req.URL = base + "/repos/" + path;
    req.Headers.emplace_back("Authorization", "Bearer " + host.Token);
  } else if (host.Kind == kForgeForgejo) {
    if (base.empty()) base = "https://" + host_name;
    req.URL = base + "/api/v1/repos/" + path;
    req.Headers.emplace_back("Authorization", "token " + host.Token);
  } else {
    return Error("unknown forge kind " + Quote(host.Kind));
  }
  // The check reads the finished address, so it covers configured bases and built-in defaults
  // alike.
  const std::optional<Origin> origin = OriginOf(req.URL);
  if (!origin || !TokenAllowed(*origin)) {
    return Error(fmt::format(
        "forge address {} is not https; the token is sent only over https or to a loopback "
        "address",
        base));
  }
  req.Headers.emplace_back("Accept", "application/json");
  req.Headers.emplace_back("User-Agent", std::string(kUserAgent));
  return req;
}

std::string HTTPForge::ReleaseBody(const Context& ctx, std::string_view endpoint,
                                   std::string_view tag) const {
  if (Hosts.empty()) return "";
  const std::optional<ForgeRepo> repo = splitEndpoint(endpoint);
  if (!repo) return "";
  const auto host = Hosts.find(repo->Host);
  if (host == Hosts.end()) return "";
  Result<ForgeRequest> built = request(repo->Owner, repo->Repo, tag, host->second);
  if (!built) return "";

  // A forge that was not built by NewHTTPForge may have no client. A temporary one serves this
  // call and is not stored, since the method is const and may run on several threads.
  std::shared_ptr<httpclient::HttpClient> client = Client;
  if (!client) {
    httpclient::HttpClientOptions opts;
    opts.decompress = true;
    opts.what = "forge";
    client = httpclient::HttpClient::New(std::move(opts));
  }
  // The deadline is set once, before the loop, so all hops share it instead of each getting a
  // fresh one.
  auto [limited, cancel] = WithTimeout(ctx, Timeout);
  httpclient::HttpRequest req;
  req.method = "GET";
  req.url = built->URL;
  req.headers = built->Headers;
  for (int redirects = 0;; ++redirects) {
    Result<httpclient::HttpResponse> resp = client->Do(limited, req, kMaxReleaseBody);
    if (!resp) return "";
    if (IsRedirect(resp->status)) {
      const std::string* location = resp->Header("location");
      // The count starts at 0, so ten redirects are followed and an eleventh request that is
      // redirected again ends the exchange.
      if (location == nullptr || redirects == kMaxRedirects) return "";
      const std::optional<std::string> next = Resolve(req.url, *location);
      if (!next) return "";
      const std::optional<Origin> from = OriginOf(req.url);
      const std::optional<Origin> to = OriginOf(*next);
      if (!to) return "";  // only http and https are followed
      // Each hop is compared with the one before it. The header is erased from the request that
      // later hops reuse, so a redirect back to the first origin goes without the token. A change
      // from https to http on the same host also counts as another origin.
      if (from != to) {
        std::erase_if(req.headers,
                      [](const auto& h) { return AsciiLower(h.first) == "authorization"; });
      }
      req.url = *next;
      continue;
    }
    if (resp->status != 200) return "";
    return ReleaseBodyMember(resp->body);
  }
}

}  // namespace cvn::discover
