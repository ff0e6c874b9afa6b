// Artifact download from an S3 store (s3rver): a presigned redirect the client follows, or the
// bytes through the server when redirects are off.
#include <gtest/gtest.h>

#include "internal/artifact/s3_env_test.h"
#include "internal/base/io.h"
#include "internal/httpapi/loopback_test.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

using testing::Fetch;
using testing::Reply;

class OneJob final : public JobReader {
 public:
  Result<job::Job> Get(const Context&, std::string_view id) override {
    if (id != job.ID) return job::ErrJobNotFound;
    return job;
  }
  Result<std::vector<job::Job>> List(const Context&, const job::ListFilter&) override {
    return std::vector<job::Job>{job};
  }
  job::Job job;
};

TEST(DownloadS3Test, PresignedRedirectAndProxy) {
  std::string skip;
  auto cfg = artifact::testing::FreshBucketConfig(&skip);
  if (!cfg) GTEST_SKIP() << skip;
  auto store = artifact::testing::NewStoreWithBucket(*cfg);
  ASSERT_NE(store, nullptr);
  const std::string content(300000, 'q');
  StringReader body(content);
  auto put = store->Put(Context(), "01JQBUILD", "godot.linuxbsd.editor.x86_64.zip", body);
  ASSERT_TRUE(put) << put.error().Text();

  OneJob jobs;
  jobs.job.ID = "01JQBUILD";
  jobs.job.Status = job::kStatusSucceeded;
  jobs.job.Artifacts = {*put};
  Server s;
  s.Artifacts = store.get();
  s.Jobs = &jobs;
  s.DownloadTTL = std::chrono::minutes(5);
  RouteBindings b = s.Bindings();
  b.guards["token"] = [](HandlerFunc next) { return next; };
  testing::Loopback server(s.HandlerWith(b).value());
  ASSERT_TRUE(server.ok());
  const std::string path = "/api/v1/builds/01JQBUILD/artifacts/godot.linuxbsd.editor.x86_64.zip";

  Reply redirect = server.Call("GET", path);
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  EXPECT_EQ(redirect.Header("x-artifact-sha256"), put->SHA256);
  const std::string location = redirect.Header("location");
  ASSERT_TRUE(location.starts_with(cfg->Endpoint)) << location;
  EXPECT_NE(location.find("X-Amz-Signature="), std::string::npos) << location;

  // The link works on its own, and the store names the file as the server would.
  Reply direct = Fetch("GET", location);
  EXPECT_EQ(direct.status, 200) << direct.body.substr(0, 300);
  EXPECT_EQ(direct.body, content);
  EXPECT_EQ(direct.Header("content-disposition"),
            "attachment; filename=\"godot.linuxbsd.editor.x86_64.zip\"");

  // A missing artifact is 404 before any link is made.
  Reply missing = server.Call("GET", "/api/v1/builds/01JQBUILD/artifacts/other.zip");
  EXPECT_EQ(missing.status, 404) << missing.body;

  // With redirects off the bytes come through the server.
  s.ProxyDownloads = true;
  testing::Loopback proxy(s.HandlerWith(b).value());
  Reply proxied = proxy.Call("GET", path);
  EXPECT_EQ(proxied.status, 200);
  EXPECT_EQ(proxied.body, content);
  EXPECT_EQ(proxied.Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(proxied.Header("x-artifact-sha256"), put->SHA256);
}

}  // namespace
}  // namespace cvn::httpapi
