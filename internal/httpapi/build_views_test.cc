// Build list query parsing and visibility, with a job reader that records what it is asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/httpapi/loopback_test.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/human/hash.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

int fake_sessions = 0;

spec::BuildSpec LookupSpec() {
  spec::BuildSpec spec;
  spec.GodotRef = "4.3-stable";
  spec.Platform = "linuxbsd";
  spec.Arch = "x86_64";
  spec.Target = "editor";
  return spec;
}
const std::string kDevice(64, 'd');

class RecordingJobs final : public JobReader {
 public:
  Result<job::Job> Get(const Context&, std::string_view) override { return job::ErrJobNotFound; }
  Result<std::vector<job::Job>> List(const Context&, const job::ListFilter& f) override {
    ++calls;
    last = f;
    if (fail) return Error("connection refused");
    return std::vector<job::Job>{};
  }
  int calls = 0;
  bool fail = false;
  job::ListFilter last;
};

struct Caller {
  bool admin = false;
  bool cookie = false;
};
constexpr Caller kAnyone{false, false};
constexpr Caller kAdmin{true, false};
constexpr Caller kBrowser{false, true};

// The server's handler with a token guard that admits every caller; `c.admin` decides which
// token it carries.
HandlerFunc Bound(Server& s, Caller c) {
  RouteBindings b = s.Bindings();
  b.guards["token"] = [c](HandlerFunc next) -> HandlerFunc {
    return [c, next](ResponseWriter& w, Request& r) {
      store::Token t;
      t.ID = 7;
      t.IsAdmin = c.admin;
      r.ctx = WithToken(r.ctx, t);
      next(w, r);
    };
  };
  return s.HandlerWith(b).value();
}

ResponseRecorder Serve(Server& s, std::string method, std::string_view target, Caller c,
                       std::string body = "") {
  Request r = NewRequest(std::move(method), target, std::move(body));
  if (c.cookie) r.Headers.Add("Cookie", "other=1; __Host-cvn-device=" + kDevice);
  if (c.admin && s.IsAnonymous()) r.ctx = WithAdminActor(r.ctx, "root");
  ResponseRecorder w;
  Bound(s, c)(w, r);
  return w;
}

std::vector<std::string> Texts(const std::vector<job::Status>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) out.push_back(s.Text());
  return out;
}

TEST(BuildListQuery, ParsesEveryParameterIntoTheFilter) {
  RecordingJobs jobs;
  Server s;
  s.Jobs = &jobs;
  const std::string key(64, 'a');
  ResponseRecorder w = Serve(s, "GET",
                             "/api/v1/builds?status=succeeded,,failed&status=%20queued%20"
                             "&platform=%20windows&arch=arm64&target=editor&runtime=mono"
                             "&precision=double&godot_ref=4.3-stable&godot_version_id=12"
                             "&module=alpha,%20beta"
                             "&module=alpha&cache_key=" +
                                 key + "&limit=1000&before=%2001X",
                             kAdmin);
  ASSERT_EQ(w.StatusCode(), 200) << w.body;
  EXPECT_EQ(w.body, "{\"builds\":[]}\n");
  EXPECT_EQ(Texts(jobs.last.Status), (std::vector<std::string>{"succeeded", "failed", "queued"}));
  EXPECT_EQ(jobs.last.Platform, "windows");
  EXPECT_EQ(jobs.last.Arch, "arm64");
  EXPECT_EQ(jobs.last.GodotVersionID, 12);
  EXPECT_EQ(jobs.last.Target, "editor");
  EXPECT_EQ(jobs.last.Runtime, "mono");
  EXPECT_EQ(jobs.last.Precision, "double");
  EXPECT_EQ(jobs.last.GodotRef, "4.3-stable");
  EXPECT_EQ(jobs.last.Modules, (std::vector<std::string>{"alpha", "beta", "alpha"}));
  EXPECT_EQ(jobs.last.CacheKey, key);
  EXPECT_EQ(jobs.last.Limit, 200);
  EXPECT_EQ(jobs.last.Before, " 01X");    // neither trimmed nor checked
  EXPECT_EQ(w.Get("Cache-Control"), "");  // only an anonymous deployment forbids caching

  Serve(s, "GET", "/api/v1/builds?platform=&limit=7", kAdmin);
  EXPECT_EQ(jobs.last.Platform, "");
  EXPECT_EQ(jobs.last.Limit, 7);
}

TEST(BuildListQuery, RefusesBadParametersInTableOrder) {
  RecordingJobs jobs;
  Server s;
  s.Jobs = &jobs;
  const struct {
    std::string query;
    std::string error;
  } cases[] = {
      {"status=SUCCEEDED",
       R"(unknown status "SUCCEEDED" (want one of queued, preparing, building, packaging, )"
       R"(succeeded, failed, canceled, expired))"},
      {"platform=Windows&status=x",
       R"(unknown status "x" (want one of queued, preparing, building, packaging, )"
       R"(succeeded, failed, canceled, expired))"},
      {"platform=Windows", R"(unknown platform "Windows" (want one of linuxbsd, windows, macos))"},
      {"arch=x86", R"(unknown arch "x86" (want one of x86_64, arm64, universal))"},
      {"target=game",
       R"(unknown target "game" (want one of editor, template_debug, template_release))"},
      {"runtime=net", R"(unknown runtime "net" (want one of standard, mono))"},
      {"precision=half", R"(unknown precision "half" (want one of single, double))"},
      {"scope=ours", R"(unknown scope "ours" (want one of all, mine))"},
      {"godot_ref=-bad", R"(invalid godot_ref "-bad")"},
      {"godot_version_id=0", R"(invalid godot_version_id "0")"},
      {"godot_version_id=4x", R"(invalid godot_version_id "4x")"},
      {"module=ok,Bad", R"(invalid module name "Bad")"},
      {"cache_key=ABC", R"(invalid cache_key "ABC")"},
      {"limit=0", R"(limit must be a positive integer, got "0")"},
      {"limit=-3", R"(limit must be a positive integer, got "-3")"},
      {"limit=abc", R"(limit must be a positive integer, got "abc")"},
      {"limit=%205", R"(limit must be a positive integer, got " 5")"},
      {"limit=99999999999999999999", R"(limit must be a positive integer, got )"
                                     R"("99999999999999999999")"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Serve(s, "GET", "/api/v1/builds?" + c.query, kAdmin);
    EXPECT_EQ(w.StatusCode(), 400) << c.query;
    EXPECT_EQ(nlohmann::json::parse(w.body)["error"], c.error) << c.query;
  }
  EXPECT_EQ(jobs.calls, 0);
}

TEST(BuildListQuery, VisibilityPerCaller) {
  RecordingJobs jobs;
  Server anonymous;
  anonymous.Jobs = &jobs;
  anonymous.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
  anonymous.AdminGroup = "admins";
  const struct {
    std::string name;
    std::string query;
    Caller caller;
    bool store_called;
    std::vector<std::string> statuses;
    std::string owner;
  } cases[] = {
      {"anyone sees succeeded builds only", "", kAnyone, true, {"succeeded"}, ""},
      {"requested statuses narrowed",
       "status=failed,succeeded,succeeded",
       {},
       true,
       {"succeeded", "succeeded"},
       ""},
      {"nothing left after narrowing", "status=failed", kAnyone, false, {}, ""},
      {"mine without a cookie", "scope=mine", kAnyone, false, {}, ""},
      {"mine keeps every status",
       "scope=mine&status=failed",
       kBrowser,
       true,
       {"failed"},
       human::Hash(kDevice)},
      {"an administrator's mine lists everything", "scope=mine", kAdmin, true, {}, ""},
      {"an administrator sees every status", "status=failed", kAdmin, true, {"failed"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs.calls = 0;
    jobs.last = {};
    ResponseRecorder w = Serve(anonymous, "GET", "/api/v1/builds?" + c.query, c.caller);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.body, "{\"builds\":[]}\n");
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
    EXPECT_EQ(jobs.calls, c.store_called ? 1 : 0);
    EXPECT_EQ(Texts(jobs.last.Status), c.statuses);
    EXPECT_EQ(jobs.last.OwnerHash, c.owner);
  }
}

TEST(BuildListQuery, StoreFailuresAndMissingStore) {
  RecordingJobs jobs;
  jobs.fail = true;
  Server s;
  s.Jobs = &jobs;
  ResponseRecorder w = Serve(s, "GET", "/api/v1/builds", kAnyone);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.body, "{\"error\":\"could not read the job store\"}\n");
  w = Serve(s, "GET", "/api/v1/builds/01X", kAnyone);
  EXPECT_EQ(w.StatusCode(), 404);
  EXPECT_EQ(w.body, "{\"error\":\"no such build\"}\n");

  Server none;
  for (std::string_view target : {"/api/v1/builds", "/api/v1/builds/01X"}) {
    w = Serve(none, "GET", target, kAnyone);
    EXPECT_EQ(w.StatusCode(), 503);
    EXPECT_EQ(w.body, "{\"error\":\"no job store is configured\"}\n");
  }
}

TEST(BuildLookup, BodiesAndFilter) {
  RecordingJobs jobs;
  Server s;
  s.Jobs = &jobs;
  ResponseRecorder w = Serve(s, "POST", "/api/v1/builds/lookup", kAnyone, R"({"bogus":1})");
  EXPECT_EQ(w.StatusCode(), 400);
  EXPECT_TRUE(
      nlohmann::json::parse(w.body)["error"].get<std::string>().starts_with("invalid build spec: "))
      << w.body;

  // An incomplete form is no error.
  w = Serve(s, "POST", "/api/v1/builds/lookup", kAnyone, R"({"platform":"linuxbsd"})");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body, "{\"cache_key\":\"\",\"builds\":[]}\n");
  EXPECT_EQ(jobs.calls, 0);

  const spec::BuildSpec spec = LookupSpec();
  w = Serve(s, "POST", "/api/v1/builds/lookup", kAnyone, spec::ToJsonString(spec));
  ASSERT_EQ(w.StatusCode(), 200) << w.body;
  EXPECT_EQ(nlohmann::json::parse(w.body)["cache_key"], spec::CacheKey(spec));
  EXPECT_EQ(jobs.last.CacheKey, spec::CacheKey(spec));
  EXPECT_EQ(Texts(jobs.last.Status), std::vector<std::string>{"succeeded"});
  EXPECT_EQ(jobs.last.Limit, 5);

  // Only the first value is read: what follows it is not looked at; a value that does not end
  // within the cap is too large. (A body longer than the cap never reaches the handler through
  // the server: see BodiesPastTheServersLimit.)
  const std::string one = spec::ToJsonString(spec);
  const struct {
    std::string body;
    int status;
    std::string error;
  } bodies[] = {
      {one + " and more", 200, ""},
      {one + "{\"bogus\":1}", 200, ""},
      {std::string(kMaxBodyBytes, ' ') + one, 400,
       "invalid build spec: http: request body too large"},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.body.substr(0, 120));
    w = Serve(s, "POST", "/api/v1/builds/lookup", kAnyone, c.body);
    EXPECT_EQ(w.StatusCode(), c.status) << w.body;
    const auto v = nlohmann::json::parse(w.body);
    if (c.status == 200) {
      EXPECT_EQ(v.value("cache_key", ""), spec::CacheKey(spec));
    } else {
      EXPECT_EQ(v.value("error", ""), c.error);
    }
  }
}

// Through the HTTP server with the body limit start-up gives it, as a client sees it: a value
// whose trailing blanks keep the body within the limit is read like the bare value; one more
// byte and the server has refused the body before the lookup reads anything, so the answer is
// 400 and the job store is not asked.
TEST(BuildLookup, BodiesPastTheServersLimit) {
  RecordingJobs jobs;
  Server s;
  s.Jobs = &jobs;
  const std::size_t limit = httpserver::HttpServerOptions{}.max_body;
  testing::Loopback http(Bound(s, kAnyone), limit);
  ASSERT_TRUE(http.ok());
  const spec::BuildSpec spec = LookupSpec();
  const std::string one = spec::ToJsonString(spec);
  const struct {
    std::string name;
    std::string body;
    int status;
    std::string error;
    int store_calls;
  } cases[] = {
      {"blanks up to the limit", one + std::string(limit - one.size(), ' '), 200, "", 1},
      {"one byte past the limit", one + std::string(limit - one.size() + 1, ' '), 400,
       "invalid build spec: http: request body too large", 0},
      {"as many blanks as the cap", one + std::string(kMaxBodyBytes, ' '), 400,
       "invalid build spec: http: request body too large", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs.calls = 0;
    const testing::Reply got = http.Call("POST", "/api/v1/builds/lookup", {}, c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    const auto v = nlohmann::json::parse(got.body);
    if (c.status == 200) {
      EXPECT_EQ(v.value("cache_key", ""), spec::CacheKey(spec));
    } else {
      EXPECT_EQ(v.value("error", ""), c.error);
    }
    EXPECT_EQ(jobs.calls, c.store_calls);
  }
}

TEST(AdmissionStatus, UnavailableWithoutAnAnonymousAllowance) {
  RecordingJobs jobs;  // offers no allowance
  Server token;
  token.Jobs = &jobs;
  Server anonymous = token;
  anonymous.Sessions = reinterpret_cast<HumanSessions*>(&fake_sessions);
  anonymous.AdminGroup = "admins";
  for (Server* s : {&token, &anonymous}) {
    ResponseRecorder w = Serve(*s, "GET", "/api/v1/admission-status", kAnyone);
    EXPECT_EQ(w.StatusCode(), 503);
    EXPECT_EQ(w.body, "{\"error\":\"admission status unavailable\"}\n");
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(w.sent_headers.Has("Retry-After"));
  }
}

}  // namespace
}  // namespace cvn::httpapi
