// Build submission through the real HTTP server, the real build queue and PostgreSQL, in both
// deployments: every refusal in its order, replays, quotas and admission limits.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/catalog/catalog.h"
#include "internal/httpapi/builds_fixture_test.h"
#include "internal/human/hash.h"

namespace cvn::httpapi {
namespace {

using json = nlohmann::json;
using testing::Fields;
using testing::kDevice;
using testing::kOtherDevice;
using testing::Loopback;
using testing::Reply;

const std::string kKey = "key-0123456789abcdef";
const std::string kKey2 = "key-fedcba9876543210";

std::string Error(const Reply& r) {
  auto v = json::parse(r.body, nullptr, false);
  return v.is_object() ? v.value("error", "<no error member>") : "<not json: " + r.body + ">";
}

class SubmitPgTest : public testing::BuildsPgTest {};

// One row per step of the anonymous path, each request wrong at that step and at every later
// one it can be, so the row shows which refusal comes first.
TEST_F(SubmitPgTest, AnonymousRefusalsInStepOrder) {
  const json pinned = PinnedSpec();
  auto with = [&](std::function<void(json&)> edit) {
    json s = pinned;
    edit(s);
    return s.dump();
  };
  // What the build model says of a pinned request for an unknown target, as amended by then.
  spec::BuildSpec bad_target;
  bad_target.GodotRef = "4.3-stable";
  bad_target.Platform = "linuxbsd";
  bad_target.Arch = "x86_64";
  bad_target.Target = "nonsense";
  bad_target.Options = spec::NormalizeOptions(std::nullopt).value();
  const std::string validation = spec::Validate(bad_target).error().Text();

  struct Row {
    std::string name;
    std::string body;
    Fields headers;
    int status;
    std::string error;
  };
  const Fields ok = Browser("198.51.100.1", kDevice, kKey);
  const std::vector<Row> rows = {
      {"malformed", "{\"platform\":", ok, 400, ""},
      {"unknown member", with([](json& s) { s["colour"] = "red"; }), ok, 400,
       "invalid build spec: json: unknown field \"colour\""},
      {"wrong type", with([](json& s) { s["platform"] = 7; }), ok, 400,
       "invalid build spec: json: field \"platform\" must be a string"},
      {"two values", pinned.dump() + "{}", ok, 400, "expected one build spec"},
      {"trailing text", pinned.dump() + " x", ok, 400, "expected one build spec"},
      {"no version id",
       with([](json& s) { s.erase("godot_version_id"); }),
       {},
       400,
       "godot_version_id and catalog_revision are required"},
      {"negative version id", with([](json& s) { s["godot_version_id"] = -1; }), ok, 400,
       "godot_version_id and catalog_revision are required"},
      {"unknown version id", with([](json& s) {
         s["godot_version_id"] = 999999;
         s["catalog_revision"] = "";
       }),
       ok, 400, "unknown godot_version_id"},
      {"empty revision",
       with([](json& s) { s["catalog_revision"] = ""; }),
       {},
       409,
       "catalog changed; refresh and review your selections"},
      {"stale revision", with([](json& s) { s["catalog_revision"] = std::string(64, '0'); }), ok,
       409, "catalog changed; refresh and review your selections"},
      {"ref conflict", with([](json& s) {
         s["godot_ref"] = "4.2-stable";
         s["extra_scons"] = {"lto=full"};
       }),
       ok, 400, "godot_ref conflicts with selected version"},
      {"bad option before raw arguments", with([](json& s) {
         s["options"] = {{"warp_drive", true}};
         s["extra_scons"] = {"lto=full"};
       }),
       ok, 400, "unsupported option \"warp_drive\""},
      {"raw arguments", with([](json& s) {
         s["extra_scons"] = {"lto=full"};
         s["modules"] = {{{"name", "alpha"}, {"ref", "main"}}};
       }),
       ok, 400, "raw SCons arguments are not public inputs"},
      {"module ref", with([](json& s) {
         s["modules"] = {{{"name", "alpha"}, {"ref", "main"}}};
       }),
       ok, 400, "module ref overrides are not public inputs"},
      {"module not in the snapshot", with([](json& s) {
         s["modules"] = {{{"name", "nosuch"}}};
       }),
       ok, 400, "invalid module selection"},
      {"validation", with([](json& s) { s["target"] = "nonsense"; }), {}, 400, validation},
      {"no cookie", pinned.dump(), Browser("198.51.100.1", "", kKey), 400,
       "valid browser cookie and Idempotency-Key required"},
      {"no key", pinned.dump(), Browser("198.51.100.1", kDevice, ""), 400,
       "valid browser cookie and Idempotency-Key required"},
      {"short key", pinned.dump(), Browser("198.51.100.1", kDevice, "short"), 400,
       "valid browser cookie and Idempotency-Key required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = AnonymousServer().Call("POST", "/api/v1/builds", row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.error.empty()) {
      EXPECT_TRUE(Error(r).starts_with("invalid build spec: ")) << r.body;
    } else {
      EXPECT_EQ(Error(r), row.error);
    }
    EXPECT_FALSE(r.Has("retry-after"));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 0);
  EXPECT_TRUE(AuditLog().empty());
}

TEST_F(SubmitPgTest, AnonymousSubmissionReplayAndLimits) {
  json spec = PinnedSpec();
  spec["modules"] = {{{"name", "alpha"}, {"version", "1.0"}}};
  // Trailing white space after the one value is fine.
  Reply first = AnonymousServer().Call("POST", "/api/v1/builds",
                                       Browser("198.51.100.2", kDevice, kKey), spec.dump() + "\n ");
  ASSERT_EQ(first.status, 202) << first.body;
  const json view = json::parse(first.body);
  EXPECT_EQ(view["status"], "queued");
  EXPECT_EQ(view["can_cancel"], true);
  EXPECT_EQ(view["spec"]["godot_ref"], "4.3-stable");  // filled from the engine version
  EXPECT_FALSE(view.contains("error"));
  const std::string id = view["id"];
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE owner_hash = $1", {human::Hash(kDevice)}), 1);

  // The same request under the same key is the same job, even with godot_ref spelled out.
  spec["godot_ref"] = "4.3-stable";
  Reply again = AnonymousServer().Call("POST", "/api/v1/builds",
                                       Browser("198.51.100.2", kDevice, kKey), spec.dump());
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(json::parse(again.body)["id"], id);

  // The key with another request: a conflict, found before any other check.
  json other = spec;
  other["target"] = "template_release";
  other["catalog_revision"] = "";
  Reply conflict = AnonymousServer().Call("POST", "/api/v1/builds",
                                          Browser("198.51.100.2", kDevice, kKey), other.dump());
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(Error(conflict), "idempotency key was used for a different build");

  // A second build of the same address while the first is outstanding: an admission limit.
  Reply limited = AnonymousServer().Call(
      "POST", "/api/v1/builds", Browser("198.51.100.2", kOtherDevice, kKey2), PinnedSpec().dump());
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(Error(limited), "too many requests");
  EXPECT_EQ(limited.Header("retry-after"), "60");
  // The answer says the refusal is for a build that has not finished; that build is another
  // browser's, so it is not named.
  EXPECT_EQ(json::parse(limited.body),
            json::parse(R"({"error":"too many requests","outstanding":true})"));
  // Its own browser, under a new key, is told which build it waits for.
  const std::string kKey3 = "key-00112233445566778899";
  Reply own = AnonymousServer().Call("POST", "/api/v1/builds",
                                     Browser("198.51.100.2", kDevice, kKey3), PinnedSpec().dump());
  EXPECT_EQ(own.status, 429) << own.body;
  EXPECT_EQ(json::parse(own.body).value("outstanding_build", ""), id) << own.body;

  // Another address and device are their own.
  Reply elsewhere = AnonymousServer().Call(
      "POST", "/api/v1/builds", Browser("198.51.100.3", kOtherDevice, kKey2), PinnedSpec().dump());
  EXPECT_EQ(elsewhere.status, 202) << elsewhere.body;

  // The owner lists their builds over the same server.
  Reply mine = AnonymousServer().Call("GET", "/api/v1/builds?scope=mine",
                                      Browser("198.51.100.2", kDevice, ""));
  ASSERT_EQ(mine.status, 200) << mine.body;
  const json listed = json::parse(mine.body)["builds"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // One audit record per admitted build; none for the replay.
  const auto log = AuditLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "build.submit " + id +
                        " 202 {\"arch\": \"x86_64\", \"target\": \"editor\", \"modules\": "
                        "[\"alpha\"], \"runtime\": \"\", \"platform\": \"linuxbsd\", "
                        "\"godot_ref\": \"4.3-stable\"}");
}

TEST_F(SubmitPgTest, ConcurrentSubmissionsWithOneKeyMakeOneJob) {
  const std::string body = PinnedSpec().dump();
  Loopback& server = AnonymousServer();
  Reply a, b;
  {
    std::jthread one([&] {
      a = server.Call("POST", "/api/v1/builds", Browser("198.51.100.4", kDevice, kKey), body);
    });
    std::jthread two([&] {
      b = server.Call("POST", "/api/v1/builds", Browser("198.51.100.4", kDevice, kKey), body);
    });
  }
  ASSERT_EQ(a.status, 202) << a.body;
  ASSERT_EQ(b.status, 202) << b.body;
  EXPECT_EQ(json::parse(a.body)["id"], json::parse(b.body)["id"]);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 1);
}

TEST_F(SubmitPgTest, AdministratorSubmitsOnTheAdminRouteWithoutACookie) {
  Reply r = AnonymousServer().Call("POST", "/api/v1/admin/builds",
                                   Administrator("198.51.100.5", ""), PinnedSpec().dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Error(r), "valid browser cookie and Idempotency-Key required");
  // Administrators are exempt from the per-address limits: two builds of one address, owned by
  // the administrator's pseudo-device.
  for (const std::string& key : {kKey, kKey2}) {
    json s = PinnedSpec();
    if (key == kKey2) s["target"] = "template_debug";
    r = AnonymousServer().Call("POST", "/api/v1/admin/builds", Administrator("198.51.100.5", key),
                               s.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(json::parse(r.body)["can_cancel"], true);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE owner_hash = $1",
                  {human::Hash(human::Hash("admin:ops"))}),
            2);
  // The public route treats the same headers as a plain device: no cookie, no build.
  r = AnonymousServer().Call("POST", "/api/v1/builds", Administrator("198.51.100.5", kKey),
                             PinnedSpec().dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Error(r), "valid browser cookie and Idempotency-Key required");
}

// A build is named by the version it was built from: the one an anonymous request pins, or the
// one a token request's ref resolved to when it was accepted (recorded beside the job, outside
// its spec), and only while that version exists, never by another version of the same ref.
TEST_F(SubmitPgTest, BuildsAreNamedByTheVersionTheyWereBuiltFrom) {
  const store::GodotVersion fork =
      AddEngine("4.3 fork", "4.3-stable", 4, 3, "https://example.com/fork.git");
  const store::Target linux{"linuxbsd", "x86_64", "standard"};
  auto fork_snapshot = pg_->CatalogSnapshot(ctx_, fork.ID, testing::kRepo, linux);
  ASSERT_TRUE(fork_snapshot) << fork_snapshot.error().Text();
  json pinned = PinnedSpec();
  pinned["godot_version_id"] = fork.ID;
  pinned["catalog_revision"] = fork_snapshot->Revision();
  Reply anonymous = AnonymousServer().Call("POST", "/api/v1/builds",
                                           Browser("198.51.100.7", kDevice, kKey), pinned.dump());
  ASSERT_EQ(anonymous.status, 202) << anonymous.body;
  EXPECT_EQ(json::parse(anonymous.body)["godot_version"],
            json({{"id", fork.ID}, {"name", "4.3 fork"}}));

  Reply token =
      TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), LiveSpec().dump());
  ASSERT_EQ(token.status, 202) << token.body;
  const json queued = json::parse(token.body);
  const std::string id = queued["id"];
  // The oldest version of the ref is the one a ref-only request builds.
  EXPECT_EQ(queued["godot_version"], json({{"id", engine_.ID}, {"name", "4.3 stable"}}));
  EXPECT_EQ(
      Count("SELECT count(*) FROM jobs WHERE id = $1 AND godot_version_id = $2", {id, engine_.ID}),
      1);
  // The request itself is stored and keyed as sent.
  spec::BuildSpec sent;
  ASSERT_TRUE(DecodeJson(LiveSpec().dump(), &sent, /*strict=*/true));
  EXPECT_EQ(queued["cache_key"], spec::CacheKey(sent));
  EXPECT_FALSE(queued["spec"].contains("godot_version_id")) << queued["spec"];

  // Renamed, a version still names its builds; deleted, it names them no more, and the fork that
  // now holds the ref does not take its place.
  ASSERT_TRUE(pg_->UpdateGodotVersion(
      ctx_, engine_.ID,
      store::GodotVersion{0, "4.3 stable (old)", "4.3-stable", "", 4, 3, true, {}}));
  Reply renamed = TokenServer().Call("GET", "/api/v1/builds/" + id, Bearer(user_token_));
  EXPECT_EQ(json::parse(renamed.body)["godot_version"]["name"], "4.3 stable (old)");
  ASSERT_TRUE(pg_->DeleteGodotVersion(ctx_, engine_.ID));
  Reply got = TokenServer().Call("GET", "/api/v1/builds/" + id, Bearer(user_token_));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["godot_version"], json({{"id", engine_.ID}}));
  Reply mine = TokenServer().Call("GET", "/api/v1/builds?scope=mine", Bearer(user_token_));
  ASSERT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(json::parse(mine.body)["builds"].size(), 1u) << mine.body;
  EXPECT_EQ(json::parse(mine.body)["builds"][0]["godot_version"], json({{"id", engine_.ID}}));
}

// The queue's admission sees the catalog as it is when it runs: a change between the handler's
// check and admission is a conflict too.
TEST_F(SubmitPgTest, CatalogChangedDuringAdmission) {
  class ChangingQueue final : public BuildQueue {
   public:
    ChangingQueue(BuildQueue& inner, std::function<void()> change)
        : inner_(inner), change_(std::move(change)) {}
    Status Cancel(const Context& c, std::string_view id) override { return inner_.Cancel(c, id); }
    Result<std::unique_ptr<ReadCloser>> LogFile(std::string_view id) override {
      return inner_.LogFile(id);
    }
    std::shared_ptr<job::LogBuffer> Logs(std::string_view id) override { return inner_.Logs(id); }
    Result<job::Job> Submit(const Context& c, const spec::BuildSpec& s,
                            const job::SubmitOptions& o) override {
      change_();
      return inner_.Submit(c, s, o);
    }

   private:
    BuildQueue& inner_;
    std::function<void()> change_;
  };
  ChangingQueue changing(*queue_adapter_,
                         [this] { AddVersion("alpha", store::testing::Ver("1.1", 4, 0)); });
  anonymous_.Queue = &changing;
  Reply r = AnonymousServer().Call("POST", "/api/v1/builds", Browser("198.51.100.6", kDevice, kKey),
                                   PinnedSpec().dump());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Error(r), "catalog changed; refresh and review your selections");
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(SubmitPgTest, TokenRefusalsInStepOrder) {
  auto with = [](std::function<void(json&)> edit) {
    json s = LiveSpec();
    edit(s);
    return s.dump();
  };
  spec::BuildSpec bad_arch;
  bad_arch.GodotRef = "9.9-stable";
  bad_arch.Platform = "linuxbsd";
  bad_arch.Arch = "sparc";
  bad_arch.Target = "editor";
  const std::string validation = spec::Validate(bad_arch).error().Text();
  struct Row {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"two values", LiveSpec().dump() + LiveSpec().dump(), 400, "expected one build spec"},
      {"version id", with([](json& s) { s["godot_version_id"] = 3; }), 400,
       "version ID submission requires anonymous admission"},
      {"validation before the catalog", with([](json& s) {
         s["godot_ref"] = "9.9-stable";
         s["arch"] = "sparc";
       }),
       400, validation},
      {"ref not in the catalog, no modules", with([](json& s) { s["godot_ref"] = "9.9-stable"; }),
       400, "unknown godot_ref 9.9-stable"},
      {"modules not offered", with([](json& s) {
         s["modules"] = {{{"name", "nosuch"}},
                         {{"name", "beta"}},
                         {{"name", "alpha"}, {"version", "2.0"}},
                         {{"name", "delta"}}};
       }),
       400,
       "Godot 4.3-stable does not offer: nosuch (unknown module) beta (published only as a moving "
       "branch; choose a version) alpha (no version 2.0; offers 1.0, 0.9) delta (needs 4.4 or "
       "newer)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Error(r), row.error);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(SubmitPgTest, TokenSubmissionsIgnoreTheKeyAndKeepModuleRefs) {
  json s = LiveSpec();
  // A module with an explicit ref skips the version check.
  s["modules"] = {{{"name", "beta"}, {"ref", "refs/heads/main"}}, {{"name", "alpha"}}};
  Fields headers = Bearer(user_token_);
  headers.emplace_back("Idempotency-Key", kKey);
  Reply one = TokenServer().Call("POST", "/api/v1/builds", headers, s.dump());
  Reply two = TokenServer().Call("POST", "/api/v1/builds", headers, s.dump());
  ASSERT_EQ(one.status, 202) << one.body;
  ASSERT_EQ(two.status, 202) << two.body;
  const json a = json::parse(one.body), b = json::parse(two.body);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_FALSE(a.contains("can_cancel"));  // the job record
  EXPECT_EQ(a["spec"]["modules"].size(), 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE token_id = $1", {user_token_.ID}), 2);
  const auto log = AuditLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("\"modules\": [\"beta\", \"alpha\"]"), std::string::npos) << log[0];
}

TEST_F(SubmitPgTest, TokenQuota) {
  ASSERT_TRUE(pg_->SetBuildQuota(ctx_, user_token_.ID, 10, std::chrono::hours(24)));
  for (int i = 0; i < 10; ++i) {
    Reply r = TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), LiveSpec().dump());
    ASSERT_EQ(r.status, 202) << r.body;
  }
  // The oldest counted build is three hours old: the window frees a build in 21 hours.
  Exec(
      "UPDATE jobs SET created_at = now() - interval '3 hours' WHERE id = "
      "(SELECT min(id) FROM jobs)");
  Reply r = TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), LiveSpec().dump());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Error(r), "build quota reached: 10 builds in 24h0m0s. Try again in 21h0m0s");
  EXPECT_EQ(r.Header("retry-after"), "75600");

  // Admin tokens have no quota, even one set to zero.
  ASSERT_TRUE(pg_->SetBuildQuota(ctx_, admin_token_.ID, 0, std::chrono::hours(1)));
  r = TokenServer().Call("POST", "/api/v1/admin/builds", Bearer(admin_token_), LiveSpec().dump());
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE token_id = $1", {admin_token_.ID}), 1);

  // A zero quota never builds.
  auto zero = pg_->CreateToken(ctx_, "frozen", false);
  ASSERT_TRUE(zero);
  ASSERT_TRUE(pg_->SetBuildQuota(ctx_, zero->ID, 0, std::chrono::minutes(90)));
  r = TokenServer().Call("POST", "/api/v1/builds", Bearer(*zero), LiveSpec().dump());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Error(r), "this token may not start builds");
  EXPECT_EQ(r.Header("retry-after"), "");
}

TEST_F(SubmitPgTest, FullQueueAnswersWithoutRetryAfter) {
  auto small = testing::IdleQueue(*pg_, 1);
  cmd::QueueAdapter adapter(*small);
  token_.Queue = &adapter;
  Reply r = TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), LiveSpec().dump());
  ASSERT_EQ(r.status, 202) << r.body;
  r = TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), LiveSpec().dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Error(r), "the build queue is full");
  EXPECT_FALSE(r.Has("retry-after"));
}

TEST_F(SubmitPgTest, MissingServices) {
  Server no_queue = token_;
  no_queue.Queue = nullptr;
  Loopback a(no_queue.Handler().value());
  Reply r = a.Call("POST", "/api/v1/builds", Bearer(user_token_), "not even json");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Error(r), "this server does not run builds");

  Server no_catalog = token_;
  no_catalog.Catalog = nullptr;
  Loopback b(no_catalog.Handler().value());
  json s = LiveSpec();
  s["modules"] = {{{"name", "alpha"}}};
  r = b.Call("POST", "/api/v1/builds", Bearer(user_token_), s.dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Error(r),
            "no module catalog is configured, so a build selecting modules cannot be checked");
  // Without modules the build goes on unchecked, even for a ref no catalog lists.
  s = LiveSpec();
  s["godot_ref"] = "9.9-stable";
  r = b.Call("POST", "/api/v1/builds", Bearer(user_token_), s.dump());
  EXPECT_EQ(r.status, 202) << r.body;
}

}  // namespace
}  // namespace cvn::httpapi
