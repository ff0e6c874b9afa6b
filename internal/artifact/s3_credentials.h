// Where the S3 store's signing keys come from.
//
// The chain, first match wins:
//   1. static keys from the settings, when either access_key_id or secret_access_key is set
//      (with session_token);
//   2. when no profile is named (neither the `profile` setting nor AWS_PROFILE): the
//      environment, AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY) with AWS_SECRET_ACCESS_KEY (or
//      AWS_SECRET_KEY) and AWS_SESSION_TOKEN;
//   3. the profile (the setting, else AWS_PROFILE, else "default") from the shared files:
//      the credentials files (the `credentials_files` setting, else AWS_SHARED_CREDENTIALS_FILE,
//      else ~/.aws/credentials) with sections "[name]", and the config files (`config_files`,
//      else AWS_CONFIG_FILE, else ~/.aws/config) with sections "[profile name]" or "[default]";
//      keys aws_access_key_id, aws_secret_access_key, aws_session_token. Later files override
//      earlier ones, and a credentials file overrides a config file. Missing files are skipped.
// Roles, single sign-on, credential processes and instance metadata are not supported: a named
// profile that holds no keys is an error, and so is a named profile that no file has. Without a
// named profile and with nothing found, there are no credentials and requests fail.
//
// Credentials never appear in an error text: errors name files, profiles and keys only.
//
// Thread-safety: pure functions over their arguments (and the files they read).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/artifact/s3_config.h"
#include "internal/artifact/sigv4.h"
#include "internal/base/error.h"

namespace cvn::artifact {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Resolves the chain above once. nullopt: no credentials anywhere. Errors: a named profile that
// no file has ("failed to get shared config profile, <name>"), a profile without keys, a shared
// file that exists but cannot be read.
Result<std::optional<sigv4::Credentials>> ResolveCredentials(const S3Config& cfg,
                                                             const EnvLookup& env);

}  // namespace cvn::artifact
