// The shared store behaviour table, run against the S3 store on s3rver.
#include "internal/artifact/s3_env_test.h"
#include "internal/artifact/store_behaviour_test.h"

namespace cvn::artifact::testing {
namespace {

StoreFixture MakeS3Store() {
  std::string skip;
  std::optional<S3Config> cfg = FreshBucketConfig(&skip);
  if (!cfg) return {.skip = skip};
  return {.store = NewStoreWithBucket(*cfg)};
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreBehaviourTest,
                         ::testing::Values(StoreBackend{"S3", MakeS3Store}), PrintBackend);

}  // namespace
}  // namespace cvn::artifact::testing
