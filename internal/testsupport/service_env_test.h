// Where a test service listens, read from the environment that scripts/test.sh sets. Without the
// setting a test is skipped, or fails when CVN_TEST_REQUIRE_SERVICES=1 (the test command's
// setting), so that a service missing in CI cannot pass for a green run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace cvn::testsupport {

// The value of `var`, or "" when it is unset or empty.
inline std::string ServiceEnv(const char* var) {
  const char* value = std::getenv(var);
  return value == nullptr ? std::string() : std::string(value);
}

// Whether a missing service is a failure rather than a reason to skip.
inline bool ServicesRequired() {
  const char* require = std::getenv("CVN_TEST_REQUIRE_SERVICES");
  return require != nullptr && std::string_view(require) == "1";
}

}  // namespace cvn::testsupport

// In a test body or SetUp: ends the test (skipped, or failed when services are required) unless
// the service setting `var` (a string literal) is set; stores its value in `out`.
#define CVN_SERVICE_ENV_OR_SKIP(var, out)                           \
  do {                                                              \
    (out) = ::cvn::testsupport::ServiceEnv(var);                    \
    if ((out).empty()) {                                            \
      if (::cvn::testsupport::ServicesRequired()) {                 \
        FAIL() << var " is not set (start scripts/services.sh)";    \
      }                                                             \
      GTEST_SKIP() << var " is not set; start scripts/services.sh"; \
    }                                                               \
  } while (0)
