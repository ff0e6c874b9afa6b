// The administration routes (catalog, compatibility, tokens, audit) over loopback HTTP, against
// a real PostgreSQL store, with an admin API token.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/cvn-server/adapters.h"
#include "cmd/cvn-server/store_adapter.h"
#include "internal/base/format.h"
#include "internal/discover/discoverer.h"
#include "internal/discover/remote.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/httpapi/audit_fixture_test.h"
#include "internal/httpapi/discovery.h"
#include "internal/httpapi/loopback_test.h"
#include "internal/httpapi/server.h"
#include "internal/store/catalog_fixture_test.h"
#include "internal/testsupport/loopback_socket_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::httpapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::testing::Ver;

// An answer as the client saw it, with its JSON body at hand.
struct Reply : testing::Reply {
  Reply(testing::Reply r) : testing::Reply(std::move(r)) {}  // NOLINT: implicit on purpose
  json Json() const { return json::parse(body, nullptr, /*allow_exceptions=*/false); }
  std::string Error() const { return Json().value("error", ""); }
};

class AdminPgTest : public testing::AuditPgTest<store::testing::CatalogPgTest> {
 protected:
  void SetUp() override {
    AuditPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = std::make_unique<cmd::StoreAdmin>(*pg_);
    quota_ = std::make_unique<cmd::StoreQuota>(*pg_);
    server_.Admin = admin_.get();
    server_.Quota = quota_.get();
    server_.AuditReader = audit_log_.get();
    server_.Log = logging::NewWithWriter(nullptr, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    auto root = pg_->CreateToken(ctx_, "root", true);
    ASSERT_TRUE(root) << root.error().Text();
    root_id_ = root->ID;
    bearer_ = "Bearer " + root->Text;
    Serve(server_);
  }

  void TearDown() override {
    StopServing();
    AuditPgTest::TearDown();
  }

  void Serve(const Server& s) {
    http_.reset();
    http_ = std::make_unique<testing::Loopback>(s.Handler().value());
    ASSERT_TRUE(http_->ok());
  }
  void StopServing() { http_.reset(); }

  // A request as the admin token (or with `headers` in its place).
  Reply Call(const std::string& method, const std::string& target,
             std::optional<std::string> body = std::nullopt,
             std::optional<std::vector<std::pair<std::string, std::string>>> headers = {}) {
    if (!headers) headers = {{"Authorization", bearer_}};
    return http_->Call(method, target, *headers, body.value_or(""));
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::unique_ptr<cmd::StoreAdmin> admin_;
  std::unique_ptr<cmd::StoreQuota> quota_;
  std::unique_ptr<testing::Loopback> http_;
  std::int64_t root_id_ = 0;
  std::string bearer_;
  std::mutex log_mu_;
  std::string log_;
};

// ---- Modules ----

TEST_F(AdminPgTest, ModuleWritesListsAndDeletes) {
  Reply empty = Call("GET", "/api/v1/admin/modules");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"modules\":[]}\n");

  Reply created =
      Call("POST", "/api/v1/admin/modules",
           R"({"name":"alpha","endpoint":"https://example.com/alpha.git","description":"A",)"
           R"("donation_url":"https://example.com/give"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.headers["content-type"], "application/json; charset=utf-8");
  const json c = created.Json();
  // The write answer: a fixed key set, empty texts included, no dest_path and no times.
  EXPECT_EQ(c, json({{"id", c["id"]},
                     {"name", "alpha"},
                     {"endpoint", "https://example.com/alpha.git"},
                     {"path", ""},
                     {"description", "A"},
                     {"donation_url", "https://example.com/give"}}));

  // PATCH: the path names the module (the body's name is ignored), omitted members are stored
  // empty, and an absent or null donation link keeps the stored one.
  for (const std::string link : {"", R"(,"donation_url":null)"}) {
    SCOPED_TRACE(link);
    Reply patched = Call("PATCH", "/api/v1/admin/modules/alpha",
                         R"({"name":"beta","endpoint":"https://example.com/a2.git")" + link + "}");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(patched.Json()["name"], "alpha");
    EXPECT_EQ(patched.Json()["description"], "");
    EXPECT_EQ(patched.Json()["donation_url"], "https://example.com/give");
  }
  // An empty link clears it.
  Reply cleared = Call("PATCH", "/api/v1/admin/modules/alpha",
                       R"({"endpoint":"https://example.com/a2.git","donation_url":""})");
  EXPECT_EQ(cleared.Json()["donation_url"], "");
  // PATCH of a module that does not exist creates it.
  Reply made = Call("PATCH", "/api/v1/admin/modules/gamma",
                    R"({"endpoint":"https://example.com/g.git","path":"modules/g"})");
  EXPECT_EQ(made.status, 200) << made.body;

  Reply list = Call("GET", "/api/v1/admin/modules");
  ASSERT_EQ(list.status, 200);
  const json modules = list.Json()["modules"];
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0]["name"], "alpha");
  EXPECT_EQ(modules[0]["dest_path"], "modules/alpha");
  EXPECT_FALSE(modules[0].contains("path"));
  EXPECT_FALSE(modules[0].contains("description"));
  EXPECT_FALSE(modules[0].contains("donation_url"));
  EXPECT_TRUE(modules[0].contains("created_at"));
  EXPECT_TRUE(modules[0].contains("updated_at"));
  EXPECT_EQ(modules[1]["path"], "modules/g");
  EXPECT_EQ(modules[1]["dest_path"], "modules/g");
  EXPECT_EQ(modules[1].size(), 7u);

  EXPECT_EQ(Call("DELETE", "/api/v1/admin/modules/gamma").status, 204);
  Reply gone = Call("DELETE", "/api/v1/admin/modules/gamma");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Error(), "not found: module \"gamma\"");

  const auto events = StopAndReadAudit();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].Action, "catalog.write");
  EXPECT_EQ(events[0].Subject, "module/alpha");
  EXPECT_EQ(events[0].Detail, (std::map<std::string, json>{
                                  {"endpoint", "https://example.com/alpha.git"}, {"path", ""}}));
  EXPECT_EQ(events[0].TokenID, root_id_);
  EXPECT_EQ(events[0].Status, 200);
  EXPECT_EQ(events[4].Subject, "module/gamma");
  EXPECT_EQ(events[4].Detail.at("path"), "modules/g");
  EXPECT_EQ(events[5].Subject, "module/gamma");
  EXPECT_EQ(events[5].Detail, (std::map<std::string, json>{{"deleted", true}}));
  EXPECT_EQ(events[5].Status, 204);
}

TEST_F(AdminPgTest, BodiesAreDecodedStrictly) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  const std::string big =
      R"({"name":"a","endpoint":"/srv/e.git","description":")" + std::string(65537, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"POST", "/api/v1/admin/modules", R"({"name":"a","endpoint":"/srv/e.git","dest_path":"x"})",
       400, "invalid request body: json: unknown field \"dest_path\""},
      {"POST", "/api/v1/admin/modules", R"({"name":"a","endpoint":7})", 400,
       "invalid request body: json: field \"endpoint\" must be a string"},
      {"POST", "/api/v1/admin/modules", "", 400, "invalid request body: *"},
      {"POST", "/api/v1/admin/modules", "[]", 400, "invalid request body: *"},
      {"POST", "/api/v1/admin/modules", "{\"name\":", 400, "invalid request body: *"},
      {"POST", "/api/v1/admin/modules", big, 400, "invalid request body: *"},
      {"POST", "/api/v1/admin/modules", R"({"name":"a"})", 400, "name and endpoint are required"},
      {"POST", "/api/v1/admin/modules", R"({"name":" ","endpoint":"/srv/e.git"})", 400,
       "module name \" \" must match *"},
      {"PATCH", "/api/v1/admin/modules/a", R"({"name":"a"})", 400, "endpoint is required"},
      {"POST", "/api/v1/admin/modules",
       R"({"name":"a","endpoint":"/srv/e.git","donation_url":"http://example.com/give"})", 400,
       "donation_url must be an absolute HTTPS URL without credentials"},
      {"PATCH", "/api/v1/admin/modules/a",
       R"({"endpoint":"/srv/e.git","donation_url":"https://me@example.com/give"})", 400,
       "donation_url must be an absolute HTTPS URL without credentials"},
      {"POST", "/api/v1/admin/modules", R"({"name":"a","endpoint":"/srv/e.git","path":"../x"})",
       400, "module \"a\": path \"../x\" escapes the engine root"},
      // The first value must end within the cap; what follows it is not looked at, not even
      // blanks that run past the cap.
      {"POST", "/api/v1/admin/modules",
       std::string(65536, ' ') + R"({"name":"a","endpoint":"/srv/e.git"})", 400,
       "invalid request body: http: request body too large"},
      {"POST", "/api/v1/admin/modules", R"({"name":"ok","endpoint":"/srv/e.git"} trailing)", 200,
       ""},
      {"POST", "/api/v1/admin/modules",
       R"({"name":"blanks","endpoint":"/srv/e.git"})" + std::string(70000, ' '), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 80));
    Reply got = Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(got.Error().starts_with(c.error.substr(0, c.error.size() - 1))) << got.body;
    } else if (!c.error.empty()) {
      EXPECT_EQ(got.Error(), c.error);
    }
  }
  // Only the last two cases wrote anything.
  EXPECT_EQ(Count("SELECT count(*) FROM modules"), 2);
  EXPECT_EQ(StopAndReadAudit().size(), 2u);
}

// A module endpoint is cloned like an engine version's repository and follows the same rule, on
// create and on update: nothing that git would run, read as an option or take as a local
// directory is stored.
TEST_F(AdminPgTest, ModuleEndpointsFollowTheRepositoryRule) {
  const std::string rule =
      " is not a git repository URL (https://, ssh://, git://, user@host:path, file:// or an "
      "absolute path)";
  const struct {
    std::string endpoint;
    bool ok;
  } cases[] = {
      {"ext::sh -c touch% /tmp/pwned", false},
      {"--upload-pack=touch /tmp/pwned", false},
      {"-oProxyCommand=touch% /tmp/pwned@host:x", false},
      {"ssh://-oProxyCommand=x/y", false},
      {"fd::3", false},
      {"relative/dir", false},
      {"./mod", false},
      {"https://example.com/m.git\n--upload-pack=x", false},
      {"https://example.com/m.git", true},
      {"git@example.com:org/m.git", true},
      {"/srv/git/m.git", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::string endpoint = nlohmann::json(c.endpoint).dump();
    Reply created =
        Call("POST", "/api/v1/admin/modules", R"({"name":"m","endpoint":)" + endpoint + "}");
    Reply updated = Call("PATCH", "/api/v1/admin/modules/m", R"({"endpoint":)" + endpoint + "}");
    if (c.ok) {
      EXPECT_EQ(created.status, 200) << created.body;
      EXPECT_EQ(updated.status, 200) << updated.body;
      continue;
    }
    for (const Reply& got : {created, updated}) {
      EXPECT_EQ(got.status, 400) << got.body;
      EXPECT_EQ(got.Error(), "endpoint " + Quote(c.endpoint) + rule);
    }
  }
  // Only the accepted endpoints were ever stored.
  EXPECT_EQ(Count("SELECT count(*) FROM modules WHERE endpoint NOT LIKE '%m.git'"), 0);
}

// A blank value is a missing one, on create and on update: a blank endpoint gets the record's
// "endpoint is required" before the repository rule; blank optional fields are stored as absent.
TEST_F(AdminPgTest, BlankModuleFieldsAreMissingOnes) {
  const struct {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/admin/modules", R"({"name":"m","endpoint":"   "})", 400,
       "module \"m\": endpoint is required"},
      {"POST", "/api/v1/admin/modules", R"({"name":"m","endpoint":" \t\n"})", 400,
       "module \"m\": endpoint is required"},
      {"PATCH", "/api/v1/admin/modules/m", R"({"endpoint":"  "})", 400,
       "module \"m\": endpoint is required"},
      // A blank name keeps the name rule's text, which says what a name must be.
      {"POST", "/api/v1/admin/modules", R"({"name":"  ","endpoint":"  "})", 400,
       "module name \"  \" must match ^[a-z][a-z0-9_]{0,63}$, the rule Godot applies to a "
       "module directory"},
      {"POST", "/api/v1/admin/modules",
       R"({"name":"m","endpoint":"/srv/m.git","path":"  ","description":" ",)"
       R"("donation_url":"https://example.com/give"})",
       200, ""},
      {"PATCH", "/api/v1/admin/modules/m",
       R"({"endpoint":"/srv/m.git","path":" \t","donation_url":"   "})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Reply got = Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.Error(), c.error);
  }
  // The module grafts to its default place, with no description and no donation link.
  Reply list = Call("GET", "/api/v1/admin/modules");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json()["modules"].size(), 1u);
  const json m = list.Json()["modules"][0];
  EXPECT_EQ(m.value("dest_path", ""), "modules/m");
  for (const char* absent : {"path", "description", "donation_url"}) {
    EXPECT_FALSE(m.contains(absent)) << m.dump();
  }
}

// ---- Module versions ----

TEST_F(AdminPgTest, ModuleVersionsAddReplaceListDelete) {
  AddModule("alpha");
  AddModule("beta");
  AddModule("zeta");
  const std::string versions = "/api/v1/admin/modules/alpha/versions";

  // The floor is required; 0 is a value, absent and null are not.
  for (const std::string floor :
       {R"("min_godot_major":4)", R"("min_godot_major":4,"min_godot_minor":null)"}) {
    Reply refused = Call("POST", versions, R"({"version":"1.0","ref":"v1",)" + floor + "}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Error(), "version, ref, min_godot_major, and min_godot_minor are required");
  }
  Reply added = Call("POST", versions,
                     R"({"version":"1.0","ref":"v1","min_godot_major":4,"min_godot_minor":0,)"
                     R"("max_godot_major":4,"max_godot_minor":3,"requires":["zeta","beta"],)"
                     R"("platforms":["linuxbsd"]})");
  ASSERT_EQ(added.status, 200) << added.body;
  const json a = added.Json();
  EXPECT_EQ(a["version"], "1.0");
  EXPECT_EQ(a["min_godot_minor"], 0);
  EXPECT_EQ(a["max_godot_minor"], 3);
  EXPECT_EQ(a["requires"], json({"beta", "zeta"}));
  EXPECT_EQ(a["platforms"], json({"linuxbsd"}));
  EXPECT_TRUE(a["arches"].is_null());
  EXPECT_TRUE(a["runtimes"].is_null());
  EXPECT_TRUE(a["sv_valid"].is_null());

  // Posting the label again replaces it: no ceiling and no requirements any more.
  Reply replaced = Call("POST", versions,
                        R"({"version":"1.0","ref":"v1.0.1","min_godot_major":4,)"
                        R"("min_godot_minor":1})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.Json()["id"], a["id"]);
  EXPECT_TRUE(replaced.Json()["max_godot_major"].is_null());
  EXPECT_TRUE(replaced.Json()["platforms"].is_null());
  EXPECT_FALSE(replaced.Json().contains("requires"));

  Reply list = Call("GET", versions);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["module"], "alpha");
  ASSERT_EQ(list.Json()["versions"].size(), 1u);
  EXPECT_EQ(list.Json()["versions"][0]["ref"], "v1.0.1");
  EXPECT_EQ(list.Json()["versions"][0]["sv_valid"], true);
  EXPECT_EQ(Call("GET", "/api/v1/admin/modules/beta/versions").body,
            "{\"module\":\"beta\",\"versions\":[]}\n");

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/admin/modules/nope/versions", "", 404, "not found: module \"nope\""},
      {"POST", "/api/v1/admin/modules/nope/versions",
       R"({"version":"1","ref":"r","min_godot_major":4,"min_godot_minor":0})", 404,
       "not found: module \"nope\""},
      {"POST", versions,
       R"({"version":"2","ref":"r","min_godot_major":4,"min_godot_minor":2,"max_godot_major":4,)"
       R"("max_godot_minor":1})",
       400,
       "module \"alpha\" version \"2\": the Godot maximum is below the minimum, which no engine "
       "satisfies"},
      {"POST", versions,
       R"({"version":"2","ref":"r","min_godot_major":4,"min_godot_minor":2,"arches":["mips"]})",
       400,
       "module \"alpha\" version \"2\": arches lists \"mips\", which this service does not build; "
       "it builds x86_64, arm64"},
      {"POST", versions,
       R"({"version":"2","ref":"r","min_godot_major":4,"min_godot_minor":2,"requires":["ghost"]})",
       400, "module \"alpha\" version \"2\" requires \"ghost\", which is not in the catalog"},
      {"POST", versions,
       R"({"version":"2","ref":"bad ref","min_godot_major":4,"min_godot_minor":2})", 400,
       "ref \"bad ref\" is not a valid git ref"},
      // A ref of blanks is a missing ref, refused as such before the rule on what a ref holds.
      {"POST", versions, R"({"version":"2","ref":" ","min_godot_major":4,"min_godot_minor":2})",
       400,
       "module \"alpha\" version \"2\": ref is required (pin it, do not track a moving branch "
       "implicitly)"},
      {"DELETE", versions + "/9.9", "", 404, "not found: module \"alpha\" has no version \"9.9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Reply got = Call(c.method, c.target,
                     c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.Error(), c.error);
  }

  EXPECT_EQ(Call("DELETE", versions + "/1.0").status, 204);
  EXPECT_EQ(Call("GET", versions).Json()["versions"].size(), 0u);

  const auto events = StopAndReadAudit();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Subject, "module/alpha@1.0");
  EXPECT_EQ(events[0].Detail,
            (std::map<std::string, json>{{"ref", "v1"}, {"requires", {"beta", "zeta"}}}));
  EXPECT_EQ(events[1].Detail,
            (std::map<std::string, json>{{"ref", "v1.0.1"}, {"requires", nullptr}}));
  EXPECT_EQ(events[2].Subject, "module/alpha@1.0");
  EXPECT_EQ(events[2].Detail, (std::map<std::string, json>{{"deleted", true}}));
}

TEST_F(AdminPgTest, PinnedModulesAnswerTheirDependency) {
  AddModule("alpha");
  AddVersion("alpha", Ver("1.0", 4, 0));
  for (const std::string minor : {"4.4", "4.3"}) {
    Reply pinned =
        Call("PUT", "/api/v1/admin/compat/" + minor + "/modules/alpha", R"({"version":"1.0"})");
    ASSERT_EQ(pinned.status, 204) << pinned.body;
  }
  Reply module = Call("DELETE", "/api/v1/admin/modules/alpha");
  EXPECT_EQ(module.status, 409);
  EXPECT_EQ(module.Error(),
            "module \"alpha\" is pinned on Godot 4.3, 4.4; remove those pins first");
  Reply version = Call("DELETE", "/api/v1/admin/modules/alpha/versions/1.0");
  EXPECT_EQ(version.status, 409);
  EXPECT_EQ(version.Error(),
            "version \"1.0\" of module \"alpha\" is pinned on Godot 4.3, 4.4; remove those pins "
            "first");
  EXPECT_EQ(Count("SELECT count(*) FROM module_versions"), 1);
}

// ---- Engine versions ----

TEST_F(AdminPgTest, EngineVersionsByNameAndById) {
  Reply created = Call("POST", "/api/v1/admin/godot-versions",
                       R"({"name":"4.4 stable","ref":"4.4-stable","major":4,"minor":4,)"
                       R"("is_default":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  const json c = created.Json();
  EXPECT_EQ(c, json({{"id", c["id"]},
                     {"name", "4.4 stable"},
                     {"ref", "4.4-stable"},
                     {"repo", ""},
                     {"major", 4},
                     {"minor", 4},
                     {"is_default", true}}));
  // Major and minor 0 are values; a second default takes the flag.
  Reply zero = Call("POST", "/api/v1/admin/godot-versions",
                    R"({"name":"zero","ref":"z","repo":"https://example.com/g.git","major":0,)"
                    R"("minor":0,"is_default":true})");
  ASSERT_EQ(zero.status, 200) << zero.body;
  const std::string id = std::to_string(c["id"].get<std::int64_t>());

  // An update by id changes that row, its name included; nothing new is created.
  Reply renamed = Call("PATCH", "/api/v1/admin/godot-versions/" + id,
                       R"({"name":"4.4 final","ref":"4.4-final","major":4,"minor":4})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["id"], c["id"]);
  EXPECT_EQ(renamed.Json()["name"], "4.4 final");

  Reply list = Call("GET", "/api/v1/admin/godot-versions");
  ASSERT_EQ(list.status, 200);
  const json versions = list.Json()["versions"];
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["name"], "4.4 final");
  EXPECT_EQ(versions[0]["is_default"], false);
  EXPECT_FALSE(versions[0].contains("repo"));
  EXPECT_TRUE(versions[0].contains("created_at"));
  EXPECT_EQ(versions[1]["name"], "zero");
  EXPECT_EQ(versions[1]["repo"], "https://example.com/g.git");
  EXPECT_EQ(versions[1]["is_default"], true);

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PATCH", "/api/v1/admin/godot-versions/999999",
       R"({"name":"ghost","ref":"g","major":4,"minor":1})", 404, "not found: godot version 999999"},
      {"PATCH", "/api/v1/admin/godot-versions/abc", R"({})", 400, "\"abc\" is not an id"},
      {"PATCH", "/api/v1/admin/godot-versions/" + id, R"({"name":"x","ref":"y","major":4})", 400,
       "name, ref, major, and minor are required"},
      {"POST", "/api/v1/admin/godot-versions", R"({"name":"x","ref":"y","major":4,"minor":null})",
       400, "name, ref, major, and minor are required"},
      {"POST", "/api/v1/admin/godot-versions", R"({"name":"x","ref":"y","major":-1,"minor":0})",
       400, "godot version \"x\": major and minor must not be negative"},
      {"DELETE", "/api/v1/admin/godot-versions/abc", "", 400, "\"abc\" is not an id"},
      {"DELETE", "/api/v1/admin/godot-versions/999999", "", 404, "not found: godot version 999999"},
      // A ref or repository no build could ever use is refused when written.
      {"POST", "/api/v1/admin/godot-versions",
       R"({"name":"x","ref":"bad ref; rm -rf","major":4,"minor":4})", 400,
       "ref \"bad ref; rm -rf\" is not a valid git ref"},
      // A ref of blanks is a missing ref, refused as such before the ref and repository rules.
      {"POST", "/api/v1/admin/godot-versions",
       R"({"name":"x","ref":" ","repo":"not a url","major":4,"minor":4})", 400,
       "godot version \"x\": ref is required"},
      {"PATCH", "/api/v1/admin/godot-versions/" + id,
       R"({"name":"x","ref":" \t ","major":4,"minor":4})", 400,
       "godot version \"x\": ref is required"},
      {"PATCH", "/api/v1/admin/godot-versions/" + id,
       R"({"name":"x","ref":"4.4","repo":"not a url","major":4,"minor":4})", 400,
       "repo \"not a url\" is not a git repository URL (https://, ssh://, git://, user@host:path, "
       "file:// or an absolute path)"},
      {"POST", "/api/v1/admin/godot-versions",
       R"({"name":"x","ref":"4.4","repo":"ext::sh -c touch% /tmp/x","major":4,"minor":4})", 400,
       "repo \"ext::sh -c touch% /tmp/x\" is not a git repository URL (https://, ssh://, git://, "
       "user@host:path, file:// or an absolute path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Reply got = Call(c.method, c.target,
                     c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.Error(), c.error);
  }
  // Renaming onto a name another version holds is refused as the database refuses it.
  Reply clash = Call("PATCH", "/api/v1/admin/godot-versions/" + id,
                     R"({"name":"zero","ref":"4.4-final","major":4,"minor":4})");
  EXPECT_EQ(clash.status, 400) << clash.body;
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions"), 2);

  EXPECT_EQ(Call("DELETE", "/api/v1/admin/godot-versions/" + id).status, 204);
  const auto events = StopAndReadAudit();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Subject, "godot-version/4.4-stable");
  EXPECT_EQ(events[0].Detail,
            (std::map<std::string, json>{
                {"name", "4.4 stable"}, {"major", 4}, {"minor", 4}, {"is_default", true}}));
  EXPECT_EQ(events[2].Subject, "godot-version/4.4-final");
  EXPECT_EQ(events[3].Subject, "godot-version/" + id);
  EXPECT_EQ(events[3].Detail, (std::map<std::string, json>{{"deleted", true}}));
  EXPECT_EQ(events[3].Status, 204);
}

// Engine versions whose refs are looked up in a real repository: the engine at
// https://fixture.invalid/engine (a local repository, through git's insteadOf) is the configured
// one.
class EngineRefsPgTest : public AdminPgTest {
 protected:
  void SetUp() override {
    AdminPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = tmp_.path();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", dir_}, {"GIT_CONFIG_NOSYSTEM", "1"}}) {
      env_.emplace_back(std::make_unique<gitcmd::testing::ScopedEnv>(name, value));
    }
    gitcmd::SetTestConfig({{"url.file://" + dir_ + "/.insteadOf", "https://fixture.invalid/"}});
    discoverer_.Git = std::make_shared<discover::GitCmdRunner>(gitcmd::Runner{});
    refs_ = std::make_unique<cmd::DiscovererAdapter>(discoverer_);
    server_.EngineRefs = refs_.get();
    server_.DefaultGodotRepo = "https://fixture.invalid/engine";
    Serve(server_);
  }
  void TearDown() override {
    AdminPgTest::TearDown();
    env_.clear();
    gitcmd::SetTestConfig({});
  }

  // The engine: a release tag (annotated), a fork branch and a pull request's head.
  void EngineFixture() {
    const std::string repo = dir_ + "/engine";
    Git({"init", "-q", "-b", "master", repo});
    Git({"-C", repo, "commit", "-q", "--allow-empty", "-m", "4.3"});
    Git({"-C", repo, "tag", "-a", "-m", "Godot 4.3", "4.3-stable"});
    Git({"-C", repo, "branch", "fork/4.4"});
    Git({"-C", repo, "update-ref", "refs/pull/7/head", "HEAD"});
  }
  void Git(const std::vector<std::string>& args) { gitcmd::testing::FixtureGit(dir_, args); }

  testsupport::TempDir tmp_{"cvn-engine-refs"};
  std::string dir_;
  std::vector<std::unique_ptr<gitcmd::testing::ScopedEnv>> env_;
  discover::Discoverer discoverer_;
  std::unique_ptr<cmd::DiscovererAdapter> refs_;
};

// A ref is refused when its repository does not have it, on create and when a change brings a
// new ref; a repository that cannot be listed, and a commit id, which no listing shows, do not
// hold the write up, and the answer says the ref was not checked.
TEST_F(EngineRefsPgTest, RefsAreLookedUpInTheirRepository) {
  ASSERT_NO_FATAL_FAILURE(EngineFixture());
  // Written before refs were looked up, and no longer in the repository.
  const std::string old_id = std::to_string(AddEngine("old", "gone", 4, 1).ID);
  const std::string with_credentials = "https://user:s3cret@fixture.invalid/engine";
  auto version = [](const std::string& name, const std::string& ref, const std::string& repo = "",
                    int major = 4) {
    json v = {{"name", name}, {"ref", ref}, {"major", major}, {"minor", 3}};
    if (!repo.empty()) v["repo"] = repo;
    return v.dump();
  };
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // the error, or the warning of a 200 ("" for none)
  };
  const std::string unchecked = "godot ref \"0123abcd\" was not checked: ";
  const testsupport::LoopbackSocket closed(/*listen=*/false);
  const std::string unreachable = fmt::format("git://127.0.0.1:{}/engine.git", closed.Port());
  const std::vector<Case> cases = {
      // A tag and a branch of the configured repository, a pull request's head in the
      // version's own (its credentials are handed to git).
      {"POST", "/api/v1/admin/godot-versions", version("4.3 stable", "4.3-stable"), 200, ""},
      {"POST", "/api/v1/admin/godot-versions", version("fork", "fork/4.4"), 200, ""},
      {"POST", "/api/v1/admin/godot-versions", version("pr", "pull/7/head", with_credentials), 200,
       ""},
      {"POST", "/api/v1/admin/godot-versions", version("4.5 stable", "4.5-stable"), 400,
       "godot ref \"4.5-stable\" not found in https://fixture.invalid/engine"},
      {"POST", "/api/v1/admin/godot-versions", version("mine", "4.4-stable", with_credentials), 400,
       "godot ref \"4.4-stable\" not found in https://xxxxx@fixture.invalid/engine"},
      // A change of the ref, or of the repository alone, brings a new ref to look up.
      {"PATCH", "/api/v1/admin/godot-versions/" + old_id, version("old", "4.5-stable"), 400,
       "godot ref \"4.5-stable\" not found in https://fixture.invalid/engine"},
      {"PATCH", "/api/v1/admin/godot-versions/" + old_id, version("old", "gone", with_credentials),
       400, "godot ref \"gone\" not found in https://xxxxx@fixture.invalid/engine"},
      // One that keeps ref and repository does not, by id or by name.
      {"PATCH", "/api/v1/admin/godot-versions/" + old_id, version("old 4.1", "gone"), 200, ""},
      {"POST", "/api/v1/admin/godot-versions", version("old 4.1", "gone"), 200, ""},
      {"POST", "/api/v1/admin/godot-versions", version("pinned", "0123abcd"), 200,
       unchecked + "a commit id is found only when a build fetches https://fixture.invalid/engine"},
      // A repository that cannot be listed, in the words of the listing: the repository as
      // registered and why, without git's command line or its text.
      {"POST", "/api/v1/admin/godot-versions",
       version("elsewhere", "4.3-stable", dir_ + "/missing"), 200,
       "godot ref \"4.3-stable\" was not checked: list refs of " + dir_ +
           "/missing: no repository was found there; \"4.3 stable\" also uses ref 4.3-stable; "
           "token requests for that ref build \"4.3 stable\""},
      {"POST", "/api/v1/admin/godot-versions", version("unreachable", "4.3-stable", unreachable),
       200,
       "godot ref \"4.3-stable\" was not checked: list refs of " + unreachable +
           ": the repository could not be reached; \"4.3 stable\", \"elsewhere\" also use ref "
           "4.3-stable; token requests for that ref build \"4.3 stable\""},
      // A record the catalog refuses gets the catalog's own text, whatever its ref.
      {"POST", "/api/v1/admin/godot-versions", version(" ", "4.5-stable"), 400,
       "godot version: name is required"},
      {"POST", "/api/v1/admin/godot-versions", version("neg", "4.5-stable", "", -1), 400,
       "godot version \"neg\": major and minor must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Reply got = Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(c.status == 200 ? got.Json().value("warning", "") : got.Error(), c.text);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions"), 7);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE ref IN ('4.5-stable', '4.4-stable')"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE name = 'old 4.1' AND repo = ''"), 1);
}

// A repository that never answers holds the write up for the configured answer time of an
// administrator's request (20 s), not for the stall limit of builds, then lets it through
// unchecked.
TEST_F(EngineRefsPgTest, SilentRepositoryIsGivenUpOn) {
  // Connections complete in the listen queue and are never answered.
  testsupport::LoopbackSocket silent;
  const std::string repo = fmt::format("git://127.0.0.1:{}/engine.git", silent.Port());

  const auto start = std::chrono::steady_clock::now();
  Reply got = Call(
      "POST", "/api/v1/admin/godot-versions",
      json{
          {"name", "4.3 stable"}, {"ref", "4.3-stable"}, {"repo", repo}, {"major", 4}, {"minor", 3}}
          .dump());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(
      got.Json().value("warning", ""),
      "godot ref \"4.3-stable\" was not checked: list refs of " + repo + ": no answer within 20s");
  EXPECT_EQ(discover::kRemoteAnswerTimeout, 20s);
  EXPECT_GE(took, discover::kRemoteAnswerTimeout);
  EXPECT_LT(took, discover::kRemoteAnswerTimeout + 10s);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions"), 1);
}

// A repository resolver that finds every ref and counts the look-ups.
class CountingRefs : public EngineRefResolver {
 public:
  Result<discover::EngineRefState> EngineRef(const Context&, std::string_view repository,
                                             std::string_view ref) override {
    looked_up.push_back(std::string(repository) + " " + std::string(ref));
    return discover::EngineRefState::kFound;
  }
  std::vector<std::string> looked_up;
};

// A ref and repository another version records is refused in words before the repository is
// asked; an edit keeps its own pair; a ref shared from another repository is stored, and in a
// token deployment the answer names the version that requests for the ref build.
TEST_F(AdminPgTest, EngineVersionsSharingARef) {
  CountingRefs refs;
  server_.EngineRefs = &refs;
  server_.DefaultGodotRepo = "https://example.com/godot.git";
  Serve(server_);
  const std::int64_t stable = AddEngine("4.3 stable", "4.3-stable", 4, 3).ID;
  const std::int64_t fork =
      AddEngine("4.3 fork", "4.3-stable", 4, 3, "https://example.com/fork.git").ID;
  const std::int64_t other = AddEngine("4.2 stable", "4.2-stable", 4, 2).ID;
  auto version = [](const std::string& name, const std::string& ref, const std::string& repo,
                    int minor = 3) {
    return json{{"name", name}, {"ref", ref}, {"repo", repo}, {"major", 4}, {"minor", minor}}
        .dump();
  };
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // the error, or the warning of a 200
    bool looked_up;    // whether the repository was asked for the ref
  };
  const std::string shared =
      "\"4.3 fork\" also uses ref 4.3-stable; token requests for that ref build \"4.3 stable\"";
  const std::vector<Case> cases = {
      {"POST", "/api/v1/admin/godot-versions", version("4.3 LTS", "4.3-stable", ""), 400,
       "upsert godot version \"4.3 LTS\": \"4.3 stable\" already uses ref 4.3-stable from the "
       "default engine repository",
       false},
      {"POST", "/api/v1/admin/godot-versions",
       version("4.3 fork 2", "4.3-stable", "https://example.com/fork.git"), 400,
       "upsert godot version \"4.3 fork 2\": \"4.3 fork\" already uses ref 4.3-stable from this "
       "repository",
       false},
      {"PATCH", fmt::format("/api/v1/admin/godot-versions/{}", other),
       version("4.2 stable", "4.3-stable", "https://example.com/fork.git"), 400,
       fmt::format("update godot version {}: \"4.3 fork\" already uses ref 4.3-stable from this "
                   "repository",
                   other),
       false},
      // An id no version has is 404 whatever the body holds, a taken pair included.
      {"PATCH", "/api/v1/admin/godot-versions/999999",
       version("ghost", "4.3-stable", "https://example.com/fork.git"), 404,
       "not found: godot version 999999", false},
      // Edits of a version that keep its pair, by name and by id, are not conflicts; they are told
      // of the other version of their ref.
      {"POST", "/api/v1/admin/godot-versions", version("4.3 stable", "4.3-stable", "", 4), 200,
       shared, false},
      {"PATCH", fmt::format("/api/v1/admin/godot-versions/{}", stable),
       version("4.3 stable", "4.3-stable", "", 3), 200, shared, false},
      {"PATCH", fmt::format("/api/v1/admin/godot-versions/{}", fork),
       version("4.3 fork", "4.3-stable", "https://example.com/fork.git"), 200,
       "\"4.3 stable\" also uses ref 4.3-stable; token requests for that ref build \"4.3 stable\"",
       false},
      // A third repository of the ref is looked up and stored.
      {"POST", "/api/v1/admin/godot-versions",
       version("4.3 mirror", "4.3-stable", "https://example.com/mirror.git"), 200,
       "\"4.3 fork\", \"4.3 stable\" also use ref 4.3-stable; token requests for that ref build "
       "\"4.3 stable\"",
       true},
      {"POST", "/api/v1/admin/godot-versions", version("4.4 stable", "4.4-stable", ""), 200, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    refs.looked_up.clear();
    Reply got = Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(c.status == 200 ? got.Json().value("warning", "") : got.Error(), c.text);
    EXPECT_EQ(refs.looked_up.size(), c.looked_up ? 1u : 0u);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE ref = '4.3-stable'"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE name = '4.2 stable' AND "
                  "ref = '4.2-stable'"),
            1);
}

// Without a catalog: 503, except that a bad path id or minor is answered first where the route
// parses it before it looks for the catalog.
TEST_F(AdminPgTest, RoutesWithoutACatalog) {
  Server bare = server_;
  bare.Admin = nullptr;
  bare.AuditReader = nullptr;
  Serve(bare);
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  const std::string none = "no module catalog is configured";
  const std::vector<Case> cases = {
      {"GET", "/api/v1/admin/modules", 503, none},
      {"POST", "/api/v1/admin/modules", 503, none},
      {"DELETE", "/api/v1/admin/modules/a/versions/1", 503, none},
      {"PATCH", "/api/v1/admin/godot-versions/abc", 400, "\"abc\" is not an id"},
      {"PATCH", "/api/v1/admin/godot-versions/1", 503, none},
      {"DELETE", "/api/v1/admin/godot-versions/abc", 503, none},
      {"PUT", "/api/v1/admin/compat/4/modules/a", 400,
       "\"4\" is not a Godot major.minor, e.g. 4.4"},
      {"PUT", "/api/v1/admin/compat/4.4/modules/a", 503, none},
      {"DELETE", "/api/v1/admin/compat/4/modules/a", 503, none},
      {"POST", "/api/v1/admin/compat/4/regenerate", 503, none},
      {"POST", "/api/v1/admin/tokens", 503, none},
      {"DELETE", "/api/v1/admin/tokens/abc", 503, none},
      {"GET", "/api/v1/admin/audit", 503, "no audit log is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply got = Call(c.method, c.target, std::string("{}"));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.Error(), c.error);
  }
}

// A database that fails is the backing service's failure: 503 with Retry-After, logged with
// its cause, never 400 with the driver's text.
TEST_F(AdminPgTest, StoreFailuresAreServiceUnavailable) {
  auto broken = store::OpenWith(ctx_, {.DSN = url_, .SkipBootstrap = true});
  ASSERT_TRUE(broken) << broken.error().Text();
  (*broken)->Close();
  cmd::StoreAdmin failing(**broken);
  Server s = server_;
  s.Admin = &failing;
  Serve(s);
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/v1/admin/modules", ""},
           {"POST", "/api/v1/admin/modules", R"({"name":"a","endpoint":"/srv/e.git"})"},
           {"DELETE", "/api/v1/admin/godot-versions/1", ""},
           {"POST", "/api/v1/admin/compat/4.4/regenerate", ""},
           {"POST", "/api/v1/admin/tokens", R"({"name":"ci","build_quota":3})"},
       }) {
    SCOPED_TRACE(method + " " + target);
    Reply got = Call(method, target, body.empty() ? std::nullopt : std::optional(body));
    EXPECT_EQ(got.status, 503) << got.body;
    EXPECT_EQ(got.headers["retry-after"], "5");
    EXPECT_EQ(got.Error(), "catalog store unavailable");
  }
  const std::string log = Log();
  EXPECT_NE(log.find("level=ERROR msg=\"catalog store failed\""), std::string::npos) << log;
  EXPECT_NE(log.find("closed pool"), std::string::npos) << log;
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 1);
}

// ---- Compatibility ----

TEST_F(AdminPgTest, CompatibilityMatrixPinsAndRegeneration) {
  AddModule("alpha");
  AddModule("beta");
  auto v2 = Ver("2.0", 4, 2);
  v2.Platforms = std::vector<std::string>{"linuxbsd"};
  AddVersion("alpha", v2);
  auto main = Ver("main", 4, 0);
  main.Ref = "refs/heads/main";
  AddVersion("alpha", main);
  AddVersion("beta", Ver("1.0", 5, 0));  // never offered on 4.x
  AddVersion("beta", Ver("dev"));        // no floor: in review

  Reply m = Call("GET", "/api/v1/admin/compat/04.4?arch=universal");
  ASSERT_EQ(m.status, 200) << m.body;
  const json j = m.Json();
  EXPECT_EQ(j["godot"], json({{"major", 4}, {"minor", 4}}));
  EXPECT_EQ(j["target"], json({{"arch", "universal"}}));
  ASSERT_EQ(j["modules"].size(), 2u);
  const json alpha = j["modules"][0];
  EXPECT_EQ(alpha["name"], "alpha");
  EXPECT_EQ(alpha["default_version"], "2.0");
  EXPECT_EQ(alpha["origin"], "rule");
  ASSERT_EQ(alpha["versions"].size(), 2u);
  EXPECT_EQ(alpha["versions"][0]["version"], "2.0");
  EXPECT_EQ(alpha["versions"][0]["is_default"], true);
  EXPECT_EQ(alpha["versions"][0]["platforms"], json({"linuxbsd"}));
  EXPECT_TRUE(alpha["versions"][0]["arches"].is_null());
  EXPECT_FALSE(alpha["versions"][0].contains("moving"));
  EXPECT_FALSE(alpha["versions"][0].contains("reason"));
  EXPECT_EQ(alpha["versions"][1]["moving"], true);
  EXPECT_FALSE(alpha["versions"][1].contains("is_default"));
  EXPECT_EQ(alpha["excluded"], json::array());
  // Every version of beta is excluded, each with its reason.
  const json beta = j["modules"][1];
  EXPECT_EQ(beta["default_version"], "");
  EXPECT_EQ(beta["origin"], "rule");
  EXPECT_EQ(beta["versions"], json::array());
  ASSERT_EQ(beta["excluded"].size(), 2u);
  for (const json& v : beta["excluded"]) {
    EXPECT_FALSE(v.value("reason", "").empty()) << v;
    EXPECT_FALSE(v.contains("is_default"));
  }
  EXPECT_EQ(Call("GET", "/api/v1/admin/compat/4.4").Json()["target"], json::object());

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/admin/compat/4", "", 400, "\"4\" is not a Godot major.minor, e.g. 4.4"},
      {"GET", "/api/v1/admin/compat/4.x", "", 400, "\"4.x\" is not a Godot major.minor, e.g. 4.4"},
      {"GET", "/api/v1/admin/compat/4.4.1", "", 400,
       "\"4.4.1\" is not a Godot major.minor, e.g. 4.4"},
      {"GET", "/api/v1/admin/compat/4.4?platform=amiga", "", 400,
       "unknown platform \"amiga\"; this service builds linuxbsd, windows, macos"},
      {"PUT", "/api/v1/admin/compat/4.4/modules/beta", R"({"version":"dev"})", 400,
       "version \"dev\" of module \"beta\" has no minimum Godot version yet, so it cannot be "
       "pinned"},
      {"PUT", "/api/v1/admin/compat/4.4/modules/beta", R"({"version":"9"})", 404,
       "not found: module \"beta\" has no version \"9\""},
      {"PUT", "/api/v1/admin/compat/4.4/modules/beta", R"({})", 400, "version is required"},
      {"PUT", "/api/v1/admin/compat/4.4/modules/beta", R"({"version":"1.0","x":1})", 400,
       "invalid request body: json: unknown field \"x\""},
      {"DELETE", "/api/v1/admin/compat/4.4/modules/beta", "", 404,
       "not found: module \"beta\" is not on Godot 4.4's list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Reply got = Call(c.method, c.target,
                     c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.Error(), c.error);
  }

  // A pin makes beta 1.0 the administrator's choice on 4.4, whatever its floor.
  EXPECT_EQ(Call("PUT", "/api/v1/admin/compat/04.4/modules/beta", R"({"version":"1.0"})").status,
            204);
  const json pinned = Call("GET", "/api/v1/admin/compat/4.4").Json()["modules"][1];
  EXPECT_EQ(pinned["default_version"], "1.0");
  EXPECT_EQ(pinned["origin"], "admin");
  EXPECT_EQ(pinned["versions"][0]["pinned"], true);
  EXPECT_EQ(Call("DELETE", "/api/v1/admin/compat/4.4/modules/beta").status, 204);

  // Regenerating releases the generated rows only, and is audited even when there were none.
  CompatRow(4, 4, "alpha", "2.0", "generated");
  Reply regen = Call("POST", "/api/v1/admin/compat/4.4/regenerate");
  EXPECT_EQ(regen.status, 200);
  EXPECT_EQ(regen.body, "{\"changed\":1}\n");
  EXPECT_EQ(Call("POST", "/api/v1/admin/compat/4.4/regenerate").body, "{\"changed\":0}\n");

  const auto events = StopAndReadAudit();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Subject, "compat/4.4/beta");
  EXPECT_EQ(events[0].Detail, (std::map<std::string, json>{{"pinned", "1.0"}}));
  EXPECT_EQ(events[0].Status, 204);
  EXPECT_EQ(events[1].Detail, (std::map<std::string, json>{{"unpinned", true}}));
  EXPECT_EQ(events[3].Subject, "compat/4.4");
  EXPECT_EQ(events[3].Detail, (std::map<std::string, json>{{"regenerated", true}, {"changed", 0}}));
  EXPECT_EQ(events[3].Status, 200);
}

// ---- Tokens ----

TEST_F(AdminPgTest, TokensWithQuotas) {
  struct Create {
    std::string body;
    json quota;  // as listed afterwards
  };
  const std::vector<Create> creates = {
      {R"({"name":"no builds","build_quota":0})",
       {{"unlimited", false}, {"limit", 0}, {"window", "24h0m0s"}, {"used", 0}}},
      {R"({"name":"window only","quota_window":"48h"})",
       {{"unlimited", true}, {"limit", -1}, {"window", "48h0m0s"}, {"used", 0}}},
      {R"({"name":"most","is_admin":true,"build_quota":2147483647,"quota_window":"1h30m"})",
       {{"unlimited", false}, {"limit", 2147483647}, {"window", "1h30m0s"}, {"used", 0}}},
      {R"({"name":"plain","build_quota":null})",
       {{"unlimited", true}, {"limit", -1}, {"window", "24h0m0s"}, {"used", 0}}},
  };
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  for (const Create& c : creates) {
    Reply got = Call("POST", "/api/v1/admin/tokens", c.body);
    ASSERT_EQ(got.status, 200) << got.body;
    const json j = got.Json();
    EXPECT_EQ(j.size(), 2u);
    ids.push_back(j["id"].get<std::int64_t>());
    texts.push_back(j["token"].get<std::string>());
    EXPECT_TRUE(texts.back().starts_with("cvn_"));
  }

  // Listed with the new admin token, which works at once.
  Reply list = Call(
      "GET", "/api/v1/admin/tokens", std::nullopt,
      std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + texts[2]}});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("cvn_"), std::string::npos);  // the clear text is never listed
  const json tokens = list.Json()["tokens"];
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0]["name"], "root");
  EXPECT_EQ(tokens[0]["is_admin"], true);
  EXPECT_FALSE(tokens[0].contains("is_bootstrap"));
  for (std::size_t i = 0; i < creates.size(); ++i) {
    SCOPED_TRACE(creates[i].body);
    EXPECT_EQ(tokens[i + 1]["id"], ids[i]);
    EXPECT_EQ(tokens[i + 1]["quota"], creates[i].quota);
    EXPECT_FALSE(tokens[i + 1].contains("last_used_at"));
    EXPECT_TRUE(tokens[i + 1].contains("created_at"));
  }
  EXPECT_EQ(tokens[3]["is_admin"], true);
  EXPECT_EQ(tokens[1]["is_admin"], false);
  // Only the token the list was asked with is the caller's own.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tokens[i].value("current", false), i == 3);
  }

  const auto events = StopAndReadAudit();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].Action, "token.create");
  EXPECT_EQ(events[2].Subject, std::to_string(ids[2]));
  EXPECT_EQ(events[2].Detail, (std::map<std::string, json>{{"name", "most"}, {"is_admin", true}}));
}

TEST_F(AdminPgTest, RefusedTokensLeaveNothingBehind) {
  const std::string window_error = "quota_window must be a positive duration, such as \"24h\"";
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":""})", "name is required"},
      {R"({"is_admin":true})", "name is required"},
      {R"({"name":"  "})", "token: name is required"},
      {R"({"name":"a","quota_window":"0s"})", window_error},
      {R"({"name":"a","quota_window":"-1h"})", window_error},
      {R"({"name":"a","quota_window":"daily"})", window_error},
      {R"({"name":"a","build_quota":-1})", "build_quota must be between 0 and 2147483647"},
      {R"({"name":"a","build_quota":2147483648})", "build_quota must be between 0 and 2147483647"},
      {R"({"name":"a","build_quota":1.5})",
       "invalid request body: json: field \"build_quota\" must be an integer"},
      {R"({"name":"a","token":"cvn_x"})", "invalid request body: json: unknown field \"token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply got = Call("POST", "/api/v1/admin/tokens", c.body);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(got.Error(), c.error);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 1);
  EXPECT_EQ(StopAndReadAudit().size(), 0u);
}

TEST_F(AdminPgTest, RevokeOnceThenNotFound) {
  auto t = pg_->CreateToken(ctx_, "ci", false);
  ASSERT_TRUE(t) << t.error().Text();
  const std::string path = "/api/v1/admin/tokens/" + std::to_string(t->ID);
  EXPECT_EQ(Call("DELETE", path).status, 204);
  Reply again = Call("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Error(), "not found: token " + std::to_string(t->ID));
  Reply bad = Call("DELETE", "/api/v1/admin/tokens/1x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "\"1x\" is not an id");
  // The revoked token is refused at once.
  EXPECT_EQ(
      Call("GET", "/api/v1/admin/tokens", std::nullopt,
           std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + t->Text}})
          .status,
      401);

  const auto events = StopAndReadAudit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "token.revoke");
  EXPECT_EQ(events[0].Subject, std::to_string(t->ID));
  EXPECT_TRUE(events[0].Detail.empty());
  EXPECT_EQ(events[0].Status, 204);
}

// ---- Audit log ----

TEST_F(AdminPgTest, AuditQueryFiltersAndPages) {
  const Time t0 = ParseRFC3339("2026-03-01T10:00:00Z").value();
  std::vector<store::AuditEvent> batch;
  for (int i = 0; i < 120; ++i) {
    store::AuditEvent e;
    e.At = t0 + std::chrono::minutes(i);
    e.Action = i % 2 == 0 ? "build.submit" : "catalog.write";
    e.Subject = i == 0 ? "" : "s" + std::to_string(i);
    if (i % 3 == 0) {
      e.TokenID = root_id_;
      e.TokenName = "root";
    }
    if (i == 1) {
      e.Detail = {{"a", json::array({1, "<b>"})}, {"z", nullptr}};
      e.RemoteIP = "192.0.2.1";
      e.Status = 200;
    }
    batch.push_back(std::move(e));
  }
  ASSERT_TRUE(pg_->AppendAudit(ctx_, batch));

  Reply first = Call("GET", "/api/v1/admin/audit");
  ASSERT_EQ(first.status, 200) << first.body;
  const json page = first.Json()["events"];
  ASSERT_EQ(page.size(), 100u);  // the default page
  const std::int64_t last = page.back()["id"].get<std::int64_t>();
  Reply next = Call("GET", "/api/v1/admin/audit?before=" + std::to_string(last) + "&limit=50");
  const json rest = next.Json()["events"];
  ASSERT_EQ(rest.size(), 20u);
  EXPECT_LT(rest.front()["id"].get<std::int64_t>(), last);  // no overlap
  EXPECT_EQ(Call("GET", "/api/v1/admin/audit?before=-3&limit=500").Json()["events"].size(), 120u);

  // The oldest two events: no token, an empty subject; then a full one.
  const json oldest = rest.back();
  EXPECT_EQ(oldest["token_id"], root_id_);  // i == 0 has the token
  EXPECT_FALSE(oldest.contains("subject"));
  const json second = rest[rest.size() - 2];
  EXPECT_TRUE(second.contains("token_id"));
  EXPECT_TRUE(second["token_id"].is_null());
  EXPECT_EQ(second["token_name"], "");
  EXPECT_EQ(second["subject"], "s1");
  EXPECT_EQ(second["remote_ip"], "192.0.2.1");
  EXPECT_EQ(second["status"], 200);
  EXPECT_EQ(second["at"], "2026-03-01T10:01:00Z");
  EXPECT_NE(next.body.find(R"("detail":{"a":[1,"\u003cb\u003e"],"z":null})"), std::string::npos)
      << next.body;
  EXPECT_FALSE(oldest.contains("detail"));
  EXPECT_FALSE(oldest.contains("remote_ip"));
  EXPECT_FALSE(oldest.contains("status"));

  // The conditions are and-ed; each parameter is taken from its first value.
  Reply filtered =
      Call("GET", "/api/v1/admin/audit?token_id=" + std::to_string(root_id_) +
                      "&action=build.submit&since=2026-03-01T12:50:00%2B01:00&limit=1000&limit=0");
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  const json f = filtered.Json()["events"];
  ASSERT_EQ(f.size(), 1u);  // i == 114: the token's only submission at or after 11:50Z
  EXPECT_EQ(f[0]["subject"], "s114");

  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"token_id=x&since=bad", "token_id must be an integer"},
      {"since=2026-03-01", "since must be an RFC3339 timestamp"},
      {"limit=0", "limit must be a positive integer"},
      {"limit=-5", "limit must be a positive integer"},
      {"limit=ten", "limit must be a positive integer"},
      {"before=last", "before must be an event id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply got = Call("GET", "/api/v1/admin/audit?" + c.query);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.Error(), c.error);
  }
  EXPECT_EQ(Call("GET", "/api/v1/admin/audit?token_id=&limit=").Json()["events"].size(), 100u);
}

TEST_F(AdminPgTest, AuditStoreFailureIsLogged) {
  auto broken = store::OpenWith(ctx_, {.DSN = url_, .SkipBootstrap = true});
  ASSERT_TRUE(broken) << broken.error().Text();
  (*broken)->Close();
  cmd::StoreAudit failing(**broken);
  Server s = server_;
  s.AuditReader = &failing;
  Serve(s);
  Reply got = Call("GET", "/api/v1/admin/audit");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.Error(), "could not read the audit log");
  EXPECT_NE(Log().find("level=ERROR msg=\"list audit events\""), std::string::npos) << Log();
}

// ---- Guards ----

int fake_sessions = 0;

TEST_F(AdminPgTest, TokenRoutesAreRetiredInAnAnonymousDeployment) {
  Server anonymous = server_;
  anonymous.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
  anonymous.AdminGroup = "admins";
  anonymous.HumanTrustedProxies = {IPPrefix::Parse("127.0.0.0/8").value()};
  anonymous.PublicOrigin = "https://cvn.example";
  Serve(anonymous);
  const std::vector<std::pair<std::string, std::string>> admin = {
      {"Remote-User", "alice"},
      {"Remote-Groups", "staff,admins"},
      {"Origin", "https://cvn.example"}};
  const std::vector<std::pair<std::string, std::string>> other = {{"Remote-User", "bob"},
                                                                  {"Remote-Groups", "staff"}};

  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/admin/tokens"},
                                                        {"POST", "/api/v1/admin/tokens"},
                                                        {"DELETE", "/api/v1/admin/tokens/1"}}) {
    SCOPED_TRACE(method + " " + target);
    Reply retired = Call(method, target, std::nullopt, admin);
    EXPECT_EQ(retired.status, 410);
    EXPECT_EQ(retired.Error(), "API-token authentication has been retired");
    EXPECT_EQ(Call(method, target, std::nullopt, other).status, 401);
    EXPECT_EQ(Call(method, target).status, 401);  // the API token counts for nothing here
  }
  Reply audit = Call("GET", "/api/v1/admin/audit", std::nullopt, admin);
  EXPECT_EQ(audit.status, 200) << audit.body;
  EXPECT_EQ(Call("GET", "/api/v1/admin/modules", std::nullopt, admin).status, 200);
}

TEST_F(AdminPgTest, NonAdminTokensAreUnauthorized) {
  auto t = pg_->CreateToken(ctx_, "ci", false);
  ASSERT_TRUE(t) << t.error().Text();
  const std::vector<std::pair<std::string, std::string>> user = {
      {"Authorization", "Bearer " + t->Text}};
  for (const std::string target : {"/api/v1/admin/modules", "/api/v1/admin/tokens",
                                   "/api/v1/admin/audit", "/api/v1/admin/compat/4.4"}) {
    SCOPED_TRACE(target);
    Reply got = Call("GET", target, std::nullopt, user);
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.Error(), "unauthorized");
  }
}

}  // namespace
}  // namespace cvn::httpapi
