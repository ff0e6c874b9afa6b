/*
 * Turns settings, environment lookups and INI files into one optional set of signing keys.
 * ResolveCredentials walks its sources in order and returns at the first that decides the matter.
 * ReadShared folds each file into one shared map of sections, so the order of its calls settles
 * which value wins. The environment is reached only through the lookup passed in, and a variable
 * set to an empty string counts as unset.
 */
#include "internal/artifact/s3_credentials.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"

namespace cvn::artifact {

namespace {

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

// Reads an INI file into `out`, merging over what is there. `config_style`: sections are
// "[profile name]", except "[default]". A missing file is skipped.
Status ReadShared(const std::string& path, bool config_style, Sections& out) {
  Result<std::string> text = ReadFile(path);
  if (!text) {
    // Only absence is forgiven; another read failure, such as a permission error, ends the whole
    // resolution.
    if (Is(text.error(), ErrNotExist)) return OkStatus();
    return text.error();
  }
  std::string current;
  bool in_profile = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // The last line may lack a newline, so both lengths are clamped: with "a=b" left, eol is 3 and
    // 3 characters are removed, not 4.
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    std::string_view l = TrimAsciiSpace(rest.substr(0, eol));
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      // Cleared before the header is checked, so keys under a malformed or foreign header are
      // dropped instead of landing in the section above it.
      in_profile = false;
      if (l.back() != ']') continue;
      std::string_view name = TrimAsciiSpace(l.substr(1, l.size() - 2));
      if (config_style && name != "default") {
        if (!name.starts_with("profile ") && !name.starts_with("profile\t")) continue;
        // 8 is the length of "profile" and one separator; trimming takes further blanks, so
        // "[profile  ci]" gives "ci".
        name = TrimAsciiSpace(name.substr(8));
      }
      current = std::string(name);
      in_profile = true;
      out[current];  // a section without keys still names the profile
      continue;
    }
    if (!in_profile) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so "k = a=b" stores "a=b". Only this key is overwritten; the
    // section's other keys survive from earlier files.
    out[current][std::string(TrimAsciiSpace(l.substr(0, eq)))] =
        std::string(TrimAsciiSpace(l.substr(eq + 1)));
  }
  return OkStatus();
}

std::string Home(const EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  return "";
}

std::string NonEmpty(const EnvLookup& env, std::string_view a, std::string_view b = {}) {
  if (auto v = env(a); v && !v->empty()) return *v;
  if (!b.empty()) {
    if (auto v = env(b); v && !v->empty()) return *v;
  }
  return "";
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::optional<sigv4::Credentials>> ResolveCredentials(const S3Config& cfg,
                                                             const EnvLookup& env) {
  // One key alone ends the chain too, and the other half stays empty rather than being filled from
  // a later source.
  if (!cfg.AccessKeyID.empty() || !cfg.SecretAccessKey.empty()) {
    return std::optional<sigv4::Credentials>(
        sigv4::Credentials{cfg.AccessKeyID, cfg.SecretAccessKey, cfg.SessionToken});
  }

  std::string profile = cfg.Profile.empty() ? NonEmpty(env, "AWS_PROFILE") : cfg.Profile;
  // Taken before "default" is filled in: it later decides whether a missing profile is an error or
  // just no credentials.
  const bool named = !profile.empty();
  if (!named) {
    const std::string id = NonEmpty(env, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
    const std::string secret = NonEmpty(env, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
    // Half a pair falls through to the files.
    if (!id.empty() && !secret.empty()) {
      return std::optional<sigv4::Credentials>(
          sigv4::Credentials{id, secret, NonEmpty(env, "AWS_SESSION_TOKEN")});
    }
    profile = "default";
  }

  std::vector<std::string> cred_files = cfg.CredentialsFiles;
  if (cred_files.empty()) {
    std::string f = NonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE");
    if (f.empty() && !Home(env).empty()) f = Home(env) + "/.aws/credentials";
    if (!f.empty()) cred_files.push_back(f);
  }
  std::vector<std::string> config_files = cfg.ConfigFiles;
  if (config_files.empty()) {
    std::string f = NonEmpty(env, "AWS_CONFIG_FILE");
    if (f.empty() && !Home(env).empty()) f = Home(env) + "/.aws/config";
    if (!f.empty()) config_files.push_back(f);
  }

  // Config files first, so that credentials files override them.
  Sections sections;
  for (const std::string& f : config_files) CVN_RETURN_IF_ERROR(ReadShared(f, true, sections));
  for (const std::string& f : cred_files) CVN_RETURN_IF_ERROR(ReadShared(f, false, sections));

  auto it = sections.find(profile);
  if (it == sections.end()) {
    if (named) return Error("failed to get shared config profile, " + profile);
    return std::optional<sigv4::Credentials>();
  }
  const Section& s = it->second;
  // An absent key reads as empty, so the check below treats both alike.
  auto get = [&s](const char* key) {
    auto v = s.find(key);
    return v == s.end() ? std::string() : v->second;
  };
  sigv4::Credentials creds{get("aws_access_key_id"), get("aws_secret_access_key"),
                           get("aws_session_token")};
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    if (!named) return std::optional<sigv4::Credentials>();
    return Error("shared config profile " + Quote(profile) +
                 " has no aws_access_key_id and aws_secret_access_key (roles, single sign-on and "
                 "credential processes are not supported)");
  }
  return std::optional<sigv4::Credentials>(std::move(creds));
}

}  // namespace cvn::artifact
