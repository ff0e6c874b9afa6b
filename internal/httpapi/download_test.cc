// Artifact download through the route table with an in-memory artifact store.
#include <gtest/gtest.h>

#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Sends artifact downloads through the server's route table and checks the recorded responses.
// Download builds the handler, makes one GET and returns the recorder; behind it, MemoryStore
// supplies the bytes through MemoryReader while Jobs supplies the build record. The two sources
// disagree on the digest and on which builds have a.zip, so a response shows which of them decided
// it. The first test covers a token deployment and the second an anonymous one, where the same
// expired build is answered differently.
class MemoryReader final : public ReadCloser {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Capped by both the buffer and what is left, so pos_ never passes the end. Reading "bytes"
    // through a 3-byte buffer returns 3, then 2, then 0 on each later call.
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Close() override { return OkStatus(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class MemoryStore final : public artifact::Store {
 public:
  Status Delete(const Context&, std::string_view) override { return OkStatus(); }
  Result<std::vector<artifact::Ref>> List(const Context&, std::string_view) override {
    return std::vector<artifact::Ref>{};
  }
  Result<artifact::Opened> Open(const Context&, std::string_view id,
                                std::string_view name) override {
    // Apart from J2 the id is not looked at, so even an unlisted job's a.zip opens. Stat repeats
    // this condition and has to change with it, or the two would disagree about what exists.
    if (id == "J2" || name != "a.zip") return artifact::ErrArtifactNotFound;
    return artifact::Opened{std::make_unique<MemoryReader>("bytes"), Stored()};
  }
  Result<artifact::Ref> Put(const Context&, std::string_view, std::string_view, Reader&) override {
    return Error("read-only");
  }
  Result<artifact::Ref> Stat(const Context&, std::string_view id, std::string_view name) override {
    if (id == "J2" || name != "a.zip") return artifact::ErrArtifactNotFound;
    return Stored();
  }
  static artifact::Ref Stored() {
    artifact::Ref ref;
    ref.JobID = "J1";
    ref.Name = "a.zip";
    // The length of "bytes", which Open hands out; the two must change together, as the first test
    // expects a Content-Length of 5.
    ref.Size = 5;
    ref.SHA256 = std::string(64, 'b');
    return ref;
  }
};

class Jobs final : public JobReader {
 public:
  Result<job::Job> Get(const Context&, std::string_view id) override {
    job::Job j;
    j.ID = std::string(id);
    // J1 succeeded, J2 expired, the others as their id says; all but J3 list "a.zip", which
    // the artifact store holds for every job but J2.
    j.Status = id == "J2"         ? job::kStatusExpired
               : id == "queued"   ? job::kStatusQueued
               : id == "failed"   ? job::kStatusFailed
               : id == "canceled" ? job::kStatusCanceled
                                  : job::kStatusSucceeded;
    if (id != "J3") {
      j.Artifacts = {MemoryStore::Stored()};
      // Replaces the store's digest of 'b's, so that the header check can tell the recorded digest
      // from the stored one.
      j.Artifacts.front().SHA256 = std::string(64, 'a');
    }
    return j;
  }
  Result<std::vector<job::Job>> List(const Context&, const job::ListFilter&) override {
    return std::vector<job::Job>{};
  }
};

ResponseRecorder Download(const Server& s, std::string_view target) {
  RouteBindings b = s.Bindings();
  // Both guards hand back the next handler unchanged, so these tests exercise the download
  // handler's own answers and not token or verification checks.
  b.guards["token"] = [](HandlerFunc next) { return next; };
  b.guards["verified"] = [](HandlerFunc next) { return next; };
  Request r = NewRequest("GET", target);
  ResponseRecorder w;
  // The handler is built anew for each request, after the caller has set the server's fields.
  s.HandlerWith(b).value()(w, r);
  return w;
}

TEST(Download, ProxyChecksumAndErrors) {
  MemoryStore store;
  Jobs jobs;
  Server s;
  s.Artifacts = &store;
  s.Jobs = &jobs;
  // A checksum parameter with an empty value still yields the artifact itself, not its digest
  // line.
  ResponseRecorder w = Download(s, "/api/v1/builds/J1/artifacts/a.zip?checksum=");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body, "bytes");
  EXPECT_EQ(w.Get("Content-Disposition"), "attachment; filename=\"a.zip\"");
  EXPECT_EQ(w.Get("Content-Length"), "5");
  EXPECT_EQ(w.Get("X-Artifact-SHA256"), std::string(64, 'a'));  // the recorded digest wins

  w = Download(s, "/api/v1/builds/J1/artifacts/a.zip?checksum=1");
  // Digest, two spaces, file name and newline: the line format that sha256sum -c reads.
  EXPECT_EQ(w.body, std::string(64, 'a') + "  a.zip\n");
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");

  // J3 lists no artifacts and the store has no b.zip, hence 404. J2 is expired, which gets 410 and
  // its own message although the store lacks the file too.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/builds/J3/artifacts/b.zip", 404, "{\"error\":\"artifact not found\"}\n"},
      {"/api/v1/builds/J2/artifacts/a.zip", 410,
       "{\"error\":\"this build's artifacts have expired and been removed\"}\n"},
  };
  for (const auto& c : cases) {
    w = Download(s, c.target);
    EXPECT_EQ(w.StatusCode(), c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }

  // Set last because it changes the answer for a target already used above: the checksum request
  // now gets 503 with a retry delay.
  s.GatewayDownloads = true;
  w = Download(s, "/api/v1/builds/J1/artifacts/a.zip?checksum=1");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.Get("Retry-After"), "5");
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
}

TEST(Download, AnonymousDeploymentServesPublishedArtifactsOnly) {
  MemoryStore store;
  Jobs jobs;
  int sessions = 0;
  Server s;
  s.Artifacts = &store;
  s.Jobs = &jobs;
  // Only a non-null pointer is needed to select the anonymous deployment, together with
  // AdminGroup. No HumanSessions object lies behind it, so the requests below must not reach a
  // call through it.
  s.Sessions = reinterpret_cast<HumanSessions*>(&sessions);
  s.AdminGroup = "admins";
  const std::string not_found = "{\"error\":\"artifact not found\"}\n";
  // Every refusal has the same status and body, so a client cannot tell an unfinished build from
  // an expired or unlisted one.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/builds/J1/artifacts/a.zip", 200, "bytes"},
      // The store holds these artifacts, but only a succeeded build's are published.
      {"/api/v1/builds/queued/artifacts/a.zip", 404, not_found},
      {"/api/v1/builds/failed/artifacts/a.zip", 404, not_found},
      {"/api/v1/builds/canceled/artifacts/a.zip", 404, not_found},
      {"/api/v1/builds/failed/artifacts/a.zip?checksum=1", 404, not_found},
      // Expired: answered by the publication check, not 410 as in a token deployment.
      {"/api/v1/builds/J2/artifacts/a.zip", 404, not_found},
      // A name the build does not list, though the store would open it.
      {"/api/v1/builds/J3/artifacts/a.zip", 404, not_found},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Download(s, c.target);
    EXPECT_EQ(w.StatusCode(), c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace cvn::httpapi
