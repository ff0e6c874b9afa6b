// Cancellation and usage reset through the real HTTP server, the real build queue and
// PostgreSQL, in both deployments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/httpapi/builds_fixture_test.h"

namespace cvn::httpapi {
namespace {

using json = nlohmann::json;
using testing::Fields;
using testing::kDevice;
using testing::kOtherDevice;
using testing::Reply;

// Sends cancel and usage-reset requests over HTTP to a token deployment and an anonymous one, then
// checks the answers, the stored state and the audit log. The fixture submits builds and hands
// back their ids, which the tests put into request paths. The requests of a test share one
// database, so order matters: a build cancelled by one row answers 409 to the next. The last test
// takes one dependency at a time out of a copied server to see which refusal comes first.
std::string Error(const Reply& r) {
  // With exceptions turned off, parse() returns a discarded value for bad input, and is_object()
  // is false for it. An empty 204 body therefore reads as "<not json: >" instead of throwing.
  auto v = json::parse(r.body, nullptr, false);
  return v.is_object() ? v.value("error", "<no error member>") : "<not json: " + r.body + ">";
}

// Both helpers report a status other than 202 as a non-fatal failure and still return an id, which
// is empty when the reply object has none. A body that is not a JSON object makes value() throw,
// which ends the test.
class CancelPgTest : public testing::BuildsPgTest {
 protected:
  // An anonymous build submitted with `headers`; its id.
  std::string SubmitAnonymously(const Fields& headers) {
    Reply r = AnonymousServer().Call("POST", "/api/v1/builds", headers, PinnedSpec().dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  std::string SubmitWithToken() {
    // The build belongs to user_token_, so that token may cancel it later while another plain
    // token gets 403.
    Reply r = TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), LiveSpec().dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
};

// A plain token cancels its own build, a table of refusals follows, and an admin token then
// cancels a build it did not submit.
TEST_F(CancelPgTest, TokenDeployment) {
  const std::string id = SubmitWithToken();
  Reply r = TokenServer().Call("POST", "/api/v1/builds/" + id + "/cancel", Bearer(user_token_));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  // Reads the build back, because the 204 has no body to show what was stored.
  const json view =
      json::parse(TokenServer().Call("GET", "/api/v1/builds/" + id, Bearer(user_token_)).body);
  EXPECT_EQ(view["status"], "canceled");
  EXPECT_EQ(view["error"], "canceled before it started");

  struct Row {
    std::string name;
    std::string path;
    Fields headers;
    int status;
    std::string error;
  };
  const std::string packaging = SubmitWithToken();
  // Writes the status straight into the table, so the build is past the point of cancelling
  // without anything having to run it.
  Exec("UPDATE jobs SET status = 'packaging' WHERE id = $1", {packaging});
  // Must stay cancellable through the whole table, since the admin token cancels it at the end.
  // The one row that names it is refused on ownership, before the queue is asked.
  const std::string queued = SubmitWithToken();
  // The false makes this a plain token, so handleCancelBuild compares its ID with the build's
  // TokenID.
  auto other = pg_->CreateToken(ctx_, "other", false);
  ASSERT_TRUE(other);
  // The refusals come from different steps. An unknown build fails the job look-up with 404 before
  // ownership is compared, a foreign build gives 403, and a build in the wrong status reaches
  // Queue->Cancel and gives 409. An admin token skips the ownership look-up.
  const std::vector<Row> rows = {
      {"again", "/api/v1/builds/" + id + "/cancel", Bearer(user_token_), 409,
       "this build can no longer be canceled: it is canceled"},
      {"packaging", "/api/v1/builds/" + packaging + "/cancel", Bearer(user_token_), 409,
       "this build can no longer be canceled: it is packaging"},
      {"unknown", "/api/v1/builds/01JQ0000000000000000000000/cancel", Bearer(user_token_), 404,
       "no such build"},
      {"admin route, plain token", "/api/v1/admin/builds/" + packaging + "/cancel",
       Bearer(user_token_), 401, "unauthorized"},
      {"admin route", "/api/v1/admin/builds/" + packaging + "/cancel", Bearer(admin_token_), 409,
       "this build can no longer be canceled: it is packaging"},
      {"another plain token", "/api/v1/builds/" + queued + "/cancel", Bearer(*other), 403,
       "only the submitting token or an administrator may cancel this build"},
      {"another token, unknown build", "/api/v1/builds/01JQ0000000000000000000000/cancel",
       Bearer(*other), 404, "no such build"},
      {"reset of a token build", "/api/v1/admin/builds/" + id + "/reset-usage",
       Bearer(admin_token_), 404, "no retained public usage for this build"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply got = TokenServer().Call("POST", row.path, row.headers);
    EXPECT_EQ(got.status, row.status) << got.body;
    EXPECT_EQ(Error(got), row.error);
  }
  // An admin token cancels any token's build.
  Reply admin =
      TokenServer().Call("POST", "/api/v1/builds/" + queued + "/cancel", Bearer(admin_token_));
  EXPECT_EQ(admin.status, 204) << admin.body;
  const auto log = AuditLog();
  // Refused requests add nothing, because the handler audits only after the cancel succeeds. Index
  // 0 is the first submission, 1 its cancel, 2 and 3 the later submissions, and 4 the admin
  // token's cancel.
  ASSERT_EQ(log.size(), 5u);  // three submissions and two cancels
  EXPECT_EQ(log[1], "build.cancel " + id + " 204 {}");
  EXPECT_EQ(log[4], "build.cancel " + queued + " 204 {}");
}

// Runs the owner-or-administrator guard through its refusals and both ways of passing it, then
// follows one address's allowance through a reset.
TEST_F(CancelPgTest, AnonymousGuardAndReset) {
  const std::string mine =
      SubmitAnonymously(Browser("198.51.100.10", kDevice, "key-aaaaaaaaaaaaaaaa"));
  const std::string theirs =
      SubmitAnonymously(Browser("198.51.100.11", kOtherDevice, "key-bbbbbbbbbbbbbbbb"));
  const std::string cancel_mine = "/api/v1/builds/" + mine + "/cancel";
  const std::string cancel_theirs = "/api/v1/builds/" + theirs + "/cancel";
  // The same device as the submitter of `mine`, which is what makes this browser its owner.
  const Fields owner = Browser("198.51.100.10", kDevice, "");
  Fields cross_site = owner;
  // Relies on the fixture placing Origin second in the header list. `no_origin` below drops the
  // same entry by keeping only the first and third.
  cross_site[1].second = "https://evil.example";
  Fields admin_cross_site = Administrator("198.51.100.12", "");
  admin_cross_site[1].second = "https://evil.example";
  Fields no_origin = {owner[0], owner[2]};

  struct Row {
    std::string name;
    std::string path;
    Fields headers;
    int status;
    std::string error;
  };
  // Refusals come before the successful cancels, so each build is still queued when it is refused.
  // A browser that is not the owner falls through to the administrator check, hence 401 and not
  // 403.
  const std::vector<Row> rows = {
      {"cross-site", cancel_mine, cross_site, 403, "same-origin request required"},
      {"no origin", cancel_mine, no_origin, 403, "same-origin request required"},
      {"cross-site administrator", cancel_theirs, admin_cross_site, 403,
       "same-origin request required"},
      {"unknown build", "/api/v1/builds/01JQ0000000000000000000000/cancel", owner, 404,
       "no such build"},
      {"another browser", cancel_theirs, owner, 401, "unauthorized"},
      {"no cookie", cancel_theirs, Browser("198.51.100.10", "", ""), 401, "unauthorized"},
      {"owner", cancel_mine, owner, 204, ""},
      {"owner again", cancel_mine, owner, 409,
       "this build can no longer be canceled: it is canceled"},
      {"administrator", cancel_theirs, Administrator("198.51.100.12", ""), 204, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply got = AnonymousServer().Call("POST", row.path, row.headers);
    EXPECT_EQ(got.status, row.status) << got.body;
    // The guard sets this header before its first check, so refusals carry it as well as the 204s.
    EXPECT_EQ(got.Header("cache-control"), "no-store");
    // Rows with an empty error are the 204s, which have no JSON body to parse.
    if (!row.error.empty()) {
      EXPECT_EQ(Error(got), row.error);
    }
  }

  // The owner's address has used one of its three builds; the reset gives it back.
  auto allowance = jobs_->AnonymousAllowance(ctx_, "198.51.100.10");
  ASSERT_TRUE(allowance);
  // The build was cancelled above, yet 3 - 1 = 2 remain: cancelling alone does not return the
  // allowance.
  EXPECT_EQ(allowance->Remaining, 2);
  Reply reset = AnonymousServer().Call("POST", "/api/v1/admin/builds/" + mine + "/reset-usage",
                                       Administrator("198.51.100.12", ""));
  EXPECT_EQ(reset.status, 204) << reset.body;
  allowance = jobs_->AnonymousAllowance(ctx_, "198.51.100.10");
  ASSERT_TRUE(allowance);
  EXPECT_EQ(allowance->Remaining, 3);

  // An administrator's own submission never counted: nothing to reset.
  Reply admin_build = AnonymousServer().Call("POST", "/api/v1/admin/builds",
                                             Administrator("198.51.100.12", "key-cccccccccccccccc"),
                                             PinnedSpec().dump());
  ASSERT_EQ(admin_build.status, 202) << admin_build.body;
  const std::string admin_id = json::parse(admin_build.body)["id"];
  reset = AnonymousServer().Call("POST", "/api/v1/admin/builds/" + admin_id + "/reset-usage",
                                 Administrator("198.51.100.12", ""));
  EXPECT_EQ(reset.status, 404);
  EXPECT_EQ(Error(reset), "no retained public usage for this build");
  // Only administrators reset.
  reset = AnonymousServer().Call("POST", "/api/v1/admin/builds/" + mine + "/reset-usage", owner);
  // Owning the build is enough to cancel it but not to reset its usage.
  EXPECT_EQ(reset.status, 401);

  const auto log = AuditLog();
  // Two submissions, two cancels, one reset and the administrator's submission; the refused resets
  // leave no entry.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[2], "build.cancel " + mine + " 204 {}");
  // The handler passes empty details, so the administrator's name is added from the request; the
  // owner's cancel above has none.
  EXPECT_EQ(log[3], "build.cancel " + theirs + " 204 {\"admin_actor\": \"ops\"}");
  EXPECT_EQ(log[4], "usage.reset " + mine + " 204 {\"admin_actor\": \"ops\"}");
}

// Each missing service is tested before the id is validated, so the answers do not depend on
// whether "x" is a storable id.
TEST_F(CancelPgTest, MissingServices) {
  Server no_queue = token_;
  no_queue.Queue = nullptr;
  testing::Loopback a(no_queue.Handler().value());
  Reply r = a.Call("POST", "/api/v1/builds/x/cancel", Bearer(user_token_));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Error(r), "this server does not run builds");

  // A job reader without the reset capability.
  class PlainReader final : public JobReader {
   public:
    Result<job::Job> Get(const Context&, std::string_view) override { return job::ErrJobNotFound; }
    Result<std::vector<job::Job>> List(const Context&, const job::ListFilter&) override {
      return std::vector<job::Job>{};
    }
  } plain;
  Server no_reset = token_;
  // The reset handler looks for BuildUsageResetter with a dynamic_cast. PlainReader derives from
  // JobReader alone, so the cast gives nullptr. The server keeps a raw pointer, so `plain` has to
  // outlive it.
  no_reset.Jobs = &plain;
  testing::Loopback b(no_reset.Handler().value());
  r = b.Call("POST", "/api/v1/admin/builds/x/reset-usage", Bearer(admin_token_));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Error(r), "usage reset unavailable");

  // The owner guard needs a job reader.
  Server no_jobs = anonymous_;
  // The origin check runs before the Jobs check, so the request needs a matching Origin to get as
  // far as this 503.
  no_jobs.Jobs = nullptr;
  testing::Loopback c(Anonymous(no_jobs));
  r = c.Call("POST", "/api/v1/builds/x/cancel", Browser("198.51.100.13", kDevice, ""));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Error(r), "ownership state unavailable");
  // And a public origin: without one every cancel is cross-site.
  Server no_origin = anonymous_;
  // The job reader is present here, so the 403 comes from the origin check alone.
  no_origin.PublicOrigin.clear();
  testing::Loopback d(Anonymous(no_origin));
  r = d.Call("POST", "/api/v1/builds/x/cancel", Browser("198.51.100.13", kDevice, ""));
  EXPECT_EQ(r.status, 403);
}

}  // namespace
}  // namespace cvn::httpapi
