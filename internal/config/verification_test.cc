// Challenge key decoding and the captcha and edge renderings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/config/config.h"
#include "internal/config/config_fixture_test.h"

namespace cvn::config {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;

// 32 bytes whose base64 forms hold "+" and "/" (standard) or "-" and "_" (URL-safe), so that
// each decoder accepts only its own form.
std::string KeyBytes() {
  std::string b;
  // The bytes run from 0xfb down to 0xdc. The first two, 0xfb 0xfa, start with the six-bit groups
  // 62 and 63, which are "+/" in standard base64 and "-_" in the URL-safe form.
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<char>(0xfb - i));
  return b;
}

TEST(DecodedKeyTest, FirstFormThatGivesThirtyTwoBytes) {
  const std::string bytes = KeyBytes();
  const std::string hex64 = HexEncode(bytes);
  const std::string std44 = Base64Encode(bytes);
  const std::string url43 = Base64URLEncode(bytes);
  // 32 bytes are ten groups of three and two left over: 40 characters, then three more and one "="
  // of padding.
  ASSERT_EQ(std44.size(), 44u);
  ASSERT_EQ(url43.size(), 43u);
  // Leaves the padding out, so that the two forms are known to differ in their alphabet and not
  // just in length.
  ASSERT_NE(std44.substr(0, 43), url43);

  const std::string hex32(32, 'a');  // 16 bytes as hexadecimal, 24 as base64
  struct Row {
    std::string name, key, want;
  };
  // The first four rows reach the same 32 bytes through different decoders. In the last three no
  // decoder yields enough bytes, so the trimmed text comes back.
  const Row rows[] = {
      {"64 hex digits", hex64, bytes},
      {"upper-case hex with blanks around", "  \n" + HexEncode(bytes) + "\t\n", bytes},
      {"padded standard base64", std44, bytes},
      {"unpadded URL-safe base64", url43, bytes},
      {"32 hex digits are their own text", hex32, hex32},
      {"short text is itself", " short ", "short"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CaptchaConfig c;
    c.Key = r.key;
    EXPECT_EQ(c.DecodedKey(), r.want);
  }

  // A 32-digit key passes validation as 32 text bytes.
  Config cfg = Default();
  // Without this the key would not be looked at, since validation skips a disabled captcha
  // section.
  cfg.Captcha.Enabled = true;
  cfg.Captcha.Key = hex32;
  EXPECT_TRUE(cfg.Validate().has_value());
}

TEST(CaptchaRenderingTest, StringAndLogValue) {
  CaptchaConfig c;
  EXPECT_EQ(c.keySource(), "unset");
  EXPECT_EQ(c.String(), "captcha(enabled=false provider=none key=unset access_ttl=5m0s)");
  // Clearing the field makes the answer come from the accessor's fallback and not from a value the
  // struct starts with.
  c.Provider.clear();
  EXPECT_EQ(c.provider(), "none");

  c.Enabled = true;
  c.Key = std::string(64, 'a');
  c.Provider = "aws-waf";
  c.AccessTTL = std::chrono::seconds(90);
  EXPECT_EQ(c.keySource(), "inline");
  EXPECT_EQ(c.String(), "captcha(enabled=true provider=aws-waf key=inline access_ttl=1m30s)");

  // Key is still set here, which shows that the file takes precedence. The blank in the path makes
  // the log quote the value, while keySource returns it bare.
  c.KeyFile = "/run/secrets/captcha key";
  EXPECT_EQ(c.keySource(), "file:/run/secrets/captcha key");
  c.AWSWAF.SDKURL = "https://a.captcha-sdk.awswaf.com/jsapi.js";

  CapturedLog log;
  log.logger.Info("captcha", {{"captcha", c}});
  // The nested value is flattened into dotted names under "captcha". The closing newline pins
  // issues_per_minute as the last field, so a field appended to LogValue fails here.
  EXPECT_THAT(log.All(), HasSubstr("captcha.enabled=true captcha.provider=aws-waf "
                                   "captcha.key_source=\"file:/run/secrets/captcha key\" "
                                   "captcha.waf_sdk_url=https://a.captcha-sdk.awswaf.com/jsapi.js "
                                   "captcha.challenge_ttl=2m0s captcha.access_ttl=1m30s "
                                   "captcha.refresh_ttl=5m0s captcha.session_max_lifetime=12h0m0s "
                                   "captcha.issues_per_minute=5\n"));
}

TEST(EdgeRenderingTest, DefaultsAndSources) {
  EdgeConfig e;
  EXPECT_EQ(e.HeaderName(), "X-CVN-Edge");
  EXPECT_EQ(e.enforce(), "mint");
  EXPECT_FALSE(e.Enabled());
  EXPECT_EQ(e.String(), "edge(header=X-CVN-Edge secret=unset enforce=mint)");

  e.Header = "X-Edge-Key";
  e.Enforce = "public";
  e.Secret = std::string(40, 's');
  EXPECT_TRUE(e.Enabled());
  EXPECT_EQ(e.String(), "edge(header=X-Edge-Key secret=inline enforce=public)");
  // Secret stays set, so the rendering has to prefer the path over "inline".
  e.SecretFile = "/run/edge";
  EXPECT_EQ(e.String(), "edge(header=X-Edge-Key secret=file:/run/edge enforce=public)");

  CapturedLog log;
  // Logs a fresh EdgeConfig, because e no longer holds the defaults.
  log.logger.Info("edge", {{"edge", EdgeConfig()}});
  EXPECT_THAT(log.All(),
              HasSubstr("edge.header=X-CVN-Edge edge.secret_source=unset edge.enforce=mint\n"));
}

class KeyFileTest : public testing::EnvTest {};

TEST_F(KeyFileTest, KeyFromFileRendersItsPath) {
  testing::TempDir dir;
  // The newline at the end of the file must be gone after loading; Key is compared with the 64
  // digits alone.
  std::string key_file = dir.Write("key", std::string(64, 'b') + "\n");
  Set("CVN_CAPTCHA_ENABLED", "1");
  Set("CVN_CAPTCHA_KEY_FILE", key_file);
  auto cfg = Load("");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Captcha.Key, std::string(64, 'b'));
  // 32 bytes show that the digits were read as hexadecimal; as base64 they would give 48.
  EXPECT_EQ(cfg->Captcha.DecodedKey().size(), 32u);
  EXPECT_EQ(cfg->Captcha.String(),
            "captcha(enabled=true provider=none key=file:" + key_file + " access_ttl=5m0s)");
}

}  // namespace
}  // namespace cvn::config
