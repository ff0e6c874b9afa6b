// Test support for the build routes against PostgreSQL: a seeded catalog, the real build queue
// over the store (no workers run, so submitted builds stay queued), the store adapters, the audit
// writer, and both deployments served by the real HTTP server on loopback.
//
// Catalog: engine "4.3 stable" (ref 4.3-stable, the default) and "4.2 stable"; modules alpha
// (1.0 and 0.9), beta (only the moving branch main), delta (4.4 or newer).
//
// Anonymous deployment: the verified-session guard is a stand-in that lets every request through
// (human verification has tests of its own); administrators are forward-authenticated by the
// real guard (loopback is the trusted proxy), so requests name their client address in
// X-Real-IP.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/cvn-server/adapters.h"
#include "cmd/cvn-server/store_adapter.h"
#include "internal/httpapi/auditor.h"
#include "internal/httpapi/loopback_test.h"
#include "internal/httpapi/server.h"
#include "internal/job/queue.h"
#include "internal/store/admission.h"
#include "internal/store/catalog_fixture_test.h"

namespace cvn::httpapi::testing {

inline const std::string kDevice(64, 'd');
inline const std::string kOtherDevice(64, 'e');
inline constexpr std::string_view kOrigin = "https://builds.example";
inline constexpr std::string_view kRepo = "https://example.com/godot.git";

class IdlePreparer final : public job::Preparer {
 public:
  Status Cleanup(const job::Workspace&) override { return OkStatus(); }
  Result<job::Workspace> Prepare(const Context&, std::string_view,
                                 const spec::BuildSpec&) override {
    return Error("no builds run in this test");
  }
};

class IdleRunner final : public job::Runner {
 public:
  Result<std::vector<artifact::Ref>> Build(const Context&, std::string_view, const job::Workspace&,
                                           const spec::BuildSpec&, job::Output&) override {
    return Error("no builds run in this test");
  }
};

// A queue over `store` whose workers never start.
inline std::shared_ptr<job::Queue> IdleQueue(store::Postgres& pg, int capacity = 0) {
  job::QueueConfig c;
  c.Store = std::shared_ptr<store::Postgres>(&pg, [](store::Postgres*) {});
  c.Runner = std::make_shared<IdleRunner>();
  c.NewPreparer = [](const job::EngineSource&, job::ProgressWriter) {
    return std::make_unique<IdlePreparer>();
  };
  c.Capacity = capacity;
  c.WorkerID = "test";
  auto q = job::NewQueue(std::move(c));
  EXPECT_TRUE(q) << q.error().Text();
  return q ? *q : nullptr;
}

// Runs the guarded handler, standing for a verified human session.
inline Guard PassThrough() {
  return [](HandlerFunc next) { return next; };
}

class BuildsPgTest : public store::testing::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine_ = AddEngine("4.3 stable", "4.3-stable", 4, 3, "", /*is_default=*/true);
    AddEngine("4.2 stable", "4.2-stable", 4, 2);
    AddModule("alpha");
    AddVersion("alpha", store::testing::Ver("1.0", 4, 0));
    AddVersion("alpha", store::testing::Ver("0.9", 4, 0));
    AddModule("beta");
    store::ModuleVersion main = store::testing::Ver("main", 4, 0);
    main.Ref = "refs/heads/main";
    AddVersion("beta", main);
    AddModule("delta");
    AddVersion("delta", store::testing::Ver("3.0", 4, 4));

    catalog_ = std::make_unique<cmd::StoreCatalog>(*pg_);
    jobs_ = std::make_unique<cmd::StoreJobs>(*pg_);
    tokens_ = std::make_unique<cmd::StoreTokens>(*pg_);
    quota_ = std::make_unique<cmd::StoreQuota>(*pg_);
    audit_sink_ = std::make_unique<cmd::StoreAudit>(*pg_);
    auditor_ = std::make_unique<Auditor>(audit_sink_.get(), logging::Logger(),
                                         std::chrono::milliseconds(20));
    auto [ctx, stop] = WithCancel(Context());
    stop_audit_ = stop;
    audit_thread_ = std::jthread([this, ctx = ctx] { auditor_->Start(ctx); });
    queue_ = IdleQueue(*pg_);
    ASSERT_NE(queue_, nullptr);
    queue_adapter_ = std::make_unique<cmd::QueueAdapter>(*queue_);

    token_.Queue = queue_adapter_.get();
    token_.Jobs = jobs_.get();
    token_.Catalog = catalog_.get();
    token_.Tokens = tokens_.get();
    token_.Quota = quota_.get();
    token_.Audit = auditor_.get();
    token_.DefaultGodotRepo = std::string(kRepo);

    anonymous_ = token_;
    anonymous_.Tokens = nullptr;
    anonymous_.Quota = nullptr;
    anonymous_.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions_);
    anonymous_.AdminGroup = "admins";
    anonymous_.PublicOrigin = std::string(kOrigin);
    auto loopback = IPPrefix::Parse("127.0.0.1/32");
    ASSERT_TRUE(loopback);
    anonymous_.HumanTrustedProxies = {*loopback};

    auto user = pg_->CreateToken(ctx_, "ci", false);
    auto admin = pg_->CreateToken(ctx_, "root", true);
    ASSERT_TRUE(user && admin);
    user_token_ = *user;
    admin_token_ = *admin;
  }

  void TearDown() override {
    StopAudit();
    token_server_.reset();
    anonymous_server_.reset();
    CatalogPgTest::TearDown();
  }

  // The deployments, served on first use.
  Loopback& TokenServer() {
    if (!token_server_) token_server_ = std::make_unique<Loopback>(token_.Handler().value());
    return *token_server_;
  }
  Loopback& AnonymousServer() {
    if (!anonymous_server_) anonymous_server_ = std::make_unique<Loopback>(Anonymous(anonymous_));
    return *anonymous_server_;
  }
  // The handler of an anonymous deployment `s`, its verified-session guard a stand-in.
  static HandlerFunc Anonymous(const Server& s) {
    RouteBindings b = s.Bindings();
    b.guards["verified"] = PassThrough();
    return s.HandlerWith(b).value();
  }

  // The frozen catalog's revision of the default engine for linuxbsd x86_64.
  std::string Revision() {
    auto snap = pg_->CatalogSnapshot(ctx_, engine_.ID, kRepo,
                                     store::Target{"linuxbsd", "x86_64", "standard"});
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->Revision() : "";
  }

  // A pinned request for the default engine, as the build form sends it.
  nlohmann::json PinnedSpec() {
    return {{"godot_version_id", engine_.ID},
            {"catalog_revision", Revision()},
            {"platform", "linuxbsd"},
            {"arch", "x86_64"},
            {"target", "editor"}};
  }

  static nlohmann::json LiveSpec() {
    return {{"godot_ref", "4.3-stable"},
            {"platform", "linuxbsd"},
            {"arch", "x86_64"},
            {"target", "editor"}};
  }

  // Headers of a browser at client address `ip` with `device` (none when empty) and `key`.
  static Fields Browser(const std::string& ip, const std::string& device, const std::string& key) {
    Fields f = {{"X-Real-IP", ip}, {"Origin", std::string(kOrigin)}};
    if (!device.empty()) f.emplace_back("Cookie", "__Host-cvn-device=" + device);
    if (!key.empty()) f.emplace_back("Idempotency-Key", key);
    return f;
  }
  // Headers of the forward-authenticated administrator "ops".
  static Fields Administrator(const std::string& ip, const std::string& key) {
    Fields f = Browser(ip, "", key);
    f.emplace_back("Remote-User", "ops");
    f.emplace_back("Remote-Groups", "admins");
    return f;
  }
  static Fields Bearer(const store::NewToken& t) { return {{"Authorization", "Bearer " + t.Text}}; }

  // Stops the audit writer, which writes what it holds; then the recorded events, oldest first,
  // as "action subject status detail".
  std::vector<std::string> AuditLog() {
    StopAudit();
    std::vector<std::string> out;
    auto rows = pg_->Pool().Query(
        ctx_, "SELECT action, subject, status, detail::text FROM audit_log ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string action, subject, detail;
      std::int64_t status = 0;
      EXPECT_TRUE(row.Scan(&action, &subject, &status, &detail));
      out.push_back(fmt::format("{} {} {} {}", action, subject, status, detail));
    }
    return out;
  }

  void StopAudit() {
    stop_audit_();
    if (audit_thread_.joinable()) audit_thread_.join();
  }

  int fake_sessions_ = 0;
  store::GodotVersion engine_;
  store::NewToken user_token_;
  store::NewToken admin_token_;
  std::unique_ptr<cmd::StoreCatalog> catalog_;
  std::unique_ptr<cmd::StoreJobs> jobs_;
  std::unique_ptr<cmd::StoreTokens> tokens_;
  std::unique_ptr<cmd::StoreQuota> quota_;
  std::unique_ptr<cmd::StoreAudit> audit_sink_;
  std::unique_ptr<Auditor> auditor_;
  CancelFunc stop_audit_;
  std::jthread audit_thread_;
  std::shared_ptr<job::Queue> queue_;
  std::unique_ptr<cmd::QueueAdapter> queue_adapter_;
  Server token_;
  Server anonymous_;
  std::unique_ptr<Loopback> token_server_;
  std::unique_ptr<Loopback> anonymous_server_;
};

}  // namespace cvn::httpapi::testing
