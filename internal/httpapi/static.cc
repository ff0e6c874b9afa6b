#include "internal/httpapi/static.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/strings.h"
#include "internal/httpapi/embedded_frontend.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kNotBuiltPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>corvane</title></head>
<body>
<h1>Frontend not built</h1>
<p>Build the web front end (npm run build in internal/httpapi/web) and rebuild the server, or use the front end's development server.</p>
<p>The API is running: <a href="/healthz">/healthz</a></p>
</body>
</html>
)";

struct ByteRange {
  std::size_t first = 0;
  std::size_t length = 0;
};

// One range of a Range header for a body of `size` bytes. nullopt: serve the whole body (no
// header, several ranges, or a form this server does not read); an empty length with
// `unsatisfiable` set: nothing of the body is in range.
std::optional<ByteRange> ParseRange(std::string_view header, std::size_t size,
                                    bool* unsatisfiable) {
  *unsatisfiable = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::size_t> {
    std::size_t n = 0;
    if (s.empty()) return std::nullopt;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
  };
  const std::string_view a = header.substr(0, dash);
  const std::string_view b = header.substr(dash + 1);
  if (a.empty()) {  // the last b bytes
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      *unsatisfiable = true;
      return ByteRange{};
    }
    const std::size_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  if (*first >= size) {
    *unsatisfiable = true;
    return ByteRange{};
  }
  std::size_t last = size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last - *first + 1};
}

void ServeFile(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data) {
  w.Headers().Set("Content-Type", std::string(ContentTypeFor(name)));
  w.Headers().Set("Accept-Ranges", "bytes");
  bool unsatisfiable = false;
  const auto range = ParseRange(r.Headers.Get("Range"), data.size(), &unsatisfiable);
  if (unsatisfiable) {
    w.Headers().Set("Content-Range", fmt::format("bytes */{}", data.size()));
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(416);
    IgnoreError(w.Write("invalid range: failed to overlap\n"),
                "a client that went away is nobody's error");
    return;
  }
  if (range) {
    w.Headers().Set("Content-Range", fmt::format("bytes {}-{}/{}", range->first,
                                                 range->first + range->length - 1, data.size()));
    w.Headers().Set("Content-Length", std::to_string(range->length));
    w.WriteHeader(206);
    IgnoreError(w.Write(data.substr(range->first, range->length)),
                "a client that went away is nobody's error");
    return;
  }
  w.Headers().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  IgnoreError(w.Write(data), "a client that went away is nobody's error");
}

// Whether the Accept-Encoding value admits gzip: a "gzip" or "*" coding whose q is not zero.
bool AcceptsGzip(std::string_view header) {
  bool gzip = false;
  for (std::string_view item : SplitCommaList(header)) {
    std::string_view coding = TrimAsciiSpace(item.substr(0, item.find(';')));
    const std::string lower = AsciiLower(coding);
    if (lower != "gzip" && lower != "*") continue;
    bool refused = false;
    if (std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string param = AsciiLower(TrimAsciiSpace(item.substr(semi + 1)));
      std::erase(param, ' ');
      refused = param.starts_with("q=0") && param.find_first_not_of("0.", 2) == std::string::npos;
    }
    if (lower == "gzip") return !refused;
    gzip = !refused;
  }
  return gzip;
}

// Whether an If-None-Match value names `etag` (or is "*"). Weak validators compare equal to
// strong ones, as a GET's conditional request allows.
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  for (std::string_view item : SplitCommaList(header)) {
    std::string_view tag = TrimAsciiSpace(item);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

// One file of the tree with what its answers carry: the bytes, the gzip copy made at build time
// (a sibling named "<name>.gz"; empty without one) and the entity tags of both.
struct StaticFile {
  std::string_view name;
  std::string_view data;
  std::string_view gzip;
  std::string etag;
  std::string gzip_etag;
};

// What names a file's bytes in its entity tags: the first half of their SHA-256.
std::string ContentHash(std::string_view data) { return Sha256Hex(data).substr(0, 32); }

std::string EntityTag(std::string_view hash, std::string_view suffix) {
  return fmt::format("\"{}{}\"", hash, suffix);
}

// Serves `f`: files under _app/immutable/ carry their content's hash in their names and may be
// kept for a year without asking again; everything else is revalidated on every use by its
// entity tag. The gzip copy goes to a client that accepts it, unless a byte range was asked for
// (ranges count the bytes of the file itself).
void ServeStatic(ResponseWriter& w, const Request& r, const StaticFile& f) {
  w.Headers().Set("Cache-Control", f.name.starts_with("_app/immutable/")
                                       ? "public, max-age=31536000, immutable"
                                       : "no-cache");
  const bool gzip =
      !f.gzip.empty() && !r.Headers.Has("Range") && AcceptsGzip(r.Headers.Get("Accept-Encoding"));
  if (!f.gzip.empty()) w.Headers().Set("Vary", "Accept-Encoding");
  const std::string& etag = gzip ? f.gzip_etag : f.etag;
  w.Headers().Set("ETag", etag);
  if (r.Headers.Has("If-None-Match") && NoneMatchHits(r.Headers.Get("If-None-Match"), etag)) {
    w.WriteHeader(304);
    return;
  }
  if (gzip) w.Headers().Set("Content-Encoding", "gzip");
  ServeFile(w, r, f.name, gzip ? f.gzip : f.data);
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = AsciiLower(name.substr(dot));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

HandlerFunc StaticHandlerFor(std::map<std::string, std::string_view, std::less<>> files) {
  const auto index = files.find("index.html");
  if (index == files.end()) {
    return [](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      IgnoreError(w.Write(kNotBuiltPage), "a client that went away is nobody's error");
    };
  }
  auto tree = std::make_shared<std::map<std::string, StaticFile, std::less<>>>();
  for (const auto& [name, data] : files) {
    const std::string hash = ContentHash(data);
    StaticFile f{
        .name = {}, .data = data, .gzip = {}, .etag = EntityTag(hash, ""), .gzip_etag = {}};
    if (auto gz = files.find(name + ".gz"); gz != files.end()) {
      f.gzip = gz->second;
      f.gzip_etag = EntityTag(hash, "-gzip");
    }
    auto [it, added] = tree->emplace(name, std::move(f));
    it->second.name = it->first;
  }
  std::shared_ptr<const std::map<std::string, StaticFile, std::less<>>> shared = std::move(tree);
  const StaticFile* index_file = &shared->at("index.html");
  return [shared, index_file](ResponseWriter& w, Request& r) {
    std::string_view name = r.Path;
    if (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty()) name = "index.html";
    if (auto it = shared->find(name); it != shared->end()) {
      ServeStatic(w, r, it->second);
      return;
    }
    ServeStatic(w, r, *index_file);
  };
}

HandlerFunc StaticHandler() {
  std::map<std::string, std::string_view, std::less<>> files;
  for (std::size_t i = 0; i < embedded::kFrontEndFileCount; ++i) {
    files.emplace(std::string(embedded::kFrontEndFiles[i].name), embedded::kFrontEndFiles[i].data);
  }
  return StaticHandlerFor(std::move(files));
}

}  // namespace cvn::httpapi
