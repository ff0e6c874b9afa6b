// Human verification (captcha) and edge-secret settings: key decoding, defaults read through
// accessors, renderings without secrets, and the two section validators.
#include <fmt/format.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace cvn::config {
namespace {

// A decoding shorter than this is passed over in DecodedKey, and a result shorter than this is
// refused by CaptchaConfig::validate.
constexpr std::size_t kMinKeyBytes = 32;

// The file wins over the value, because a key loaded from a file leaves both fields filled. The
// value itself is never part of the result, which lets String and LogValue print it.
std::string SourceOf(const std::string& file, const std::string& value) {
  if (!file.empty()) return "file:" + file;
  if (!value.empty()) return "inline";
  return "unset";
}

}  // namespace

// Tries hexadecimal, standard base64 and URL-safe base64 in that order, and takes the first form
// that yields at least 32 bytes. Hexadecimal has to come first: 64 hex digits are also valid
// base64, which would turn them into a different key of 48 bytes.
std::string CaptchaConfig::DecodedKey() const {
  std::string_view text = TrimAsciiSpace(Key);
  if (auto b = HexDecode(text); b && b->size() >= kMinKeyBytes) return *b;
  if (auto b = Base64Decode(text); b && b->size() >= kMinKeyBytes) return *b;
  if (auto b = Base64URLDecode(text); b && b->size() >= kMinKeyBytes) return *b;
  // No form was long enough, so the trimmed text is the key. It can be shorter than 32 bytes, even
  // empty; validate is what measures it.
  return std::string(text);
}

std::string CaptchaConfig::provider() const { return Provider.empty() ? "none" : Provider; }

std::string CaptchaConfig::keySource() const { return SourceOf(KeyFile, Key); }

std::string CaptchaConfig::String() const {
  return fmt::format("captcha(enabled={} provider={} key={} access_ttl={})", FormatBool(Enabled),
                     provider(), keySource(), FormatDuration(AccessTTL));
}

logging::Value CaptchaConfig::LogValue() const {
  const std::string p = provider();
  const std::string source = keySource();
  return logging::Value({
      {"enabled", Enabled},
      {"provider", p},
      {"key_source", source},
      {"waf_sdk_url", AWSWAF.SDKURL},
      {"challenge_ttl", ChallengeTTL},
      {"access_ttl", AccessTTL},
      {"refresh_ttl", RefreshTTL},
      {"session_max_lifetime", SessionMaxLifetime},
      {"issues_per_minute", IssuesPerMinute},
  });
}

// Stops at the first failing check, so the order of the checks decides which message is reported.
// A disabled section passes unchecked, and a bad key or lifetime in it surfaces once the section
// is enabled. The prefix heads each message to give the setting's full path.
Status CaptchaConfig::validate(std::string_view prefix) const {
  if (!Enabled) return OkStatus();
  if (DecodedKey().size() < kMinKeyBytes) {
    return Error(fmt::format(
        "{}.key must decode to at least 32 bytes; generate one with `openssl rand -hex 32`",
        prefix));
  }
  // Any value here is an error, whichever provider is chosen.
  if (!Difficulty.empty()) {
    return Error(fmt::format(
        "{}.difficulty is retired: the slide-the-piece puzzle has been replaced by the edge "
        "captcha, and difficulty means nothing to it. Remove the setting and see docs/aws-waf.md",
        prefix));
  }
  const std::string p = provider();
  if (p == "aws-waf") {
    if (AWSWAF.SDKURL.empty()) {
      return Error(fmt::format(
          "{}.aws_waf.sdk_url is required when provider is {}; terraform output waf_sdk_url has it",
          prefix, Quote("aws-waf")));
    }
    auto u = URL::Parse(AWSWAF.SDKURL);
    // The leading dot requires a subdomain: for a domain D, the host a.D passes, while D itself
    // and xD are refused.
    const std::string suffix = fmt::format(".{}", kAWSWAFCaptchaSDKDomain);
    if (!u || u->Scheme != "https" || !u->Hostname().ends_with(suffix)) {
      return Error(fmt::format("{}.aws_waf.sdk_url must be an https URL under {}, not {}", prefix,
                               kAWSWAFCaptchaSDKDomain, Quote(AWSWAF.SDKURL)));
    }
  } else if (p != "none") {
    // An empty Provider was read as "none" above, so the raw field quoted here is never empty.
    return Error(fmt::format("{}.provider must be {} or {}, not {}", prefix, Quote("aws-waf"),
                             Quote("none"), Quote(Provider)));
  }
  // The order of this list is the order of reporting. device_ttl has no other check than this one.
  const std::pair<std::string_view, Duration> ttls[] = {
      {"challenge_ttl", ChallengeTTL}, {"access_ttl", AccessTTL},
      {"refresh_ttl", RefreshTTL},     {"session_max_lifetime", SessionMaxLifetime},
      {"device_ttl", DeviceTTL},
  };
  for (const auto& [key, d] : ttls) {
    if (d <= Duration::zero()) return Error(fmt::format("{}.{} must be positive", prefix, key));
  }
  // With the next check this keeps access_ttl <= refresh_ttl <= session_max_lifetime. Equal values
  // pass, such as 5 minutes for both access and refresh.
  if (RefreshTTL < AccessTTL) {
    return Error(fmt::format("{}.refresh_ttl must be at least access_ttl", prefix));
  }
  if (SessionMaxLifetime < RefreshTTL) {
    return Error(fmt::format("{}.session_max_lifetime must be at least refresh_ttl", prefix));
  }
  if (IssuesPerMinute < 1) {
    return Error(fmt::format("{}.issues_per_minute must be at least 1", prefix));
  }
  return OkStatus();
}

std::string EdgeConfig::HeaderName() const { return Header.empty() ? "X-CVN-Edge" : Header; }

std::string EdgeConfig::enforce() const { return Enforce.empty() ? "mint" : Enforce; }

std::string EdgeConfig::secretSource() const { return SourceOf(SecretFile, Secret); }

// Depends on Secret alone: a SecretFile path without a loaded secret leaves this false, although
// secretSource would show the file.
bool EdgeConfig::Enabled() const { return !Secret.empty(); }

std::string EdgeConfig::String() const {
  return fmt::format("edge(header={} secret={} enforce={})", HeaderName(), secretSource(),
                     enforce());
}

logging::Value EdgeConfig::LogValue() const {
  const std::string header = HeaderName();
  const std::string source = secretSource();
  const std::string mode = enforce();
  return logging::Value({{"header", header}, {"secret_source", source}, {"enforce", mode}});
}

// The mode is checked even when no secret is set.
Status EdgeConfig::validate(std::string_view prefix) const {
  const std::string mode = enforce();
  if (mode != "mint" && mode != "public") {
    return Error(fmt::format("{}.enforce must be {} or {}, not {}", prefix, Quote("mint"),
                             Quote("public"), Quote(Enforce)));
  }
  // An empty secret passes and leaves the section off. The length is that of the text as written,
  // with no decoding: 64 hex digits count as 64 bytes here, not 32.
  if (!Secret.empty() && Secret.size() < 32) {
    return Error(fmt::format(
        "{}.secret must be at least 32 bytes; generate one with `openssl rand -hex 32`", prefix));
  }
  return OkStatus();
}

}  // namespace cvn::config
