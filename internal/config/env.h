// Environment overrides (`CVN_` variables), files holding secrets, and the retired variables.
//
// After the configuration file has been decoded onto the defaults, Load applies the environment
// (applyEnv), then replaces each secret whose companion _file setting names a file with the
// file's content (resolveSecretFiles over Config::secretRefs), and only then validates.
//
// A variable counts as set only when its value is not empty, so the environment can change a
// setting but never clear it. A value that does not fit the kind of its setting (a word where a
// number belongs, a duration without a unit, "yes" for a boolean) is ignored without a message:
// the setting keeps its earlier value and validation judges the result. One exception: an
// integer that is well-formed but lies outside the range of its setting (beyond 64 bits, or
// beyond 32 bits for database.max_conns) fails loading with an error naming the variable, so that
// a number is never silently cut down or dropped into a different value.
//
// The environment is read when these functions run (once, on the start-up path); later changes
// have no effect. They read the process environment and must not run concurrently with code
// that changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/s3.h"

namespace cvn::config {

// Applies every configuration variable to `cfg`, in a fixed order: top-level settings, then the
// database, Redis, captcha, edge and logging sections, then modules and build (with the build
// registry), Docker, artifacts (with the S3 settings under "CVN_S3_"), auth, rate limits and
// retention. Fails only on an integer out of its setting's range.
Status applyEnv(Config& cfg);

Status applyDatabaseEnv(DatabaseConfig& c);
Status applyRedisEnv(RedisConfig& c);
Status applyCaptchaEnv(CaptchaConfig& c);
void applyEdgeEnv(EdgeConfig& c);
void applyLoggingEnv(LoggingConfig& c);
void applyBuildRegistryEnv(RegistryConfig& c);
// Reads each S3 variable as `prefix` followed by a fixed suffix ("ENDPOINT", "BUCKET", ...).
Status applyS3Env(S3Config& c, std::string_view prefix);

// One variable the configuration reads.
struct EnvVar {
  enum Use {
    kCurrent,  // sets `key`
    kLegacy,   // an older name of `key`'s variable; the current name wins when both are set
    kRetired,  // of a retired feature: refused at start-up (`key` is empty or retired too)
  };
  std::string name;
  std::string key;  // the setting's key path ("database.ssl_root_cert")
  Use use = kCurrent;
};

// Every variable, in the order applyEnv applies them, followed by the retired ones. The names
// come from the key table (fields.h): a name is the key path upper-cased with dots turned into
// underscores after "CVN_", except for a short table of renames in env.cc.
std::vector<EnvVar> EnvVars();

// Value kinds. Each returns the value when the variable is set and fits the kind, else nullopt.
//  text:     the value unchanged (not trimmed);
//  integer:  base 10 with an optional leading "+" or "-", nothing else; a well-formed value
//            outside [min, max] is an error naming the variable;
//  float:    decimal or exponent notation with an optional sign ("Inf", "NaN" and hexadecimal
//            forms do not apply);
//  duration: duration syntax; the single number 0 needs no unit;
//  boolean:  1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False;
//  list:     the value split at runs of white space.
std::optional<std::string> EnvText(std::string_view name);
Result<std::optional<std::int64_t>> envInt(std::string_view name);
Result<std::optional<std::int64_t>> envInt64(std::string_view name);
Result<std::optional<std::int32_t>> EnvInt32(std::string_view name);
std::optional<double> envFloat(std::string_view name);
std::optional<Duration> envDuration(std::string_view name);
std::optional<bool> envBool(std::string_view name);
std::optional<std::vector<std::string>> EnvList(std::string_view name);

// Rows 1 to 4 of the secret table (database dsn and password, Redis url and password).
std::vector<secretRef> connSecretRefs(Config& cfg);
// The three S3 credentials, named "<prefix>.access_key_id_file" and so on.
std::vector<secretRef> s3SecretRefs(std::string_view prefix, S3Config& c);

// For each row whose file path is set, in order: reads the file and sets the secret to its
// content with every trailing carriage return and line feed removed (nothing else: leading
// blanks and trailing spaces or tabs stay; an empty file gives an empty secret). The first file
// that cannot be read ends it with "<setting>: read <path>: <cause>".
Status resolveSecretFiles(const std::vector<secretRef>& refs);

// Start-up checks for variables of retired features: each fails when one of its variables is
// set (non-empty), with a message telling what replaced it.
Status CheckRetiredTurnstileEnv();
Status CheckRetiredPuzzleEnv();

}  // namespace cvn::config
