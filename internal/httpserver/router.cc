/*
 * Turns patterns into lists of segments at registration and picks one route per request. Handle
 * and Match cut paths with the same SplitPath, so pattern and request segments line up by index.
 * Match scans the whole table, keeps the best candidate by MoreSpecific, and stores path values
 * for the winner only. The handler pointer it returns points into the table, so a later Handle may
 * leave it dangling.
 */
#include "internal/httpserver/router.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/url.h"

namespace cvn::httpserver {
namespace {

// The raw segments of an escaped path that starts with "/": "/a/b" gives {"a", "b"}, "/" gives
// {""}, "/a/" gives {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // `path` must not be empty, which both callers ensure by checking for the leading "/". The views
  // returned point into the caller's string.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Status Router::Handle(std::string_view pattern, HandlerFunc handler) {
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (const std::size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
  }
  if (!path.starts_with('/')) {
    return Error(fmt::format("pattern {}: the path must start with \"/\"", Quote(pattern)));
  }
  std::vector<std::string_view> parts = SplitPath(path);
  // An empty last part means the path ended in "/". It becomes the prefix flag: "/a/" keeps {"a"},
  // and "/" keeps no segments at all.
  if (parts.back().empty()) {
    route.prefix = true;
    parts.pop_back();
  }
  for (std::string_view part : parts) {
    Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      seg.wildcard = true;
      seg.text = std::string(part.substr(1, part.size() - 2));
    } else if (part.empty() || part.find_first_of("{}") != std::string_view::npos) {
      // Reached for an empty segment inside the path, as in "/a//b", and for braces that do not
      // enclose the whole segment, as in "x{id}".
      return Error(fmt::format("pattern {}: bad segment {}", Quote(pattern), Quote(part)));
    } else {
      seg.text = std::string(part);
    }
    route.segments.push_back(std::move(seg));
  }
  for (const Route& r : routes_) {
    if (r.pattern == route.pattern) {
      return Error(fmt::format("pattern {} is registered twice", Quote(pattern)));
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return OkStatus();
}

// The leftmost difference in kind decides before length does: for "/a/b/c", the pattern "/a/b/"
// beats "/a/{x}/{y}" because its second segment is a literal.
bool Router::MoreSpecific(const Route& a, const Route& b, std::string_view method) {
  const std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  // Both methods can differ only for a HEAD request, which GET patterns take too. Equal methods
  // give false, so neither route beats the other.
  return a.method == method && b.method != method;
}

const HandlerFunc* Router::Match(Request& req) const {
  // The middleware before the table reads paths from their "/"; one without it matches nothing.
  if (!req.RawPath.starts_with('/')) return nullptr;
  const std::vector<std::string_view> raw = SplitPath(req.RawPath);
  std::vector<std::optional<std::string>> decoded(raw.size());
  auto segment = [&](std::size_t i) -> const std::optional<std::string>& {
    // Each segment is decoded at most once, when a pattern first needs it. A bad escape becomes
    // "", which no wildcard or literal accepts, so only a prefix pattern that ends before that
    // segment can still match.
    if (!decoded[i]) {
      auto d = PathUnescape(raw[i]);
      decoded[i] = d ? std::move(*d) : std::string();
    }
    return decoded[i];
  };

  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!r.method.empty() && r.method != req.Method &&
        !(r.method == "GET" && req.Method == "HEAD")) {
      continue;
    }
    // A prefix pattern needs at least one more segment (possibly empty) after its own.
    if (r.prefix ? raw.size() < r.segments.size() + 1 : raw.size() != r.segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
      const std::string& value = *segment(i);
      ok = r.segments[i].wildcard ? !value.empty() : value == r.segments[i].text;
    }
    if (!ok) continue;
    // On a tie the route registered first stays: "/a/{x}" and "/a/{y}" differ as text, so both can
    // be registered.
    if (best == nullptr || MoreSpecific(r, *best, req.Method)) best = &r;
  }
  if (best == nullptr) return nullptr;
  req.PathValues.clear();
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].wildcard) req.PathValues[best->segments[i].text] = *segment(i);
  }
  return &best->handler;
}

void Router::Serve(ResponseWriter& w, Request& req) const {
  if (const HandlerFunc* h = Match(req)) (*h)(w, req);
}

}  // namespace cvn::httpserver
