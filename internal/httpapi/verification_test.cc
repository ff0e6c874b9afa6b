// The verification and ban routes over stand-ins for sessions, tickets and the abuse guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/httpapi/abuse.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/human/hash.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Long enough to be accepted as a device id. The fake sessions log just its first two characters,
// which is the "dd" in the expected calls.
const std::string kDevice(64, 'd');
const std::string kOrigin = "https://build.example";

// Stands in for the session store. Calls that reach it are logged in `calls` as text, apart from
// Access, and an error set by a test takes precedence over the normal result, so tests can check
// both what was asked and what was never asked.
struct FakeSessions : HumanSessions {
  // 300.9 seconds, not a whole number, so the expected 300 in bodies and cookies shows that the
  // fraction is cut and not rounded up to 301.
  Duration Access() const override { return std::chrono::milliseconds(300900); }
  Result<bool> AllowIssue(const Context&, std::string_view ip) override {
    calls.push_back("allow " + std::string(ip));
    if (issue_error) return *issue_error;
    return allow_issue;
  }
  Result<human::Tokens> Mint(const Context&, std::string_view ticket_id, std::string_view device,
                             std::string_view ip, Duration marker_ttl) override {
    // The lifetime is counted in nanoseconds, so the division logs it in whole seconds: a
    // three-minute marker ends the entry with 180.
    calls.push_back("mint " + std::string(ticket_id) + " " + std::string(device.substr(0, 2)) +
                    " " + std::string(ip) + " " + std::to_string(marker_ttl.count() / 1000000000));
    if (mint_error) return *mint_error;
    return human::Tokens{"A", "R", Access()};
  }
  Result<Duration> Remaining(const Context&, std::string_view access, std::string_view device,
                             std::string_view ip) override {
    calls.push_back("remaining " + std::string(access) + " " + std::string(device.substr(0, 2)) +
                    " " + std::string(ip));
    if (remaining_error) return *remaining_error;
    return remaining;
  }
  Result<human::Tokens> Rotate(const Context&, std::string_view refresh, std::string_view,
                               std::string_view) override {
    // Logs the refresh value alone, which is enough to show which of several cookies the handler
    // picked.
    calls.push_back("rotate " + std::string(refresh));
    if (rotate_error) return *rotate_error;
    return human::Tokens{"A2", "R2", Access()};
  }
  // Fails in every test, so the 204 expected from handleEndSession also proves that this error is
  // ignored.
  Status End(const Context&, std::string_view access, std::string_view ip) override {
    calls.push_back("end " + std::string(access) + " " + std::string(ip));
    return Error("redis down");
  }

  bool allow_issue = true;
  std::optional<Error> issue_error, mint_error, remaining_error, rotate_error;
  // Four and a half seconds, which the status route must report as 4.
  Duration remaining = std::chrono::milliseconds(4500);
  std::vector<std::string> calls;
};

// Issue keeps the two bound hashes for inspection. Open goes by the ticket's text alone and
// ignores the hashes, so these tests do not cover a ticket presented by another device.
struct FakeTickets : TicketIssuer {
  Result<challenge::Issued> Issue(std::string_view bind1, std::string_view bind2) override {
    binds = {std::string(bind1), std::string(bind2)};
    return challenge::Issued{std::string(70, 't'), {}};
  }
  Result<std::string> Open(std::string_view ticket, std::string_view, std::string_view) override {
    if (ticket == "good") return std::string(32, 'a');
    if (ticket == "expired") return challenge::ErrTicketExpired;
    return challenge::ErrTicketInvalid;
  }
  std::vector<std::string> binds;
};

// Stands in for the abuse guard. `fail` affects the ban list and the release; Report goes on
// succeeding and just records what it was told.
struct FakeGuard : AbuseGuard {
  Status Report(const Context&, std::string_view ip, std::string_view reason) override {
    reports.push_back(std::string(ip) + " " + std::string(reason));
    return OkStatus();
  }
  Result<bool> CheckSubject(const Context&, std::string_view) override { return false; }
  Result<std::vector<enforcement::Ban>> List(const Context&) override {
    if (fail) return Error("down");
    return bans;
  }
  Status Unblock(const Context&, std::string_view ip, std::string_view actor) override {
    if (fail) return Error("down");
    unblocks.push_back(std::string(ip) + " " + std::string(actor));
    return OkStatus();
  }
  bool fail = false;
  std::vector<enforcement::Ban> bans;
  std::vector<std::string> reports, unblocks;
};

// Wires one server to the three fakes. They are declared before `s_`, so they are destroyed after
// the server that points to them.
class VerificationTest : public ::testing::Test {
 protected:
  VerificationTest() {
    s_.Sessions = &sessions_;
    s_.Tickets = &tickets_;
    s_.Abuse = &guard_;
    s_.PublicOrigin = kOrigin;
    // With the legacy name on, each device cookie is written twice, which explains the cookie
    // counts of two and four below.
    s_.LegacyDeviceCookie = true;
    s_.DeviceTTL = std::chrono::hours(1);
  }
  // Builds a request that passes the origin and device checks; a test then breaks just the part it
  // is about.
  Request Req(std::string method, std::string path, std::string body = "") {
    Request r = NewRequest(std::move(method), path, std::move(body));
    r.Headers.Set("Origin", kOrigin);
    r.Headers.Set("Cookie", "__Host-cvn-device=" + kDevice);
    return r;
  }
  // Runs one handler on the fixture's server and applies the header checks shared by these routes,
  // so a handler tested through here must meet them on refusals as well as on success.
  ResponseRecorder Serve(void (Server::*h)(ResponseWriter&, Request&) const, Request r) {
    ResponseRecorder rec;
    (s_.*h)(rec, r);
    // Cache-Control has to be the first header, not merely present: a handler that set another
    // header or answered before calling NoStore would fail here.
    EXPECT_EQ(rec.sent_headers.Fields().empty() ? "" : rec.sent_headers.Fields().front().first,
              "Cache-Control");
    EXPECT_EQ(rec.Get("Cache-Control"), "no-store");
    return rec;
  }

  FakeSessions sessions_;
  FakeTickets tickets_;
  FakeGuard guard_;
  Server s_;
};

TEST_F(VerificationTest, MintPreconditionsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    int status;
    std::string body;
  };
  // Each case damages a valid mint request. Where two things are broken at once, the expected
  // answer tells which check came first. The oversized ticket is a size test because of its 400:
  // had the body been decoded, the fake would have called the ticket invalid and the answer would
  // be 403.
  const Case cases[] = {
      {"no origin", [](Request& r) { r.Headers.Del("Origin"); }, 403,
       "same-origin request required"},
      // The origin is checked before the address, the address before the device.
      {"origin and address",
       [](Request& r) {
         // The origin must match exactly, so a trailing slash is enough to be refused.
         r.Headers.Set("Origin", kOrigin + "/");
         r.RemoteAddr = "bad";
       },
       403, "same-origin request required"},
      {"no address",
       [](Request& r) {
         r.RemoteAddr = "bad";
         r.Headers.Del("Cookie");
       },
       400, "invalid client address"},
      {"no device",
       [](Request& r) {
         // A malformed id counts as no device at all. The junk body would give a 400 if it were
         // read first, so the 403 fixes the order.
         r.Headers.Set("Cookie", "__Host-cvn-device=short");
         r.Body = "junk";
       },
       403, "human verification required"},
      {"bad body", [](Request& r) { r.Body = "junk"; }, 400, "invalid verification request"},
      {"extra member", [](Request& r) { r.Body = R"({"ticket":"good","x":1})"; }, 400,
       "invalid verification request"},
      {"not a string", [](Request& r) { r.Body = R"({"ticket":1})"; }, 400,
       "invalid verification request"},
      {"trailing data", [](Request& r) { r.Body = R"({"ticket":"good"} {})"; }, 400,
       "invalid verification request"},
      {"too large", [](Request& r) { r.Body = R"({"ticket":")" + std::string(4100, 'x') + "\"}"; },
       400, "invalid verification request"},
      {"forged ticket", [](Request& r) { r.Body = R"({"ticket":"forged"})"; }, 403,
       "human verification required"},
      {"empty object", [](Request& r) { r.Body = "{}"; }, 403, "human verification required"},
      {"expired ticket", [](Request& r) { r.Body = R"({"ticket":"expired"})"; }, 403,
       "human verification required"},
  };
  for (const Case& c : cases) {
    Request r = Req("POST", "/api/v1/verify/mint", R"({"ticket":"good"})");
    c.change(r);
    ResponseRecorder rec = Serve(&Server::handleMintSession, std::move(r));
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
    EXPECT_EQ(rec.body, "{\"error\":\"" + c.body + "\"}\n") << c.name;
    // No refusal may touch the browser's cookies, including the refusals made after the ticket was
    // read.
    EXPECT_TRUE(rec.sent_headers.Values("Set-Cookie").empty()) << c.name;
  }
  // Forged tickets and the empty object count as failures; an expired one does not.
  EXPECT_EQ(guard_.reports,
            (std::vector<std::string>{"192.0.2.7 verification", "192.0.2.7 verification"}));
  // None of these requests may get as far as the session store; the log covers the whole loop
  // because the fixture is shared by its cases.
  EXPECT_TRUE(sessions_.calls.empty());
}

TEST_F(VerificationTest, MintSetsDeviceThenSessionCookies) {
  // White space around the object is allowed, in contrast to the second object in the "trailing
  // data" case above.
  ResponseRecorder rec = Serve(&Server::handleMintSession,
                               Req("POST", "/api/v1/verify/mint", " {\"ticket\":\"good\"}\n "));
  ASSERT_EQ(rec.StatusCode(), 200) << rec.body;
  EXPECT_EQ(rec.body, "{\"verified\":true,\"expires_in\":300}\n");
  // ChallengeTTL is not set on this server, so the default applies: 120 seconds plus the extra 60
  // gives the 180 at the end.
  EXPECT_EQ(sessions_.calls,
            (std::vector<std::string>{"mint " + std::string(32, 'a') + " dd 192.0.2.7 180"}));
  const auto cookies = rec.sent_headers.Values("Set-Cookie");
  // Two device cookies, current and legacy, come first, followed by the access and refresh
  // cookies.
  ASSERT_EQ(cookies.size(), 4u);
  // Expires depends on the clock, so it is checked for presence and a GMT date and then cut out,
  // leaving a line that can be compared exactly. The search for its end starts two characters on,
  // past the semicolon that opens the attribute.
  auto strip_expires = [](std::string c) {
    const auto at = c.find("; Expires=");
    EXPECT_NE(at, std::string::npos) << c;
    if (at == std::string::npos) return c;
    const auto end = c.find(';', at + 2);
    EXPECT_NE(c.substr(at, end - at).find(" GMT"), std::string::npos) << c;
    return c.erase(at, end - at);
  };
  EXPECT_EQ(strip_expires(cookies[0]), "__Host-cvn-device=" + kDevice +
                                           "; Path=/; Max-Age=3600; HttpOnly; Secure; "
                                           "SameSite=Strict");
  EXPECT_EQ(strip_expires(cookies[1]), "__Host-cvn-browser=" + kDevice +
                                           "; Path=/; Max-Age=3600; HttpOnly; Secure; "
                                           "SameSite=Strict");
  EXPECT_EQ(strip_expires(cookies[2]),
            "__Host-cvn-access=A; Path=/; Max-Age=300; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(strip_expires(cookies[3]),
            "__Secure-cvn-refresh=R; Path=/api/v1/token; Max-Age=300; HttpOnly; Secure; "
            "SameSite=Strict");

  sessions_.mint_error = Error("redis down");
  rec = Serve(&Server::handleMintSession, Req("POST", "/", R"({"ticket":"good"})"));
  EXPECT_EQ(rec.StatusCode(), 503);
  EXPECT_EQ(rec.Get("Retry-After"), "5");
  // The kind must be recognised through the wrapping: the same call that gave 503 for an outage
  // now gives 403.
  sessions_.mint_error = Wrap(human::ErrVerificationRequired, "banned");
  rec = Serve(&Server::handleMintSession, Req("POST", "/", R"({"ticket":"good"})"));
  EXPECT_EQ(rec.StatusCode(), 403);

  // Has an origin but no sessions or tickets. It is called directly because Serve always uses the
  // fixture's own server.
  Server bare;
  bare.PublicOrigin = kOrigin;
  ResponseRecorder unconfigured;
  Request unconfigured_req = Req("POST", "/", "");
  bare.handleMintSession(unconfigured, unconfigured_req);
  EXPECT_EQ(unconfigured.StatusCode(), 503);
  EXPECT_EQ(unconfigured.Get("Retry-After"), "5");
}

TEST_F(VerificationTest, TicketIssue) {
  // A new device gets an id; the cookie is only written after the ticket was issued.
  Request r = Req("GET", "/api/v1/verify/ticket");
  r.Headers.Del("Cookie");
  // Only the legacy cookie is sent. Its id must be kept, which the first bound hash below
  // confirms, and written back under both names.
  r.Headers.Set("Cookie", "__Host-cvn-browser=" + std::string(64, 'b'));
  ResponseRecorder rec = Serve(&Server::handleIssueTicket, std::move(r));
  ASSERT_EQ(rec.StatusCode(), 200) << rec.body;
  EXPECT_EQ(rec.body, "{\"ticket\":\"" + std::string(70, 't') + "\",\"expires_in\":120}\n");
  EXPECT_EQ(tickets_.binds[0], human::Hash(std::string(64, 'b')));  // the legacy copy counts
  EXPECT_EQ(tickets_.binds[1], human::Hash("192.0.2.7"));
  EXPECT_EQ(rec.sent_headers.Values("Set-Cookie").size(), 2u);

  sessions_.allow_issue = false;
  rec = Serve(&Server::handleIssueTicket, Req("GET", "/"));
  EXPECT_EQ(rec.StatusCode(), 429);
  // The delay is the handler's fixed minute, not something the session store supplied.
  EXPECT_EQ(rec.Get("Retry-After"), "60");
  EXPECT_TRUE(rec.sent_headers.Values("Set-Cookie").empty());

  // The limit set above is still in force, but the fake returns the error first, so this is the
  // outage answer and not another 429.
  sessions_.issue_error = Error("redis down");
  rec = Serve(&Server::handleIssueTicket, Req("GET", "/"));
  EXPECT_EQ(rec.StatusCode(), 503);

  Request noaddr = Req("GET", "/");
  // A link-local address with a zone is not accepted as a client address. The store's error is
  // still set, so a 400 instead of a 503 shows that the address is checked before the limit is
  // asked.
  noaddr.RemoteAddr = "[fe80::1%eth0]:1";
  rec = Serve(&Server::handleIssueTicket, std::move(noaddr));
  EXPECT_EQ(rec.StatusCode(), 400);
  EXPECT_EQ(rec.body, "{\"error\":\"invalid client address\"}\n");
}

TEST_F(VerificationTest, RefreshOutcomes) {
  struct Case {
    std::optional<Error> error;
    int status;
    std::string retry_after;
    // The number of Set-Cookie lines: two for a success, which replaces the pair, two for a
    // revoked session, which clears it, and none for the rest.
    std::size_t cookies;
  };
  const Case cases[] = {
      {std::nullopt, 200, "", 2},
      {human::ErrRotationInProgress, 409, "1", 0},
      {human::ErrSessionRevoked, 403, "", 2},
      {human::ErrVerificationRequired, 403, "", 0},
      {Error("redis down"), 503, "5", 0},
  };
  for (const Case& c : cases) {
    // Assigned in every round, including the empty value of the first case, so no case inherits an
    // error from the one before.
    sessions_.rotate_error = c.error;
    Request r = Req("POST", "/api/v1/token/refresh");
    // Sent in a second Cookie header and twice over: the lookup must go past the device header and
    // stop at the first copy, "RT".
    r.Headers.Add("Cookie", "__Secure-cvn-refresh=RT; __Secure-cvn-refresh=second");
    // Rotation must work from the refresh cookie alone; this credential must not reach the store.
    r.Headers.Set("Authorization", "Bearer ignored");
    ResponseRecorder rec = Serve(&Server::handleRotateTokens, std::move(r));
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.Get("Retry-After"), c.retry_after) << c.status;
    const auto cookies = rec.sent_headers.Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), c.cookies) << c.status;
    if (c.status == 200) {
      EXPECT_EQ(rec.body, "{\"verified\":true,\"expires_in\":300}\n");
      EXPECT_TRUE(cookies[0].starts_with("__Host-cvn-access=A2; "));
      EXPECT_TRUE(cookies[1].starts_with("__Secure-cvn-refresh=R2; "));
    } else if (c.cookies == 2) {
      EXPECT_EQ(cookies[0],
                "__Host-cvn-access=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
      EXPECT_EQ(cookies[1],
                "__Secure-cvn-refresh=; Path=/api/v1/token; Max-Age=0; HttpOnly; Secure; "
                "SameSite=Strict");
    }
  }
  EXPECT_EQ(sessions_.calls.back(), "rotate RT");

  // The loop leaves the outage error in place, so a request that reached the store would be
  // answered with 503. The 403 shows that the origin check stopped it before that.
  Request cross = Req("POST", "/");
  cross.Headers.Del("Origin");
  EXPECT_EQ(Serve(&Server::handleRotateTokens, std::move(cross)).StatusCode(), 403);
  Request nodevice = Req("POST", "/");
  nodevice.Headers.Del("Cookie");
  ResponseRecorder rec = Serve(&Server::handleRotateTokens, std::move(nodevice));
  EXPECT_EQ(rec.body, "{\"error\":\"human verification required\"}\n");
}

TEST_F(VerificationTest, EndAlwaysClearsAndAnswers204) {
  Request r = NewRequest("DELETE", "/api/v1/token");
  // The scheme is written in lower case on purpose; the logged "tok" shows that it is still read
  // as a bearer token.
  r.Headers.Set("Authorization", "bearer tok");
  ResponseRecorder rec = Serve(&Server::handleEndSession, std::move(r));
  EXPECT_EQ(rec.StatusCode(), 204);
  EXPECT_EQ(rec.body, "");
  // The session store has just failed to end the session, and both cookies must be cleared
  // regardless.
  EXPECT_EQ(rec.sent_headers.Values("Set-Cookie").size(), 2u);
  EXPECT_EQ(sessions_.calls, (std::vector<std::string>{"end tok 192.0.2.7"}));

  // A server without sessions has nothing to end, yet it gives the same 204 and clears the same
  // two cookies.
  Server token_mode;
  ResponseRecorder bare;
  Request other = NewRequest("DELETE", "/api/v1/token");
  token_mode.handleEndSession(bare, other);
  EXPECT_EQ(bare.StatusCode(), 204);
  EXPECT_EQ(bare.sent_headers.Values("Set-Cookie").size(), 2u);
}

TEST_F(VerificationTest, SessionStatus) {
  s_.ChallengeProvider = "aws-waf";
  s_.ChallengeSDKURL = "https://sdk.example/x.js";
  Request r = Req("GET", "/api/v1/human-session");
  r.Headers.Set("Cookie", "__Host-cvn-access=AC; __Host-cvn-device=" + kDevice);
  ResponseRecorder rec = Serve(&Server::handleSessionStatus, std::move(r));
  // The 4500 ms left are reported as 4. The API key was never set, and it appears as an empty
  // string instead of being left out.
  EXPECT_EQ(rec.body,
            "{\"enabled\":true,\"verified\":true,\"expires_in\":4,\"challenge\":{\"provider\":"
            "\"aws-waf\",\"sdk_url\":\"https://sdk.example/x.js\",\"api_key\":\"\"}}\n");
  EXPECT_EQ(sessions_.calls.back(), "remaining AC dd 192.0.2.7");

  // The SDK address from above is still set, so this also shows that "none" drops the whole
  // challenge object and not just the provider's name.
  s_.ChallengeProvider = "none";
  // An unverified visitor is a normal answer here: the route reports false with a zero lifetime,
  // where requireVerified would refuse the request.
  sessions_.remaining = Duration::zero();
  rec = Serve(&Server::handleSessionStatus, NewRequest("GET", "/"));
  EXPECT_EQ(rec.body, "{\"enabled\":true,\"verified\":false,\"expires_in\":0}\n");

  Server token_mode;
  ResponseRecorder off;
  Request q = NewRequest("GET", "/");
  token_mode.handleSessionStatus(off, q);
  EXPECT_EQ(off.body, "{\"enabled\":false}\n");
}

TEST_F(VerificationTest, RequireVerified) {
  int reached = 0;
  HandlerFunc h = s_.requireVerified([&](ResponseWriter& w, Request&) {
    ++reached;
    w.WriteHeader(200);
  });
  struct Case {
    std::string method;
    bool origin;
    std::optional<Error> error;
    Duration remaining;
    int status;
  };
  // Reading without an origin is allowed for GET but not for HEAD. A successful lookup with no
  // time left is refused just like a missing verification, while an outage stays a 503.
  const Case cases[] = {
      {"GET", false, std::nullopt, std::chrono::seconds(5), 200},
      {"HEAD", false, std::nullopt, std::chrono::seconds(5), 403},
      {"POST", false, std::nullopt, std::chrono::seconds(5), 403},
      {"POST", true, std::nullopt, std::chrono::seconds(5), 200},
      {"GET", false, std::nullopt, Duration::zero(), 403},
      {"GET", false, Wrap(human::ErrVerificationRequired, "x"), std::chrono::seconds(5), 403},
      {"GET", false, Error("redis down"), std::chrono::seconds(5), 503},
  };
  int passed = 0;
  for (const Case& c : cases) {
    sessions_.remaining_error = c.error;
    sessions_.remaining = c.remaining;
    Request r = Req(c.method, "/api/v1/builds");
    if (!c.origin) r.Headers.Del("Origin");
    // The guard is called directly, not through Serve, so the no-store header is checked by hand
    // below.
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.method;
    EXPECT_EQ(rec.Get("Cache-Control"), "no-store");
    if (c.status == 200) ++passed;
  }
  // Two rows expect a 200, the plain GET and the POST with an origin. Equal counts mean that the
  // wrapped handler did not run for any of the refused ones.
  EXPECT_EQ(reached, passed);
}

TEST_F(VerificationTest, RetiredRoutes) {
  ResponseRecorder rec = Serve(&Server::retiredTurnstile, NewRequest("POST", "/"));
  EXPECT_EQ(rec.StatusCode(), 410);
  rec = Serve(&Server::retiredPuzzle, NewRequest("GET", "/"));
  EXPECT_EQ(rec.body,
            "{\"error\":\"the puzzle has been replaced; request a ticket from "
            "/api/v1/verify/ticket\"}\n");
}

TEST_F(VerificationTest, BanList) {
  ResponseRecorder rec = Serve(&Server::handleListBans, NewRequest("GET", "/api/v1/admin/bans"));
  // With no bans the member is an empty array, not null and not absent, so a client can loop over
  // it without a special case.
  EXPECT_EQ(rec.body, "{\"bans\":[]}\n");
  // The half second in the time must survive the round trip and come out as ".5Z", without padding
  // zeros.
  guard_.bans.push_back({"10.0.0.1", *ParseRFC3339("2026-01-02T03:04:05.5Z"), 2});
  rec = Serve(&Server::handleListBans, NewRequest("GET", "/"));
  EXPECT_EQ(rec.body,
            "{\"bans\":[{\"ip\":\"10.0.0.1\",\"until\":\"2026-01-02T03:04:05.5Z\",\"strikes\":2}]}"
            "\n");
  guard_.fail = true;
  rec = Serve(&Server::handleListBans, NewRequest("GET", "/"));
  EXPECT_EQ(rec.StatusCode(), 503);
  // Unlike the verification routes, the ban list gives no retry hint when its store fails.
  EXPECT_EQ(rec.Get("Retry-After"), "");
  s_.Abuse = nullptr;
  rec = Serve(&Server::handleListBans, NewRequest("GET", "/"));
  EXPECT_EQ(rec.body, "{\"error\":\"abuse enforcement unavailable\"}\n");
}

TEST_F(VerificationTest, BanRelease) {
  struct Case {
    std::string name;
    std::string origin;  // "-" for none
    std::string body;
    bool admin;
    int status;
    std::string error;
  };
  // The two-object body is refused for its IP here, not as an invalid request, which differs from
  // the mint route. An address with a zone is refused as well, and the last row expects an IPv4
  // address written in its IPv6-mapped form to be accepted.
  const Case cases[] = {
      {"no origin", "-", R"({"ip":"10.0.0.1"})", true, 403, "same-origin request required"},
      {"trailing slash", kOrigin + "/", R"({"ip":"10.0.0.1"})", true, 403,
       "same-origin request required"},
      {"extra member", kOrigin, R"({"ip":"10.0.0.1","reason":"x"})", true, 400,
       "invalid unblock request"},
      {"not json", kOrigin, "nope", true, 400, "invalid unblock request"},
      {"two objects", kOrigin, R"({"ip":"10.0.0.1"}{"ip":"10.0.0.2"})", true, 400, "invalid IP"},
      {"zone", kOrigin, R"({"ip":"fe80::1%eth0"})", true, 400, "invalid IP"},
      {"not an address", kOrigin, R"({"ip":"10.0.0"})", true, 400, "invalid IP"},
      {"no actor", kOrigin, R"({"ip":"10.0.0.1"})", false, 401, "unauthorized"},
      {"mapped", kOrigin, R"({"ip":"::ffff:10.0.0.1"})", true, 204, ""},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("POST", "/api/v1/admin/bans/unblock", c.body);
    // These requests start without an Origin header, so "-" leaves it absent, which is a different
    // case from a wrong value.
    if (c.origin != "-") r.Headers.Set("Origin", c.origin);
    if (c.admin) r.ctx = WithAdminActor(r.ctx, "alice");
    ResponseRecorder rec = Serve(&Server::handleUnblockBan, std::move(r));
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
    EXPECT_EQ(rec.body, c.error.empty() ? "" : "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  // One row got through, and the guard received the plain IPv4 form. A ban stored under that form
  // would not be found by the mapped spelling.
  EXPECT_EQ(guard_.unblocks, (std::vector<std::string>{"10.0.0.1 alice"}));

  store::Token token;
  token.ID = 42;
  Request r = NewRequest("POST", "/", R"({"ip":"2001:DB8::1"})");
  r.Headers.Set("Origin", kOrigin);
  r.ctx = WithToken(r.ctx, token);
  // Without a named admin the actor is taken from the token's id, and the address arrives in lower
  // case, the way the guard is expected to know it.
  EXPECT_EQ(Serve(&Server::handleUnblockBan, std::move(r)).StatusCode(), 204);
  EXPECT_EQ(guard_.unblocks.back(), "2001:db8::1 token:42");

  guard_.fail = true;
  r = NewRequest("POST", "/", R"({"ip":"10.0.0.1"})");
  r.Headers.Set("Origin", kOrigin);
  r.ctx = WithAdminActor(r.ctx, "alice");
  ResponseRecorder rec = Serve(&Server::handleUnblockBan, std::move(r));
  EXPECT_EQ(rec.StatusCode(), 503);
  EXPECT_EQ(rec.body, "{\"error\":\"unblock unavailable\"}\n");

  // A token deployment has no public origin: refused before anything else.
  Server token_mode;
  ResponseRecorder refused;
  Request t = NewRequest("POST", "/", R"({"ip":"10.0.0.1"})");
  // The request carries a valid token, so the 403 cannot come from a missing actor. It has no
  // Origin header either: an absent origin must not count as equal to the server's unset one.
  t.ctx = WithToken(t.ctx, token);
  token_mode.handleUnblockBan(refused, t);
  EXPECT_EQ(refused.StatusCode(), 403);
}

}  // namespace
}  // namespace cvn::httpapi
