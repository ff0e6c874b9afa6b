// No secret reaches a message or a rendering: every secret setting holds a marker value, every
// section renders itself (String and LogValue through the logger) and every validation and
// Require error is produced; the marker appears nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/config_fixture_test.h"
#include "internal/config/decode.h"
#include "internal/config/validate_cases.h"

namespace cvn::config {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;
using testing::kMarker;
using testing::MarkerBase;
using ::testing::Not;
using testing::ValidationCase;

TEST(SecretMarkerTest, NoValidationOrRequireErrorHoldsASecret) {
  std::vector<ValidationCase> cases = testing::ValidationCases();
  for (ValidationCase& c : testing::RequireCases()) cases.push_back(std::move(c));
  int errors = 0;
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = MarkerBase();
    c.change(cfg);
    for (ForgeConfig& f : cfg.Modules.Forges) f.Token = kMarker;
    Status st = c.check(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    // The very error the case is about, not some other one the secrets caused.
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(kMarker)));
    ++errors;
  }
  EXPECT_GT(errors, 90);
}

// A configuration per connection form, every secret set to the marker.
std::vector<Config> MarkerConfigs() {
  Config base = MarkerBase();
  base.Captcha.Enabled = true;
  base.Captcha.KeyFile = "/run/captcha-key";
  base.Captcha.AWSWAF.APIKeyFile = "/run/waf-key";
  base.Edge.SecretFile = "/run/edge";
  ForgeConfig forge;
  forge.Host = "github.com";
  forge.Kind = "github";
  forge.Token = kMarker;
  base.Modules.Forges = {forge};

  std::vector<Config> out;
  Config fields = base;
  fields.Database.Host = "db";
  fields.Database.Name = "builds";
  fields.Database.User = "app";
  fields.Redis.Host = "cache";
  fields.Redis.User = "bob";
  out.push_back(fields);

  Config urls = base;
  urls.Database.DSN = "postgres://app:" + kMarker + "@db.example:5432/builds";
  urls.Redis.URL = "redis://bob:" + kMarker + "@cache:6379/1";
  out.push_back(urls);

  Config key_value = base;
  key_value.Database.DSN = "host=db user=app password=" + kMarker;
  // A URL that does not parse, with the password in it.
  key_value.Redis.URL = "redis://bob:" + kMarker + "@cache:port";
  out.push_back(key_value);
  return out;
}

TEST(SecretMarkerTest, NoRenderingHoldsASecret) {
  for (const Config& cfg : MarkerConfigs()) {
    SCOPED_TRACE(cfg.Database.String());
    std::vector<std::string> texts = {
        cfg.Database.String(),
        cfg.Database.addressing().address,
        cfg.Database.addressing().database,
        cfg.Database.addressing().user,
        cfg.Redis.String(),
        cfg.Redis.addr(),
        cfg.Modules.Forges[0].String(),
        cfg.Build.Registry.String(),
        cfg.Captcha.String(),
        cfg.Captcha.keySource(),
        cfg.Edge.String(),
        cfg.Edge.secretSource(),
    };
    CapturedLog log;
    log.logger.Info("sections", {{"database", cfg.Database},
                                 {"redis", cfg.Redis},
                                 {"captcha", cfg.Captcha},
                                 {"edge", cfg.Edge}});
    texts.push_back(log.All());
    for (const std::string& t : texts) EXPECT_THAT(t, Not(HasSubstr(kMarker)));
    // The renderings did run: the log line holds every group.
    EXPECT_THAT(log.All(), HasSubstr("database.host="));
    EXPECT_THAT(log.All(), HasSubstr("edge.secret_source=file:/run/edge"));

    auto opts = cfg.Redis.Options();
    if (!opts.has_value()) {
      EXPECT_THAT(opts.error().Text(), Not(HasSubstr(kMarker)));
    }
  }
}

TEST(SecretMarkerTest, NoDecodeErrorHoldsASecret) {
  const std::string rows[] = {
      "database:\n  password: " + kMarker + "\n  passwrd: " + kMarker + "\n",
      "edge:\n  secret: [" + kMarker + "]\n",
      "captcha:\n  key: {k: " + kMarker + "}\n",
      "redis:\n  password: " + kMarker + "\n  password: " + kMarker + "\n",
      "build:\n  registry: {password: " + kMarker + "\n",
  };
  for (const std::string& yaml : rows) {
    SCOPED_TRACE(yaml);
    Config cfg = Default();
    Status st = decodeStrict(yaml, cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(kMarker)));
  }
}

}  // namespace
}  // namespace cvn::config
