#include "internal/config/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/config/fields.h"
#include "internal/config/numbers.h"

namespace cvn::config {
namespace {

std::string Var(std::string_view suffix) { return fmt::format("{}{}", kEnvPrefix, suffix); }

Result<std::optional<std::int64_t>> EnvIntIn(std::string_view name, std::int64_t min,
                                             std::int64_t max) {
  auto text = EnvText(name);
  if (!text) return std::optional<std::int64_t>();
  std::int64_t v = 0;
  switch (ParseInteger(*text, false, min, max, &v)) {
    case NumberParse::kOk:
      return std::optional<std::int64_t>(v);
    case NumberParse::kNotANumber:
      return std::optional<std::int64_t>();
    case NumberParse::kOutOfRange:
      break;
  }
  return Error(fmt::format("{} {} is out of range (want {} to {})", name, *text, min, max));
}

// Setters for one variable each: apply the value when the variable applies.
void SetText(std::string_view name, std::string& field) {
  if (auto v = EnvText(name)) field = std::move(*v);
}
Status SetInt(std::string_view name, std::int64_t& field) {
  CVN_ASSIGN_OR_RETURN(auto v, envInt(name));
  if (v) field = *v;
  return OkStatus();
}
Status SetInt32(std::string_view name, std::int32_t& field) {
  CVN_ASSIGN_OR_RETURN(auto v, EnvInt32(name));
  if (v) field = *v;
  return OkStatus();
}
void SetFloat(std::string_view name, double& field) {
  if (auto v = envFloat(name)) field = *v;
}
void SetDuration(std::string_view name, Duration& field) {
  if (auto v = envDuration(name)) field = *v;
}
void SetBool(std::string_view name, bool& field) {
  if (auto v = envBool(name)) field = *v;
}
void SetList(std::string_view name, std::vector<std::string>& field) {
  if (auto v = EnvList(name)) field = std::move(*v);
}

// The distcc switch: any set value decides; only "1", "true" and "yes" (any case) turn it on.
void SetDistccSwitch(std::string_view name, bool& field) {
  auto v = EnvText(name);
  if (!v) return;
  const std::string l = AsciiLower(*v);
  field = *v == "1" || l == "true" || l == "yes";
}

std::string TrimTrailingLineBreaks(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> EnvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::optional<std::int64_t>> envInt(std::string_view name) {
  return EnvIntIn(name, std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max());
}

Result<std::optional<std::int64_t>> envInt64(std::string_view name) { return envInt(name); }

Result<std::optional<std::int32_t>> EnvInt32(std::string_view name) {
  CVN_ASSIGN_OR_RETURN(auto v, EnvIntIn(name, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max()));
  if (!v) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*v));
}

std::optional<double> envFloat(std::string_view name) {
  auto text = EnvText(name);
  if (!text) return std::nullopt;
  return ParseDecimalFloat(*text);
}

std::optional<Duration> envDuration(std::string_view name) {
  auto text = EnvText(name);
  if (!text) return std::nullopt;
  auto d = ParseDuration(*text);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<bool> envBool(std::string_view name) {
  auto text = EnvText(name);
  if (!text) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view w : kTrue) {
    if (*text == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (*text == w) return false;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> EnvList(std::string_view name) {
  auto text = EnvText(name);
  if (!text) return std::nullopt;
  std::vector<std::string> fields;
  for (std::string_view f : SplitAsciiFields(*text)) fields.emplace_back(f);
  return fields;
}

namespace {

// Variable names follow the key path: the path upper-cased, dots turned into underscores, after
// the section's prefix ("database.ssl_root_cert" is CVN_DATABASE_SSL_ROOT_CERT). The renames
// below are the names that do not. `key` is a key path within the walked record; an entry whose
// key ends in "." renames every key below it, and the longest matching entry wins.
struct Rename {
  std::string_view key;
  std::string_view name;  // follows the walk's prefix
};

// Under "CVN_", for the sections walked from the top.
constexpr Rename kRenames[] = {
    {"build.", ""},  // CVN_WORKERS, CVN_IMAGE_TAG, CVN_DISTCC_HOSTS, ...
    {"build.registry.", "BUILD_REGISTRY_"},
    {"build.timeout", "BUILD_TIMEOUT"},
    {"build.lease", "BUILD_LEASE"},
    {"build.heartbeat_interval", "BUILD_HEARTBEAT_INTERVAL"},
    {"build.poll_interval", "BUILD_POLL_INTERVAL"},
    {"build.max_attempts", "BUILD_MAX_ATTEMPTS"},
    {"artifacts.backend", "ARTIFACT_BACKEND"},
    {"artifacts.download_ttl", "DOWNLOAD_TTL"},
    {"auth.", ""},
    {"rate_limit.max_streams_per_token", "MAX_STREAMS_PER_TOKEN"},
    {"logging.", "LOG_"},
};

// Under the prefix given to applyS3Env: two TLS settings carry no "TLS_" in their names.
constexpr Rename kS3Renames[] = {
    {"tls.ca_bundle_path", "CA_BUNDLE_PATH"},
    {"tls.insecure_skip_verify", "INSECURE_SKIP_VERIFY"},
};

// Settings with no variable: structured values (maps, lists of records) have none either.
constexpr std::string_view kNoVariable[] = {
    "build.memory", "build.cpus", "artifacts.proxy_downloads",
    "captcha.difficulty",  // retired: see CheckRetiredPuzzleEnv
};

// Older names, applied just before the current name of the same setting, so that the current
// name wins when both are set.
struct Legacy {
  std::string_view name;  // under "CVN_"
  std::string_view key;
};
constexpr Legacy kLegacy[] = {
    {"HUMAN_REDIS_URL", "redis.url"},
    {"HUMAN_ENABLED", "captcha.enabled"},
};

// Variables of retired features, refused at start-up (in this order).
constexpr std::string_view kRetiredTurnstile[] = {"TURNSTILE_SECRET", "TURNSTILE_SITE_KEY"};
constexpr std::string_view kRetiredPuzzle = "CAPTCHA_DIFFICULTY";

// The one variable read as the distcc switch instead of as a boolean.
constexpr std::string_view kDistccSwitch = "build.distcc.enabled";

std::string JoinKey(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// The name of the variable for `key`, after the walk's prefix; nullopt when it has none.
std::optional<std::string> NameOf(std::string_view key, std::span<const Rename> renames) {
  for (std::string_view none : kNoVariable) {
    if (key == none) return std::nullopt;
  }
  const Rename* best = nullptr;
  for (const Rename& r : renames) {
    const bool match = r.key.ends_with('.') ? key.starts_with(r.key) : key == r.key;
    if (match && (best == nullptr || r.key.size() > best->key.size())) best = &r;
  }
  std::string name = best == nullptr
                         ? std::string(key)
                         : fmt::format("{}{}", best->name, key.substr(best->key.size()));
  for (char& ch : name) {
    if (ch == '.') ch = '_';
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return name;
}

// Field types a variable can set; everything else (records aside) has no variable.
template <class T>
concept Settable = std::same_as<T, std::string> || std::same_as<T, std::int64_t> ||
    std::same_as<T, std::int32_t> || std::same_as<T, double> || std::same_as<T, Duration> ||
    std::same_as<T, bool> || std::same_as<T, std::vector<std::string>>;

// Sets one setting from its variable, by the kind of the setting's type.
struct Applier {
  Status operator()(const std::string& name, std::string_view, std::string& field) const {
    SetText(name, field);
    return OkStatus();
  }
  Status operator()(const std::string& name, std::string_view, std::int64_t& field) const {
    return SetInt(name, field);
  }
  Status operator()(const std::string& name, std::string_view, std::int32_t& field) const {
    return SetInt32(name, field);
  }
  Status operator()(const std::string& name, std::string_view, double& field) const {
    SetFloat(name, field);
    return OkStatus();
  }
  Status operator()(const std::string& name, std::string_view, Duration& field) const {
    SetDuration(name, field);
    return OkStatus();
  }
  Status operator()(const std::string& name, std::string_view key, bool& field) const {
    if (key == kDistccSwitch) {
      SetDistccSwitch(name, field);
    } else {
      SetBool(name, field);
    }
    return OkStatus();
  }
  Status operator()(const std::string& name, std::string_view,
                    std::vector<std::string>& field) const {
    SetList(name, field);
    return OkStatus();
  }
};

// Calls `visit(name, key, field)` for every variable of `rec` and of the records nested in it
// (except those in `skip`, which have appliers of their own), in the key table's order, legacy
// names first. `path` is the record's key path, `prefix` what every name starts with. Stops at
// the first failure.
template <Record T, class V>
Status VisitRecord(T& rec, std::string_view path, std::string_view prefix,
                   std::span<const Rename> renames, V& visit,
                   std::initializer_list<std::string_view> skip = {}) {
  Status result = OkStatus();
  Fields(rec, [&](std::string_view name, auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    if (!result) return;
    const std::string key = JoinKey(path, name);
    if constexpr (Record<Field>) {
      if (std::find(skip.begin(), skip.end(), key) != skip.end()) return;
      result = VisitRecord(field, key, prefix, renames, visit);
    } else if constexpr (Settable<Field>) {
      for (const Legacy& l : kLegacy) {
        if (l.key != key || !result) continue;
        result = visit(fmt::format("{}{}", kEnvPrefix, l.name), key, field);
      }
      auto var = NameOf(key, renames);
      if (var && result) result = visit(fmt::format("{}{}", prefix, *var), key, field);
    }
  });
  return result;
}

// The section at key path `path`, under "CVN_".
template <Record T, class V>
Status VisitSection(T& rec, std::string_view path, V& v,
                    std::initializer_list<std::string_view> skip = {}) {
  return VisitRecord(rec, path, kEnvPrefix, kRenames, v, skip);
}

template <class V>
Status VisitS3(S3Config& c, std::string_view prefix, V& v) {
  return VisitRecord(c, "", prefix, kS3Renames, v);
}

// Applies the variables of the section at key path `path`.
template <Record T>
Status ApplySection(T& rec, std::string_view path) {
  Applier apply;
  return VisitSection(rec, path, apply);
}

template <class V>
Status VisitEnv(Config& cfg, V& v) {
  // The top-level settings themselves; the sections follow in a fixed order.
  Status top = OkStatus();
  Fields(cfg, [&](std::string_view key, auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    if constexpr (Settable<Field>) {
      if (top) top = v(fmt::format("{}{}", kEnvPrefix, *NameOf(key, kRenames)), key, field);
    }
  });
  CVN_RETURN_IF_ERROR(top);
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Database, "database", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Redis, "redis", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Captcha, "captcha", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Edge, "edge", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Logging, "logging", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Modules, "modules", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Build, "build", v, {"build.registry"}));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Build.Registry, "build.registry", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Docker, "docker", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Artifacts, "artifacts", v, {"artifacts.s3"}));
  CVN_RETURN_IF_ERROR(VisitS3(cfg.Artifacts.S3, Var("S3_"), v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.Auth, "auth", v));
  CVN_RETURN_IF_ERROR(VisitSection(cfg.RateLimit, "rate_limit", v));
  return VisitSection(cfg.Retention, "retention", v);
}

}  // namespace

Status applyDatabaseEnv(DatabaseConfig& c) { return ApplySection(c, "database"); }
Status applyRedisEnv(RedisConfig& c) { return ApplySection(c, "redis"); }
Status applyCaptchaEnv(CaptchaConfig& c) { return ApplySection(c, "captcha"); }
void applyEdgeEnv(EdgeConfig& c) {
  IgnoreError(ApplySection(c, "edge"), "edge variables are all text, which cannot fail");
}
void applyLoggingEnv(LoggingConfig& c) {
  IgnoreError(ApplySection(c, "logging"),
              "logging variables are text and a boolean, which cannot fail");
}
void applyBuildRegistryEnv(RegistryConfig& c) {
  IgnoreError(ApplySection(c, "build.registry"),
              "registry variables are all text, which cannot fail");
}

Status applyS3Env(S3Config& c, std::string_view prefix) {
  Applier apply;
  return VisitS3(c, prefix, apply);
}

Status applyEnv(Config& cfg) {
  Applier apply;
  return VisitEnv(cfg, apply);
}

std::vector<EnvVar> EnvVars() {
  std::vector<EnvVar> vars;
  auto record = [&](const std::string& name, std::string_view key, auto&) {
    bool legacy = false;
    for (const Legacy& l : kLegacy) legacy = legacy || name == Var(l.name);
    vars.push_back({name, std::string(key), legacy ? EnvVar::kLegacy : EnvVar::kCurrent});
    return OkStatus();
  };
  Config cfg;
  IgnoreError(VisitEnv(cfg, record), "listing sets nothing and cannot fail");
  for (std::string_view name : kRetiredTurnstile) vars.push_back({Var(name), "", EnvVar::kRetired});
  vars.push_back({Var(kRetiredPuzzle), "captcha.difficulty", EnvVar::kRetired});
  return vars;
}

std::vector<secretRef> connSecretRefs(Config& cfg) {
  return {
      {"database.dsn_file", &cfg.Database.DSNFile, &cfg.Database.DSN},
      {"database.password_file", &cfg.Database.PasswordFile, &cfg.Database.Password},
      {"redis.url_file", &cfg.Redis.URLFile, &cfg.Redis.URL},
      {"redis.password_file", &cfg.Redis.PasswordFile, &cfg.Redis.Password},
  };
}

std::vector<secretRef> s3SecretRefs(std::string_view prefix, S3Config& c) {
  return {
      {fmt::format("{}.access_key_id_file", prefix), &c.AccessKeyIDFile, &c.AccessKeyID},
      {fmt::format("{}.secret_access_key_file", prefix), &c.SecretAccessKeyFile,
       &c.SecretAccessKey},
      {fmt::format("{}.session_token_file", prefix), &c.SessionTokenFile, &c.SessionToken},
  };
}

std::vector<secretRef> Config::secretRefs() {
  std::vector<secretRef> refs = connSecretRefs(*this);
  for (secretRef& r : s3SecretRefs("artifacts.s3", Artifacts.S3)) refs.push_back(std::move(r));
  refs.push_back({"captcha.key", &Captcha.KeyFile, &Captcha.Key});
  refs.push_back({"captcha.aws_waf.api_key", &Captcha.AWSWAF.APIKeyFile, &Captcha.AWSWAF.APIKey});
  refs.push_back({"edge.secret", &Edge.SecretFile, &Edge.Secret});
  for (std::size_t i = 0; i < Modules.Forges.size(); ++i) {
    ForgeConfig& f = Modules.Forges[i];
    refs.push_back({fmt::format("modules.forges[{}].token", i), &f.TokenFile, &f.Token});
  }
  refs.push_back(
      {"build.registry.password", &Build.Registry.PasswordFile, &Build.Registry.Password});
  return refs;
}

Status resolveSecretFiles(const std::vector<secretRef>& refs) {
  for (const secretRef& ref : refs) {
    if (ref.file->empty()) continue;
    auto content = ReadFile(*ref.file);
    if (!content) return Wrap(content.error(), fmt::format("{}: read {}", ref.setting, *ref.file));
    *ref.value = TrimTrailingLineBreaks(std::move(*content));
  }
  return OkStatus();
}

Status CheckRetiredTurnstileEnv() {
  for (std::string_view suffix : kRetiredTurnstile) {
    const std::string name = Var(suffix);
    if (EnvText(name)) {
      return Error(fmt::format(
          "{} is set but Turnstile has been replaced; remove it and set captcha.key_file (or "
          "{}CAPTCHA_KEY) and captcha.provider instead",
          name, kEnvPrefix));
    }
  }
  return OkStatus();
}

Status CheckRetiredPuzzleEnv() {
  const std::string name = Var(kRetiredPuzzle);
  if (EnvText(name)) {
    return Error(fmt::format(
        "{} is set but the puzzle has been replaced by the edge captcha; remove it and set "
        "captcha.provider (or {}CAPTCHA_PROVIDER) instead",
        name, kEnvPrefix));
  }
  return OkStatus();
}

}  // namespace cvn::config
