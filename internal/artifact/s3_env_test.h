// Test support: the s3rver that scripts/services.sh starts, and a fresh bucket per test.
//
// CVN_TEST_S3_ENDPOINT names the server (CVN_TEST_S3_ACCESS_KEY_ID and
// CVN_TEST_S3_SECRET_ACCESS_KEY its keys, "S3RVER" by default). Without it a test skips, unless
// CVN_TEST_REQUIRE_SERVICES=1, where a missing server fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/artifact/s3_store.h"
#include "internal/artifact/s3_store_peer_test.h"
#include "internal/base/crypto.h"

namespace cvn::artifact::testing {

inline std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Settings for a new, empty bucket on the test server, or nullopt with *skip set.
inline std::optional<S3Config> FreshBucketConfig(std::string* skip) {
  const std::string endpoint = EnvOr("CVN_TEST_S3_ENDPOINT", "");
  if (endpoint.empty()) {
    if (EnvOr("CVN_TEST_REQUIRE_SERVICES", "") == "1") {
      ADD_FAILURE() << "CVN_TEST_S3_ENDPOINT is not set but CVN_TEST_REQUIRE_SERVICES=1";
    }
    *skip = "CVN_TEST_S3_ENDPOINT is not set (start scripts/services.sh)";
    return std::nullopt;
  }
  S3Config cfg;
  cfg.Endpoint = endpoint;
  cfg.Bucket = "cvn-test-" + HexEncode(RandomBytes(6).value_or("random"));
  cfg.Prefix = "artifacts";
  cfg.UsePathStyle = true;
  cfg.AccessKeyID = EnvOr("CVN_TEST_S3_ACCESS_KEY_ID", "S3RVER");
  cfg.SecretAccessKey = EnvOr("CVN_TEST_S3_SECRET_ACCESS_KEY", "S3RVER");
  return cfg;
}

// A store over a bucket that this call creates.
inline std::shared_ptr<S3Store> NewStoreWithBucket(const S3Config& cfg) {
  Result<std::shared_ptr<S3Store>> store = NewS3Store(Context(), cfg);
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  if (!store) return nullptr;
  Status created = S3StorePeer::ClientOf(**store).CreateBucket(Context(), cfg.Bucket);
  EXPECT_TRUE(created.has_value()) << created.error().Text();
  return created ? *store : nullptr;
}

}  // namespace cvn::artifact::testing
