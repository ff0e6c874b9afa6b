// Build ids and list cursors that no stored build can have (text PostgreSQL cannot hold: bytes
// that are not UTF-8, a NUL byte), on every route that takes one, through the real HTTP server
// in both deployments. They are unknown builds, never a failure of the store: an outage answer
// would let anyone write error lines and "retry later" answers at will, even without
// credentials in an anonymous deployment.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/artifact/fs_store.h"
#include "internal/httpapi/builds_fixture_test.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::httpapi {
namespace {

using json = nlohmann::json;
using testing::Fields;
using testing::LogLines;
using testing::Reply;

// Lease service of the public stream: an unknown build must be answered before any lease is
// taken, so every call is counted.
class CountingLeases final : public publiclog::Leases {
 public:
  Result<bool> AcquireLogStream(const Context&, std::string_view, std::string_view) override {
    ++calls;
    return true;
  }
  Status ReleaseLogStream(const Context&, std::string_view, std::string_view) override {
    ++calls;
    return OkStatus();
  }
  Result<bool> RenewLogStream(const Context&, std::string_view, std::string_view) override {
    ++calls;
    return true;
  }
  std::atomic<int> calls{0};
};

class BuildIDsPgTest : public testing::BuildsPgTest {
 protected:
  void SetUp() override {
    BuildsPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (Server* s : {&token_, &anonymous_}) {
      s->Artifacts = &artifacts_;
      s->Log = logs_.Logger();
    }
    anonymous_.PublicLogs = pg_.get();
    anonymous_.LogLeases = &leases_;
  }

  // Every line above DEBUG that is not the request log's WARN for a 404.
  std::vector<std::string> Alarming() {
    std::lock_guard lock(logs_.mu);
    std::vector<std::string> out;
    for (const std::string& line : logs_.lines) {
      if (line.find("level=TRACE") != std::string::npos ||
          line.find("level=DEBUG") != std::string::npos) {
        continue;
      }
      if (line.find("level=WARN msg=\"request rejected\"") != std::string::npos &&
          line.find(" status=404 ") != std::string::npos) {
        continue;
      }
      out.push_back(line);
    }
    return out;
  }

  testsupport::TempDir dir_{"cvn-build-ids"};
  artifact::FSStore artifacts_{dir_.path()};
  CountingLeases leases_;
  LogLines logs_;
};

TEST_F(BuildIDsPgTest, TextNoBuildCanHaveIsAnUnknownBuild) {
  // One stored build, so that an empty page means the cursor was refused, not an empty store.
  const Fields user = Bearer(user_token_);
  const Fields admin = Bearer(admin_token_);
  const Reply submitted = TokenServer().Call("POST", "/api/v1/builds", user, LiveSpec().dump());
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const std::string stored = json::parse(submitted.body).value("id", "");
  const json page = json::parse(
      TokenServer().Call("GET", "/api/v1/admin/builds?before=Z", admin).body, nullptr, false);
  ASSERT_TRUE(page.is_object());
  ASSERT_EQ(page["builds"].size(), 1u);
  {
    std::lock_guard lock(logs_.mu);
    logs_.lines.clear();
  }

  struct Route {
    std::string method;
    std::string path;  // "{id}" is replaced by the id
    bool anonymous;
    Fields headers;
    int status;
    std::string body;  // the whole answer
  };
  const std::string no_build = "{\"error\":\"no such build\"}\n";
  const std::string no_artifact = "{\"error\":\"artifact not found\"}\n";
  const std::string no_usage = "{\"error\":\"no retained public usage for this build\"}\n";
  const std::string empty_page = "{\"builds\":[]}\n";
  const Fields browser = Browser("198.51.100.7", testing::kDevice, "");
  const Fields ops = Administrator("198.51.100.8", "");
  const std::vector<Route> routes = {
      {"GET", "/api/v1/builds/{id}", false, user, 404, no_build},
      {"POST", "/api/v1/builds/{id}/cancel", false, user, 404, no_build},
      {"POST", "/api/v1/builds/{id}/cancel", false, admin, 404, no_build},
      {"POST", "/api/v1/admin/builds/{id}/cancel", false, admin, 404, no_build},
      {"POST", "/api/v1/admin/builds/{id}/reset-usage", false, admin, 404, no_usage},
      {"GET", "/api/v1/builds/{id}/artifacts/godot.zip", false, user, 404, no_artifact},
      {"GET", "/api/v1/builds/{id}/artifacts/godot.zip?checksum=1", false, user, 404, no_artifact},
      {"GET", "/api/v1/builds/{id}/logs", false, user, 404, no_build},
      {"GET", "/api/v1/admin/builds/{id}/logs", false, admin, 404, no_build},
      {"GET", "/api/v1/builds?before={id}&status=queued", false, admin, 200, empty_page},
      {"GET", "/api/v1/admin/builds?before={id}", false, admin, 200, empty_page},

      {"GET", "/api/v1/builds/{id}", true, browser, 404, no_build},
      {"POST", "/api/v1/builds/{id}/cancel", true, browser, 404, no_build},
      {"POST", "/api/v1/admin/builds/{id}/cancel", true, ops, 404, no_build},
      {"POST", "/api/v1/admin/builds/{id}/reset-usage", true, ops, 404, no_usage},
      {"GET", "/api/v1/builds/{id}/artifacts/godot.zip", true, browser, 404, no_artifact},
      {"GET", "/api/v1/builds/{id}/logs", true, browser, 404, no_build},
      {"GET", "/api/v1/admin/builds/{id}/logs", true, ops, 404, no_build},
      {"GET", "/api/v1/builds?before={id}", true, browser, 200, empty_page},
      {"GET", "/api/v1/admin/builds?before={id}", true, ops, 200, empty_page},
  };
  // Not UTF-8 (a lone byte, a cut sequence, an encoded surrogate) and NUL bytes; then a
  // well-formed id of no build, which every route must answer the same way.
  for (const std::string id :
       {"%ff", "%c3", "%ed%a0%80", "a%00b", "%00", "01JQ0000000000000000000000"}) {
    for (const Route& route : routes) {
      std::string path = route.path;
      path.replace(path.find("{id}"), 4, id);
      SCOPED_TRACE((route.anonymous ? "anonymous " : "token ") + route.method + " " + path);
      const Reply got = (route.anonymous ? AnonymousServer() : TokenServer())
                            .Call(route.method, path, route.headers);
      EXPECT_EQ(got.status, route.status);
      EXPECT_EQ(got.body, route.body);
      EXPECT_FALSE(got.Has("retry-after"));
    }
  }
  EXPECT_EQ(leases_.calls.load(), 0);
  EXPECT_EQ(Alarming(), std::vector<std::string>{});
  // Nothing was canceled, reset or downloaded: only the submission is audited.
  const std::vector<std::string> audited = AuditLog();
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_TRUE(audited[0].starts_with("build.submit " + stored)) << audited[0];
}

}  // namespace
}  // namespace cvn::httpapi
