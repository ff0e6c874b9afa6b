// Expiry against the S3 artifact store on s3rver.
#include "internal/artifact/s3_test_env.h"
#include "internal/retention/collector_behaviour_test.h"

namespace cvn::retention::testing {
namespace {

std::shared_ptr<artifact::Store> MakeS3Store(const std::string&, std::string* skip) {
  std::optional<artifact::S3Config> cfg = artifact::testing::FreshBucketConfig(skip);
  if (!cfg) return nullptr;
  return artifact::testing::NewStoreWithBucket(*cfg);
}

INSTANTIATE_TEST_SUITE_P(Backends, ExpiryTest,
                         ::testing::Values(ArtifactBackend{"S3", MakeS3Store}), PrintBackend);

}  // namespace
}  // namespace cvn::retention::testing
