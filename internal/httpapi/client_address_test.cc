/*
 * Checks three decisions taken from a request's address and headers: which client IP it counts
 * for, whether it comes from the site's own origin, and whether it passed the edge. The tests fill
 * a Server's public fields and build requests with NewRequest, mostly from tables in which "-"
 * leaves a header out, as opposed to sending it empty. The edge test also runs the wrapped
 * handler, since a refused request must get its 403 without the inner handler being reached.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Trusts one IPv4 and one IPv6 range, so both families take the proxy branch of humanIP.
Server TrustingLoopback() {
  Server s;
  s.HumanTrustedProxies = {*IPPrefix::Parse("127.0.0.0/8"), *IPPrefix::Parse("fd00::/8")};
  return s;
}

TEST(HumanIPTest, PeersAndForwardedAddresses) {
  const Server s = TrustingLoopback();
  struct Case {
    std::string peer;
    std::string real_ip;  // "-" for no header
    std::string want;
  };
  const Case cases[] = {
      // Untrusted peers: the peer itself, the header ignored.
      {"192.0.2.7:40000", "-", "192.0.2.7"},
      {"192.0.2.7:40000", "198.51.100.1", "192.0.2.7"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "-", "2001:db8::1"},
      {"[2001:db8:0:1:1:1:1:1]:443", "-", "2001:db8:0:1:1:1:1:1"},
      {"[::ffff:192.0.2.9]:80", "-", "192.0.2.9"},
      {"192.0.2.7", "-", "192.0.2.7"},  // no port part
      {"[fe80::1%eth0]:80", "-", ""},   // a zone names no client
      {"[::ffff:192.0.2.9%eth0]:80", "-", ""},
      {"[::ffff:127.0.0.1%eth0]:80", "198.51.100.1", ""},  // in no trusted range either
      {"not-an-address:80", "-", ""},
      {"", "-", ""},
      // IPv4-mapped peers are unmapped before the trust test.
      {"[::ffff:127.0.0.1]:80", "198.51.100.1", "198.51.100.1"},
      // Trusted peers: only X-Real-IP counts, never the peer.
      {"127.0.0.1:5000", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1:5000", "-", ""},
      {"127.0.0.1:5000", "", ""},
      {"127.0.0.1:5000", "198.51.100.1:8080", ""},
      {"127.0.0.1:5000", "198.51.100.1, 10.0.0.1", ""},
      {"127.0.0.1:5000", "::ffff:203.0.113.4", "203.0.113.4"},
      {"127.0.0.1:5000", "2001:0DB8::0001", "2001:db8::1"},
      {"127.0.0.1:5000", "::1.2.3.4", "::102:304"},
      {"127.0.0.1:5000", "fe80::1%eth0", ""},
      {"127.0.0.1:5000", "::ffff:203.0.113.4%eth0", ""},  // unmapping must not drop the zone
      {"[fd00::5]:443", "203.0.113.4", "203.0.113.4"},
      {"[fd00::5]:443", "-", ""},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("GET", "/api/v1/verify/ticket");
    r.RemoteAddr = c.peer;
    if (c.real_ip != "-") r.Headers.Set("X-Real-IP", c.real_ip);
    EXPECT_EQ(s.humanIP(r), c.want) << c.peer << " / " << c.real_ip;
  }
}

TEST(HumanIPTest, OtherForwardingHeadersAreNeverRead) {
  const Server s = TrustingLoopback();
  Request r = NewRequest("GET", "/");
  r.RemoteAddr = "127.0.0.1:5000";
  r.Headers.Set("X-Forwarded-For", "198.51.100.1");
  r.Headers.Set("Forwarded", "for=198.51.100.1");
  // The peer is trusted, so its own address may not be used either, and without X-Real-IP nothing
  // is left to name a client.
  EXPECT_EQ(s.humanIP(r), "");
}

TEST(SameOriginTest, ByteEqualToThePublicOrigin) {
  Server s;
  s.PublicOrigin = "https://build.example";
  struct Case {
    std::string origin;  // "-" for no header
    bool want;
  };
  // The comparison is by bytes, with no URL parsing, so a trailing slash, another letter case or
  // the default port written out makes an equivalent origin differ.
  const Case cases[] = {
      {"https://build.example", true},
      {"-", false},
      {"", false},
      {"https://build.example/", false},
      {"HTTPS://build.example", false},
      {"https://build.example:443", false},
      {"https://other.example", false},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("POST", "/api/v1/verify/mint");
    if (c.origin != "-") r.Headers.Set("Origin", c.origin);
    EXPECT_EQ(s.sameOrigin(r), c.want) << c.origin;
  }
  Server none;  // no public origin: nothing is same-origin, not even an empty Origin
  Request r = NewRequest("POST", "/");
  r.Headers.Set("Origin", "");
  EXPECT_FALSE(none.sameOrigin(r));
}

TEST(EdgeTest, SecretHeaderGuardsTheHandler) {
  Server s;
  s.EdgeSecret = "s3cret-edge-value";
  struct Case {
    std::string header;
    std::string value;  // "-" for none
    int want;
  };
  const Case cases[] = {
      {"X-CVN-Edge", "s3cret-edge-value", 200},
      {"x-cvn-edge", "s3cret-edge-value", 200},  // header names ignore case
      {"X-CVN-Edge", "-", 403},
      {"X-CVN-Edge", "s3cret-edge-valu", 403},
      {"X-CVN-Edge", "s3cret-edge-value!", 403},
      {"X-CVN-Edge", "S3cret-edge-value", 403},
      {"X-Other", "s3cret-edge-value", 403},
  };
  int reached = 0;
  // The returned handler keeps a pointer to `s` and the inner one a reference to `reached`, so
  // both must outlive `h`.
  HandlerFunc h = s.requireEdge([&](ResponseWriter& w, Request&) {
    ++reached;
    w.WriteHeader(200);
  });
  int passed = 0;
  for (const Case& c : cases) {
    Request r = NewRequest("POST", "/api/v1/verify/mint");
    if (c.value != "-") r.Headers.Set(c.header, c.value);
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.StatusCode(), c.want) << c.header << ": " << c.value;
    if (c.want == 403) {
      EXPECT_EQ(rec.body, "{\"error\":\"human verification required\"}\n");
      EXPECT_EQ(rec.Get("Cache-Control"), "no-store");
    } else {
      ++passed;
    }
  }
  // Two cases expect 200, so both counters end at 2; a refused request that still ran the inner
  // handler would push `reached` higher.
  EXPECT_EQ(reached, passed);

  // A configured header name replaces the default instead of adding to it: the right secret under
  // X-CVN-Edge is refused below.
  s.EdgeHeader = "X-Edge-Auth";
  Request r = NewRequest("POST", "/");
  r.Headers.Set("X-Edge-Auth", "s3cret-edge-value");
  EXPECT_TRUE(s.edgeOK(r));
  r.Headers.Del("X-Edge-Auth");
  r.Headers.Set("X-CVN-Edge", "s3cret-edge-value");
  EXPECT_FALSE(s.edgeOK(r));

  Server open;  // no secret: every request passes
  EXPECT_TRUE(open.edgeOK(NewRequest("POST", "/")));
}

}  // namespace
}  // namespace cvn::httpapi
