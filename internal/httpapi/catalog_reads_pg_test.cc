// The public catalog reads against a seeded PostgreSQL catalog, through the route table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/cvn-server/store_adapter.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/store/catalog_fixture_test.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Seeds a small catalog in PostgreSQL and sends requests through the server's route table in
// memory, comparing bodies, headers and error texts. The fixture holds two engine versions and
// three modules, picked so that platform limits, moving branches and dependencies each show up in
// some answer. Tests either use the fixture's server or copy it and switch the copy to anonymous
// mode. Some add engines or edit rows, and the last closes the store, so every test relies on
// SetUp seeding its own data.
int fake_sessions = 0;

// `server_` holds a raw pointer to the adapter in `catalog_`. Declaring `catalog_` first makes it
// the later of the two to be destroyed.
class CatalogReadsPgTest : public store::testing::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would use a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    catalog_ = std::make_unique<cmd::StoreCatalog>(*pg_);
    server_.Catalog = catalog_.get();
    server_.DefaultGodotRepo = "https://example.com/godot.git";

    // Kept because the snapshot route takes the version's ID, which the database assigns.
    engine_ = AddEngine("4.3 stable", "4.3-stable", 4, 3, "", /*is_default=*/true);
    AddEngine("4.2 stable", "4.2-stable", 4, 2);
    store::Module alpha;
    alpha.Name = "alpha";
    alpha.Endpoint = "https://example.com/alpha.git";
    alpha.Description = "Alpha <fast> & small";
    alpha.DonationURL = "https://example.com/donate";
    alpha.DonationURLSet = true;
    ASSERT_TRUE(pg_->UpsertModule(ctx_, alpha));
    AddModule("beta", "modules/beta_dir");
    AddModule("gamma");
    auto v1 = store::testing::Ver("1.0", 4, 0);
    // Limits 1.0 to Linux while 0.9 has no platform limit, so a Windows query has to fall back
    // from 1.0 to 0.9.
    v1.Platforms = std::vector<std::string>{"linuxbsd"};
    AddVersion("alpha", v1);
    AddVersion("alpha", store::testing::Ver("0.9", 4, 0));
    // beta exists only as a moving branch.
    store::ModuleVersion main = store::testing::Ver("main", 4, 0);
    // A branch ref instead of a tag. With no tagged version beside it, beta has no default version
    // to offer.
    main.Ref = "refs/heads/main";
    AddVersion("beta", main);
    // gamma needs alpha, on Windows only.
    auto g = store::testing::Ver("2.0", 4, 1);
    g.Requires = {"alpha"};
    g.Platforms = std::vector<std::string>{"windows"};
    AddVersion("gamma", g);
  }

  // Builds the handler anew for each call, so changes made to a Server beforehand take effect.
  // Without a `server` argument the fixture's own is used.
  ResponseRecorder Get(std::string_view target, const Server* server = nullptr) {
    ResponseRecorder w;
    Request r = NewRequest("GET", target);
    (server ? server : &server_)->Handler().value()(w, r);
    return w;
  }

  // A body without the member gives an empty string, so a test comparing two revisions also
  // depends on the status check here.
  std::string Revision(std::string_view target) {
    ResponseRecorder w = Get(target);
    EXPECT_EQ(w.StatusCode(), 200) << w.body;
    return nlohmann::json::parse(w.body).value("revision", "");
  }

  std::unique_ptr<cmd::StoreCatalog> catalog_;
  Server server_;
  store::GodotVersion engine_;
};

// Compares the two modes on the same data: the token answer has no ids, the anonymous one does.
TEST_F(CatalogReadsPgTest, VersionsPerMode) {
  ResponseRecorder w = Get("/api/v1/godot-versions");
  EXPECT_EQ(w.StatusCode(), 200);
  // Matches the exact text, so it also fixes the member order, the final newline and that
  // `default` is missing, not false, on the second version.
  EXPECT_EQ(w.body,
            R"({"versions":[{"name":"4.3 stable","ref":"4.3-stable","major":4,"minor":3,)"
            R"("default":true},{"name":"4.2 stable","ref":"4.2-stable","major":4,"minor":2}]})"
            "\n");

  Server anonymous = server_;
  // Only a non-null pointer is needed to put the copy into anonymous mode. It points at an int, so
  // a request made through this server must not reach code that calls Sessions.
  anonymous.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
  anonymous.AdminGroup = "admins";
  auto body = nlohmann::json::parse(Get("/api/v1/godot-versions", &anonymous).body);
  EXPECT_EQ(body["versions"][0]["id"], engine_.ID);
}

// A token deployment's requests name the engine by ref alone and build the oldest version of
// that ref, so its list gives each ref once, as that version, with the default of the ref; an
// anonymous deployment lists every version by id.
TEST_F(CatalogReadsPgTest, VersionsSharingARef) {
  // Shares its ref with `engine_` but comes from another repository, is added later and takes over
  // the default.
  const store::GodotVersion fork =
      AddEngine("4.3 fork", "4.3-stable", 4, 3, "https://example.com/fork.git", true);
  ResponseRecorder w = Get("/api/v1/godot-versions");
  EXPECT_EQ(w.StatusCode(), 200);
  // The same text as without the fork. The fork is dropped because `engine_` has the lower ID, and
  // `engine_` shows the default flag although the stored default is the fork.
  EXPECT_EQ(w.body,
            R"({"versions":[{"name":"4.3 stable","ref":"4.3-stable","major":4,"minor":3,)"
            R"("default":true},{"name":"4.2 stable","ref":"4.2-stable","major":4,"minor":2}]})"
            "\n");

  Server anonymous = server_;
  anonymous.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
  anonymous.AdminGroup = "admins";
  auto body = nlohmann::json::parse(Get("/api/v1/godot-versions", &anonymous).body);
  // Stops here on a wrong count, since the lines below index into the array.
  ASSERT_EQ(body["versions"].size(), 3u) << body;
  EXPECT_EQ(body["versions"][0]["id"], fork.ID);
  EXPECT_EQ(body["versions"][0]["default"], true);
  EXPECT_EQ(body["versions"][1]["id"], engine_.ID);
  // Shows that the stored flag really moved to the fork, so the flag in the token answer above was
  // carried over by VersionsByRef.
  EXPECT_FALSE(body["versions"][1].contains("default"));
}

// Checks the full answer first, then the same engine narrowed to Windows, then an engine that has
// no modules.
TEST_F(CatalogReadsPgTest, ModulesForARefAndTarget) {
  // Every member of the answer, byte for byte, once: sorted top-level keys, views in field
  // order, HTML-escaped text, the moving branch with empty defaults.
  ResponseRecorder all = Get("/api/v1/modules?godot_ref=4.3-stable");
  ASSERT_EQ(all.StatusCode(), 200) << all.body;
  // The target is {} because the query named none. alpha lists 1.0 before 0.9 and takes 1.0 as its
  // default.
  EXPECT_EQ(
      all.body,
      R"({"godot":{"major":4,"minor":3,"ref":"4.3-stable"},"modules":[)"
      R"({"name":"alpha","version":"1.0","default_version":"1.0","ref":"refs/tags/1.0",)"
      R"("description":"Alpha \u003cfast\u003e \u0026 small","donation_url":"https://example.com/donate",)"
      R"("versions":[{"version":"1.0","ref":"refs/tags/1.0"},{"version":"0.9","ref":"refs/tags/0.9"}]},)"
      R"({"name":"beta","version":"","default_version":"","ref":"","path":"modules/beta_dir",)"
      R"("description":"the beta module","versions":[{"version":"main","ref":"refs/heads/main","moving":true}]},)"
      R"({"name":"gamma","version":"2.0","default_version":"2.0","ref":"refs/tags/2.0",)"
      R"("description":"the gamma module","requires":["alpha"],)"
      R"("versions":[{"version":"2.0","ref":"refs/tags/2.0","requires":["alpha"]}]}],"target":{}})"
      "\n");

  // Narrowed to a target: alpha 1.0 is Linux only, gamma Windows only.
  auto windows = nlohmann::json::parse(
      Get("/api/v1/modules?godot_ref=4.3-stable&platform=windows&runtime=mono").body);
  // Echoes only what was sent, so `arch` is missing.
  EXPECT_EQ(windows["target"], nlohmann::json::parse(R"({"platform":"windows","runtime":"mono"})"));
  std::vector<std::string> names;
  for (const auto& m : windows["modules"]) names.push_back(m["name"]);
  // beta stays because its branch has no platform limit, and alpha stays through 0.9.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // 1.0 is Linux only, so the default moves down to 0.9 along with the list of offers.
  EXPECT_EQ(windows["modules"][0]["version"], "0.9");

  // An engine minor with nothing on offer: an empty list, not null.
  AddEngine("3.6 stable", "3.6-stable", 3, 6);
  EXPECT_EQ(Get("/api/v1/modules?godot_ref=3.6-stable").body,
            R"({"godot":{"major":3,"minor":6,"ref":"3.6-stable"},"modules":[],"target":{}})"
            "\n");
}

// Each case expects 400 with the exact message, which also fixes the order of the checks: ref
// given, ref known, then platform, arch and runtime.
TEST_F(CatalogReadsPgTest, ModuleQueryRefusals) {
  // In the arch case the platform is valid, so the check moves on to the arch. In the runtime case
  // %20 decodes to a trailing space, and the valid second value does not rescue the first.
  const struct {
    const char* target;
    const char* error;
  } cases[] = {
      {"/api/v1/modules",
       "godot_ref is required: the modules on offer depend on the Godot version"},
      {"/api/v1/modules?platform=android",
       "godot_ref is required: the modules on offer depend on the Godot version"},
      // The ref is looked up before the target is checked.
      {"/api/v1/modules?godot_ref=9.9&platform=android", "unknown godot_ref 9.9"},
      {"/api/v1/modules?godot_ref=4.3-stable&platform=android",
       "unknown platform \"android\"; this service builds linuxbsd, windows, macos"},
      {"/api/v1/modules?godot_ref=4.3-stable&arch=x86&platform=macos",
       "unknown arch \"x86\"; this service builds x86_64, arm64, universal"},
      // Values are taken as sent: no trimming, the first of several.
      {"/api/v1/modules?godot_ref=4.3-stable&runtime=mono%20&runtime=standard",
       "unknown runtime \"mono \"; this service builds standard, mono"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = Get(c.target);
    EXPECT_EQ(w.StatusCode(), 400);
    EXPECT_EQ(nlohmann::json::parse(w.body)["error"], c.error);
  }
}

// Checks the shape of the snapshot first, then which changes alter its revision and which do not.
TEST_F(CatalogReadsPgTest, SnapshotAnswerAndRevision) {
  const std::string base = "/api/v1/catalog/" + std::to_string(engine_.ID);
  ResponseRecorder w = Get(base + "?platform=linuxbsd&runtime=standard");
  ASSERT_EQ(w.StatusCode(), 200) << w.body;
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  auto body = nlohmann::json::parse(w.body);
  std::vector<std::string> keys;
  // nlohmann::json keeps object members sorted, so this compares which keys are present, not the
  // order in which the server sent them.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"godot", "modules", "options", "revision", "target"}));
  EXPECT_EQ(body["godot"], nlohmann::json::parse(R"({"id":)" + std::to_string(engine_.ID) +
                                                 R"(,"major":4,"minor":3,"ref":"4.3-stable"})"));
  EXPECT_EQ(body["target"],
            nlohmann::json::parse(R"({"platform":"linuxbsd","runtime":"standard"})"));
  EXPECT_EQ(body["revision"].get<std::string>().size(), 64u);
  // empty() is also true for null, so this rules out the null that the handler writes when there
  // are no options.
  EXPECT_FALSE(body["options"].empty());
  // No refs or paths in the snapshot answer; the donation link comes from the live read.
  const auto& alpha = body["modules"][0];
  EXPECT_EQ(alpha["name"], "alpha");
  // The module's `ref` key is present but empty, while the offers below leave the key out
  // altogether.
  EXPECT_EQ(alpha["ref"], "");
  EXPECT_EQ(alpha["donation_url"], "https://example.com/donate");
  EXPECT_FALSE(alpha["versions"][0].contains("ref"));
  // Index 1 is beta, the module that does show a path in the live answer.
  EXPECT_FALSE(body["modules"][1].contains("path"));
  EXPECT_EQ(body["modules"][1]["versions"][0]["moving"], true);

  const std::string with_runtime = Revision(base + "?platform=linuxbsd&runtime=standard");
  EXPECT_EQ(with_runtime, body["revision"]) << "the same read twice";
  // The query differs only in the missing runtime, so the target as sent counts towards the
  // revision.
  EXPECT_NE(Revision(base + "?platform=linuxbsd"), with_runtime) << "runtime as sent";

  // A donation link is not part of the revision; a description is.
  Exec("UPDATE modules SET donation_url = 'https://example.com/other' WHERE name = 'alpha'");
  EXPECT_EQ(Revision(base + "?platform=linuxbsd&runtime=standard"), with_runtime);
  // Together with the unchanged revision above, this shows that a client's revision goes stale
  // only for some of the edits to a module.
  Exec("UPDATE modules SET description = 'changed' WHERE name = 'alpha'");
  EXPECT_NE(Revision(base + "?platform=linuxbsd&runtime=standard"), with_runtime);
}

// Covers ids that do not parse or are below 1, a bad target and an id with no version behind it.
TEST_F(CatalogReadsPgTest, SnapshotRefusals) {
  // The long number exceeds the 64-bit maximum of 9223372036854775807. The sparc case gives 400
  // whether or not version 7 exists, because the target is checked before the read.
  const struct {
    std::string target;
    int status;
    const char* error;
  } cases[] = {
      {"/api/v1/catalog/0", 400, "invalid godot_version_id"},
      {"/api/v1/catalog/-3", 400, "invalid godot_version_id"},
      {"/api/v1/catalog/abc", 400, "invalid godot_version_id"},
      {"/api/v1/catalog/99999999999999999999", 400, "invalid godot_version_id"},
      {"/api/v1/catalog/7?arch=sparc", 400,
       "unknown arch \"sparc\"; this service builds x86_64, arm64, universal"},
      {"/api/v1/catalog/987654", 404, "unknown Godot version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = Get(c.target);
    EXPECT_EQ(w.StatusCode(), c.status);
    // Holds for every row because the handler sets the header before it looks at the id.
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
    EXPECT_EQ(nlohmann::json::parse(w.body)["error"], c.error);
  }
}

TEST_F(CatalogReadsPgTest, StoreFailureIsRetryable) {
  // Closing the store makes the reads fail with something other than "not found", which is the
  // case answered by 503.
  pg_->Close();
  for (const char* target : {"/api/v1/godot-versions", "/api/v1/modules?godot_ref=4.3-stable"}) {
    ResponseRecorder w = Get(target);
    EXPECT_EQ(w.StatusCode(), 503) << target;
    // The header tells a client to try again, which sets this answer apart from the 400 and 404
    // refusals.
    EXPECT_EQ(w.Get("Retry-After"), "5") << target;
    EXPECT_EQ(w.body, "{\"error\":\"could not read the catalog\"}\n");
  }
  // `engine_.ID` was read during SetUp, so the path is still valid. The snapshot route reports the
  // failure with its own text but the same retry delay.
  ResponseRecorder w = Get("/api/v1/catalog/" + std::to_string(engine_.ID));
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.Get("Retry-After"), "5");
  EXPECT_EQ(w.body, "{\"error\":\"catalog unavailable\"}\n");
}

}  // namespace
}  // namespace cvn::httpapi
