// The front end's caching headers, validators and gzip copies.
#include "internal/httpapi/static.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

class StaticCaching : public ::testing::Test {
 protected:
  // The handler keeps views of these bytes, which string literals outlive. The ".gz" values are
  // plain markers, not gzip data: nothing here decompresses them, and the body then shows which
  // copy was sent.
  HandlerFunc h_ = StaticHandlerFor({{"index.html", "<html>app</html>"},
                                     {"index.html.gz", "GZ-index"},
                                     {"_app/immutable/entry/start.AbC123.js", "console.log(1)"},
                                     {"_app/immutable/entry/start.AbC123.js.gz", "GZ-start"},
                                     {"_app/version.json", "{\"version\":\"1\"}"}});

  ResponseRecorder Get(std::string_view target,
                       std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
    ResponseRecorder w;
    Request r = NewRequest("GET", target);
    for (const auto& [k, v] : headers) {
      // An empty value leaves the header out. This matters for Range, whose mere presence makes
      // ServeStatic drop the gzip copy.
      if (*v != '\0') r.Headers.Add(k, v);
    }
    h_(w, r);
    return w;
  }
};

TEST_F(StaticCaching, HashedFilesAreImmutableAndTheRestRevalidate) {
  const struct {
    const char* target;
    const char* cache_control;
  } cases[] = {
      {"/_app/immutable/entry/start.AbC123.js", "public, max-age=31536000, immutable"},
      {"/", "no-cache"},
      {"/_app/version.json", "no-cache"},
      {"/builds/01ABC", "no-cache"},                  // the shell for a page address
      {"/_app/immutable/entry/gone.js", "no-cache"},  // a missing hashed name gets the shell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = Get(c.target);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.Get("Cache-Control"), c.cache_control);
    const std::string etag = w.Get("ETag");
    // 32 hex digits of the hash and two quotes make 34; the gzip tag, with its "-gzip" suffix,
    // would be 39. The test stops here on a mismatch because the conditional request below depends
    // on this tag.
    ASSERT_EQ(etag.size(), 34u) << etag;
    ResponseRecorder again = Get(c.target, {{"If-None-Match", etag.c_str()}});
    EXPECT_EQ(again.StatusCode(), 304);
    EXPECT_EQ(again.body, "");
    // ServeStatic sets ETag before it compares If-None-Match, so the 304 carries it too.
    EXPECT_EQ(again.Get("ETag"), etag);
    EXPECT_EQ(Get(c.target, {{"If-None-Match", "\"other\""}}).StatusCode(), 200);
  }
  // A constant tag would pass every check in the loop; two files with different bytes rule it out.
  EXPECT_NE(Get("/").Get("ETag"), Get("/_app/version.json").Get("ETag"));
}

TEST_F(StaticCaching, GzipCopyGoesToClientsThatAcceptIt) {
  const std::string js = "/_app/immutable/entry/start.AbC123.js";
  // In "gzip;q=0.000, *" the gzip entry decides, whatever the wildcard says. "GZIP;q=0.5" is
  // admitted because names are lowercased and the 5 makes q nonzero. "bytes=0-6" gets the plain
  // file's first seven bytes, "console".
  const struct {
    const char* accept;
    const char* range;
    bool gzip;
  } cases[] = {
      {"", "", false},         {"gzip, deflate, br", "", true}, {"br;q=1.0, GZIP;q=0.5", "", true},
      {"gzip;q=0", "", false}, {"gzip;q=0.000, *", "", false},  {"*", "", true},
      {"identity", "", false}, {"gzip", "bytes=0-6", false},
  };
  std::string plain_etag;
  std::string gzip_etag;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + " " + c.range);
    ResponseRecorder w = Get(js, {{"Accept-Encoding", c.accept}, {"Range", c.range}});
    EXPECT_EQ(w.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.Get("Content-Type"), "text/javascript; charset=utf-8");
    if (c.gzip) {
      EXPECT_EQ(w.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(w.body, "GZ-start");
      gzip_etag = w.Get("ETag");
    } else {
      EXPECT_EQ(w.Get("Content-Encoding"), "");
      EXPECT_NE(w.body, "GZ-start");
      if (*c.range == '\0') plain_etag = w.Get("ETag");
    }
  }
  // The two representations have different validators.
  EXPECT_NE(plain_etag, gzip_etag);
  // A file without a copy is sent as it is, with no Vary.
  ResponseRecorder json = Get("/_app/version.json", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(json.Get("Content-Encoding"), "");
  EXPECT_EQ(json.Get("Vary"), "");
  EXPECT_EQ(json.body, "{\"version\":\"1\"}");
}

// The tree the build embeds answers the icon that browsers ask for on their own with an icon,
// not with the page shell that unknown paths get.
TEST(EmbeddedFrontEnd, FaviconIsAnIcon) {
  HandlerFunc h = StaticHandler();
  ResponseRecorder shell;
  Request root = NewRequest("GET", "/");
  h(shell, root);
  // Without index.html the handler gives this fixed page for every path, so the icon check could
  // not pass.
  if (shell.body.find("Frontend not built") != std::string::npos) {
    GTEST_SKIP() << "the front end was not built into this program";
  }
  ResponseRecorder w;
  Request r = NewRequest("GET", "/favicon.ico");
  h(w, r);
  EXPECT_EQ(w.StatusCode(), 200);
  // Unknown paths also get 200, so only the type and the leading bytes tell an icon from the
  // shell. The explicit length 4 keeps the zero bytes at which a C string would end.
  EXPECT_EQ(w.Get("Content-Type"), "image/vnd.microsoft.icon");
  EXPECT_EQ(w.body.substr(0, 4), std::string("\0\0\1\0", 4));
}

}  // namespace
}  // namespace cvn::httpapi
