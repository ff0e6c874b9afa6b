// The git runner: every git command of the sources side runs through one small value, `Runner`.
//
// `Run` starts the git command-line client from an argument vector (never through a shell), in
// its own process group that is killed at once when the Context ends, with standard input
// empty, and returns standard output trimmed of surrounding white space. The runner adds no time
// limit of its own: callers pass the job's or the request's context, or one that is never
// cancelled for clean-up.
//
// Environment: git and ssh get only what they need, never the server's own variables (which hold
// database passwords, storage keys and tokens): PATH, HOME, TMPDIR, TZ, the locale (LANG,
// LANGUAGE, LC_*), the SSH agent and SSH command settings (SSH_AUTH_SOCK, GIT_SSH,
// GIT_SSH_COMMAND, GIT_SSH_VARIANT), the proxy and CA settings of the HTTPS transport, and git's
// own configuration variables (GIT_CONFIG_NOSYSTEM, GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM,
// XDG_CONFIG_HOME, GIT_CONFIG_COUNT with its GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n). Then
// "GIT_TERMINAL_PROMPT=0" and, when a key is configured, "GIT_SSH_COMMAND=" + SSHCommand();
// these replace inherited entries of the same name.
//
// Object checks: every command gets "transfer.fsckObjects=true" (ObjectCheckConfig) through
// GIT_CONFIG_COUNT, so a clone or fetch refuses objects that git itself would not write: tree
// entries named "", ".", "..", ".git" or holding "/", duplicate or unsorted entries, and broken
// links between objects. Only commit and tag header complaints that old, real histories carry
// (odd dates, time zones and e-mail addresses) are ignored. Configuration that one call needs,
// such as the credentials of its remote, comes from the context (WithConfig) the same way and
// so never appears on a command line or in an error.
//
// Errors: a failed command gives "git <args>: <process error>: <trimmed standard error>", or
// "git <args>: <process error>" when git wrote nothing to standard error. The process error
// stays in the chain (Is(err, ErrCanceled) after a cancel, As<ExitError> for the exit status).
// User information in any URL inside the text ("https://user:token@host/...") is replaced by
// "xxxxx", so the message may be shown to users and logged; the URL handed to git keeps it.
//
// Thread-safety: a Runner is an immutable value set once at start-up; copies are
// interchangeable and `Run` may be called from any number of threads at once, each call owning
// its child process and output buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn::gitcmd {

struct Runner {
  // Private key file for SSH remotes; empty: git's own ssh set-up.
  std::string SSHKeyPath;
  // Known-hosts file that SSH host keys are checked against.
  std::string KnownHostsPath;
  // Host keys of SSH remotes are not checked.
  bool InsecureSkipHostKeyCheck = false;
  // ssh gets none of the server's identities: no key file, no agent, no ssh configuration file.
  // Set on a copy for remotes on a host other than the one the key is meant for.
  bool AnonymousSSH = false;

  // What fetching may spend and reach (settings of the `modules` section):
  // the disk one module or submodule mirror may take (mirror_max_bytes; 0: unbounded),
  std::int64_t MirrorMaxBytes = kDefaultMirrorMaxBytes;
  // the disk one engine mirror may take (engine_mirror_max_bytes; 0: unbounded),
  std::int64_t EngineMirrorMaxBytes = kDefaultEngineMirrorMaxBytes;
  // and the hosts ("host" or "host:port") submodules may come from beyond those of the engine
  // repositories and modules the server knows (submodule_hosts).
  std::vector<std::string> SubmoduleHosts = {};

  static constexpr std::int64_t kDefaultMirrorMaxBytes = std::int64_t{2} << 30;         // 2 GiB
  static constexpr std::int64_t kDefaultEngineMirrorMaxBytes = std::int64_t{20} << 30;  // 20 GiB

  // Runs "git" with `args` (callers working on a mirror pass "-C" and its path first). See the
  // header comment for the environment and the error texts.
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const;

  // The ssh command line for GIT_SSH_COMMAND, or "" without a key: "ssh -i <key> -o
  // IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes -o
  // UserKnownHostsFile=<known hosts>", or with the insecure switch "... -o
  // StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null". With AnonymousSSH, "ssh -F
  // /dev/null -o IdentityAgent=none -o PubkeyAuthentication=no -o BatchMode=yes" followed by
  // the same host-key options (none when neither a known-hosts file nor the insecure switch is
  // set). Git runs this text through a shell, so a word holding anything but
  // [A-Za-z0-9@%+=:,./_-] is single-quoted.
  std::string SSHCommand() const;

  // The environment of a git child process (see the header comment).
  std::vector<std::string> env() const;
};

// One git configuration entry handed over through the environment.
struct ConfigEntry {
  std::string Key;
  std::string Value;

  friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};

// `ctx` with `entries` added to the configuration of every git command Runner::Run starts under
// it (after those of outer WithConfig calls).
Context WithConfig(const Context& ctx, std::vector<ConfigEntry> entries);

// The object checks every git command runs with (see the header comment).
const std::vector<ConfigEntry>& ObjectCheckConfig();

// `env` with `entries` appended as GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>, numbered after the
// GIT_CONFIG_COUNT that `env` already holds, and that count raised to match.
void AppendConfig(std::vector<std::string>& env, const std::vector<ConfigEntry>& entries);

// The environment every git child gets: the allowed entries of the server's environment plus
// "GIT_TERMINAL_PROMPT=0", without an ssh command of ours. Used directly by processes that only
// read a local repository, such as the archive stream of tree export.
std::vector<std::string> BaseEnv();

// `text` with the user information of every "scheme://user[:password]@host" URL in it replaced
// by "xxxxx" ("https://xxxxx@host/repo.git"). Text without such a URL comes back unchanged.
std::string RedactURLs(std::string_view text);

// `word` as one shell word: unchanged when it is non-empty and holds only
// [A-Za-z0-9@%+=:,./_-], else in single quotes with every ' written as '"'"'.
std::string ShellQuote(std::string_view word);

}  // namespace cvn::gitcmd
