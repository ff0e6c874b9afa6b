/*
 * Builds the configuration by layering sources onto one record that each step edits in place,
 * stopping at the first failure. The YAML decoder, the environment and the secret files overwrite
 * fields in turn, so validation judges only final values. The directory helpers and the image tag
 * warning derive text from a record, and the two renderers mask a secret before it reaches the
 * formatter.
 */
#include "internal/config/config.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <thread>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/config/decode.h"
#include "internal/config/env.h"
#include "internal/config/patterns.h"

namespace cvn::config {

// Initialisation of a function-local static is thread-safe, so concurrent first callers still
// share one set.
const Patterns& GetPatterns() {
  // Both patterns are compiled together, once; never destroyed, so no exit-time ordering issue.
  static const Patterns* patterns = new Patterns{
      .release_tag = std::make_unique<RE2>(R"(^v[0-9]+\.[0-9]+\.[0-9]+$)"),
      .image_tag = std::make_unique<RE2>(R"(^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$)"),
  };
  return *patterns;
}

Config Default() {
  Config cfg;  // the default member initialisers are the built-in defaults
  cfg.Build.Jobs = UsableCPUs();
  return cfg;
}

Result<Config> Load(std::string_view path) {
  Config cfg = Default();
  if (!path.empty()) {
    auto data = ReadFile(std::string(path));
    if (!data) {
      // Only absence is tolerated; a directory or an unreadable file stops the load.
      if (!Is(data.error(), ErrNotExist)) return Wrap(data.error(), fmt::format("read {}", path));
    } else {
      // Decodes onto the defaults, so a file holding just build.workers: 3 leaves the other fields
      // alone.
      auto decoded = decodeStrict(*data, cfg);
      if (!decoded) return Wrap(decoded.error(), fmt::format("parse {}", path));
    }
  }
  CVN_RETURN_IF_ERROR(applyEnv(cfg));
  // Runs once the file and environment have settled the paths; the references point into cfg, so
  // contents land there directly.
  CVN_RETURN_IF_ERROR(resolveSecretFiles(cfg.secretRefs()));
  CVN_RETURN_IF_ERROR(cfg.Validate());
  return cfg;
}

std::string Config::ArtifactDir() const { return JoinPath(DataDir, "artifacts"); }
std::string Config::CacheDir() const { return JoinPath(DataDir, "cache"); }
std::string Config::LogDir() const { return JoinPath(DataDir, "logs"); }
std::string Config::WorkDir() const { return JoinPath(DataDir, "workspaces"); }

std::string BuildConfig::ImageTagWarning() const {
  if (ImageTag.empty() || ImageTag == "latest" ||
      RE2::FullMatch(ImageTag, *GetPatterns().release_tag)) {
    return "";
  }
  return "build.image_tag is not a release version, and no release publishes a tag of any other "
         "shape (scripts/publish-toolchain-images.sh and scripts/release.sh both require "
         "vMAJOR.MINOR.PATCH); the toolchain images must have been pushed by hand, or the first "
         "build will fail pulling them";
}

namespace {
// Both results are string literals, so the returned view does not depend on the argument's
// lifetime.
std::string_view Redacted(const std::string& secret) { return secret.empty() ? "" : "[redacted]"; }
}  // namespace

std::string ForgeConfig::String() const {
  // Doubled braces print as single literal ones.
  return fmt::format("{{Host:{} Kind:{} Token:{} TokenFile:{} BaseURL:{}}}", Host, Kind,
                     Redacted(Token), TokenFile, BaseURL);
}

std::string RegistryConfig::String() const {
  return fmt::format("{{Server:{} Username:{} Password:{} PasswordFile:{}}}", Server, Username,
                     Redacted(Password), PasswordFile);
}

}  // namespace cvn::config
