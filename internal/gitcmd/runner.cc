#include "internal/gitcmd/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace cvn::gitcmd {

namespace {

// Variables passed on by name.
constexpr std::string_view kPassedNames[] = {
    "PATH",
    "HOME",
    "TMPDIR",
    "TZ",
    "LANG",
    "LANGUAGE",
    "SSH_AUTH_SOCK",
    "GIT_SSH",
    "GIT_SSH_COMMAND",
    "GIT_SSH_VARIANT",
    "http_proxy",
    "https_proxy",
    "no_proxy",
    "all_proxy",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
    "GIT_SSL_CAINFO",
    "GIT_SSL_CAPATH",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
    "GIT_CONFIG_NOSYSTEM",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    "GIT_CONFIG_COUNT",
    "XDG_CONFIG_HOME",
    "GIT_EXEC_PATH",
};

// Variables passed on by prefix.
constexpr std::string_view kPassedPrefixes[] = {"LC_", "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"};

std::string_view NameOf(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool Passed(std::string_view name) {
  for (std::string_view n : kPassedNames) {
    if (n == name) return true;
  }
  for (std::string_view p : kPassedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// The allowed entries of the server's environment, without any named in `replaced`.
std::vector<std::string> Filtered(std::initializer_list<std::string_view> replaced) {
  std::vector<std::string> out;
  for (std::string& entry : Environ()) {
    std::string_view name = NameOf(entry);
    if (!Passed(name)) continue;
    bool drop = false;
    for (std::string_view r : replaced) drop = drop || r == name;
    if (!drop) out.push_back(std::move(entry));
  }
  return out;
}

bool IsSafeShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// Where the authority of a URL in free text ends.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\r' || c == '<' || c == '>';
}

}  // namespace

std::string RedactURLs(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
      out.append(text.substr(pos, end - pos));
    } else {
      out.append(text.substr(pos, start - pos));
      out.append("xxxxx");
      out.append(text.substr(start + at, end - start - at));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string ShellQuote(std::string_view word) {
  bool safe = !word.empty();
  for (char c : word) safe = safe && IsSafeShellChar(c);
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string Runner::SSHCommand() const {
  if (AnonymousSSH) {
    std::string cmd =
        "ssh -F /dev/null -o IdentityAgent=none -o PubkeyAuthentication=no -o BatchMode=yes";
    if (InsecureSkipHostKeyCheck) {
      cmd += " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
    } else if (!KnownHostsPath.empty()) {
      cmd +=
          " -o StrictHostKeyChecking=yes -o " + ShellQuote("UserKnownHostsFile=" + KnownHostsPath);
    }
    return cmd;
  }
  if (SSHKeyPath.empty()) return "";
  std::string cmd = "ssh -i " + ShellQuote(SSHKeyPath) +
                    " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=";
  if (InsecureSkipHostKeyCheck) {
    cmd += "no -o UserKnownHostsFile=/dev/null";
  } else {
    cmd += "yes -o " + ShellQuote("UserKnownHostsFile=" + KnownHostsPath);
  }
  return cmd;
}

const std::vector<ConfigEntry>& ObjectCheckConfig() {
  static const std::vector<ConfigEntry> entries = [] {
    std::vector<ConfigEntry> out = {{"transfer.fsckObjects", "true"}};
    // Names a checkout would write outside its tree or into git's own directory, which git only
    // warns about, are errors here.
    for (const char* id : {"hasDot", "hasDotdot", "hasDotgit", "fullPathname", "emptyName",
                           "gitmodulesPath", "gitmodulesUrl", "gitmodulesName"}) {
      out.push_back({std::string("fetch.fsck.") + id, "error"});
    }
    // Complaints about the person and date lines of commits and tags: histories written by
    // early or odd tools carry them, and they change nothing in the files a build sees.
    for (const char* id : {"badDate", "badDateOverflow", "badEmail", "badName", "badTimezone",
                           "missingEmail", "missingNameBeforeEmail", "missingSpaceBeforeDate",
                           "missingSpaceBeforeEmail", "zeroPaddedDate"}) {
      out.push_back({std::string("fetch.fsck.") + id, "ignore"});
    }
    return out;
  }();
  return entries;
}

void AppendConfig(std::vector<std::string>& env, const std::vector<ConfigEntry>& entries) {
  if (entries.empty()) return;
  long count = 0;
  for (auto it = env.begin(); it != env.end();) {
    if (NameOf(*it) != "GIT_CONFIG_COUNT") {
      ++it;
      continue;
    }
    count = std::max(0L, std::strtol(it->c_str() + sizeof("GIT_CONFIG_COUNT"), nullptr, 10));
    it = env.erase(it);
  }
  for (const ConfigEntry& e : entries) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", count, e.Key));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", count, e.Value));
    ++count;
  }
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", count));
}

namespace {

constexpr std::string_view kConfigKey = "cvn.gitcmd.config";

// The entries of every WithConfig on the way from `ctx` to the root, outermost first.
using ConfigList = std::vector<ConfigEntry>;

}  // namespace

Context WithConfig(const Context& ctx, std::vector<ConfigEntry> entries) {
  ConfigList all;
  if (const auto* outer = ctx.ValueAs<ConfigList>(kConfigKey)) all = *outer;
  all.insert(all.end(), std::make_move_iterator(entries.begin()),
             std::make_move_iterator(entries.end()));
  return WithValue(ctx, std::string(kConfigKey), std::move(all));
}

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env = Filtered({"GIT_TERMINAL_PROMPT"});
  AppendConfig(env, ObjectCheckConfig());
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

std::vector<std::string> Runner::env() const {
  std::string ssh = SSHCommand();
  if (ssh.empty()) return BaseEnv();
  std::vector<std::string> env =
      AnonymousSSH
          ? Filtered({"GIT_TERMINAL_PROMPT", "GIT_SSH_COMMAND", "GIT_SSH", "SSH_AUTH_SOCK"})
          : Filtered({"GIT_TERMINAL_PROMPT", "GIT_SSH_COMMAND"});
  AppendConfig(env, ObjectCheckConfig());
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_SSH_COMMAND=" + ssh);
  return env;
}

Result<std::string> Runner::Run(const Context& ctx, const std::vector<std::string>& args) const {
  ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.emplace_back("git");
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env();
  if (const auto* extra = ctx.ValueAs<ConfigList>(kConfigKey)) AppendConfig(opts.env, *extra);
  Result<ProcessOutput> out = RunProcess(ctx, std::move(opts));
  if (out.has_value()) return std::string(TrimAsciiSpace(out->stdout_data));

  std::string what = "git";
  for (const std::string& a : args) {
    what.push_back(' ');
    what.append(a);
  }
  return Error::WithCause(RedactURLs(WrapProcessError(out.error(), what).Text()), out.error());
}

}  // namespace cvn::gitcmd
