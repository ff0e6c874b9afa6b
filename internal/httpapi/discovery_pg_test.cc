// Catalog autopopulation and suggestion review over loopback HTTP, against a real PostgreSQL
// store and the real discoverer reading fixture repositories (tags, branches, manifests,
// documents, a wiki) made here and mirrored through the module registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/cvn-server/adapters.h"
#include "cmd/cvn-server/store_adapter.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/discover/discoverer.h"
#include "internal/discover/remote.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/gitcmd/remote_fixture_test.h"
#include "internal/httpapi/auditor.h"
#include "internal/httpapi/discovery.h"
#include "internal/httpapi/loopback_test.h"
#include "internal/httpapi/server.h"
#include "internal/store/catalog_fixture_test.h"
#include "internal/testsupport/https_git_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::httpapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::testing::Ver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A body that is not JSON parses to a discarded value instead of throwing. Error() then looks up a
// member, which nlohmann allows on objects alone, so it is meant for answers whose body is a JSON
// object.
struct Reply : testing::Reply {
  Reply(testing::Reply r) : testing::Reply(std::move(r)) {}  // NOLINT: implicit on purpose
  json Json() const { return json::parse(body, nullptr, /*allow_exceptions=*/false); }
  std::string Error() const { return Json().value("error", ""); }
};

// The "version" members of a list of items.
std::vector<std::string> Versions(const json& items) {
  // Each entry is joined as `version/kind`, for example `2.0/branch`, because a tag and a branch
  // of one name can appear in the same answer and the version alone would not tell them apart. A
  // missing member becomes an empty string.
  std::vector<std::string> out;
  for (const json& i : items) out.push_back(i.value("version", "") + "/" + i.value("kind", ""));
  return out;
}

// A discoverer that waits for its context to end, as a hung remote would.
class BlockingDiscoverer : public VersionDiscoverer {
 public:
  Result<std::vector<discover::EngineCandidate>> EngineVersions(const Context& ctx,
                                                                std::string_view, int) override {
    ctx.Wait();
    return ctx.Err().error();
  }
  Result<std::vector<discover::ModuleCandidate>> ModuleVersions(
      const Context& ctx, std::string_view, const discover::ModuleOptions&) override {
    ctx.Wait();
    return ctx.Err().error();
  }
};

// Wires a Server to a PostgreSQL store, a real discoverer and an auditor, and serves it on
// loopback. The Server holds plain pointers to the members below, so they must live as long as
// requests are served; a test that swaps one of them first drops `http_` and then calls Serve
// again.
class DiscoveryPgTest : public store::testing::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    // Returning from the base SetUp does not end this one, so a skipped or failed base set-up is
    // tested for here, before `pg_` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = tmp_.path();
    // Git's own configuration is isolated; https://fixture.invalid/ is the fixture directory.
    env_.emplace_back(std::make_unique<gitcmd::testing::ScopedEnv>("HOME", dir_));
    env_.emplace_back(std::make_unique<gitcmd::testing::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    // Git swaps the prefix by itself, so `o/foo.git` under the fixture host is read from
    // `o/foo.git` under `dir_`. The catalog can keep an https endpoint while the data comes from
    // local disk.
    gitcmd::SetTestConfig({{"url.file://" + dir_ + "/.insteadOf", "https://fixture.invalid/"}});

    registry_ = registry::Registry::New(nullptr, gitcmd::Runner{}, dir_ + "/cache");
    discoverer_.Git = std::make_shared<discover::GitCmdRunner>(gitcmd::Runner{});
    discoverer_.Mirrors = std::make_shared<discover::RegistryMirror>(registry_);
    // The engine repository used when a request names none. Nothing exists there until a test
    // makes it with NewRepo("engine").
    discoverer_.EngineRepo = dir_ + "/engine";
    discovery_ = std::make_unique<cmd::DiscovererAdapter>(discoverer_);

    admin_ = std::make_unique<cmd::StoreAdmin>(*pg_);
    tokens_ = std::make_unique<cmd::StoreTokens>(*pg_);
    audit_log_ = std::make_unique<cmd::StoreAudit>(*pg_);
    // The auditor is not started here; Audited starts it once the requests of a test are done.
    auditor_ = std::make_unique<Auditor>(audit_log_.get(), logging::Logger());
    server_.Admin = admin_.get();
    server_.Tokens = tokens_.get();
    server_.Audit = auditor_.get();
    server_.Discover = discovery_.get();
    server_.Log = logging::NewWithWriter(nullptr, [](std::string_view) {});
    auto root = pg_->CreateToken(ctx_, "root", true);
    ASSERT_TRUE(root) << root.error().Text();
    bearer_ = "Bearer " + root->Text;
    Serve();
  }
  // The server goes first, while everything its handlers point to still exists. The environment
  // and git settings reach beyond this fixture, so they are put back before the next test runs.
  void TearDown() override {
    http_.reset();
    env_.clear();
    gitcmd::SetTestConfig({});
    CatalogPgTest::TearDown();
  }

  void Serve() {
    http_ = std::make_unique<testing::Loopback>(server_.Handler().value());
    ASSERT_TRUE(http_->ok());
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http_->Call(method, target, {{"Authorization", bearer_}}, body);
  }

  // Fixture git with every date at `date`.
  void Git(const std::vector<std::string>& args, const std::string& date = "2024-01-01T00:00:00Z") {
    gitcmd::testing::FixtureGit(dir_, args, date);
  }
  std::string NewRepo(const std::string& name) {
    const std::string repo = dir_ + "/" + name;
    Git({"init", "-q", "-b", "main", repo});
    return repo;
  }
  // Writes (or, with nullopt, removes) the files and commits at `date`.
  void Commit(const std::string& repo, const std::string& date,
              const std::map<std::string, std::optional<std::string>>& files) {
    for (const auto& [path, content] : files) {
      const fs::path p = fs::path(repo) / path;
      if (content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << *content;
      } else {
        fs::remove(p);
      }
    }
    // `-A` stages removals as well, which the nullopt entries depend on. `--allow-empty` below
    // lets a step that changes no content still produce a commit to tag.
    Git({"-C", repo, "add", "-A"});
    Git({"-C", repo, "commit", "-q", "--allow-empty", "-m", "at " + date}, date);
  }

  // The module foo at https://fixture.invalid/o/foo.git, grafted to modules/foo although its
  // register_types.h declares bar, with a wiki:
  //   tag 0.9 (already in the catalog), tag 1.0 (manifest 4.2, windows), tag 1.1 (only a README
  //   sentence), tag 2.0 (manifest 4.3) and a branch 2.0 whose README states 4.3, tag 3.0 whose
  //   README table and tag message disagree; main ends at 3.0.
  void ModuleFixture() {
    const std::string repo = NewRepo("o/foo.git");
    Commit(repo, "2024-01-01T00:00:00Z",
           {{"cvn.yaml", "min_godot: 4.1\n"},
            {"register_types.h", "void initialize_bar_module(ModuleInitializationLevel l);\n"}});
    Git({"-C", repo, "tag", "0.9"});
    Commit(repo, "2024-02-01T00:00:00Z", {{"cvn.yaml", "min_godot: 4.2\nplatforms: [windows]\n"}});
    Git({"-C", repo, "tag", "1.0"}, "2024-02-01T00:00:00Z");
    Commit(repo, "2024-03-01T00:00:00Z",
           {{"cvn.yaml", std::nullopt}, {"README.md", "Requires Godot 4.3 or later.\n"}});
    Git({"-C", repo, "tag", "1.1"}, "2024-03-01T00:00:00Z");
    // The branch is made before the next commit, so it stays on the commit of 1.1 with the
    // README's 4.3, while the tag 2.0 lands on the following commit, which has a manifest.
    Git({"-C", repo, "branch", "2.0"});
    Commit(repo, "2024-04-01T00:00:00Z", {{"cvn.yaml", "min_godot: 4.3\n"}});
    Git({"-C", repo, "tag", "2.0"}, "2024-04-01T00:00:00Z");
    Commit(repo, "2024-05-01T00:00:00Z",
           {{"cvn.yaml", std::nullopt},
            {"README.md", "| Version | Godot |\n|--|--|\n| 3.0 | 4.2 |\n"}});
    // An annotated tag, because a message is needed: it asks for 4.4 where the README table gives
    // 4.2 for 3.0, and neither wins by itself.
    Git({"-C", repo, "tag", "-a", "-m", "Release 3.0\n\nRequires Godot 4.4", "3.0"},
        "2024-05-01T00:00:00Z");
    // The wiki is a repository of its own, named after the module's with `.wiki` before `.git`.
    // Its sentence names no module version, so it turns up as evidence for both 1.1 and 3.0.
    const std::string wiki = NewRepo("o/foo.wiki.git");
    Commit(wiki, "2024-01-01T00:00:00Z", {{"Home.md", "Needs Godot 4.2 or newer.\n"}});

    store::Module m;
    m.Name = "foo";
    m.Endpoint = "https://fixture.invalid/o/foo.git";
    m.Path = "modules/foo/";
    ASSERT_TRUE(pg_->UpsertModule(ctx_, m).has_value());
    // 0.9 is recorded with minimum 4.0 although its manifest says 4.1; discovery skips it as
    // already recorded.
    AddVersion("foo", Ver("0.9", 4, 0));
  }

  // Stops the audit writer and reads back the events of `action`, oldest first.
  std::vector<store::AuditEvent> Audited(std::string_view action) {
    // The context is cancelled before Start, so the writer deals with what is already recorded and
    // returns instead of waiting for more. Call this after the last request whose events are
    // wanted.
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    auditor_->Start(ctx);
    store::AuditFilter f;
    f.Limit = 1000;
    auto got = pg_->AuditEvents(ctx_, f);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<store::AuditEvent> out;
    for (const store::AuditEvent& e : got.value_or(std::vector<store::AuditEvent>{})) {
      // Inserting at the front reverses the order of the store's answer, which gives the
      // oldest-first result that callers index into.
      if (e.Action == action) out.insert(out.begin(), e);
    }
    return out;
  }

  testsupport::TempDir tmp_{"cvn-discovery"};
  std::string dir_;
  std::vector<std::unique_ptr<gitcmd::testing::ScopedEnv>> env_;
  registry::Registry registry_;
  discover::Discoverer discoverer_;
  std::unique_ptr<cmd::DiscovererAdapter> discovery_;
  std::unique_ptr<cmd::StoreAdmin> admin_;
  std::unique_ptr<cmd::StoreTokens> tokens_;
  std::unique_ptr<cmd::StoreAudit> audit_log_;
  std::unique_ptr<Auditor> auditor_;
  Server server_;
  std::unique_ptr<testing::Loopback> http_;
  std::string bearer_;
};

constexpr std::string_view kModuleRoute = "/api/v1/admin/modules/foo/versions/autopopulate";

TEST_F(DiscoveryPgTest, ModuleDryRunRealRunRerunAndReview) {
  ModuleFixture();

  // A dry run: what would happen, nothing written.
  Reply dry = Call("POST", std::string(kModuleRoute), R"({"dry_run":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  json j = dry.Json();
  EXPECT_EQ(j["dry_run"], true);
  // Versions come newest first. A version that needs review is still created, so 3.0 and 1.1 stand
  // in both `created` and `needs_review`: four created, two of them waiting.
  EXPECT_THAT(Versions(j["created"]), ElementsAre("3.0/tag", "2.0/tag", "1.1/tag", "1.0/tag"));
  EXPECT_THAT(Versions(j["needs_review"]), ElementsAre("3.0/tag", "1.1/tag"));
  EXPECT_THAT(Versions(j["skipped"]), ElementsAre("0.9/tag", "2.0/branch"));
  EXPECT_EQ(j["skipped"][0]["reason"], "already recorded; left exactly as it is");
  EXPECT_EQ(j["skipped"][1]["reason"],
            "a tag of the same name was imported instead; register this branch by hand as "
            "refs/heads/2.0 if you want both");
  EXPECT_EQ(j["suggested_path"], "modules/bar");
  // The store keeps the path without its trailing slash.
  EXPECT_EQ(j["notes"], json::array({"this module is grafted to modules/foo, but its "
                                     "register_types.h declares initialize_bar_module; godot "
                                     "generates the module registration from the directory name, "
                                     "so a build would fail. set its path to modules/bar"}));
  EXPECT_FALSE(j.contains("message"));
  // Index 3 is 1.0, the last in the order checked above. Its manifest settles the minimum and the
  // platforms, so the item has no `reason` and no `suggestions`.
  const json& v10 = j["created"][3];
  EXPECT_EQ(v10, json::parse(R"({"version":"1.0","ref":"1.0","kind":"tag","min_godot":"4.2",
      "source":"manifest","location":"cvn.yaml at 1.0","excerpt":"min_godot: 4.2",
      "platforms":["windows"]})"));
  const json& v11 = j["created"][2];
  EXPECT_EQ(v11["reason"],
            "readme says 4.3 or newer (README.md at 1.1 line 1), which describes the module rather "
            "than naming 1.1; accept it to apply");
  // The README sentence and the wiki page both speak of the module in general; neither names 1.1,
  // so they remain suggestions.
  EXPECT_EQ(v11["suggestions"].size(), 2u);
  EXPECT_EQ(v11["suggestions"][1]["location"], "Home.md in the wiki line 1");
  const json& v30 = j["created"][0];
  EXPECT_EQ(v30["reason"], "readme and tag-message disagree about which Godot 3.0 needs");
  ASSERT_EQ(v30["suggestions"].size(), 3u);  // the README, the tag message, the wiki
  EXPECT_EQ(v30["suggestions"][0]["confidence"], "exact");
  EXPECT_EQ(v30["suggestions"][1]["source"], "tag-message");
  EXPECT_EQ(v30["suggestions"][2]["source"], "wiki");
  auto stored = pg_->ModuleVersions(ctx_, "foo");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 1u);

  // For real: the same lists, the versions and their suggestions stored.
  Reply real = Call("POST", std::string(kModuleRoute), "{}");
  ASSERT_EQ(real.status, 200) << real.body;
  j = real.Json();
  EXPECT_EQ(j["dry_run"], false);
  EXPECT_THAT(Versions(j["created"]), ElementsAre("3.0/tag", "2.0/tag", "1.1/tag", "1.0/tag"));
  EXPECT_THAT(Versions(j["needs_review"]), ElementsAre("3.0/tag", "1.1/tag"));
  EXPECT_THAT(Versions(j["skipped"]), ElementsAre("0.9/tag", "2.0/branch"));
  stored = pg_->ModuleVersions(ctx_, "foo");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 5u);
  for (const store::ModuleVersion& v : *stored) {
    if (v.Version == "1.0") {
      EXPECT_EQ(v.MinGodotMinor, 2);
      EXPECT_EQ(v.Platforms, std::vector<std::string>{"windows"});
    }
    if (v.Version == "3.0") {
      // README and tag message disagree, so 3.0 is stored without a minimum until a suggestion is
      // accepted.
      EXPECT_FALSE(v.MinGodotMajor.has_value());
    }
  }

  // The suggestions wait for review; exact findings are recorded as strong.
  Reply listed = Call("GET", "/api/v1/admin/modules/foo/suggestions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json list = listed.Json()["suggestions"];
  // Three for 3.0 and two for 1.1; the versions with a manifest raised none.
  ASSERT_EQ(list.size(), 5u) << listed.body;
  std::map<std::string, std::vector<json>> by_version;
  // Grouping keeps the order of the answer within a version, and the indexes used below rely on
  // it: for 3.0, entry 0 is the README's 4.2.
  for (const json& s : list) by_version[s["version"]].push_back(s);
  ASSERT_EQ(by_version["3.0"].size(), 3u);
  EXPECT_EQ(by_version["3.0"][0]["confidence"], "strong");
  EXPECT_EQ(by_version["3.0"][0]["min_godot"], "4.2");
  EXPECT_FALSE(by_version["3.0"][0].contains("why"));
  ASSERT_EQ(by_version["1.1"].size(), 2u);

  // Dismiss one of 3.0's (then it is gone), accept the other.
  const std::string dismissed = std::to_string(by_version["3.0"][1]["id"].get<std::int64_t>());
  EXPECT_EQ(Call("DELETE", "/api/v1/admin/modules/foo/suggestions/" + dismissed).status, 204);
  Reply again = Call("DELETE", "/api/v1/admin/modules/foo/suggestions/" + dismissed);
  EXPECT_EQ(again.status, 404) << again.body;
  const std::string accepted = std::to_string(by_version["3.0"][0]["id"].get<std::int64_t>());
  Reply acc = Call("POST", "/api/v1/admin/modules/foo/suggestions/" + accepted + "/accept");
  ASSERT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(acc.Json()["version"], "3.0");
  EXPECT_EQ(acc.Json()["min_godot_major"], 4);
  // The README's 4.2 is now the minimum of 3.0, and the tag message's 4.4 has no part in it.
  // Accepting leaves the platforms null.
  EXPECT_EQ(acc.Json()["min_godot_minor"], 2);
  EXPECT_TRUE(acc.Json()["platforms"].is_null());

  // Accepting one of 1.1's dismisses both.
  const std::string first11 = std::to_string(by_version["1.1"][0]["id"].get<std::int64_t>());
  ASSERT_EQ(Call("POST", "/api/v1/admin/modules/foo/suggestions/" + first11 + "/accept").status,
            200);
  // Of 3.0's three suggestions one was dismissed and one accepted, yet the third is gone too:
  // accepting clears what is left for that version.
  EXPECT_EQ(Call("GET", "/api/v1/admin/modules/foo/suggestions").Json(),
            json::parse(R"({"suggestions":[]})"));

  // A rerun finds everything recorded and raises no dismissed suggestion again.
  Reply rerun = Call("POST", std::string(kModuleRoute), "{}");
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  j = rerun.Json();
  EXPECT_TRUE(j["created"].empty());
  // Known refs are not deep-scanned, so the branch no longer shows its README's minimum.
  EXPECT_THAT(Versions(j["skipped"]),
              ElementsAre("3.0/tag", "2.0/tag", "1.1/tag", "1.0/tag", "0.9/tag"));
  for (const json& s : j["skipped"]) {
    EXPECT_EQ(s["reason"], "already recorded; left exactly as it is");
  }
  EXPECT_TRUE(Call("GET", "/api/v1/admin/modules/foo/suggestions").Json()["suggestions"].empty());

  const std::vector<store::AuditEvent> runs = Audited("catalog.import");
  // Oldest first: the dry run, the real run and the rerun. A dry run is audited as well, with
  // `suggested` 0 because it stores none; the real run stores five and the rerun raises none.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].Subject, "module/foo");
  EXPECT_EQ(json(runs[0].Detail), json::parse(R"({"dry_run":true,"created":4,"needs_review":2,
      "skipped":2,"suggested":0})"));
  EXPECT_EQ(runs[1].Detail.at("suggested"), 5);
  EXPECT_EQ(runs[2].Detail.at("suggested"), 0);
  std::vector<std::string> writes;
  for (const store::AuditEvent& e : Audited("catalog.write"))
    writes.push_back(json(e.Detail).dump());
  // The second DELETE of the dismissed id answered 404 and left no event, so three writes remain.
  // nlohmann dumps object keys in alphabetical order, which fixes the text compared here.
  EXPECT_THAT(writes, ElementsAre(R"({"dismissed_suggestion":)" + dismissed + "}",
                                  R"({"accepted_suggestion":)" + accepted + R"(,"version":"3.0"})",
                                  R"({"accepted_suggestion":)" + first11 + R"(,"version":"1.1"})"));
}

TEST_F(DiscoveryPgTest, EngineVersionsFromReleaseTags) {
  const std::string repo = NewRepo("engine");
  // The four commits share one date, so dates cannot rank the tags. For 4.2 the later patch tag
  // 4.2.1-stable is chosen over 4.2-stable, and 4.4-rc1 is left out because it is not a stable
  // tag.
  for (const std::string tag : {"4.2-stable", "4.2.1-stable", "4.3-stable", "4.4-rc1"}) {
    Commit(repo, "2024-01-01T00:00:00Z", {{"version.txt", tag}});
    Git({"-C", repo, "tag", tag});
  }
  AddEngine("4.3 stable", "4.3-stable", 4, 3, "", /*is_default=*/true);
  const std::string route = "/api/v1/admin/godot-versions/autopopulate";

  Reply dry = Call("POST", route, R"({"major":4,"dry_run":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Json(), json::parse(R"({"dry_run":true,"created":[
      {"version":"4.2 stable","ref":"4.2.1-stable"},{"version":"4.3 stable","ref":"4.3-stable"}],
      "needs_review":[],"skipped":[]})"));

  // A blank repository lists the configured one and is recorded as "", on the version it
  // creates and on the one it refreshes (which stays "").
  Reply real = Call("POST", route, R"({"major":4,"repo":" \t "})");
  ASSERT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(real.Json(), json::parse(R"({"dry_run":false,"created":[
      {"version":"4.2 stable","ref":"4.2.1-stable"}],"needs_review":[],"skipped":[
      {"version":"4.3 stable","ref":"4.3-stable","reason":"already recorded; its ref was refreshed and the preselected version left alone"}]})"));
  auto engines = pg_->GodotVersions(ctx_);
  ASSERT_TRUE(engines.has_value());
  ASSERT_EQ(engines->size(), 2u);
  for (const store::GodotVersion& g : *engines) {
    // The engine that was preselected before the run is still the one default; the newly created
    // version has not taken over.
    EXPECT_EQ(g.IsDefault, g.Name == "4.3 stable");
    EXPECT_EQ(g.Repo, "") << g.Name;
  }

  // Finding nothing is no failure: the answer is 200 with empty lists and a message, and the run
  // still counts among the three audited ones below.
  Reply none = Call("POST", route, R"({"major":9})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.Json(), json::parse(R"({"dry_run":false,"created":[],"needs_review":[],
      "skipped":[],"message":"no stable tags for Godot 9 were found"})"));

  const std::vector<store::AuditEvent> runs = Audited("catalog.import");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].Subject, "godot-versions");
  EXPECT_EQ(json(runs[1].Detail), json::parse(R"({"dry_run":false,"created":1,"needs_review":0,
      "skipped":1,"major":4})"));
}

TEST_F(DiscoveryPgTest, RefusalsAndFailures) {
  store::Module m;
  m.Name = "plain";
  m.Endpoint = "https://fixture.invalid/o/missing.git";  // no such repository
  ASSERT_TRUE(pg_->UpsertModule(ctx_, m).has_value());
  const std::string engine = "/api/v1/admin/godot-versions/autopopulate";
  const std::string plain = "/api/v1/admin/modules/plain/versions/autopopulate";
  struct Case {
    std::string name, target, body;
    int status;
    std::string error;  // a prefix
  };
  // The first six cases fail on the body itself, the seventh on the catalog lookup and the last
  // when git tries to read the repository, so the status tells which stage was reached.
  const std::vector<Case> cases = {
      {"empty body", engine, "", 400, "invalid request body: "},
      {"empty module body", plain, "", 400, "invalid request body: "},
      {"unknown key", plain, R"({"dry":true})", 400, "invalid request body: "},
      {"no major", engine, "{}", 400, "major is required"},
      {"null major", engine, R"({"major":null})", 400, "major is required"},
      {"negative major", engine, R"({"major":-1})", 400, "major must not be negative"},
      {"unknown module", "/api/v1/admin/modules/none/versions/autopopulate", "{}", 404,
       "not found: "},
      {"unreachable module", plain, "{}", 502,
       "discover releases of https://fixture.invalid/o/missing.git: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got = Call("POST", c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    // Compared as a prefix: the rest of the message belongs to whatever failed underneath, such as
    // the JSON reading or git.
    EXPECT_THAT(got.Error(), StartsWith(c.error));
  }

  // Without discovery, and with a discovery that outlives its deadline.
  http_.reset();
  // The server is stopped before its fields change, so no request can read them in between, and
  // Serve builds a handler from the new values. A missing discoverer is a matter of configuration
  // and answers 503, where a failed run gets 502.
  server_.Discover = nullptr;
  Serve();
  Reply off = Call("POST", plain, "{}");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.Error(), "version discovery is not configured");

  http_.reset();
  BlockingDiscoverer blocking;
  server_.Discover = &blocking;
  // 200 ms keeps the test short and shows up in the answer as `200ms`, so the text is seen to
  // follow the configured limit rather than a fixed one.
  server_.DiscoveryTimeout = std::chrono::milliseconds(200);
  Serve();
  const std::string stopped = " was stopped after 200ms, the time one discovery request may take";
  // Without `repo` the engine text names the major alone. With one it names the repository as
  // well, with the user and password replaced by `xxxxx`.
  for (const auto& [target, body, what] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {plain, "{}", "discovering the versions of module plain"},
           {engine, R"({"major":4})", "discovering the Godot 4 releases"},
           {engine, R"({"major":3,"repo":"https://u:p@example.com/godot.git"})",
            "discovering the Godot 3 releases of https://xxxxx@example.com/godot.git"}}) {
    SCOPED_TRACE(body);
    Reply late = Call("POST", target, body);
    EXPECT_EQ(late.status, 502);
    EXPECT_EQ(late.Error(), what + stopped);
  }
  EXPECT_TRUE(Audited("catalog.import").empty());  // refused runs are not audited
}

// A module repository whose server sends a byte now and then and never finishes keeps discovery
// cloning until the request's deadline, at its configured 120 s (a trickle never trips the 20 s
// of silence): the answer says that in words, naming the module by its catalog name and the
// limit.
TEST_F(DiscoveryPgTest, ATricklingModuleRepositoryEndsAtTheRequestDeadlineInWords) {
  ASSERT_EQ(kDiscoveryTimeout, std::chrono::seconds(120));
  // Zero leaves kDiscoveryTimeout in force. Both checks guard the numbers below: the answer spells
  // 120 s as `2m0s`, and the client has to wait longer than that.
  ASSERT_EQ(server_.DiscoveryTimeout, Duration::zero());  // the configured limit
  gitcmd::testing::Listener trickle(gitcmd::testing::Listener::kTrickle,
                                    std::chrono::milliseconds(100));
  store::Module m;
  m.Name = "slow";
  m.Endpoint = "git://127.0.0.1:" + std::to_string(trickle.Port()) + "/slow.git";
  ASSERT_TRUE(pg_->UpsertModule(ctx_, m).has_value());

  const auto start = std::chrono::steady_clock::now();
  // Not through Call, which passes no wait of its own; the 200 s given here outlast the 120 s run
  // and its 15 s of slack, so the client does not give up first.
  Reply got = http_->Call("POST", "/api/v1/admin/modules/slow/versions/autopopulate",
                          {{"Authorization", bearer_}}, "{}", std::chrono::seconds(200));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.status, 502) << got.body;
  EXPECT_EQ(got.Error(),
            "discovering the versions of module slow was stopped after 2m0s, the time one "
            "discovery request may take");
  EXPECT_GE(took, kDiscoveryTimeout);
  EXPECT_LT(took, kDiscoveryTimeout + std::chrono::seconds(15));
  // Shows that git did connect, so the run was ended by the deadline and not by a refused
  // connection.
  EXPECT_GE(trickle.Accepted(), 1);
}

// Auto-populate from an engine repository whose server completes the TLS handshake and then says
// nothing waits the configured 20 s of an administrator's request, not the stall limit of builds
// (5 minutes, the runner's default here), and answers 502 naming the repository without its
// credentials.
TEST_F(DiscoveryPgTest, AutopopulateGivesUpOnASilentRepository) {
  const testsupport::LoopbackCertificate cert = testsupport::MakeLoopbackCertificate(dir_);
  // Makes git accept the certificate of the loopback server. Without it the handshake would fail
  // at once and the silence after it would not be reached.
  env_.emplace_back(std::make_unique<gitcmd::testing::ScopedEnv>("GIT_SSL_CAINFO", cert.cert_file));
  testsupport::SilentHttpsServer silent(cert);
  // The scheme is cut off so that a user and password can be put between it and the host; the
  // answer must show them as `xxxxx`.
  const std::string path = silent.Endpoint().substr(std::string_view("https://").size());

  const auto start = std::chrono::steady_clock::now();
  Reply got =
      Call("POST", "/api/v1/admin/godot-versions/autopopulate",
           json{{"major", 4}, {"repo", "https://user:s3cret@" + path + "/engine.git"}}.dump());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.status, 502) << got.body;
  EXPECT_EQ(got.Error(),
            "list tags of https://xxxxx@" + path + "/engine.git: no answer within 20s");
  // The answer above spells out 20s, so this line ties that text to the constant; a change of one
  // alone fails the test.
  EXPECT_EQ(discover::kRemoteAnswerTimeout, std::chrono::seconds(20));
  EXPECT_GE(took, discover::kRemoteAnswerTimeout);
  EXPECT_LT(took, discover::kRemoteAnswerTimeout + std::chrono::seconds(10));
  EXPECT_GE(silent.Requests(), 1);
}

// An engine repository whose server answers with a redirect to another loopback server that lists
// the ref as a repository would: neither adding a version with it nor auto-populate from it goes
// there. The version is saved with its ref unchecked and auto-populate answers 502, both saying
// why.
TEST_F(DiscoveryPgTest, RepositoriesThatRedirectAreNotFollowed) {
  const testsupport::LoopbackCertificate cert = testsupport::MakeLoopbackCertificate(dir_);
  env_.emplace_back(std::make_unique<gitcmd::testing::ScopedEnv>("GIT_SSL_CAINFO", cert.cert_file));
  // The redirect target would answer with one line in the form of git's `info/refs`: a
  // 40-character object id, a tab and the ref name. If git followed the redirect, the tag
  // 4.3-stable would seem to exist.
  testsupport::RedirectingHttpsServer redirecting(
      cert, std::string(40, 'a') + "\trefs/tags/4.3-stable\n");
  http_.reset();
  server_.EngineRefs = discovery_.get();
  Serve();
  const std::string repo = redirecting.Endpoint() + "/engine.git";

  Reply added = Call(
      "POST", "/api/v1/admin/godot-versions",
      json{
          {"name", "4.3 stable"}, {"ref", "4.3-stable"}, {"repo", repo}, {"major", 4}, {"minor", 3}}
          .dump());
  EXPECT_EQ(added.status, 200) << added.body;
  // Adding a version does not depend on the check: the write succeeds and the reason appears as a
  // warning, while auto-populate, which has no tags to work with, fails.
  EXPECT_EQ(added.Json().value("warning", ""),
            "godot ref \"4.3-stable\" was not checked: list refs of " + repo +
                ": the repository answered with a redirect");
  Reply listed = Call("POST", "/api/v1/admin/godot-versions/autopopulate",
                      json{{"major", 4}, {"repo", repo}}.dump());
  EXPECT_EQ(listed.status, 502) << listed.body;
  EXPECT_EQ(listed.Error(), "list tags of " + repo + ": the repository answered with a redirect");

  // One request from adding the version and one from auto-populate; the target of the redirect was
  // not contacted.
  EXPECT_GE(redirecting.Redirected("GET", "/engine.git/info/refs"), 2);
  EXPECT_EQ(redirecting.Elsewhere().Requests().size(), 0u);
}

TEST_F(DiscoveryPgTest, SuggestionIdsBoundsAndOwnership) {
  AddModule("m");
  AddModule("other");
  AddVersion("m", Ver("1.0", 3, 2));
  AddVersion("other", Ver("1.0", 4, 0));
  // Just a maximum major, with no minor and no minimum, which is the case that prints as `3.x` and
  // leaves `min_godot` out of the answer.
  store::Suggestion only_max;
  only_max.Bounds.MaxMajor = 3;
  only_max.Source = "readme";
  only_max.Confidence = "weak";
  only_max.Location = "README.md on the default branch line 4";
  only_max.Excerpt = "Godot 3.x only.";
  ASSERT_EQ(pg_->RecordSuggestions(ctx_, "m", "1.0", {only_max}).value_or(-1), 1);
  ASSERT_EQ(pg_->RecordSuggestions(ctx_, "other", "1.0", {only_max}).value_or(-1), 1);

  // Zero, a negative number, a word and a number beyond 64 bits (about 10^20, against a largest
  // signed value of about 9.2 * 10^18) are treated as ids that do not exist, so the answer is 404
  // and not 400.
  for (const std::string id : {"0", "-1", "x", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/v1/admin/modules/m/suggestions/" + id + "/accept"},
             {"DELETE", "/api/v1/admin/modules/m/suggestions/" + id}}) {
      Reply got = Call(method, target);
      EXPECT_EQ(got.status, 404);
      EXPECT_EQ(got.Error(), "no such suggestion");
    }
  }
  // An unknown module gives an empty list, not a 404.
  EXPECT_EQ(Call("GET", "/api/v1/admin/modules/none/suggestions").body, "{\"suggestions\":[]}\n");

  Reply listed = Call("GET", "/api/v1/admin/modules/m/suggestions");
  ASSERT_EQ(listed.status, 200);
  const json s = listed.Json()["suggestions"][0];
  EXPECT_FALSE(s.contains("min_godot"));
  EXPECT_EQ(s["max_godot"], "3.x");
  EXPECT_EQ(s["excerpt"], "Godot 3.x only.");
  EXPECT_THAT(s["found_at"].get<std::string>(), HasSubstr("T"));
  const std::string id = std::to_string(s["id"].get<std::int64_t>());
  const std::string others = std::to_string(Call("GET", "/api/v1/admin/modules/other/suggestions")
                                                .Json()["suggestions"][0]["id"]
                                                .get<std::int64_t>());

  // Another module's suggestion is not found under this module's name.
  EXPECT_EQ(Call("POST", "/api/v1/admin/modules/m/suggestions/" + others + "/accept").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/admin/modules/m/suggestions/" + others).status, 404);

  // Dismissed first, accepted afterwards: the bounds still apply, the minimum is kept.
  EXPECT_EQ(Call("DELETE", "/api/v1/admin/modules/m/suggestions/" + id).status, 204);
  Reply acc = Call("POST", "/api/v1/admin/modules/m/suggestions/" + id + "/accept");
  ASSERT_EQ(acc.status, 200) << acc.body;
  json v = acc.Json();
  // The id and creation time are not known in advance, so they are removed before the exact
  // comparison.
  v.erase("id");
  v.erase("created_at");
  // The minimum 3.2 is the one given to Ver; the suggestion adds maximum major 3, and its missing
  // minor stays null.
  EXPECT_EQ(v, json::parse(R"({"version":"1.0","ref":"refs/tags/1.0","min_godot_major":3,
      "min_godot_minor":2,"max_godot_major":3,"max_godot_minor":null,"platforms":null,
      "arches":null,"runtimes":null,"sv_valid":null})"));
}

}  // namespace
}  // namespace cvn::httpapi
