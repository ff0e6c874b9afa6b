// Text PostgreSQL cannot hold (a NUL byte, bytes that are not UTF-8) on every route that hands
// outside text to the store: path values, query parameters and body strings, through the real
// HTTP server over a real PostgreSQL. Such text names nothing the store holds, so each route
// answers it as it answers a well-formed unknown value ("nope"), and never as an outage: no 5xx,
// no Retry-After, and nothing logged above the request line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/artifact/fs_store.h"
#include "internal/httpapi/builds_fixture_test.h"
#include "internal/httpapi/discovery.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::httpapi {
namespace {

using testing::Fields;
using testing::LogLines;
using testing::Reply;

// Finds nothing anywhere: the routes under test must answer before, or without, discovering.
class NoDiscoverer final : public VersionDiscoverer {
 public:
  Result<std::vector<discover::EngineCandidate>> EngineVersions(const Context&, std::string_view,
                                                                int) override {
    return std::vector<discover::EngineCandidate>{};
  }
  Result<std::vector<discover::ModuleCandidate>> ModuleVersions(
      const Context&, std::string_view, const discover::ModuleOptions&) override {
    return std::vector<discover::ModuleCandidate>{};
  }
};

// Grants every public stream lease.
class FreeLeases final : public publiclog::Leases {
 public:
  Result<bool> AcquireLogStream(const Context&, std::string_view, std::string_view) override {
    return true;
  }
  Status ReleaseLogStream(const Context&, std::string_view, std::string_view) override {
    return OkStatus();
  }
  Result<bool> RenewLogStream(const Context&, std::string_view, std::string_view) override {
    return true;
  }
};

class UnstorableTextPgTest : public testing::BuildsPgTest {
 protected:
  void SetUp() override {
    BuildsPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = std::make_unique<cmd::StoreAdmin>(*pg_);
    for (Server* s : {&token_, &anonymous_}) {
      s->Artifacts = &artifacts_;
      s->Admin = admin_.get();
      s->AuditReader = audit_sink_.get();
      s->Discover = &discoverer_;
      s->Log = logs_.Logger();
    }
    anonymous_.PublicLogs = pg_.get();
    anonymous_.LogLeases = &leases_;
  }

  // Every warning and error but the request log's own line for a refusal. (The writes of
  // "nope" are audited at INFO.)
  std::vector<std::string> Alarming() {
    std::lock_guard lock(logs_.mu);
    std::vector<std::string> out;
    for (const std::string& line : logs_.lines) {
      const bool above_info = line.find("level=WARN") != std::string::npos ||
                              line.find("level=ERROR") != std::string::npos;
      if (above_info && line.find("msg=\"request rejected\"") == std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  testsupport::TempDir dir_{"cvn-unstorable"};
  artifact::FSStore artifacts_{dir_.path()};
  FreeLeases leases_;
  std::unique_ptr<cmd::StoreAdmin> admin_;
  NoDiscoverer discoverer_;
  LogLines logs_;
};

// "{v}" in `s` replaced by `v`.
std::string Fill(std::string s, std::string_view v) {
  for (std::size_t at = s.find("{v}"); at != std::string::npos; at = s.find("{v}", at + v.size())) {
    s.replace(at, 3, v);
  }
  return s;
}

TEST_F(UnstorableTextPgTest, IsAnsweredAsAnUnknownValue) {
  const Fields admin = Bearer(admin_token_);
  const Fields user = Bearer(user_token_);
  const Fields nobody = {};
  const Fields browser = Browser("198.51.100.7", testing::kDevice, "");
  struct Route {
    std::string method;
    std::string target;  // "{v}" is the value, percent-encoded
    std::string body;    // "{v}" is the value inside a JSON string
    bool anonymous;
    Fields headers;
    // The answer expected where a well-formed value would be stored rather than looked up: a
    // refusal of the request as it stands. 0: as for "nope".
    int refused = 0;
  };
  const std::string module_version =
      R"({"version":"2.0","ref":"v2.0","min_godot_major":4,"min_godot_minor":0})";
  const std::vector<Route> routes = {
      // The public catalog, with and without credentials, in both deployments.
      {"GET", "/api/v1/modules?godot_ref={v}", "", false, nobody},
      {"GET", "/api/v1/modules?godot_ref={v}", "", false, user},
      {"GET", "/api/v1/modules?godot_ref={v}", "", true, nobody},
      {"GET", "/api/v1/modules?godot_ref=4.3-stable&platform={v}", "", false, nobody},
      {"GET", "/api/v1/catalog/{v}", "", true, nobody},
      // Builds: ids and cursors, submissions and look-ups.
      {"GET", "/api/v1/builds/{v}", "", false, user},
      {"GET", "/api/v1/builds/{v}", "", true, browser},
      {"POST", "/api/v1/builds/{v}/cancel", "", false, user},
      {"POST", "/api/v1/admin/builds/{v}/cancel", "", false, admin},
      {"POST", "/api/v1/admin/builds/{v}/reset-usage", "", false, admin},
      {"GET", "/api/v1/builds/{v}/artifacts/godot.zip", "", false, user},
      {"GET", "/api/v1/builds/1/artifacts/{v}", "", false, user},
      {"GET", "/api/v1/builds/{v}/logs", "", false, user},
      {"GET", "/api/v1/builds/{v}/logs", "", true, browser},
      {"GET", "/api/v1/builds?before={v}", "", false, admin},
      {"GET", "/api/v1/admin/builds?before={v}", "", false, admin},
      {"POST", "/api/v1/builds", R"({"godot_ref":"{v}","platform":"linuxbsd","arch":"x86_64"})",
       false, user},
      {"POST", "/api/v1/builds",
       R"({"godot_ref":"4.3-stable","platform":"linuxbsd","arch":"x86_64",)"
       R"("modules":[{"name":"{v}","version":"1.0"}]})",
       false, user},
      {"POST", "/api/v1/builds",
       R"({"godot_ref":"4.3-stable","platform":"linuxbsd","arch":"x86_64",)"
       R"("modules":[{"name":"alpha","version":"{v}"}]})",
       false, user},
      {"POST", "/api/v1/builds/lookup",
       R"({"godot_ref":"{v}","platform":"linuxbsd","arch":"x86_64"})", false, user},
      // Catalog administration: module names and versions in paths.
      {"DELETE", "/api/v1/admin/modules/{v}", "", false, admin},
      {"GET", "/api/v1/admin/modules/{v}/versions", "", false, admin},
      {"POST", "/api/v1/admin/modules/{v}/versions", module_version, false, admin},
      {"DELETE", "/api/v1/admin/modules/{v}/versions/1.0", "", false, admin},
      {"DELETE", "/api/v1/admin/modules/alpha/versions/{v}", "", false, admin},
      {"GET", "/api/v1/admin/modules/{v}/suggestions", "", false, admin},
      {"POST", "/api/v1/admin/modules/{v}/suggestions/1/accept", "", false, admin},
      {"DELETE", "/api/v1/admin/modules/{v}/suggestions/1", "", false, admin},
      {"POST", "/api/v1/admin/modules/{v}/versions/autopopulate", "{}", false, admin},
      {"DELETE", "/api/v1/admin/godot-versions/{v}", "", false, admin},
      {"GET", "/api/v1/admin/compat/{v}", "", false, admin},
      {"PUT", "/api/v1/admin/compat/4.3/modules/{v}", R"({"version":"1.0"})", false, admin},
      {"PUT", "/api/v1/admin/compat/4.3/modules/alpha", R"({"version":"{v}"})", false, admin},
      {"DELETE", "/api/v1/admin/compat/4.3/modules/{v}", "", false, admin},
      {"DELETE", "/api/v1/admin/tokens/{v}", "", false, admin},
      // Writes, last: for "nope" they store what later rows would then find. Text the store
      // cannot hold is refused as it stands.
      {"PATCH", "/api/v1/admin/modules/{v}", R"({"endpoint":"https://example.com/m.git"})", false,
       admin, 400},
      {"POST", "/api/v1/admin/modules", R"({"name":"{v}","endpoint":"https://example.com/m.git"})",
       false, admin, 400},
      {"POST", "/api/v1/admin/modules",
       R"({"name":"zeta","endpoint":"https://example.com/m.git","description":"{v}"})", false,
       admin, 400},
      {"POST", "/api/v1/admin/godot-versions",
       R"({"name":"{v}","ref":"4.4-stable","major":4,"minor":4})", false, admin, 400},
      {"POST", "/api/v1/admin/tokens", R"({"name":"{v}"})", false, admin, 400},
      // Audit filters.
      {"GET", "/api/v1/admin/audit?action={v}", "", false, admin},
      // Sign-in: a token in the body and as a Bearer credential.
      {"POST", "/api/v1/session", R"({"token":"{v}"})", false, nobody},
  };
  // The same value in a path or query (percent-encoded) and in a JSON string (escaped). JSON
  // cannot carry bytes that are not UTF-8, only a NUL byte.
  struct Value {
    std::string encoded;
    std::string json;
  };
  const Value known_unknown = {"nope", "nope"};
  const std::vector<Value> unstorable = {
      {"%ff", "a\\u0000b"}, {"%c3", "\\u0000"}, {"%ed%a0%80", "a\\u0000b"}, {"a%00b", "a\\u0000"}};

  for (const Route& route : routes) {
    const bool in_body = route.body.find("{v}") != std::string::npos;
    auto call = [&](const Value& v) {
      const std::string target = in_body ? route.target : Fill(route.target, v.encoded);
      const std::string body = in_body ? Fill(route.body, v.json) : route.body;
      SCOPED_TRACE((route.anonymous ? "anonymous " : "token ") + route.method + " " + target + " " +
                   body);
      return (route.anonymous ? AnonymousServer() : TokenServer())
          .Call(route.method, target, route.headers, body);
    };
    const Reply unknown = call(known_unknown);
    for (const Value& v : unstorable) {
      SCOPED_TRACE(route.method + " " + route.target + " " + route.body + " with " +
                   (in_body ? v.json : v.encoded));
      const Reply got = call(v);
      if (route.refused != 0) {
        EXPECT_EQ(got.status, route.refused) << got.body;
      } else {
        EXPECT_EQ(got.status, unknown.status) << got.body << " (for nope: " << unknown.body << ")";
      }
      EXPECT_LT(got.status, 500) << got.body;
      EXPECT_FALSE(got.Has("retry-after"));
    }
  }
  EXPECT_EQ(Alarming(), std::vector<std::string>{});
}

}  // namespace
}  // namespace cvn::httpapi
