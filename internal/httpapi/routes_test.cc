#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpapi/embedded_frontend.h"
#include "internal/httpapi/middleware.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/static.h"

namespace cvn::httpapi {
namespace {

using testing::LogLines;
using testing::NewRequest;
using testing::ResponseRecorder;

// Stand-ins for every handler and guard of the table: a handler answers its own name and the
// path values it got; a guard adds its name to X-Guard before calling on.
RouteBindings StandIns() {
  RouteBindings b;
  for (std::string_view name : RouteHandlerNames()) {
    // The closure owns a copy of the name, so it stays usable after the loop and after this
    // function returns. Path values come out in the order PathValues iterates, not path order: the
    // suggestion accept route has {name} before {id} in its path, yet its expected answer reads
    // "id=3 name=m".
    b.handlers[std::string(name)] = [name = std::string(name)](ResponseWriter& w, Request& r) {
      std::string out = name;
      for (const auto& [k, v] : r.PathValues) out += " " + k + "=" + v;
      IgnoreError(w.Write(out), "the client's read checks what arrived");
    };
  }
  for (std::string_view guard : RouteGuardNames()) {
    // A guard is a function that takes the next handler and returns the wrapped one. Both closures
    // keep their own copy of the name, and the inner one also keeps next, since it runs long after
    // the table is built.
    b.guards[std::string(guard)] = [guard = std::string(guard)](HandlerFunc next) -> HandlerFunc {
      return [guard, next](ResponseWriter& w, Request& r) {
        w.Headers().Set("X-Guard", guard);
        next(w, r);
      };
    };
  }
  return b;
}

// Lends its address as a non-null session store and nothing more. It is not a HumanSessions
// object, so a test using it must not reach code that works through Sessions.
int fake_sessions = 0;

// Sessions and AdminGroup have to be set together, since CheckMode refuses one without the other.
// A default-built Server has neither and serves as the token deployment.
Server AnonymousServer() {
  Server s;
  s.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
  s.AdminGroup = "admins";
  return s;
}

// What one request revealed. Both fields empty means that no route matched at all, not even the
// front-end fallback.
struct Routed {
  std::string guard;    // "" for none
  std::string handler;  // the stand-in's answer
};

// Uses a fresh recorder for each call, so a guard name from an earlier request cannot linger. A
// route without a guard never sets X-Guard, and the tables expect that to read back as "".
Routed Route(const HandlerFunc& h, std::string method, std::string_view target) {
  ResponseRecorder w;
  Request r = NewRequest(std::move(method), target);
  h(w, r);
  return {w.Get("X-Guard"), w.body};
}

// Each row goes through both deployments' tables, so a route that differs between them is pinned
// on both sides. For example, POST /api/v1/builds runs behind "token" in one and "verified" in the
// other, with the same handler.
TEST(RouteTable, GuardsAndHandlersInBothModes) {
  struct Case {
    const char* method;
    const char* target;
    Routed token;  // token deployment
    Routed anon;   // anonymous deployment
  };
  // The expected result when a request falls through to the front end. A row with kStatic in the
  // token column and a handler name in the other marks a route that exists only in anonymous
  // deployments.
  const Routed kStatic{"", "StaticHandler"};
  // Handler texts include decoded path values: "m%20x" in the path is expected as "name=m x".
  // Query strings play no part in matching, as the modules row with "?godot_ref=x" shows.
  const Case cases[] = {
      {"GET", "/healthz", {"", "handleHealth"}, {"", "handleHealth"}},
      {"HEAD", "/livez", {"", "handleHealth"}, {"", "handleHealth"}},
      {"GET", "/readyz", {"", "handleReady"}, {"", "handleReady"}},
      {"GET", "/api/v1/modules?godot_ref=x", {"", "handleListModules"}, {"", "handleListModules"}},
      {"GET", "/api/v1/godot-versions", {"", "handleListVersions"}, {"", "handleListVersions"}},
      {"GET",
       "/api/v1/catalog/7",
       {"", "handleCatalogSnapshot id=7"},
       {"", "handleCatalogSnapshot id=7"}},
      {"GET",
       "/api/v1/admission-status",
       {"", "handleAdmissionStatus"},
       {"", "handleAdmissionStatus"}},
      {"GET",
       "/api/v1/admin/identity",
       {"admin", "handleAdminIdentity"},
       {"admin", "handleAdminIdentity"}},
      {"POST",
       "/api/v1/admin/builds/B1/cancel",
       {"admin", "handleCancelBuild id=B1"},
       {"admin", "handleCancelBuild id=B1"}},
      {"GET", "/api/v1/admin/bans", {"admin", "handleListBans"}, {"admin", "handleListBans"}},
      {"POST",
       "/api/v1/admin/bans/unblock",
       {"admin", "handleUnblockBan"},
       {"admin", "handleUnblockBan"}},
      {"POST", "/api/v1/builds", {"token", "handleCreateBuild"}, {"verified", "handleCreateBuild"}},
      {"POST", "/api/v1/builds/lookup", {"token", "handleBuildLookup"}, {"", "handleBuildLookup"}},
      {"GET", "/api/v1/builds", {"token", "handleListBuilds"}, {"", "handleListBuilds"}},
      {"GET", "/api/v1/builds/B1", {"token", "handleGetBuild id=B1"}, {"", "handleGetBuild id=B1"}},
      // GET of the lookup path is the build "lookup".
      {"GET",
       "/api/v1/builds/lookup",
       {"token", "handleGetBuild id=lookup"},
       {"", "handleGetBuild id=lookup"}},
      {"POST",
       "/api/v1/builds/B1/cancel",
       {"token", "handleCancelBuild id=B1"},
       {"owner-or-admin", "handleCancelBuild id=B1"}},
      {"GET",
       "/api/v1/builds/B1/logs",
       {"token", "handleBuildLogs id=B1"},
       {"", "handlePublicBuildLogs id=B1"}},
      {"POST",
       "/api/v1/admin/builds/B1/reset-usage",
       {"admin", "handleResetBuildUsage id=B1"},
       {"admin", "handleResetBuildUsage id=B1"}},
      {"POST",
       "/api/v1/admin/builds",
       {"admin", "handleCreateBuild"},
       {"admin", "handleCreateBuild"}},
      {"GET", "/api/v1/admin/builds", {"admin", "handleListBuilds"}, {"admin", "handleListBuilds"}},
      {"GET",
       "/api/v1/admin/builds/B1/logs",
       {"admin", "handleBuildLogs id=B1"},
       {"admin", "handleBuildLogs id=B1"}},
      // Segments are split before they are decoded: %2F stays inside the name.
      {"GET",
       "/api/v1/builds/B1/artifacts/a%2Fb.zip",
       {"token", "handleDownloadArtifact id=B1 name=a/b.zip"},
       {"verified", "handleDownloadArtifact id=B1 name=a/b.zip"}},
      {"GET", "/api/v1/verify/ticket", kStatic, {"", "handleIssueTicket"}},
      {"POST", "/api/v1/verify/mint", kStatic, {"edge", "handleMintSession"}},
      {"POST", "/api/v1/token/refresh", kStatic, {"", "handleRotateTokens"}},
      {"DELETE", "/api/v1/token", kStatic, {"", "handleEndSession"}},
      {"POST", "/api/v1/human-session", kStatic, {"", "retiredTurnstile"}},
      {"GET", "/api/v1/captcha", kStatic, {"", "retiredPuzzle"}},
      {"POST", "/api/v1/captcha", kStatic, {"", "retiredPuzzle"}},
      {"GET", "/api/v1/human-session", {"", "handleSessionStatus"}, {"", "handleSessionStatus"}},
      {"POST", "/api/v1/session", {"", "handleCreateSession"}, {"", "retiredAuth"}},
      {"GET", "/api/v1/session", {"token", "handleGetSession"}, {"", "retiredAuth"}},
      {"DELETE", "/api/v1/session", {"", "handleDeleteSession"}, {"", "retiredAuth"}},
      {"PUT", "/api/v1/session", kStatic, {"", "retiredAuth"}},
      {"GET",
       "/api/v1/admin/modules",
       {"admin", "handleAdminListModules"},
       {"admin", "handleAdminListModules"}},
      {"POST",
       "/api/v1/admin/modules",
       {"admin", "handleAdminCreateModule"},
       {"admin", "handleAdminCreateModule"}},
      {"PATCH",
       "/api/v1/admin/modules/m%20x",
       {"admin", "handleAdminUpdateModule name=m x"},
       {"admin", "handleAdminUpdateModule name=m x"}},
      {"DELETE",
       "/api/v1/admin/modules/m",
       {"admin", "handleAdminDeleteModule name=m"},
       {"admin", "handleAdminDeleteModule name=m"}},
      {"GET",
       "/api/v1/admin/modules/m/versions",
       {"admin", "handleAdminListModuleVersions name=m"},
       {"admin", "handleAdminListModuleVersions name=m"}},
      {"POST",
       "/api/v1/admin/modules/m/versions",
       {"admin", "handleAdminAddModuleVersion name=m"},
       {"admin", "handleAdminAddModuleVersion name=m"}},
      {"DELETE",
       "/api/v1/admin/modules/m/versions/1.0",
       {"admin", "handleAdminDeleteModuleVersion name=m version=1.0"},
       {"admin", "handleAdminDeleteModuleVersion name=m version=1.0"}},
      {"GET",
       "/api/v1/admin/modules/m/suggestions",
       {"admin", "handleAdminListSuggestions name=m"},
       {"admin", "handleAdminListSuggestions name=m"}},
      {"POST",
       "/api/v1/admin/modules/m/suggestions/3/accept",
       {"admin", "handleAdminAcceptSuggestion id=3 name=m"},
       {"admin", "handleAdminAcceptSuggestion id=3 name=m"}},
      {"DELETE",
       "/api/v1/admin/modules/m/suggestions/3",
       {"admin", "handleAdminDismissSuggestion id=3 name=m"},
       {"admin", "handleAdminDismissSuggestion id=3 name=m"}},
      {"POST",
       "/api/v1/admin/godot-versions/autopopulate",
       {"admin", "handleAdminAutopopulateGodotVersions"},
       {"admin", "handleAdminAutopopulateGodotVersions"}},
      // The literal "autopopulate" beats the {version} wildcard only for POST; DELETE takes it
      // as a version.
      {"POST",
       "/api/v1/admin/modules/m/versions/autopopulate",
       {"admin", "handleAdminAutopopulateModuleVersions name=m"},
       {"admin", "handleAdminAutopopulateModuleVersions name=m"}},
      {"DELETE",
       "/api/v1/admin/modules/m/versions/autopopulate",
       {"admin", "handleAdminDeleteModuleVersion name=m version=autopopulate"},
       {"admin", "handleAdminDeleteModuleVersion name=m version=autopopulate"}},
      {"GET",
       "/api/v1/admin/godot-versions",
       {"admin", "handleAdminListGodotVersions"},
       {"admin", "handleAdminListGodotVersions"}},
      {"POST",
       "/api/v1/admin/godot-versions",
       {"admin", "handleAdminCreateGodotVersion"},
       {"admin", "handleAdminCreateGodotVersion"}},
      {"PATCH",
       "/api/v1/admin/godot-versions/4",
       {"admin", "handleAdminUpdateGodotVersion id=4"},
       {"admin", "handleAdminUpdateGodotVersion id=4"}},
      {"DELETE",
       "/api/v1/admin/godot-versions/4",
       {"admin", "handleAdminDeleteGodotVersion id=4"},
       {"admin", "handleAdminDeleteGodotVersion id=4"}},
      {"GET",
       "/api/v1/admin/compat/4.3",
       {"admin", "handleAdminGetCompat minor=4.3"},
       {"admin", "handleAdminGetCompat minor=4.3"}},
      {"PUT",
       "/api/v1/admin/compat/4.3/modules/m",
       {"admin", "handleAdminPinCompat minor=4.3 name=m"},
       {"admin", "handleAdminPinCompat minor=4.3 name=m"}},
      {"DELETE",
       "/api/v1/admin/compat/4.3/modules/m",
       {"admin", "handleAdminUnpinCompat minor=4.3 name=m"},
       {"admin", "handleAdminUnpinCompat minor=4.3 name=m"}},
      {"POST",
       "/api/v1/admin/compat/4.3/regenerate",
       {"admin", "handleAdminRegenerateCompat minor=4.3"},
       {"admin", "handleAdminRegenerateCompat minor=4.3"}},
      {"GET", "/api/v1/admin/tokens", {"admin", "handleAdminListTokens"}, {"admin", "retiredAuth"}},
      {"POST",
       "/api/v1/admin/tokens",
       {"admin", "handleAdminCreateToken"},
       {"admin", "retiredAuth"}},
      {"DELETE",
       "/api/v1/admin/tokens/9",
       {"admin", "handleAdminRevokeToken id=9"},
       {"admin", "retiredAuth id=9"}},
      {"GET",
       "/api/v1/admin/audit",
       {"admin", "handleAdminAuditEvents"},
       {"admin", "handleAdminAuditEvents"}},
      // Nothing answers 404 or 405: unknown paths, unknown methods, trailing slashes and empty
      // segments all reach the front end.
      {"DELETE", "/api/v1/builds", kStatic, kStatic},
      {"GET", "/api/v1/no-such-thing", kStatic, kStatic},
      {"PUT", "/healthz", kStatic, kStatic},
      {"GET", "/api/v1/builds/", kStatic, kStatic},
      {"GET", "/api/v1/builds//logs", kStatic, kStatic},
      {"GET", "/", kStatic, kStatic},
      {"GET", "/builds/B1", kStatic, kStatic},
      // A path without its leading "/" matches no route, the fallback included: the limits in
      // front of the table would not take it for an API path.
      {"GET", "api/v1/godot-versions", {}, {}},
  };

  const RouteBindings stand_ins = StandIns();
  Server token_server;
  Server anon_server = AnonymousServer();
  // Confirms that both configurations are accepted ones before routing is judged: neither setting
  // for the token server, both for the anonymous one.
  ASSERT_TRUE(token_server.CheckMode());
  ASSERT_TRUE(anon_server.CheckMode());
  const Result<HandlerFunc> token_built = token_server.HandlerWith(stand_ins);
  ASSERT_TRUE(token_built) << token_built.error().Text();
  const Result<HandlerFunc> anon_built = anon_server.HandlerWith(stand_ins);
  ASSERT_TRUE(anon_built) << anon_built.error().Text();
  // These references point into the two Results above, which therefore have to stay alive for the
  // whole loop.
  const HandlerFunc& token = *token_built;
  const HandlerFunc& anon = *anon_built;
  for (const Case& c : cases) {
    // Names the request in a failure message. The checks in the loop are EXPECTs, so one wrong row
    // does not hide the rows after it.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Routed t = Route(token, c.method, c.target);
    EXPECT_EQ(t.guard, c.token.guard) << "token deployment";
    EXPECT_EQ(t.handler, c.token.handler) << "token deployment";
    const Routed a = Route(anon, c.method, c.target);
    EXPECT_EQ(a.guard, c.anon.guard) << "anonymous deployment";
    EXPECT_EQ(a.handler, c.anon.handler) << "anonymous deployment";
  }
}

TEST(RouteTable, UnboundGuardLeavesTheRouteOut) {
  // A route is never served without its guard: with no token guard bound, the build list falls
  // through to the front end instead of reaching its handler unguarded.
  RouteBindings b = StandIns();
  b.guards.erase("token");
  Server s;
  const Result<HandlerFunc> h = s.HandlerWith(b);
  // A missing guard is not a build error, unlike a missing handler: the table is still built, with
  // the routes that need the guard left out.
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(Route(*h, "GET", "/api/v1/builds").handler, "StaticHandler");
}

TEST(RouteTable, UnboundHandlerFailsNamingIt) {
  // Bindings that lack a handler the table names build no table at all, naming the handler and
  // the first route that uses it, rather than leaving its path to the front end.
  struct Case {
    // Picks the deployment whose table is built. It matters because some handlers appear in one
    // table only: "handleMintSession" has no route in a token deployment, so its absence would go
    // unnoticed there.
    bool anonymous;
    const char* handler;
    const char* error;
  };
  // The expected texts also pin table order, because the error names the first route that uses the
  // handler. "handleCreateBuild" serves two routes, and the admin one must come first. Patterns
  // without a method, such as "/" and "/api/v1/session", match whatever the method is.
  const Case cases[] = {
      {false, "handleHealth", R"(handler "handleHealth" of route "GET /healthz" is not bound)"},
      {false, "handleCreateBuild",
       R"(handler "handleCreateBuild" of route "POST /api/v1/admin/builds" is not bound)"},
      {false, "handleGetBuild",
       R"(handler "handleGetBuild" of route "GET /api/v1/builds/{id}" is not bound)"},
      {false, "StaticHandler", R"(handler "StaticHandler" of route "/" is not bound)"},
      {true, "retiredAuth", R"(handler "retiredAuth" of route "/api/v1/session" is not bound)"},
      {true, "handleMintSession",
       R"(handler "handleMintSession" of route "POST /api/v1/verify/mint" is not bound)"},
      {true, "handlePublicBuildLogs",
       R"(handler "handlePublicBuildLogs" of route "GET /api/v1/builds/{id}/logs" is not bound)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    RouteBindings b = StandIns();
    // Erasing exactly one entry proves the name was really bound. A misspelt name would erase
    // nothing and leave the bindings complete, so the failure expected below would be tested on
    // the wrong input.
    ASSERT_EQ(b.handlers.erase(c.handler), 1u);
    const Server s = c.anonymous ? AnonymousServer() : Server();
    const Result<HandlerFunc> h = s.HandlerWith(b);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.error);
    // A name bound to nothing counts as unbound.
    b.handlers[c.handler] = nullptr;
    // The assignment above put the key back with an empty function, so this covers a present but
    // uncallable entry, as distinct from the erased one.
    EXPECT_FALSE(s.HandlerWith(b));
  }
}

TEST(RouteTable, BindingsBindEveryNameOfTheTable) {
  // The server's own bindings and the stand-ins come from the same list: every name in it is
  // bound to something, and nothing is bound under a name no route uses.
  for (const Server& s : {Server(), AnonymousServer()}) {
    // Kept in a local because the string views collected below point at its map keys.
    const RouteBindings b = s.Bindings();
    std::vector<std::string_view> handlers;
    for (const auto& [name, handler] : b.handlers) {
      EXPECT_TRUE(handler) << name;
      handlers.push_back(name);
    }
    // The comparison ignores order but not counts: a missing name, an extra one, or one listed
    // twice by RouteHandlerNames would each fail, since a map holds a key once.
    EXPECT_THAT(handlers, ::testing::UnorderedElementsAreArray(RouteHandlerNames()));
    std::vector<std::string_view> guards;
    for (const auto& [name, guard] : b.guards) {
      EXPECT_TRUE(guard) << name;
      guards.push_back(name);
    }
    EXPECT_THAT(guards, ::testing::UnorderedElementsAreArray(RouteGuardNames()));
  }
}

TEST(RouteTable, LogsTheBuildRouteGuards) {
  LogLines logs;
  Server s = AnonymousServer();
  // The logger has to be in place before HandlerWith, because these lines are written while the
  // table is built, not when a request arrives.
  s.Log = logs.Logger();
  ASSERT_TRUE(s.HandlerWith(StandIns()));  // only what building the routes logs matters here
  EXPECT_EQ(logs.Count("msg=\"routing build endpoints\" anonymous=true"), 1);
  // The six match the build routes other than logs that the table test exercises under
  // /api/v1/builds: create, lookup, list, get, cancel and artifact download.
  EXPECT_EQ(logs.Count("msg=\"route guard\""), 6);  // the public logs route is not one of them
  // The logged label is not always the binding's key: the guard bound as "verified" is logged as
  // "verified-session", and a route without a guard is logged as "none". The closing quote after
  // the pattern keeps longer paths from matching.
  EXPECT_EQ(logs.Count("pattern=\"POST /api/v1/builds\" guard=verified-session"), 1);
  EXPECT_EQ(logs.Count("pattern=\"POST /api/v1/builds/{id}/cancel\" guard=owner-or-admin"), 1);
  EXPECT_EQ(logs.Count("pattern=\"GET /api/v1/builds\" guard=none"), 1);
}

// Tries each half of the anonymous configuration alone and expects a refusal both times. The
// accepted combinations, both or neither, are asserted in the table test.
TEST(RouteTable, CheckModeWantsSessionsAndAdminGroupTogether) {
  Server s;
  s.AdminGroup = "admins";
  EXPECT_FALSE(s.CheckMode());
  Server t = AnonymousServer();
  t.AdminGroup.clear();
  EXPECT_FALSE(t.CheckMode());
}

TEST(BuiltHandlers, HealthAndFrontEndFallback) {
  Server s;
  const HandlerFunc h = s.Handler().value();
  for (const char* path : {"/healthz", "/livez"}) {
    ResponseRecorder w;
    Request r = NewRequest("GET", path);
    h(w, r);
    EXPECT_EQ(w.StatusCode(), 200) << path;
    EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n") << path;
  }
  // Unknown paths get the page shell of the front end built into the program with 200, or the
  // fixed page when none was built (the C++ build does not depend on the front end's).
  bool built = false;
  // Looks for index.html among the embedded files to learn which front page this binary carries;
  // the expectations below branch on the answer.
  for (std::size_t i = 0; i < embedded::kFrontEndFileCount; ++i) {
    built = built || embedded::kFrontEndFiles[i].name == "index.html";
  }
  // DELETE is tried besides GET because the fallback route ignores the method. The trailing slash
  // keeps the path from matching the build list.
  for (const char* method : {"GET", "DELETE"}) {
    ResponseRecorder w;
    Request r = NewRequest(method, "/api/v1/builds/");
    h(w, r);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
    // The two pages have titles that differ only in the case of the first letter, so each title
    // check also shows that the right page was served.
    if (built) {
      EXPECT_NE(w.body.find("<title>Corvane</title>"), std::string::npos);
      EXPECT_NE(w.body.find("/_app/immutable/"), std::string::npos);
      // A file that exists is served as itself with its own content type, rather than being
      // replaced by the page shell.
      ResponseRecorder v;
      Request vr = NewRequest("GET", "/_app/version.json");
      h(v, vr);
      EXPECT_EQ(v.Get("Content-Type"), "application/json");
      EXPECT_TRUE(v.body.starts_with("{\"version\":")) << v.body;
    } else {
      EXPECT_NE(w.body.find("<title>corvane</title>"), std::string::npos);
      EXPECT_NE(w.body.find("<h1>Frontend not built</h1>"), std::string::npos);
      EXPECT_NE(w.body.find("The API is running: <a href=\"/healthz\">"), std::string::npos);
    }
  }
  // In an anonymous deployment the session route is retired.
  Server a = AnonymousServer();
  ResponseRecorder w;
  Request r = NewRequest("POST", "/api/v1/session");
  a.Handler().value()(w, r);
  // 410 tells a client that the route is gone for good, where an unknown path would have received
  // the front end with 200. The no-store header keeps caches from holding the reply.
  EXPECT_EQ(w.StatusCode(), 410);
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, "{\"error\":\"API-token authentication has been retired\"}\n");
}

// Calls handleReady directly, past the route table. Three different causes lead to the same 503: a
// probe that fails, one that is not set, and one that runs out of time.
TEST(Readiness, ProbeOutcomes) {
  struct Case {
    const char* name;
    // An empty function is the "missing" case. It still yields 503, but without a warning, as no
    // check ran that could have failed.
    std::function<Status(const Context&)> probe;
    int status;
    int warnings;
  };
  const Case cases[] = {
      {"ok", [](const Context&) { return OkStatus(); }, 200, 0},
      {"failing", [](const Context&) -> Status { return Error("database down"); }, 503, 1},
      {"missing", nullptr, 503, 0},
      // Slower than the 3 s bound: the probe's context ends first.
      {"slow", [](const Context& ctx) { return SleepFor(ctx, std::chrono::seconds(10)); }, 503, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case, so that warning counts do not add up across cases.
    LogLines logs;
    Server s;
    s.Log = logs.Logger();
    s.Ready = c.probe;
    ResponseRecorder w;
    Request r = NewRequest("GET", "/readyz");
    const auto start = std::chrono::steady_clock::now();
    s.handleReady(w, r);
    // Five seconds leaves two of slack over the 3 s bound, yet stays well under the 10 s the slow
    // probe would sleep if its context never ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(w.StatusCode(), c.status);
    // The exact comparison also shows that the probe's own error text, such as "database down",
    // does not reach the client.
    EXPECT_EQ(w.body, c.status == 200 ? "{\"status\":\"ok\"}\n" : "{\"status\":\"unavailable\"}\n");
    EXPECT_EQ(logs.Count("level=WARN msg=\"readiness check failed\""), c.warnings);
  }
}

// Each request leaves one TRACE line whatever its status; a 4xx adds a WARN and a 5xx an ERROR.
// The counts of 0 matter as much as the 1s, since they show that no response is reported at two
// levels.
TEST(RequestLogging, LevelsByStatus) {
  struct Case {
    int status;
    // The handler writes a body without setting a status. The log must then say 200, the status
    // HTTP handlers imply by writing first.
    bool write_body_only;
    int warn;
    int error;
  };
  const Case cases[] = {
      {404, false, 1, 0}, {502, false, 0, 1}, {200, true, 0, 0}, {429, false, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogLines logs;
    Server s;
    s.Log = logs.Logger();
    // The lambda captures the case by reference, which holds because the wrapped handler is used
    // only within this iteration.
    const HandlerFunc h = s.withLogging([&](ResponseWriter& w, Request&) {
      if (c.write_body_only) {
        IgnoreError(w.Write("x"), "the case checks the log line, not the body");
      } else {
        writeError(w, c.status, "no");
      }
    });
    ResponseRecorder w;
    Request r = NewRequest("GET", "/api/v1/x");
    h(w, r);
    // The start of the attributes shared by all three kinds of line, so one string checks method,
    // path and status in each. The TRACE line must go on with a duration.
    const std::string attrs = "method=GET path=/api/v1/x status=" + std::to_string(c.status);
    EXPECT_EQ(logs.Count("level=TRACE msg=request " + attrs + " duration="), 1);
    EXPECT_EQ(logs.Count("level=WARN msg=\"request rejected\" " + attrs), c.warn);
    EXPECT_EQ(logs.Count("level=ERROR msg=\"request failed\" " + attrs), c.error);
  }
}

// The recorder wraps another writer and has to stay transparent: a flush reaches the inner writer
// once, and Unwrap gives back that very object, not a copy.
TEST(RequestLogging, RecorderPassesFlushAndUnwrap) {
  ResponseRecorder inner;
  statusRecorder rec(inner);
  ASSERT_TRUE(rec.Flush());
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_EQ(rec.Unwrap(), &inner);
  // Comes after the flush on purpose or not, it shows that flushing alone does not settle the
  // recorded status: 201 is still taken, and then the first status wins.
  rec.WriteHeader(201);
  rec.WriteHeader(500);  // too late to change what is recorded
  EXPECT_EQ(rec.status(), 201);
}

TEST(Conventions, WriteJSONEscapesAndEnds) {
  ResponseRecorder w;
  writeError(w, 400, "a<b>&c");
  EXPECT_EQ(w.StatusCode(), 400);
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n");

  // A value that cannot be encoded: the status goes out, the body does not.
  ResponseRecorder bad;
  // NaN has no form in JSON, which makes it a simple value that fails to encode. An empty body,
  // rather than half a document, shows that encoding finishes before anything is written.
  writeJSON(bad, 200, [](JsonWriter& j) { j.Double(std::nan("")); });
  EXPECT_EQ(bad.code, 200);
  EXPECT_EQ(bad.body, "");
}

TEST(Conventions, TooManyRequestsRoundsUp) {
  using std::chrono::milliseconds;
  // Delays are rounded up to whole seconds and never go below 1: 59500 ms gives 60, 1001 ms gives
  // 2, and zero or negative delays give 1. Rounding down would invite the client back before its
  // wait is over. An exact second stays as it is, so 1000 ms gives 1.
  const std::pair<Duration, const char*> cases[] = {
      {milliseconds(200), "1"},          {milliseconds(59500), "60"}, {Duration::zero(), "1"},
      {milliseconds(-5), "1"},           {milliseconds(1000), "1"},   {milliseconds(1001), "2"},
      {std::chrono::hours(21), "75600"},
  };
  for (const auto& [delay, want] : cases) {
    ResponseRecorder w;
    tooManyRequests(w, delay);
    EXPECT_EQ(w.Get("Retry-After"), want) << delay.count();
    EXPECT_EQ(w.StatusCode(), 429);
    EXPECT_EQ(w.body, "{\"error\":\"too many requests\"}\n");
  }
  ResponseRecorder w;
  // Takes no delay from the caller; the header is a fixed 5 seconds here.
  ServiceUnavailable(w, "catalog unavailable");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.Get("Retry-After"), "5");
}

TEST(Conventions, BearerToken) {
  // The scheme is matched in any letter case, and blanks around the token are dropped, so "bearer
  // abc  " gives "abc". A scheme with nothing but blanks after it counts as no token, not as an
  // empty one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Bearer abc", "abc"},
      {"bearer    abc  ", "abc"},
      {"BEARER\tx y", std::nullopt},  // the scheme ends at a blank, not a tab
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearerx abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, want] : cases) {
    Request r = NewRequest("GET", "/");
    // The row with an empty string stands for a request without the header, not for a header with
    // an empty value.
    if (*header) r.Headers.Add("Authorization", header);
    EXPECT_EQ(bearerToken(r), want) << header;
  }
}

TEST(Conventions, ClientIP) {
  // An IPv6 address is full of colons, so cutting at the last one would damage an address that
  // carries no port. Brackets mark the form that has a port and are dropped from the result. Text
  // that is no address comes back unchanged instead of as an error.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1:5000", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},  // no port: the whole address
      {"garbage", "garbage"},
  };
  for (const auto& [addr, want] : cases) {
    Request r = NewRequest("GET", "/");
    r.RemoteAddr = addr;
    EXPECT_EQ(clientIP(r), want) << addr;
  }
}

// The smallest decode target: one member, so that anything else in a body is undeclared.
struct Small {
  std::string name;
};
// Reading a member is also what declares it. As "name" is the only one read, strict decoding
// reports "admin" or "a" in the tests below as unknown fields.
void FromJson(JsonReader& r, Small* s) { r.Get("name", &s->name); }

// Sets nothing but the cap in its rules, so the rejection of an unknown field shows that strict
// reading is the default.
TEST(Conventions, DecodeBodyIsStrictAndCapped) {
  Small out;
  Request ok = NewRequest("POST", "/", R"({"name":"x"})");
  ASSERT_TRUE(DecodeBody(ok, {.cap = kMaxSmallBodyBytes}, &out));
  EXPECT_EQ(out.name, "x");

  Request unknown = NewRequest("POST", "/", R"({"name":"x","admin":true})");
  auto st = DecodeBody(unknown, {.cap = kMaxSmallBodyBytes}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: unknown field \"admin\"");

  // 4097 bytes of valid JSON against the small cap.
  std::string big = R"({"name":")" + std::string(4097 - 11, 'a') + R"("})";
  // The 11 taken off above is the JSON around the value: nine bytes in {"name":" and two in "}.
  // That leaves 4086 letters for a total of 4097.
  ASSERT_EQ(big.size(), 4097u);
  Request over = NewRequest("POST", "/", big);
  st = DecodeBody(over, {.cap = kMaxSmallBodyBytes}, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBodyTooLarge));
  // The same request decodes under the larger cap after failing under the small one. The refusal
  // therefore came from the cap, and a failed attempt does not use up the body.
  EXPECT_TRUE(DecodeBody(over, {.cap = kMaxBodyBytes}, &out));

  Request slow = NewRequest("POST", "/", R"({"na)");
  // The body stops in the middle of a member name, which on its own would be bad JSON. The read
  // error has to win, so that a slow client is told of a timeout and not of a syntax error.
  slow.BodyError = ErrBodyTimeout;
  st = DecodeBody(slow, {.cap = kMaxBodyBytes}, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBodyTimeout));
}

// The reading rules, on a 16-byte cap where the cap matters. Each body is decoded twice, with and
// without asking what follows the value: asking must not change what is decoded.
TEST(Conventions, DecodeBodyRules) {
  // With kFirstValue the cap limits the first value, and what follows may run past it; with
  // kWholeBody it limits the entire body. The strict and lenient rules use 64 because their
  // 18-byte test value would not fit in 16.
  constexpr BodyRules kFirst{.cap = 16, .reading = BodyReading::kFirstValue};
  constexpr BodyRules kWhole{.cap = 16, .reading = BodyReading::kWholeBody};
  constexpr BodyRules kStrict{.cap = 64, .reading = BodyReading::kWholeBody, .strict = true};
  constexpr BodyRules kLenient{.cap = 64, .reading = BodyReading::kWholeBody, .strict = false};
  // A marker, not an error text: it sends a case to the check against ErrBodyTooLarge instead of a
  // comparison of messages.
  const std::string kTooLarge = "<too large>";
  struct Case {
    const char* what;
    BodyRules rules;
    std::string body;
    std::string error;  // "" when the body decodes, else the start of the error's text
    bool trailing = false;
  };
  // {"name":"x"} is 12 bytes. Four bytes of white space bring it to exactly 16, which fits. Eight
  // blanks make 20, too large for a whole body, while 20 blanks make 32, which passes under kFirst
  // but reports trailing data even though they are blanks. In the bracket case 8 bytes of prefix
  // and 20 brackets are cut at 16, and the unfinished value counts as too large.
  const Case cases[] = {
      {"a second value after the first", kFirst, R"({"name":"x"} {"name":"y"})", "", true},
      {"JSON white space to the cap", kFirst, "{\"name\":\"x\"} \t\r\n", "", false},
      {"a value within the cap, the body beyond it", kFirst,
       R"({"name":"x"})" + std::string(20, ' '), "", true},
      {"a value that does not end within the cap", kFirst, R"({"name":"0123456789"})", kTooLarge},
      {"a value cut at the cap is too large, not bad JSON", kFirst,
       R"({"name":)" + std::string(20, '['), kTooLarge},
      {"bad JSON within the cap", kFirst, R"({"name":})", "invalid JSON"},
      {"a whole body over the cap, though its value fits", kWhole,
       R"({"name":"x"})" + std::string(8, ' '), kTooLarge},
      {"text after the value", kWhole, R"({"name":"x"} x)", "", true},
      {"a vertical tab is no JSON white space", kWhole, "{\"name\":\"x\"}\v", "", true},
      {"an undeclared member, strict", kStrict, R"({"name":"x","a":1})",
       R"(json: unknown field "a")"},
      {"an undeclared member, lenient", kLenient, R"({"name":"x","a":1}  )", "", false},
      {"a value that fails leaves trailing unset", kWhole, R"({"a":1} x)",
       R"(json: unknown field "a")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Request r = NewRequest("POST", "/", c.body);
    Small asked;
    // Starts as the opposite of the expected answer, so a decoder that never wrote the flag would
    // fail. This holds for failing cases too: "unset" in the last case's name means written as
    // false, not left untouched.
    bool trailing = !c.trailing;
    const Status with = DecodeBody(r, c.rules, &asked, &trailing);
    Small plain;
    // Decodes the same request again without the flag. The request is const, so both passes start
    // from the same body.
    const Status without = DecodeBody(r, c.rules, &plain);
    EXPECT_EQ(trailing, c.trailing);
    EXPECT_EQ(bool(with), bool(without));
    if (c.error.empty()) {
      ASSERT_TRUE(with) << with.error().Text();
      EXPECT_EQ(asked.name, "x");
      EXPECT_EQ(plain.name, "x");
    } else if (c.error == kTooLarge) {
      ASSERT_FALSE(with);
      EXPECT_TRUE(Is(with.error(), ErrBodyTooLarge)) << with.error().Text();
      EXPECT_TRUE(Is(without.error(), ErrBodyTooLarge)) << without.error().Text();
    } else {
      ASSERT_FALSE(with);
      // Only the start is compared with the table, since "invalid JSON" may be followed by detail.
      // The two passes must still agree on the full text.
      EXPECT_THAT(with.error().Text(), ::testing::StartsWith(c.error));
      EXPECT_EQ(with.error().Text(), without.error().Text());
    }
  }
}

TEST(Conventions, ContextValues) {
  Context ctx;
  // A context that carries nothing gives an empty token result and an empty actor name, so callers
  // can ask without knowing whether a guard stored anything.
  EXPECT_FALSE(TokenFrom(ctx));
  EXPECT_EQ(AdminActor(ctx), "");
  store::Token t;
  t.ID = 7;
  t.Name = "ci";
  // Nests the two calls to show that adding the actor keeps the token stored before it.
  const Context with = WithAdminActor(WithToken(ctx, t), "alice");
  ASSERT_TRUE(TokenFrom(with));
  EXPECT_EQ(TokenFrom(with)->ID, 7);
  EXPECT_EQ(AdminActor(with), "alice");
}

// Each rejected value breaks a single rule. The uppercase key still has 64 characters, the device
// ID with "0" added is still lowercase hex but 65 long, and the key with a blank has the same 16
// characters as the accepted one except for that blank.
TEST(Patterns, CompiledOnce) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(ValidCacheKey(hex));
  EXPECT_FALSE(ValidCacheKey(std::string(64, 'A')));
  EXPECT_TRUE(ValidDeviceID(hex));
  EXPECT_FALSE(ValidDeviceID(hex + "0"));
  EXPECT_TRUE(ValidIdempotencyKey("abcdEFGH_1234-xy"));
  EXPECT_FALSE(ValidIdempotencyKey("short"));
  EXPECT_FALSE(ValidIdempotencyKey("abcdEFGH 1234-xy"));
}

// Serves a three-file site held in memory, so these tests do not depend on which front end was
// built into the program. File names are given without the leading "/" that request paths have.
class StaticFrontEnd : public ::testing::Test {
 protected:
  HandlerFunc h_ = StaticHandlerFor({{"index.html", "<html>app</html>"},
                                     {"_app/start.js", "console.log(1)"},
                                     {"_app/app.css", "body{}"}});

  // An empty range means that no Range header is sent, which is how the whole-file tests use it.
  ResponseRecorder Get(std::string_view target, std::string range = "") {
    ResponseRecorder w;
    Request r = NewRequest("GET", target);
    if (!range.empty()) r.Headers.Add("Range", range);
    h_(w, r);
    return w;
  }
};

TEST_F(StaticFrontEnd, FilesAndFallback) {
  // A path that names no file gets index.html with 200, so that the front end can route it itself.
  // This includes "/_app", which is only a prefix of file names, and a missing script, which comes
  // back as HTML. The "/../" path is not folded into "/_app/start.js"; it gets the page as well.
  const struct {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<html>app</html>"},
      {"/index.html", "text/html; charset=utf-8", "<html>app</html>"},
      {"/_app/start.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/_app/app.css", "text/css; charset=utf-8", "body{}"},
      {"/builds/01ABC", "text/html; charset=utf-8", "<html>app</html>"},
      {"/_app", "text/html; charset=utf-8", "<html>app</html>"},
      {"/_app/missing.js", "text/html; charset=utf-8", "<html>app</html>"},
      {"/../_app/start.js", "text/html; charset=utf-8", "<html>app</html>"},
      {"/api/v1/nothing", "text/html; charset=utf-8", "<html>app</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = Get(c.target);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.Get("Content-Type"), c.type);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(StaticFrontEnd, ByteRanges) {
  // Both ends of a range are inclusive, so 0-6 is the seven bytes of "console". The file is 14
  // bytes long, the total that Content-Range reports after the slash.
  ResponseRecorder part = Get("/_app/start.js", "bytes=0-6");
  EXPECT_EQ(part.StatusCode(), 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.Get("Content-Range"), "bytes 0-6/14");

  // A range without a first byte counts from the end: the last 3 bytes of 14 are 11 to 13.
  ResponseRecorder tail = Get("/_app/start.js", "bytes=-3");
  EXPECT_EQ(tail.body, "(1)");

  // A first byte at or past the end is in no range; the last byte itself is.
  for (const char* range : {"bytes=100-", "bytes=14-", "bytes=14-20", "bytes=-0"}) {
    // "bytes=-0" asks for the last zero bytes and so selects nothing. The 416 reply gives "*" for
    // the range but still states the length, from which a client can form a valid request.
    ResponseRecorder beyond = Get("/_app/start.js", range);
    EXPECT_EQ(beyond.StatusCode(), 416) << range;
    EXPECT_EQ(beyond.Get("Content-Range"), "bytes */14") << range;
  }
  // An open end runs to the last byte: 14 bytes are numbered 0 to 13, so this is the single byte
  // 13.
  ResponseRecorder last = Get("/_app/start.js", "bytes=13-");
  EXPECT_EQ(last.StatusCode(), 206);
  EXPECT_EQ(last.body, ")");
  EXPECT_EQ(last.Get("Content-Range"), "bytes 13-13/14");

  // A request for several ranges is answered with the whole file and 200, not with a multipart
  // reply. A client must therefore check the status before treating the body as a part.
  ResponseRecorder several = Get("/_app/start.js", "bytes=0-1,3-4");
  EXPECT_EQ(several.StatusCode(), 200);
  EXPECT_EQ(several.body, "console.log(1)");
}

}  // namespace
}  // namespace cvn::httpapi
