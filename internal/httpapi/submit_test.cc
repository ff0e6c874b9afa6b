// Submission and cancellation answers for failures that real services do not give on demand: each
// kind of queue error, and failing replay, quota, catalog and reset reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/catalog/catalog.h"
#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/store/errors.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Stands in for the build queue: its status and result calls fail with the current `err`, which a
// test may replace between requests. Submit also records its options and counts its calls, so a
// test can tell a refusal made before the queue from one made by it.
class ErrQueue final : public BuildQueue {
 public:
  Status Cancel(const Context&, std::string_view) override { return err; }
  Result<std::unique_ptr<ReadCloser>> LogFile(std::string_view) override { return err; }
  std::shared_ptr<job::LogBuffer> Logs(std::string_view) override { return nullptr; }
  Result<job::Job> Submit(const Context&, const spec::BuildSpec&,
                          const job::SubmitOptions& o) override {
    // Recorded before the failure is returned, so a test can check what the handler passed on even
    // though no job comes back.
    options = o;
    ++submits;
    return err;
  }
  // This default is none of the kinds the create handler tells apart, so a submission that reaches
  // an unchanged ErrQueue is answered with "could not queue the build".
  Error err = Error("boom");
  job::SubmitOptions options;
  int submits = 0;
};

// One object carries the job reads, the anonymous replay and the usage reset. The tests assign it
// to Server::Jobs alone and still expect the replay and reset failures to show.
class ErrJobs final : public JobReader, public AnonymousReplayer, public BuildUsageResetter {
 public:
  Result<job::Job> Get(const Context&, std::string_view) override { return Error("down"); }
  Result<std::vector<job::Job>> List(const Context&, const job::ListFilter&) override {
    return Error("down");
  }
  Result<job::Job> AnonymousReplay(const Context&, std::string_view, std::string_view) override {
    return Error("down");
  }
  Status ResetBuildUsage(const Context&, std::string_view) override { return Error("down"); }
};

// Fails both the version and module reads behind the live check and the snapshot read behind
// anonymous submissions, so one object set as Server::Catalog covers both paths.
class ErrCatalog final : public CatalogReader, public snapshotReader {
 public:
  Result<store::GodotVersion> GodotVersionByRef(const Context&, std::string_view) override {
    return Error("down");
  }
  Result<std::vector<store::GodotVersion>> GodotVersions(const Context&) override {
    return Error("down");
  }
  Result<catalog::Entry> ModuleFor(const Context&, int, int, std::string_view) override {
    return Error("down");
  }
  Result<std::vector<catalog::Entry>> ModulesFor(const Context&, int, int) override {
    return Error("down");
  }
  Result<catalog::Snapshot> CatalogSnapshot(const Context&, std::int64_t, std::string_view,
                                            const store::Target&) override {
    return Error("down");
  }
};

class ErrQuota final : public QuotaStore {
 public:
  Result<store::Quota> BuildQuota(const Context&, std::int64_t, Time) override {
    return Error("down");
  }
};

// A submission that decodes cleanly, so the answers below come from the backing services and not
// from a malformed body. It names the engine by ref, while the anonymous request further down uses
// a version id and a catalog revision.
const std::string kSpec =
    R"({"godot_ref":"4.3-stable","platform":"linuxbsd","arch":"x86_64","target":"editor"})";

// Parses with exceptions turned off. A JSON object without an "error" member gives the empty
// string.
std::string Message(const ResponseRecorder& w) {
  return nlohmann::json::parse(w.body, nullptr, false).value("error", "");
}

// Calls the handler the way the token guard would after admitting `token`.
ResponseRecorder Post(const Server& s, void (Server::*handler)(ResponseWriter&, Request&) const,
                      std::string body, bool with_token = true, bool admin_token = false) {
  Request r = NewRequest("POST", "/api/v1/builds", std::move(body));
  // No router runs in these tests, so the path value it would have filled in is set by hand for
  // the handlers that act on one build.
  r.PathValues["id"] = "J1";
  if (with_token) {
    store::Token t;
    // QueueErrorsInTheirOrder looks for this id in the options that reach the queue; the two must
    // change together.
    t.ID = 9;
    t.IsAdmin = admin_token;
    r.ctx = WithToken(r.ctx, t);
  }
  ResponseRecorder w;
  (s.*handler)(w, r);
  return w;
}

TEST(SubmitTest, QueueErrorsInTheirOrder) {
  // The delay is deliberately not a whole number of seconds: 1500 ms must come out as Retry-After
  // "2", rounded up, because "1" would invite the client back too early.
  job::AdmissionLimit limit{std::chrono::milliseconds(1500), false};
  struct Row {
    std::string name;
    Error err;
    int status;
    std::string message;
    std::string retry_after;
  };
  // Wrapped rows check that the handler finds the error kind beneath the "admit" prefix. The
  // idempotency conflict alone passes the wrapped text on to the client; the last row keeps "disk
  // on fire" out of the answer.
  const std::vector<Row> rows = {
      {"admission limit, wrapped", Wrap(limit.ToError(), "admit"), 429, "too many requests", "2"},
      {"catalog changed", Wrap(catalog::ErrCatalogChanged, "admit"), 409,
       "catalog changed; refresh and review your selections", ""},
      {"idempotency conflict", Wrap(job::ErrIdempotencyConflict, "admit"), 409,
       "admit: idempotency key was used for a different build", ""},
      {"queue full", job::ErrQueueFull, 503, "the build queue is full", ""},
      {"anything else", Error("disk on fire"), 503, "could not queue the build", "5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new queue for each row starts with default options, so a token id left by an earlier row
    // cannot satisfy the check at the end of the loop.
    ErrQueue q;
    q.err = row.err;
    Server s;
    s.Queue = &q;
    ResponseRecorder w = Post(s, &Server::handleCreateBuild, kSpec);
    EXPECT_EQ(w.StatusCode(), row.status) << w.body;
    EXPECT_EQ(Message(w), row.message);
    EXPECT_EQ(w.Get("Retry-After"), row.retry_after);
    EXPECT_EQ(q.options.TokenID, 9);
  }
}

TEST(SubmitTest, FailingReadsOfBackingServices) {
  ErrQueue q;
  ErrJobs jobs;
  ErrCatalog cat;
  ErrQuota quota;

  // The live check cannot read the catalog.
  Server live;
  // With no quota store set, the catalog read is what fails here. It is answered as a 500, unlike
  // the 503 for an unreadable quota.
  live.Queue = &q;
  live.Catalog = &cat;
  ResponseRecorder w = Post(live, &Server::handleCreateBuild, kSpec);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(Message(w), "could not read the catalog");

  // The quota cannot be read; an admin token never asks.
  Server quoted;
  quoted.Queue = &q;
  quoted.Quota = &quota;
  w = Post(quoted, &Server::handleCreateBuild, kSpec);
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(Message(w), "build allowance is temporarily unavailable; retry shortly");
  EXPECT_EQ(w.Get("Retry-After"), "5");
  // Both servers share `q`, so this zero also shows that the failed catalog check above stopped
  // before the queue.
  EXPECT_EQ(q.submits, 0);
  // The admin request passes the same failing quota store and reaches the queue, whose "boom"
  // gives the catch-all message and raises the count to one.
  w = Post(quoted, &Server::handleCreateBuild, kSpec, true, /*admin_token=*/true);
  EXPECT_EQ(Message(w), "could not queue the build");
  EXPECT_EQ(q.submits, 1);

  // Anonymous: the replay lookup fails, then (without a replayer) the snapshot.
  int sessions = 0;
  Server anon;
  anon.Queue = &q;
  anon.Jobs = &jobs;
  anon.Catalog = &cat;
  // The address of a plain int serves just as a non-null value. The paths tested here must not
  // call through it.
  anon.Sessions = reinterpret_cast<HumanSessions*>(&sessions);
  anon.AdminGroup = "admins";
  auto post_anonymously = [&](const Server& s) {
    Request r = NewRequest("POST", "/api/v1/builds",
                           R"({"godot_version_id":4,"catalog_revision":"r","platform":"linuxbsd",)"
                           R"("arch":"x86_64","target":"editor"})");
    // A 64-character device id and an idempotency key are supplied so that the request gets as far
    // as the replay and snapshot reads.
    r.Headers.Add("Cookie", "__Host-cvn-device=" + std::string(64, 'a'));
    r.Headers.Add("Idempotency-Key", "key-0123456789abcdef");
    ResponseRecorder out;
    s.handleCreateBuild(out, r);
    return out;
  };
  w = post_anonymously(anon);
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(Message(w), "admission state unavailable");
  // Without a job store there is no replay to look up, so the same request moves on to the catalog
  // and fails at its snapshot instead.
  anon.Jobs = nullptr;
  w = post_anonymously(anon);
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(Message(w), "catalog unavailable");
  anon.Catalog = nullptr;  // no snapshot capability at all
  w = post_anonymously(anon);
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(Message(w), "catalog unavailable");
}

TEST(SubmitTest, CancelAndResetFailures) {
  ErrQueue q;
  ErrJobs jobs;
  Server s;
  s.Queue = &q;
  s.Jobs = &jobs;
  q.err = Error("database gone");
  // An admin token skips the ownership read, which would fail in ErrJobs with a 503. The 500
  // therefore comes from the queue's own error.
  ResponseRecorder w = Post(s, &Server::handleCancelBuild, "", true, /*admin_token=*/true);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(Message(w), "could not cancel the build");
  // The wrapped kind is still recognised, but the client gets a fixed text without the "cancel"
  // prefix.
  q.err = Wrap(job::ErrJobNotFound, "cancel");
  w = Post(s, &Server::handleCancelBuild, "", true, /*admin_token=*/true);
  EXPECT_EQ(w.StatusCode(), 404);
  EXPECT_EQ(Message(w), "no such build");
  // A plain token's ownership cannot be read.
  w = Post(s, &Server::handleCancelBuild, "");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(Message(w), "ownership state unavailable");

  w = Post(s, &Server::handleResetBuildUsage, "");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(Message(w), "usage reset unavailable");

  // The owner guard: a failing job store.
  int sessions = 0;
  s.Sessions = reinterpret_cast<HumanSessions*>(&sessions);
  s.AdminGroup = "admins";
  s.PublicOrigin = "https://builds.example";
  bool ran = false;
  HandlerFunc guarded = s.requireOwnerOrAdmin([&](ResponseWriter&, Request&) { ran = true; });
  Request r = NewRequest("POST", "/api/v1/builds/J1/cancel");
  r.PathValues["id"] = "J1";
  // Equal to PublicOrigin, so the request passes the same-origin check and the refusal comes from
  // the ownership read.
  r.Headers.Add("Origin", "https://builds.example");
  ResponseRecorder out;
  guarded(out, r);
  EXPECT_EQ(out.StatusCode(), 503);
  EXPECT_EQ(Message(out), "ownership state unavailable");
  // An ownership that cannot be read must stop the request: the wrapped handler may not run when
  // the guard has already answered.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace cvn::httpapi
