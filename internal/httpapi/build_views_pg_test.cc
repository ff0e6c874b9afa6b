// Build views, paging and the admission allowance against jobs stored in PostgreSQL, through
// the route table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cmd/cvn-server/store_adapter.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/human/hash.h"
#include "internal/store/jobs_fixture_test.h"

namespace cvn::httpapi {
namespace {

using store::testing::kCreated;
using store::testing::Micros;
using testing::NewRequest;
using testing::ResponseRecorder;

int fake_sessions = 0;
const std::string kDevice(64, 'e');
const std::string kOtherDevice(64, 'f');

class BuildViewsPgTest : public store::testing::JobsPgTest {
 protected:
  void SetUp() override {
    JobsPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    jobs_ = std::make_unique<cmd::StoreJobs>(*pg_);
    token_.Jobs = jobs_.get();
    anonymous_ = token_;
    anonymous_.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
    anonymous_.AdminGroup = "admins";
  }

  // Serves one request; a token deployment admits it with a plain API token.
  ResponseRecorder Serve(const Server& s, std::string_view target, std::string cookie = "",
                         std::string actor = "") {
    RouteBindings b = s.Bindings();
    b.guards["token"] = [id = token_id_](HandlerFunc next) -> HandlerFunc {
      return [next, id](ResponseWriter& w, Request& r) {
        store::Token t;
        t.ID = id;
        r.ctx = WithToken(r.ctx, t);
        next(w, r);
      };
    };
    Request r = NewRequest("GET", target);
    if (!cookie.empty()) r.Headers.Add("Cookie", "__Host-cvn-device=" + cookie);
    if (!actor.empty()) r.ctx = WithAdminActor(r.ctx, actor);
    ResponseRecorder w;
    s.HandlerWith(b).value()(w, r);
    return w;
  }

  // A building job with a resolved module whose endpoint carries credentials, and a succeeded
  // one with an artifact.
  void SeedViews() {
    job::Job building = NewJob(1);
    building.Status = job::kStatusBuilding;
    building.StartedAt = Micros(1767323046000000);
    building.Spec.Modules = {{"alpha", "1.0", ""}};
    building.Spec.ExtraSCons = {"lto=full"};
    building.ResolvedModules = {
        {"alpha", "1.0", "https://bot:s3cret@example.com/alpha.git", "v1.0", "abc", "modules/a"}};
    building.Error = "internal detail";
    Add(building);

    job::Job done = NewJob(2);
    done.Status = job::kStatusSucceeded;
    done.Spec.Options = spec::Options{{"lto", "full"}};
    done.Artifacts = {{done.ID, "godot.zip", 42, std::string(64, '0'), kCreated}};
    done.FinishedAt = Micros(1767323047500000);
    done.ExpiresAt = Micros(1767409447000000);
    Add(done);
    // Owner hashes are written by anonymous admission only.
    Sql("UPDATE jobs SET owner_hash = $1 WHERE id = $2", {human::Hash(kDevice), ID(1)});
    Sql("UPDATE jobs SET owner_hash = $1 WHERE id = $2", {human::Hash(kOtherDevice), ID(2)});
  }

  std::unique_ptr<cmd::StoreJobs> jobs_;
  std::int64_t token_id_ = 3;  // the id of the plain token Serve admits
  Server token_;
  Server anonymous_;
};

TEST_F(BuildViewsPgTest, TokenDeploymentShowsTheJobRecordWithCredentialsRedacted) {
  SeedViews();
  ResponseRecorder w = Serve(token_, "/api/v1/builds/" + ID(1));
  ASSERT_EQ(w.StatusCode(), 200) << w.body;
  EXPECT_EQ(w.body.find("s3cret"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("bot"), std::string::npos) << w.body;
  auto v = nlohmann::json::parse(w.body);
  EXPECT_EQ(v["resolved_modules"][0]["endpoint"], "https://xxxxx@example.com/alpha.git");
  EXPECT_EQ(v["error"], "internal detail");
  EXPECT_FALSE(v.contains("can_cancel"));
  EXPECT_FALSE(v.contains("finished_at"));  // the job record leaves unset times out
  EXPECT_EQ(w.Get("Cache-Control"), "");

  // The list shows the same view.
  auto list = nlohmann::json::parse(Serve(token_, "/api/v1/builds?status=building").body);
  ASSERT_EQ(list["builds"].size(), 0u);  // a plain token sees succeeded builds only
  list = nlohmann::json::parse(Serve(token_, "/api/v1/builds?scope=mine").body);
  EXPECT_EQ(list["builds"].size(), 0u);  // no build of this token
}

TEST_F(BuildViewsPgTest, TokenDeploymentMineListsTheTokensOwnBuildsInEveryStatus) {
  SeedViews();
  auto token = pg_->CreateToken(Context(), "web user", false);
  ASSERT_TRUE(token) << token.error().Text();
  token_id_ = token->ID;
  Sql("UPDATE jobs SET token_id = $1, status = 'failed' WHERE id = $2", {token->ID, ID(1)});
  auto list = nlohmann::json::parse(Serve(token_, "/api/v1/builds?scope=mine").body);
  ASSERT_EQ(list["builds"].size(), 1u) << list;
  EXPECT_EQ(list["builds"][0]["id"], ID(1));
  EXPECT_EQ(list["builds"][0]["status"], "failed");
  // Without the scope the same token still sees succeeded builds only.
  list = nlohmann::json::parse(Serve(token_, "/api/v1/builds").body);
  ASSERT_EQ(list["builds"].size(), 1u) << list;
  EXPECT_EQ(list["builds"][0]["id"], ID(2));
}

TEST_F(BuildViewsPgTest, AnonymousDeploymentShowsThePublicView) {
  SeedViews();
  ResponseRecorder w = Serve(anonymous_, "/api/v1/builds/" + ID(1), kDevice);
  ASSERT_EQ(w.StatusCode(), 200) << w.body;
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body,
            "{\"id\":\"" + ID(1) + "\",\"status\":\"building\",\"cache_key\":\"" +
                NewJob(1).CacheKey +
                "\",\"created_at\":\"2026-01-02T03:04:05.123456Z\","
                "\"started_at\":\"2026-01-02T03:04:06Z\",\"finished_at\":null,"
                "\"expires_at\":null,\"artifacts\":[],\"can_cancel\":true,"
                "\"logs_available\":false,\"logs_sanitized\":true,\"godot_version\":null,"
                "\"spec\":{\"options\":null,\"godot_version_id\":0,\"catalog_revision\":\"\","
                "\"godot_ref\":\"4.3-stable\",\"platform\":\"linuxbsd\",\"arch\":\"x86_64\","
                "\"runtime\":\"\",\"target\":\"editor\",\"precision\":\"\","
                "\"modules\":[{\"name\":\"alpha\"}],\"disable_default_modules\":false}}\n");

  auto done = nlohmann::json::parse(Serve(anonymous_, "/api/v1/builds/" + ID(2)).body);
  EXPECT_EQ(done["artifacts"],
            nlohmann::json::parse(
                "[{\"job_id\":\"" + ID(2) + "\",\"name\":\"godot.zip\",\"size\":42,\"sha256\":\"" +
                std::string(64, '0') + "\",\"created_at\":\"2026-01-02T03:04:05.123456Z\"}]"));
  EXPECT_EQ(done["finished_at"], "2026-01-02T03:04:07.5Z");
  EXPECT_EQ(done["spec"]["options"], nlohmann::json::parse(R"({"lto":"full"})"));
  EXPECT_EQ(done["spec"]["modules"], nlohmann::json::array());
  EXPECT_FALSE(done["can_cancel"]);  // finished

  // Who may cancel the building job.
  const struct {
    std::string name;
    std::string cookie;
    std::string actor;
    bool can_cancel;
  } callers[] = {
      {"owner", kDevice, "", true},
      {"another browser", kOtherDevice, "", false},
      {"no cookie", "", "", false},
      {"administrator", kOtherDevice, "root", true},
  };
  for (const auto& c : callers) {
    auto v =
        nlohmann::json::parse(Serve(anonymous_, "/api/v1/builds/" + ID(1), c.cookie, c.actor).body);
    EXPECT_EQ(v["can_cancel"], c.can_cancel) << c.name;
  }
  Sql("UPDATE jobs SET status = 'packaging' WHERE id = $1", {ID(1)});
  auto packaging =
      nlohmann::json::parse(Serve(anonymous_, "/api/v1/builds/" + ID(1), kDevice).body);
  EXPECT_FALSE(packaging["can_cancel"]);

  // Listing: the owner's builds of every status; others see succeeded ones only.
  auto mine = nlohmann::json::parse(Serve(anonymous_, "/api/v1/builds?scope=mine", kDevice).body);
  ASSERT_EQ(mine["builds"].size(), 1u);
  EXPECT_EQ(mine["builds"][0]["id"], ID(1));
  auto all = nlohmann::json::parse(Serve(anonymous_, "/api/v1/builds", kDevice).body);
  ASSERT_EQ(all["builds"].size(), 1u);
  EXPECT_EQ(all["builds"][0]["id"], ID(2));
  for (const auto& view : {mine["builds"][0], all["builds"][0]}) {
    for (const char* hidden : {"error", "resolved_modules", "extra_scons"}) {
      EXPECT_FALSE(view.contains(hidden)) << hidden;
    }
  }

  ResponseRecorder missing = Serve(anonymous_, "/api/v1/builds/" + ID(9));
  EXPECT_EQ(missing.StatusCode(), 404);
  EXPECT_EQ(missing.body, "{\"error\":\"no such build\"}\n");
}

TEST_F(BuildViewsPgTest, CursorPagingOverFiveHundredJobs) {
  for (int n = 1; n <= 500; ++n) {
    job::Job j = NewJob(n);
    j.Status = n % 5 == 0 ? job::kStatusFailed : job::kStatusSucceeded;
    Add(j);
  }
  // A plain caller pages through the 400 succeeded builds, newest first, 150 at a time.
  std::vector<std::string> seen;
  std::string before;
  for (int page = 0; page < 10; ++page) {
    auto body = nlohmann::json::parse(
        Serve(token_, "/api/v1/builds?limit=150" + (before.empty() ? "" : "&before=" + before))
            .body);
    if (body["builds"].empty()) break;
    for (const auto& b : body["builds"]) seen.push_back(b["id"]);
    before = seen.back();
  }
  ASSERT_EQ(seen.size(), 400u);
  EXPECT_EQ(seen.front(), ID(499));
  EXPECT_EQ(seen.back(), ID(1));
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 400u);

  // No limit: the store's 50; a limit above 200: 200.
  EXPECT_EQ(nlohmann::json::parse(Serve(token_, "/api/v1/builds").body)["builds"].size(), 50u);
  EXPECT_EQ(nlohmann::json::parse(Serve(token_, "/api/v1/builds?limit=1000").body)["builds"].size(),
            200u);
}

TEST_F(BuildViewsPgTest, AdmissionStatusOfTheCallersAddress) {
  ResponseRecorder w = Serve(anonymous_, "/api/v1/admission-status");
  ASSERT_EQ(w.StatusCode(), 200) << w.body;
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  auto v = nlohmann::json::parse(w.body);
  for (const char* key : {"remaining", "outstanding", "queued", "capacity", "retry_after"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }

  // A token deployment has no anonymous allowance.
  w = Serve(token_, "/api/v1/admission-status");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_FALSE(w.sent_headers.Has("Retry-After"));

  // A trusted proxy that names no client: no address, a retryable failure.
  Server proxied = anonymous_;
  proxied.HumanTrustedProxies = {*IPPrefix::Parse("192.0.2.0/24")};
  w = Serve(proxied, "/api/v1/admission-status");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.body, "{\"error\":\"admission status unavailable\"}\n");
  EXPECT_EQ(w.sent_headers.Get("Retry-After"), "5");
}

}  // namespace
}  // namespace cvn::httpapi
