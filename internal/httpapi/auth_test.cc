/*
 * Tests the guards and session routes with in-memory requests, a fake token store and captured
 * logs. One fixture sets up a token deployment, where requests go through the full route table and
 * the store's answer decides. The other sets an admin group, which switches admin routes to
 * forward-auth headers, and keeps the token store attached only to show that it is never asked.
 * Most tests are tables of cases that check the status, the exact body and the headers together,
 * so a change in wording or in the order of checks shows up here.
 */
#include "internal/httpapi/auth.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpapi/auditor.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

using testing::LogLines;
using testing::NewRequest;
using testing::ResponseRecorder;

// The bootstrap flag follows from the name alone, so a token becomes the bootstrap one by being
// called that.
store::Token Tok(std::int64_t id, std::string name, bool admin) {
  store::Token t;
  t.ID = id;
  t.Name = name;
  t.IsAdmin = admin;
  t.IsBootstrap = name == store::kBootstrapTokenName;
  return t;
}

// Tokens by text; "down" fails as a database outage would; anything else is unknown.
class FakeTokens : public TokenStore {
 public:
  FakeTokens() {
    known_["good"] = Tok(1, "ci", false);
    known_["root"] = Tok(2, "ops", true);
    known_["boot"] = Tok(3, "bootstrap", true);
  }
  Result<store::Token> LookupToken(const Context&, std::string_view token) override {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is known, so refused and failing lookups are listed too.
    looked_up.emplace_back(token);
    // A wrapped error that is not ErrInvalidToken, which is what makes the server answer 503
    // instead of 401.
    if (token == "down") return Wrap(Error("connection refused"), "look up token");
    auto it = known_.find(std::string(token));
    if (it == known_.end()) return store::ErrInvalidToken;
    return it->second;
  }
  std::vector<std::string> looked_up;

 private:
  std::mutex mu_;
  std::map<std::string, store::Token> known_;
};

// Joins the batches it is given into one list, in the order of writing, and always reports
// success.
class RecordingSink : public AuditSink {
 public:
  Status AppendAudit(const Context&, const std::vector<store::AuditEvent>& events) override {
    written.insert(written.end(), events.begin(), events.end());
    return OkStatus();
  }
  std::vector<store::AuditEvent> written;
};

// AdminGroup stays empty, so requireAdmin takes the token path. No limits are set unless a test
// adds them.
class TokenDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Log = logs_.Logger();
    server_.Tokens = &tokens_;
    server_.CookieSecure = true;
  }

  ResponseRecorder Do(Request r) {
    // The handler is built on the first request and then reused. A test that changes server_ later
    // sets handler_ to null, so that the next request builds it from the new settings.
    if (!handler_) handler_ = server_.Handler().value();
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }
  ResponseRecorder Get(std::string_view path, std::string authorization = "",
                       std::string cookie = "") {
    // An empty argument leaves the header out altogether; it does not send an empty one.
    Request r = NewRequest("GET", path);
    if (!authorization.empty()) r.Headers.Set("Authorization", authorization);
    if (!cookie.empty()) r.Headers.Set("Cookie", cookie);
    return Do(std::move(r));
  }

  LogLines logs_;
  FakeTokens tokens_;
  Server server_;
  HandlerFunc handler_;
};

TEST_F(TokenDeploymentTest, CredentialSources) {
  // The cookie is used only when the Authorization header yields no Bearer token, as with another
  // scheme or a bare "Bearer". An unknown Bearer token is final, even beside a valid cookie.
  struct Case {
    const char* name;
    std::string authorization;
    std::string cookie;
    int status;
    std::string who;  // the session's name when admitted
  } cases[] = {
      {"bearer", "Bearer good", "", 200, "ci"},
      {"scheme case and blanks", "bEaReR    good   ", "", 200, "ci"},
      {"cookie", "", "theme=dark; cvn_session= good ", 200, "ci"},
      {"first cookie wins", "", "cvn_session=good; cvn_session=root", 200, "ci"},
      {"quoted cookie", "", "cvn_session=\"good\"", 200, "ci"},
      {"other scheme falls back to the cookie", "Basic Z29vZA==", "cvn_session=good", 200, "ci"},
      {"bare Bearer falls back to the cookie", "Bearer", "cvn_session=good", 200, "ci"},
      {"Bearer and a tab is no token", "Bearer\tgood", "", 401, ""},
      {"Bearer and blanks is no token", "Bearer   ", "", 401, ""},
      {"revoked bearer beside a valid cookie", "Bearer revoked", "cvn_session=good", 401, ""},
      {"unknown cookie", "", "cvn_session=nope", 401, ""},
      {"empty cookie", "", "cvn_session=", 401, ""},
      {"nothing", "", "", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = Get("/api/v1/session", c.authorization, c.cookie);
    EXPECT_EQ(w.StatusCode(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, "{\"name\":\"" + c.who + "\",\"is_admin\":false}\n");
    } else {
      // Every refusal has the same body, so a client cannot tell a missing credential from an
      // unknown one.
      EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // A refused Bearer token is not retried with the cookie.
  tokens_.looked_up.clear();
  Get("/api/v1/session", "Bearer revoked", "cvn_session=good");
  // Exactly one lookup, for the Bearer text: the cookie's "good" never reached the store.
  EXPECT_EQ(tokens_.looked_up, std::vector<std::string>{"revoked"});
  // At least one, since refused cases from the table above have logged the same line.
  EXPECT_GE(logs_.Count("msg=\"refused: credential\" path=/api/v1/session authenticated=false "
                        "admin_required=false"),
            1);
}

TEST_F(TokenDeploymentTest, TokenStoreFailureIsRetryableNotUnauthorized) {
  // One route for any token and one for admins: the failure has to be noticed before the admin
  // check on both.
  for (const char* path : {"/api/v1/session", "/api/v1/admin/identity"}) {
    SCOPED_TRACE(path);
    ResponseRecorder w = Get(path, "Bearer down");
    EXPECT_EQ(w.StatusCode(), 503);
    EXPECT_EQ(w.Get("Retry-After"), "5");
    EXPECT_EQ(w.body, "{\"error\":\"token store unavailable\"}\n");
  }
  // One warning for each of the two paths.
  EXPECT_EQ(logs_.Count("msg=\"token lookup failed\""), 2);
  // Having no store at all is different from a failing one: it is a plain 401, even for a token
  // that was good before.
  server_.Tokens = nullptr;
  handler_ = nullptr;
  EXPECT_EQ(Get("/api/v1/session", "Bearer good").StatusCode(), 401);
}

TEST_F(TokenDeploymentTest, AdminRoutesAndTheBootstrapWarning) {
  const std::string warning =
      "request authenticated with the bootstrap admin token; issue a real token and revoke it";
  ResponseRecorder admin = Get("/api/v1/admin/identity", "Bearer root");
  EXPECT_EQ(admin.StatusCode(), 200);
  EXPECT_EQ(admin.body, "{\"name\":\"ops\",\"is_admin\":true}\n");
  // A valid non-admin token is 401, never 403.
  ResponseRecorder user = Get("/api/v1/admin/identity", "Bearer good");
  EXPECT_EQ(user.StatusCode(), 401);
  EXPECT_EQ(user.body, "{\"error\":\"unauthorized\"}\n");
  // Only the non-admin token was refused here. The line shows that it was recognised and merely
  // lacked the admin right, which the response does not reveal.
  EXPECT_EQ(logs_.Count("authenticated=true admin_required=true"), 1);
  EXPECT_EQ(logs_.Count(warning), 0);

  // The bootstrap token warns on every admin request, and not on the others.
  EXPECT_EQ(Get("/api/v1/admin/identity", "Bearer boot").StatusCode(), 200);
  // The cookie leads to the same warning as the header, which makes two.
  EXPECT_EQ(Get("/api/v1/admin/identity", "", "cvn_session=boot").StatusCode(), 200);
  EXPECT_EQ(logs_.Count(warning), 2);
  EXPECT_EQ(logs_.Count("revoke it\" path=/api/v1/admin/identity token_id=3"), 2);
  EXPECT_EQ(Get("/api/v1/session", "Bearer boot").StatusCode(), 200);
  // Still two: the session route does not ask for an admin, so the bootstrap token passes there
  // without a warning.
  EXPECT_EQ(logs_.Count(warning), 2);
  EXPECT_GE(logs_.Count("msg=authorized path=/api/v1/session token_id=3 admin=true"), 1);
}

TEST_F(TokenDeploymentTest, PerTokenLimit) {
  // Without limits, no per-token refusal ever.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Get("/api/v1/session", "Bearer good").StatusCode(), 200);

  // The per-IP limits are set far higher than the per-token ones, so that only the token's bucket
  // can run out. The limiter is added after requests have been served, hence the handler is
  // rebuilt.
  server_.limits = std::make_shared<RateLimiter>(RateLimiter::Settings{
      .per_token_rps = 10, .per_token_burst = 40, .per_ip_rps = 1000, .per_ip_burst = 1000});
  handler_ = nullptr;
  // The burst of 40 lets exactly these through; request 41 finds the bucket empty.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Get("/api/v1/session", "Bearer good").StatusCode(), 200);
  ResponseRecorder limited = Get("/api/v1/session", "Bearer good");
  EXPECT_EQ(limited.StatusCode(), 429);
  // At 10 per second the next slot is at most a tenth of a second away, but Retry-After carries
  // whole seconds, so the wait is rounded up to 1.
  EXPECT_EQ(limited.Get("Retry-After"), "1");
  EXPECT_EQ(logs_.Count("msg=\"rate limited by token\" path=/api/v1/session token_id=1"), 1);
  // Another token has its own bucket; a refused credential takes nothing from anyone's.
  EXPECT_EQ(Get("/api/v1/session", "Bearer root").StatusCode(), 200);
}

TEST_F(TokenDeploymentTest, CreateSession) {
  // Without a sink nothing is stored, but events are still written to the log, where the count
  // below finds them.
  Auditor auditor(nullptr, logs_.Logger());
  server_.Audit = &auditor;
  // The 403 rows all carry a valid token, so the Origin alone refuses them. The row over the cap
  // is valid JSON of 5016 bytes (15 before the blanks, 5000 blanks and the closing brace), so only
  // its size is at fault.
  struct Case {
    const char* name;
    std::string origin;  // "-": no Origin header
    std::string authorization;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"body, no origin", "-", "", "{\"token\":\"  good \"}", 200, ""},
      {"bearer, body ignored", "-", "Bearer good", "not json", 200, ""},
      {"same host, other scheme", "http://builds.example", "", "{\"token\":\"good\"}", 200, ""},
      {"null origin", "null", "", "{\"token\":\"good\"}", 403, "cross-origin request refused"},
      {"other host", "https://evil.example", "", "{\"token\":\"good\"}", 403,
       "cross-origin request refused"},
      {"other port", "https://builds.example:8443", "", "{\"token\":\"good\"}", 403,
       "cross-origin request refused"},
      {"unparsable origin", "https://bu ilds.example", "", "{\"token\":\"good\"}", 403,
       "cross-origin request refused"},
      {"unknown member", "-", "", "{\"token\":\"good\",\"remember\":true}", 401, "unauthorized"},
      {"malformed", "-", "", "{\"token\":", 401, "unauthorized"},
      {"over the cap", "-", "", "{\"token\":\"good\"" + std::string(5000, ' ') + "}", 401,
       "unauthorized"},
      {"empty token", "-", "", "{\"token\":\"  \"}", 401, "unauthorized"},
      {"unknown token", "-", "", "{\"token\":\"nope\"}", 401, "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest("POST", "/api/v1/session", c.body);
    r.Host = "builds.example";
    if (c.origin != "-") r.Headers.Set("Origin", c.origin);
    if (!c.authorization.empty()) r.Headers.Set("Authorization", c.authorization);
    ResponseRecorder w = Do(std::move(r));
    EXPECT_EQ(w.StatusCode(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, "{\"name\":\"ci\",\"is_admin\":false}\n");
      EXPECT_EQ(w.Get("Set-Cookie"),
                "cvn_session=good; Path=/api/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
    } else {
      EXPECT_EQ(w.body, "{\"error\":\"" + c.error + "\"}\n");
      // A refused sign-in must not touch a cookie the browser already has.
      EXPECT_EQ(w.Get("Set-Cookie"), "");
    }
  }
  // Three rows are admitted: the plain body, the Bearer header and the same host under another
  // scheme. Refused attempts leave no such line.
  EXPECT_EQ(logs_.Count("msg=audit action=session.create subject=ci token_id=1 token=ci "
                        "status=200"),
            3);

  // A failing store is not a wrong token.
  ResponseRecorder down = Do(NewRequest("POST", "/api/v1/session", "{\"token\":\"down\"}"));
  EXPECT_EQ(down.StatusCode(), 503);
  EXPECT_EQ(down.Get("Retry-After"), "5");

  // The lifetime in whole seconds; Secure only when configured.
  server_.SessionTTL = std::chrono::milliseconds(90'500);
  server_.CookieSecure = false;
  handler_ = nullptr;
  ResponseRecorder w = Do(NewRequest("POST", "/api/v1/session", "{\"token\":\"good\"}"));
  EXPECT_EQ(w.Get("Set-Cookie"),
            "cvn_session=good; Path=/api/; Max-Age=90; HttpOnly; "
            "SameSite=Strict");
}

TEST_F(TokenDeploymentTest, DeleteSessionNeedsNoCredential) {
  RecordingSink sink;
  Auditor auditor(&sink, logs_.Logger());
  server_.Audit = &auditor;
  Request r = NewRequest("DELETE", "/api/v1/session");
  // A foreign Origin does not matter here: unlike sign-in, sign-out makes no origin check.
  r.Headers.Set("Origin", "https://elsewhere.example");
  ResponseRecorder w = Do(std::move(r));
  EXPECT_EQ(w.StatusCode(), 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.Get("Set-Cookie"),
            "cvn_session=; Path=/api/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  // The context is cancelled before the start, so the auditor writes out what is queued and
  // returns, and the sink can be read without waiting.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auditor.Start(ctx);
  ASSERT_EQ(sink.written.size(), 1u);
  EXPECT_EQ(sink.written[0].Action, "session.delete");
  EXPECT_EQ(sink.written[0].Subject, "");
  EXPECT_EQ(sink.written[0].Status, 204);
  // The event names no token, because the route looks none up.
  EXPECT_FALSE(sink.written[0].TokenID.has_value());
}

// Only its address is used, to make Sessions non-null. A test that reaches a call through Sessions
// needs a real object instead.
int fake_sessions = 0;

// A non-empty AdminGroup sends requireAdmin down the forward-auth path. The token store is
// attached so that a test can check that it stays unused.
class AnonymousDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Log = logs_.Logger();
    server_.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
    server_.AdminGroup = "admins";
    server_.PublicOrigin = "https://builds.example";
    server_.Tokens = &tokens_;
    // The link-local prefix is listed on purpose: the zoned peer below is then refused because of
    // its zone and not for want of a prefix.
    server_.HumanTrustedProxies = {IPPrefix::Parse("10.0.0.0/8").value(),
                                   IPPrefix::Parse("fe80::/10").value()};
  }

  // A request from `peer` with the forward-auth headers (a header is left out when "-").
  Request From(std::string method, std::string_view path, std::string peer,
               std::string user = "alice", std::string groups = "admins") {
    Request r = NewRequest(std::move(method), path);
    r.RemoteAddr = std::move(peer);
    if (user != "-") r.Headers.Set("Remote-User", user);
    if (groups != "-") r.Headers.Set("Remote-Groups", groups);
    return r;
  }

  LogLines logs_;
  FakeTokens tokens_;
  Server server_;
};

TEST_F(AnonymousDeploymentTest, ForwardAuthActor) {
  // Each refused row differs from the first, admitted one in a single respect, so it shows which
  // check turned it away. The rows of 256 and 257 bytes sit on either side of the length limit.
  struct Case {
    const char* name;
    std::string peer;
    std::string user;
    std::string groups;
    bool admitted;
  } cases[] = {
      {"trusted peer", "10.1.2.3:5000", "alice", "admins", true},
      {"group among others, blanks around commas", "10.1.2.3:5000", "alice", "users , admins ",
       true},
      {"mapped peer counts as IPv4", "[::ffff:10.1.2.3]:5000", "alice", "admins", true},
      {"user of 256 bytes", "10.1.2.3:5000", std::string(256, 'u'), "admins", true},
      {"user kept untrimmed", "10.1.2.3:5000", " alice", "admins", true},
      {"untrusted peer", "192.0.2.9:5000", "alice", "admins", false},
      {"zoned peer matches no prefix", "[fe80::1%eth0]:5000", "alice", "admins", false},
      {"peer that is no address", "proxy.internal:5000", "alice", "admins", false},
      {"group in another case", "10.1.2.3:5000", "alice", "Admins", false},
      {"group as a substring", "10.1.2.3:5000", "alice", "admins-ro", false},
      {"no groups", "10.1.2.3:5000", "alice", "-", false},
      {"user of 257 bytes", "10.1.2.3:5000", std::string(257, 'u'), "admins", false},
      {"empty user", "10.1.2.3:5000", "", "admins", false},
      {"no user", "10.1.2.3:5000", "-", "admins", false},
      {"user with a line feed", "10.1.2.3:5000", "ali\nce", "admins", false},
      {"user with a carriage return", "10.1.2.3:5000", "alice\r", "admins", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = From("GET", "/api/v1/admin/identity", c.peer, c.user, c.groups);
    // The actor is the header's text byte for byte, so " alice" keeps its blank; a refusal is the
    // empty string.
    EXPECT_EQ(server_.autheliaActor(r), c.admitted ? c.user : "");
  }
  // Through the route table: the identity answer names the actor.
  ResponseRecorder w;
  Request r = From("GET", "/api/v1/admin/identity", "10.1.2.3:5000");
  server_.Handler().value()(w, r);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body, "{\"name\":\"alice\",\"is_admin\":true}\n");
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  // No admin group: nobody is vouched for.
  server_.AdminGroup.clear();
  // Peer, user and group are as in the admitted case; the missing group name alone refuses them.
  EXPECT_EQ(server_.autheliaActor(From("GET", "/", "10.1.2.3:5000")), "");
}

TEST_F(AnonymousDeploymentTest, UnsafeMethodsNeedThePublicOrigin) {
  std::string seen_actor;
  // The guard is wrapped around a small handler instead of going through the routes, so the test
  // sees both whether the handler ran and which actor it was given.
  HandlerFunc guarded = server_.requireAdmin([&](ResponseWriter& w, Request& r) {
    seen_actor = AdminActor(r.ctx);
    w.WriteHeader(204);
  });
  // The Origin has to match exactly, so one added slash is refused. The last row fails both checks
  // and gets 401, which shows that the actor is checked before the origin.
  struct Case {
    const char* name;
    std::string method;
    std::string origin;  // "-": none
    std::string peer;
    int status;
  } cases[] = {
      {"GET without origin", "GET", "-", "10.1.2.3:1", 204},
      {"HEAD without origin", "HEAD", "-", "10.1.2.3:1", 204},
      {"POST from the public origin", "POST", "https://builds.example", "10.1.2.3:1", 204},
      {"DELETE from the public origin", "DELETE", "https://builds.example", "10.1.2.3:1", 204},
      {"POST without origin", "POST", "-", "10.1.2.3:1", 403},
      {"POST with a slash appended", "POST", "https://builds.example/", "10.1.2.3:1", 403},
      {"POST from elsewhere", "POST", "https://evil.example", "10.1.2.3:1", 403},
      {"no actor comes first", "POST", "https://evil.example", "192.0.2.1:1", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case: an empty name afterwards means that the handler was not reached.
    seen_actor.clear();
    Request r = From(c.method, "/api/v1/admin/modules", c.peer);
    if (c.origin != "-") r.Headers.Set("Origin", c.origin);
    ResponseRecorder w;
    guarded(w, r);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(seen_actor, c.status == 204 ? "alice" : "");
    // The header is set only once both checks have passed, so refusals go out without it.
    EXPECT_EQ(w.Get("Cache-Control"), c.status == 204 ? "no-store" : "");
    if (c.status == 403) {
      EXPECT_EQ(w.body, "{\"error\":\"same-origin request required\"}\n");
    } else if (c.status == 401) {
      EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // Without a configured public origin no unsafe request passes.
  server_.PublicOrigin.clear();
  HandlerFunc strict =
      server_.requireAuthelia([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Request r = From("POST", "/api/v1/admin/modules", "10.1.2.3:1");
  // An empty Origin equals the cleared PublicOrigin, so a bare comparison would let this request
  // in; the guard has to refuse an unset origin outright.
  r.Headers.Set("Origin", "");
  ResponseRecorder w;
  strict(w, r);
  EXPECT_EQ(w.StatusCode(), 403);
}

TEST_F(AnonymousDeploymentTest, TokenAuthenticationIsRetired) {
  HandlerFunc h = server_.Handler().value();
  // The session routes answer 410 to anyone, with no guard before them. The admin token routes
  // stay behind the forward-auth guard, so a stranger gets 401 and an admin's DELETE without an
  // Origin gets 403 before the 410 is reached.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string peer;  // a trusted peer carries the admin's headers
    int status;
  } cases[] = {
      {"GET session", "GET", "/api/v1/session", "192.0.2.1:1", 410},
      {"POST session", "POST", "/api/v1/session", "192.0.2.1:1", 410},
      {"DELETE session", "DELETE", "/api/v1/session", "192.0.2.1:1", 410},
      {"token list by an admin", "GET", "/api/v1/admin/tokens", "10.1.2.3:1", 410},
      {"token list by anyone else", "GET", "/api/v1/admin/tokens", "192.0.2.1:1", 401},
      {"token revoke by an admin", "DELETE", "/api/v1/admin/tokens/3", "10.1.2.3:1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = From(c.method, c.path, c.peer);
    // An admin's token goes with every request, to show that it opens nothing in this deployment.
    r.Headers.Set("Authorization", "Bearer root");
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.StatusCode(), c.status);
    if (c.status == 410) {
      EXPECT_EQ(w.body, "{\"error\":\"API-token authentication has been retired\"}\n");
      EXPECT_EQ(w.Get("Cache-Control"), "no-store");
    }
  }
  // With the public origin, the admin's revoke is answered 410 as well.
  Request r = From("DELETE", "/api/v1/admin/tokens/3", "10.1.2.3:1");
  r.Headers.Set("Origin", "https://builds.example");
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.StatusCode(), 410);
  // No token was ever looked up.
  EXPECT_TRUE(tokens_.looked_up.empty());
}

}  // namespace
}  // namespace cvn::httpapi
