// Audit log: address normalisation and the empty batch, without a database.
#include "internal/store/audit.h"

#include <gtest/gtest.h>

#include "internal/store/postgres.h"
#include "internal/store/postgres_peer_test.h"

namespace cvn::store {
namespace {

TEST(NormalIPTest, KeepsTheHostWhenItIsAnAddressPostgresCanHold) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7:5678", "203.0.113.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},                  // bare IPv6: no port to split off
      {"2001:DB8:0:0::1", "2001:db8::1"},              // stored in canonical form
      {"::ffff:198.51.100.1", "::ffff:198.51.100.1"},  // mapped addresses are not unmapped
      {"[::1]:80", "::1"},
      {"fe80::1%eth0", std::nullopt},  // inet has no zones
      {"[fe80::1%eth0]:8080", std::nullopt},
      {"localhost:80", std::nullopt},
      {"example.org", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.4:", "1.2.3.4"},  // an empty port still splits
      {"[1.2.3.4]:80", "1.2.3.4"},
      {"1.2.3.4:80:90", std::nullopt},
      {"[::1]80", std::nullopt},
      {"unix:/run/sock", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalIP(c.in), c.want);
  }
}

TEST(AppendAuditTest, AnEmptyBatchSendsNoStatement) {
  // A store without a pool fails every statement, so success proves none was sent.
  auto pg = PostgresTestPeer::New(Pool());
  EXPECT_TRUE(pg->AppendAudit(Context(), {}));
  AuditEvent e;
  e.Action = "build.submit";
  auto st = pg->AppendAudit(Context(), {e, e});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrPoolClosed));
  EXPECT_EQ(st.error().Text(), "append 2 audit events: " + ErrPoolClosed.Text());
}

}  // namespace
}  // namespace cvn::store
