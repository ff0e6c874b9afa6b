// URLs: parsing, serialising, redacting and percent-encoding, and form-encoded queries.
//
// Connection strings, origins, donation links and SDK addresses are checked and printed back in
// exact texts, so parsing, printing and escaping follow the rules below byte for byte, which are
// looser than a strict RFC 3986 reading in places. In particular:
//
//  - Parse accepts absolute URLs and relative references alike. The scheme is lower-cased; the
//    path and fragment are stored decoded, with the original spelling kept in RawPath /
//    RawFragment only when it differs from the default encoding. The query is kept as written.
//  - Parse refuses ASCII control characters anywhere ("net/url: invalid control character in
//    URL"), a non-numeric port ("invalid port \":x\" after host"), malformed %-escapes, a first
//    path segment of a relative reference holding ':', and characters not allowed in a host.
//    It does not resolve, normalise or look anything up.
//  - An authority with "@" always yields a User, even an empty one ("http://@host").
//
// Errors: Parse fails with `parse "<input>": <reason>`; the input is quoted
// whole, so a caller that parses text holding a password must not pass this error on to a log or
// a client (the payload `URLError` gives the reason alone). The unescape functions fail with
// `invalid URL escape "%zz"`.
//
// Thread-safety: values and pure functions; use from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cvn {

// The payload of a URL parse error: `Op` is "parse", `URL` the input, `Reason` the bare cause.
struct URLError {
  std::string Op;
  std::string URL;
  std::string Reason;
};

// The user name and optional password of a URL's authority.
class Userinfo {
 public:
  // A user name without a password.
  static Userinfo User(std::string username);
  // A user name and a password, possibly empty but present ("user:@host").
  static Userinfo UserPassword(std::string username, std::string password);

  const std::string& Username() const { return username_; }
  // The password; meaningful only when HasPassword().
  const std::string& Password() const { return password_; }
  bool HasPassword() const { return password_set_; }

  // "user" or "user:password", each escaped by the userinfo rules (so "@", "/", "?" and ":"
  // inside them come out as %40, %2F, %3F and %3A).
  std::string String() const;

  bool operator==(const Userinfo&) const = default;

 private:
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

// Decoded query parameters: each key maps to its values in the order they
// were added or appeared. Keys are held sorted, which is also the order Encode writes them in.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Replaces all values of `key` with `value`.
  void Set(const std::string& key, std::string value);
  // Appends `value` to the values of `key`.
  void Add(const std::string& key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // Every value of `key` in order; empty when there is none.
  std::vector<std::string> All(std::string_view key) const;

  // "a=1&a=2&b=x+y": keys in sorted order, each value form-encoded with QueryEscape; "" when
  // empty.
  std::string Encode() const;

  const Map& Entries() const { return map_; }
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }

  bool operator==(const Values&) const = default;

 private:
  Map map_;
};

// Parses a form-encoded query ("a=1&b=x+y"). Pairs are split on "&"; a pair holding ";" is
// refused ("invalid semicolon separator in query"), as is a malformed escape. Parsing goes on
// after a bad pair; the first error (or the last semicolon error) is what fails.
Result<Values> ParseQuery(std::string_view query);

// Form encoding of one query component: space becomes "+", everything but letters, digits and
// "-_.~" is %XX-escaped (upper-case hex).
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape: "+" becomes space, %XX is decoded; malformed escapes fail.
Result<std::string> QueryUnescape(std::string_view s);
// Escaping of one path segment: like QueryEscape, but space becomes %20 and ":@&=+$" stay.
std::string PathEscape(std::string_view s);
// The inverse of PathEscape: %XX is decoded, "+" stays; malformed escapes fail.
Result<std::string> PathUnescape(std::string_view s);

// A parsed URL. The general form is
//   [scheme:][//[userinfo@]host][/]path[?query][#fragment]
// or, with a scheme and a path that does not start with "/", scheme:opaque[?query][#fragment].
struct URL {
  std::string Scheme;            // lower case, without ":"
  std::string Opaque;            // encoded opaque data
  std::optional<Userinfo> User;  // present whenever the authority holds "@"
  std::string Host;              // "host" or "host:port"; IPv6 in brackets, as written
  std::string Path;              // decoded
  std::string RawPath;           // encoded form, only when it differs from EscapedPath's default
  bool OmitHost = false;         // "scheme:/path": no authority was written
  bool ForceQuery = false;       // a "?" with an empty query was written
  std::string RawQuery;          // encoded, without "?"
  std::string Fragment;          // decoded, without "#"
  std::string RawFragment;       // encoded form, only when it differs from the default

  static Result<URL> Parse(std::string_view raw);

  // The host without port and without IPv6 brackets ("[::1]:80" gives "::1"). A port that is not
  // all digits is not split off.
  std::string Hostname() const;
  // The port digits, or "" when there is none.
  std::string Port() const;
  // The query parsed leniently: malformed pairs are skipped.
  Values Query() const;

  // The path in its encoded form: RawPath when it is a valid spelling of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;

  // The normal form of the URL: scheme, "//" and the authority when there is a host or user,
  // the escaped path (or the opaque part), "?query" when set, "#fragment" when set.
  std::string String() const;
  // String() with a set password replaced by "xxxxx".
  std::string Redacted() const;

  bool operator==(const URL&) const = default;
};

}  // namespace cvn
