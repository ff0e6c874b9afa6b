/*
 * Table-driven checks of how a client address turns into hashed subjects and of which bad input
 * `Allow` refuses. An IPv4 address gives one subject and an IPv6 address two, the second for its
 * /64, with the canonical text being what is hashed. The `Allow` cases pair limits with an
 * address, because the error that comes back shows which check runs first.
 */
#include "internal/enforcement/requests.h"

#include <gtest/gtest.h>

#include "internal/human/hash.h"
#include "internal/human/sessions.h"

namespace cvn::enforcement {
namespace {

using human::Hash;

TEST(SubjectsTest, CanonicalAddressAndItsSlash64) {
  struct Case {
    std::string ip;
    std::vector<std::string> want;
  };
  // Different spellings must give equal hashes: the fourth address is lower-cased, loses its
  // leading zeros and has the first of its two equal zero runs shortened, giving
  // 2001:db8::aaaa:0:0:1.
  const Case cases[] = {
      {"192.0.2.1", {"ip:" + Hash("192.0.2.1")}},
      {"::ffff:192.0.2.1", {"ip:" + Hash("192.0.2.1")}},
      {"2001:db8::1", {"ip:" + Hash("2001:db8::1"), "prefix:" + Hash("2001:db8::/64")}},
      {"2001:0DB8:0000:0000:aaaa:0:0:1",
       {"ip:" + Hash("2001:db8::aaaa:0:0:1"), "prefix:" + Hash("2001:db8::/64")}},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff",
       {"ip:" + Hash("2001:db8:1:2:ffff:ffff:ffff:ffff"), "prefix:" + Hash("2001:db8:1:2::/64")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = Subjects(c.ip);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  for (const char* bad : {"fe80::1%eth0", "::ffff:192.0.2.1%1", "", "192.0.2.1:80", "[::1]",
                          "host.example", "192.0.2.01"}) {
    SCOPED_TRACE(bad);
    auto got = Subjects(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(human::ErrInvalidClientAddress));
    EXPECT_EQ(got.error().Text(), "invalid client address");
  }
}

TEST(AllowTest, BadLimitsAndAddressesFailBeforeRedis) {
  // No client: reaching Redis would crash the test.
  struct Case {
    int rps, burst, dpm;
    std::string ip;
    const Error* want;
  };
  // The fourth row is wrong in both ways and expects the limits error, so limits are checked
  // before the address; zeros pass that check.
  const Case cases[] = {
      {-1, 0, 0, "192.0.2.1", &ErrInvalidRequestLimits},
      {0, -1, 0, "192.0.2.1", &ErrInvalidRequestLimits},
      {0, 0, -1, "192.0.2.1", &ErrInvalidRequestLimits},
      {-1, 0, 0, "fe80::1%eth0", &ErrInvalidRequestLimits},
      {0, 0, 0, "fe80::1%eth0", &human::ErrInvalidClientAddress},
      {0, 0, 0, "nonsense", &human::ErrInvalidClientAddress},
  };
  for (const Case& c : cases) {
    Redis r;
    r.Prefix = std::string(kPrefix);
    r.RequestsPerSecond = c.rps;
    r.Burst = c.burst;
    r.DownloadsPerMinute = c.dpm;
    // Both values must fail alike: a negative DownloadsPerMinute is refused even when `download`
    // is false.
    for (bool download : {false, true}) {
      auto got = r.Allow(Context(), c.ip, download);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().SameAs(*c.want)) << got.error().Text();
    }
  }
  EXPECT_EQ(ErrInvalidRequestLimits.Text(), "invalid request limits");
}

}  // namespace
}  // namespace cvn::enforcement
