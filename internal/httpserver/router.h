// The route table's matcher: method-and-path patterns.
//
// A pattern is "[METHOD ]PATH". PATH is a sequence of "/"-separated segments, each a literal or
// a wildcard "{name}" that matches exactly one non-empty segment; a PATH ending in "/" matches
// every path that starts with it ("/" matches everything). Without a METHOD the pattern takes
// every method; a GET pattern also takes HEAD.
//
// Matching splits the escaped request path on "/" first and percent-decodes each segment after,
// so "%2F" inside a segment stays within that segment ("a%2Fb" is the one value "a/b"). Literals
// are compared with the decoded segments. When several patterns match, the most specific wins:
// compared segment by segment from the left, a literal beats a wildcard; an exact path beats a
// prefix; then a pattern with a method beats one without, and an explicit HEAD beats GET.
// Paths are not cleaned: "//x" or "/a/../b" match only patterns written that way, and a request
// path that does not start with "/" matches nothing.
//
// Nothing is answered by the router itself: a request no pattern takes goes to the fallback
// handler (the "/" pattern, when one is registered), and without one to nothing at all.
//
// Thread-safety: Handle during set-up only; Serve and Match from any number of threads after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"

namespace cvn::httpserver {

class Router {
 public:
  // Registers `handler` for `pattern`. Fails for a malformed pattern and for one registered
  // before ("pattern \"GET /x\" is registered twice").
  Status Handle(std::string_view pattern, HandlerFunc handler);

  // The handler for `req` with its {name} values stored in req.PathValues, or null.
  const HandlerFunc* Match(Request& req) const;

  // Serves `req` with the matching handler; does nothing when none matches.
  void Serve(ResponseWriter& w, Request& req) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    bool prefix = false;  // PATH ended in "/"
    HandlerFunc handler;
  };

  // Whether `a` is more specific than `b` (both match the same request).
  static bool MoreSpecific(const Route& a, const Route& b, std::string_view method);

  std::vector<Route> routes_;
};

}  // namespace cvn::httpserver
