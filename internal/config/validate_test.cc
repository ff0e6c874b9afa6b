#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/config_fixture_test.h"
#include "internal/config/validate_cases.h"

namespace cvn::config {
namespace {

using testing::RequireCases;
using testing::ValidationCase;
using testing::ValidationCases;

void RunCases(const std::vector<ValidationCase>& cases) {
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Default();
    c.change(cfg);
    Status st = c.check(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// Each check of Validate in its order, with its exact message; a case that combines two
// problems shows that the earlier check is the one reported.
TEST(ValidateTest, EveryCheckWithItsMessage) { RunCases(ValidationCases()); }

TEST(RequireTest, DatabaseRedisCaptcha) { RunCases(RequireCases()); }

class RegistryFileTest : public testing::EnvTest {};

TEST_F(RegistryFileTest, PasswordFileWithoutUserFailsAfterItWasRead) {
  testing::TempDir dir;
  std::string pw = dir.Write("pw", "secret\n");
  std::string yaml = dir.Write("c.yaml", "build:\n  registry:\n    password_file: " + pw + "\n");
  auto cfg = Load(yaml);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(),
            "build.registry.username is required when a password or password_file is set");
}

}  // namespace
}  // namespace cvn::config
