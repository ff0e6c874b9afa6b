// Token sign-in and the audit writer against a real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/httpapi/audit_fixture_test.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/store/store_fixture_test.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Runs the server against the PostgreSQL fixture, with Secure cookies switched on so that the full
// Set-Cookie text can be compared.
class AuthPgTest : public testing::AuditPgTest<store::testing::StorePgTest> {
 protected:
  void SetUp() override {
    AuditPgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    server_.CookieSecure = true;
  }
};

TEST_F(AuthPgTest, SignInCookieAndRevocation) {
  auto created = pg_->CreateToken(ctx_, "ci", false);
  ASSERT_TRUE(created) << created.error().Text();
  HandlerFunc h = server_.Handler().value();

  ResponseRecorder login;
  Request post = NewRequest("POST", "/api/v1/session", "{\"token\":\"" + created->Text + "\"}");
  h(login, post);
  ASSERT_EQ(login.StatusCode(), 200) << login.body;
  // Max-Age is the default lifetime, as no SessionTTL is set here: 12 hours times 3600 is 43200.
  EXPECT_EQ(login.Get("Set-Cookie"), "cvn_session=" + created->Text +
                                         "; Path=/api/; Max-Age=43200; HttpOnly; Secure; "
                                         "SameSite=Strict");

  auto get = [&] {
    Request r = NewRequest("GET", "/api/v1/session");
    r.Headers.Set("Cookie", "cvn_session=" + created->Text);
    ResponseRecorder w;
    h(w, r);
    return w;
  };
  ResponseRecorder session = get();
  EXPECT_EQ(session.StatusCode(), 200);
  EXPECT_EQ(session.body, "{\"name\":\"ci\",\"is_admin\":false}\n");

  // Revoking the token ends the session at once: there is no token cache.
  ASSERT_TRUE(pg_->RevokeToken(ctx_, created->ID));
  EXPECT_EQ(get().StatusCode(), 401);

  // Only the sign-in leaves an event. The two session reads are not audited, and the revocation
  // went straight to the store, past the HTTP handlers.
  const auto events = StopAndReadAudit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "session.create");
  EXPECT_EQ(events[0].Subject, "ci");
  EXPECT_EQ(events[0].TokenID, created->ID);
  EXPECT_EQ(events[0].TokenName, "ci");
  EXPECT_EQ(events[0].RemoteIP, "192.0.2.7");
  EXPECT_EQ(events[0].Status, 200);
}

TEST_F(AuthPgTest, DatabaseOutageIsNotASignOut) {
  auto created = pg_->CreateToken(ctx_, "ci", false);
  ASSERT_TRUE(created) << created.error().Text();
  // Closing the store first makes the lookup itself fail, so the answer must be 503 although the
  // token is valid.
  pg_->Close();
  HandlerFunc h = server_.Handler().value();
  Request r = NewRequest("GET", "/api/v1/session");
  r.Headers.Set("Authorization", "Bearer " + created->Text);
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.Get("Retry-After"), "5");
  pg_.reset();
}

TEST_F(AuthPgTest, WriterStoresEveryEventInOrder) {
  auto created = pg_->CreateToken(ctx_, "ops", true);
  ASSERT_TRUE(created) << created.error().Text();
  store::Token token;
  token.ID = created->ID;
  token.Name = "ops";

  Request both = NewRequest("POST", "/api/v1/admin/modules");
  both.RemoteAddr = "[2001:db8::7]:443";
  // With both identities in the context, the token fills the event's own fields while the actor is
  // added to Detail, next to the endpoint passed by the caller.
  both.ctx = WithAdminActor(WithToken(Context(), token), "alice");
  server_.audit(both, "catalog.write", "module/alpha", {{"endpoint", "https://example.com/a"}},
                200);
  Request odd = NewRequest("DELETE", "/api/v1/session");
  odd.RemoteAddr = "@unix-socket";
  server_.audit(odd, "session.delete", "", {}, 204);
  Request bare = NewRequest("POST", "/api/v1/builds");
  bare.RemoteAddr = "198.51.100.4";  // no port: kept as it is
  // More than one batch's worth, all still queued at the stop: one final write.
  for (int i = 0; i < 300; ++i) server_.audit(bare, "build.submit", std::to_string(i), {}, 202);

  const auto events = StopAndReadAudit();
  // One event with both identities, one sign-out and 300 builds make 302.
  ASSERT_EQ(events.size(), 302u);
  EXPECT_EQ(events[0].TokenID, created->ID);
  EXPECT_EQ(events[0].TokenName, "ops");
  EXPECT_EQ(events[0].Detail.at("admin_actor"), "alice");
  EXPECT_EQ(events[0].Detail.at("endpoint"), "https://example.com/a");
  EXPECT_EQ(events[0].RemoteIP, "2001:db8::7");
  EXPECT_EQ(events[1].RemoteIP, "");  // not an address: stored as none
  EXPECT_TRUE(events[1].Detail.empty());
  EXPECT_FALSE(events[1].TokenID.has_value());
  EXPECT_EQ(events[2].RemoteIP, "198.51.100.4");
  // The builds start at index 2, after the two single events, and must keep the order in which
  // they were queued.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(events[2 + i].Subject, std::to_string(i));
  // All but the first event have no details: 302 less 1 is 301. They are stored as an empty
  // object, not as NULL.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE detail = '{}'::jsonb"), 301);
}

}  // namespace
}  // namespace cvn::httpapi
