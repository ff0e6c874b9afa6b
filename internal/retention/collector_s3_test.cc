// Expiry against the S3 artifact store on s3rver.
#include "internal/retention/collector_behaviour_test.h"

namespace cvn::retention::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Backends, ExpiryTest,
                         ::testing::Values(ArtifactBackend{"S3", MakeS3Store}), PrintBackend);

}  // namespace
}  // namespace cvn::retention::testing
