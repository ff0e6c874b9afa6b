#include "internal/base/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <string>
#include <utility>

#include "internal/base/format.h"

namespace cvn {
namespace {

// The parts of a URL that escape differently.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool In(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether byte `c` must be %-escaped in the given part of a URL. Looser than RFC 3986 in places (a
// whole path keeps "/;,"; a host keeps "<>\"").
constexpr bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // A host may hold sub-delimiters, ":" before a port, brackets around IPv6, and "<>\"" which
  // the parser would refuse anyway if they were escaped.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;  // unreserved marks
  if (In(c, "$&+,/:;=?@")) {        // reserved: each part of a URL allows a few of them
    switch (mode) {
      case Mode::kPath:
        return c == '?';  // the path is handled whole, so "/;," stay
      case Mode::kPathSegment:
        return In(c, "/;,?");
      case Mode::kUserPassword:
        return In(c, "@/?:");  // ":" separates the password
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      case Mode::kHost:
      case Mode::kZone:
        break;
    }
  }
  // A fragment keeps the sub-delimiters that RFC 2396 did not reserve, except "'".
  if (mode == Mode::kFragment && In(c, "!()*")) return false;
  return true;
}

template <Mode M>
struct Unreserved {
  constexpr bool operator()(char c) const noexcept {
    return !ShouldEscape(static_cast<unsigned char>(c), M);
  }
};

// The bytes each mode leaves as they are, as Boost.URL character sets for its encoder.
constexpr boost::urls::grammar::lut_chars kPathChars(Unreserved<Mode::kPath>{});
constexpr boost::urls::grammar::lut_chars kPathSegmentChars(Unreserved<Mode::kPathSegment>{});
constexpr boost::urls::grammar::lut_chars kHostChars(Unreserved<Mode::kHost>{});
constexpr boost::urls::grammar::lut_chars kUserPasswordChars(Unreserved<Mode::kUserPassword>{});
constexpr boost::urls::grammar::lut_chars kQueryComponentChars(Unreserved<Mode::kQueryComponent>{});
constexpr boost::urls::grammar::lut_chars kFragmentChars(Unreserved<Mode::kFragment>{});

std::string Escape(std::string_view s, Mode mode) {
  boost::urls::encoding_opts opts;
  const boost::urls::grammar::lut_chars* chars = &kPathChars;
  switch (mode) {
    case Mode::kPath:
      break;
    case Mode::kPathSegment:
      chars = &kPathSegmentChars;
      break;
    case Mode::kHost:
    case Mode::kZone:
      chars = &kHostChars;
      break;
    case Mode::kUserPassword:
      chars = &kUserPasswordChars;
      break;
    case Mode::kQueryComponent:
      chars = &kQueryComponentChars;
      opts.space_as_plus = true;
      break;
    case Mode::kFragment:
      chars = &kFragmentChars;
      break;
  }
  return boost::urls::encode(s, *chars, opts);
}

constexpr bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

Error InvalidHostError(std::string_view s) {
  return Error("invalid character " + Quote(s) + " in host name");
}

// Decodes the %-escapes of `s`, having first checked every one (and, in a host, which bytes may
// appear or be escaped).
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      // A host may %-escape only non-ASCII bytes, except "%25" that introduces an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return EscapeError(esc);
      if (mode == Mode::kZone) {
        // A zone may escape only what it could also hold as it is (and a space, for Windows).
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return EscapeError(esc);
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return InvalidHostError(s.substr(i, 1));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ContainsCtlByte(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 0x7f) return true;
  }
  return false;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether `s` is an acceptable encoded spelling for the mode: nothing in it needs escaping
// except the sub-delimiters, brackets and escapes that ShouldEscape leaves alone.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!In(b, "!$&'()*+,;=:@[]%") && ShouldEscape(b, mode)) return false;
  }
  return true;
}

// Splits "scheme:rest". No scheme (a first byte that is not a letter, or no ":" before a byte
// that cannot be in a scheme) gives an empty scheme and the whole input.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal (RFC 3986, with RFC 6874 zones): "[fe80::1%25en0]:80".
    const std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
    const std::size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      CVN_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      CVN_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, i - zone), Mode::kZone));
      CVN_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (const std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

// RFC 3986 userinfo characters, plus "%" and "@"; any non-ASCII byte fails.
bool ValidUserinfo(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!IsAlnum(b) && !In(b, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& url) {
  const std::size_t at = authority.rfind('@');
  CVN_ASSIGN_OR_RETURN(
      url.Host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return OkStatus();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    CVN_ASSIGN_OR_RETURN(std::string username, Unescape(userinfo, Mode::kUserPassword));
    url.User = Userinfo::User(std::move(username));
  } else {
    CVN_ASSIGN_OR_RETURN(std::string username,
                         Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    CVN_ASSIGN_OR_RETURN(std::string password,
                         Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    url.User = Userinfo::UserPassword(std::move(username), std::move(password));
  }
  return OkStatus();
}

Status SetPath(std::string_view p, URL& url) {
  CVN_ASSIGN_OR_RETURN(url.Path, Unescape(p, Mode::kPath));
  // Keep the written spelling only when the default encoding would not reproduce it.
  if (Escape(url.Path, Mode::kPath) == p) {
    url.RawPath.clear();
  } else {
    url.RawPath = std::string(p);
  }
  return OkStatus();
}

Status SetFragment(std::string_view f, URL& url) {
  CVN_ASSIGN_OR_RETURN(url.Fragment, Unescape(f, Mode::kFragment));
  if (Escape(url.Fragment, Mode::kFragment) == f) {
    url.RawFragment.clear();
  } else {
    url.RawFragment = std::string(f);
  }
  return OkStatus();
}

// Parses the text before "#": scheme, then authority and path, or the opaque part, and the query.
Result<URL> ParseNoFragment(std::string_view raw) {
  if (ContainsCtlByte(raw)) return Error("net/url: invalid control character in URL");
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  CVN_ASSIGN_OR_RETURN(auto split, GetScheme(raw));
  url.Scheme = std::string(split.first);
  for (char& c : url.Scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = split.second;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986 section 3).
      url.Opaque = std::string(rest);
      return url;
    }
    // A relative reference whose first segment holds ":" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    CVN_RETURN_IF_ERROR(ParseAuthority(authority, url));
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    url.OmitHost = true;
  }
  CVN_RETURN_IF_ERROR(SetPath(rest, url));
  return url;
}

Error ParseError(std::string_view input, const Error& cause) {
  std::string text = "parse " + Quote(input) + ": " + cause.Text();
  return Error::WithPayload(URLError{"parse", std::string(input), cause.Text()}, std::move(text));
}

// Fills `values` from a form-encoded query; returns the first error (or the last semicolon
// error), having gone on past every bad pair.
Status ParseQueryInto(std::string_view query, Values& values) {
  std::optional<Error> err;
  while (!query.empty()) {
    std::string_view key = query;
    if (const std::size_t amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      err = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    if (const std::size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    values.Add(*k, std::move(*v));
  }
  if (err) return *err;
  return OkStatus();
}

}  // namespace

Userinfo Userinfo::User(std::string username) {
  Userinfo u;
  u.username_ = std::move(username);
  return u;
}

Userinfo Userinfo::UserPassword(std::string username, std::string password) {
  Userinfo u;
  u.username_ = std::move(username);
  u.password_ = std::move(password);
  u.password_set_ = true;
  return u;
}

std::string Userinfo::String() const {
  std::string s = Escape(username_, Mode::kUserPassword);
  if (password_set_) {
    s.push_back(':');
    s += Escape(password_, Mode::kUserPassword);
  }
  return s;
}

std::string Values::Get(std::string_view key) const {
  const auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Set(const std::string& key, std::string value) {
  auto& vs = map_[key];
  vs.clear();
  vs.push_back(std::move(value));
}

void Values::Add(const std::string& key, std::string value) {
  map_[key].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  if (const auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

std::vector<std::string> Values::All(std::string_view key) const {
  const auto it = map_.find(key);
  if (it == map_.end()) return {};
  return it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    const std::string escaped_key = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  CVN_RETURN_IF_ERROR(ParseQueryInto(query, values));
  return values;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

Result<URL> URL::Parse(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  auto url = ParseNoFragment(before);
  if (!url) return ParseError(before, url.error());
  if (hash == std::string_view::npos) return url;
  const std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return url;
  if (auto st = SetFragment(frag, *url); !st) return ParseError(raw, st.error());
  return url;
}

namespace {

// Splits "host:port": the port only when it is all digits; brackets stripped from the host.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']') && host.size() >= 2) {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(Host).first); }

std::string URL::Port() const { return std::string(SplitHostPort(Host).second); }

Values URL::Query() const {
  Values values;
  IgnoreError(ParseQueryInto(RawQuery, values),
              "the pairs that parse are kept; a caller that needs the errors calls ParseQuery");
  return values;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    auto f = Unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) buf += Escape(Host, Mode::kHost);
      }
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A first segment holding ":" would read as a scheme (RFC 3986 section 4.2).
      const std::string_view path_view = path;
      if (path_view.substr(0, path_view.find('/')).find(':') != std::string_view::npos) {
        buf += "./";
      }
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!User || !User->HasPassword()) return String();
  URL copy = *this;
  copy.User = Userinfo::UserPassword(User->Username(), "xxxxx");
  return copy.String();
}

}  // namespace cvn
