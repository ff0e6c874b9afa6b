// The git runner: every git command of the sources side runs through one small value, `Runner`.
//
// `Run` starts the git command-line client from an argument vector (never through a shell), in
// its own process group that is killed at once when the Context ends, with standard input
// empty, and returns standard output trimmed of surrounding white space. Callers pass the job's
// or the request's context, or one that is never cancelled for clean-up.
//
// Fetch limits: a command that talks to a remote repository (the subcommands clone, fetch, pull,
// remote and ls-remote, after any "-C <dir>" and "-c <entry>") runs under two limits of its own,
// because the server at the other end decides how long it takes. It is stopped (its process
// group killed) when nothing has happened for FetchStallTimeout, and when it has run for
// FetchTimeout in all. "Nothing happened" is read from the kernel's counters of the bytes that
// the command's processes read and wrote (/proc/<pid>/io, every process of its group) and from
// its output: data arriving from the network passes through a read of git, ssh or the HTTPS
// helper and a write into a pipe or the mirror, and git's own work after the transfer (checking
// and indexing what arrived, which writes nothing new for a while on a large clone) reads the
// pack it wrote. A server that accepts and never answers, or stops halfway, moves none of them.
// Where those counters cannot be read the stall limit is left to git's HTTPS transport alone
// (below), and a warning is logged once. The HTTPS transport also gets "http.lowSpeedLimit=1"
// and "http.lowSpeedTime=<the stall limit in whole seconds, rounded up>", so curl gives up on a
// transfer that stalls after its TLS handshake by itself.
// Every other command (config, rev-parse, cat-file, ls-tree, ...) reads only a local repository
// and runs under FetchTimeout alone: it ends within that limit even when something it reads
// blocks, such as a file a repository's content names.
//
// Transports and redirects: every command gets "http.followRedirects=false" and the transport
// allow-list "protocol.allow=never" with "protocol.<name>.allow=always" for https, ssh, git and
// file and "never" for ext, fd and http (TransportConfig), and GIT_PROTOCOL_FROM_USER=0. These are
// the transports a repository URL may use here (IsRepositoryURL: https://, ssh:// and
// user@host:path, git://, file:// and absolute paths); plain http, git's "<transport>::<address>"
// helpers (ext::, fd::) and any other transport are refused by git, whatever a URL, a redirect or a
// rewrite rule names. A server that answers with a redirect is not followed anywhere, so no fetch
// connects to a host and port that the URL did not name and the host rules did not pass.
//
// Environment: git sees only the environment and configuration the server gives it, never the
// server's own variables (which hold database passwords, storage keys and tokens) nor anything
// of the host's user that nobody registered. Passed on: PATH, TMPDIR, TZ, the locale (LANG,
// LANGUAGE, LC_*), the SSH agent and SSH command settings (SSH_AUTH_SOCK, GIT_SSH,
// GIT_SSH_COMMAND, GIT_SSH_VARIANT), and the proxy and CA settings of the HTTPS transport
// (http_proxy, https_proxy, no_proxy, all_proxy in either case, GIT_SSL_CAINFO, GIT_SSL_CAPATH,
// SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE) and GIT_EXEC_PATH. Set: HOME to GitHome(), an empty
// directory of the server's own, so that neither git nor curl finds dotfiles there (.gitconfig,
// .git-credentials, .netrc, .config/git); "GIT_CONFIG_NOSYSTEM=1" and
// "GIT_CONFIG_GLOBAL=/dev/null", so no system or global configuration applies; and the
// credential rules (CredentialConfig: no credential helper, no askpass program). The host's
// XDG_CONFIG_HOME, GIT_CONFIG_SYSTEM and GIT_CONFIG_COUNT / GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n
// are dropped, so credentials reach git only through the call that needs them (WithConfig) and
// ssh's own set-up (SSHCommand; ssh reads its files from the account's home in the password
// database, not from HOME). Then "GIT_PROTOCOL_FROM_USER=0", "GIT_TERMINAL_PROMPT=0" and, when a
// key is configured, "GIT_SSH_COMMAND=" + SSHCommand(); these replace inherited entries of the
// same name. The process layer adds the run's "CVN_PROCESS_RUN" mark while the server records
// its children's process groups (internal/base/child_groups.h), so that a later start can end
// what git started if the server dies meanwhile.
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
// A command stopped at one of these limits gives the limit alone as its text, with a
// FetchStopped payload and no process error in the chain (it is neither cancelled nor past the
// context's deadline): "no data received for <stall limit> (modules.fetch_stall_timeout)" (also
// when curl gave up on a stalled HTTPS transfer), "the fetch took longer than <limit>
// (modules.fetch_timeout)", or, for a local command, "the command took longer than <limit>
// (modules.fetch_timeout)", durations as FormatDuration writes them ("5m0s", "1h0m0s"). The
// command line, which names the server's directories, goes to the server's log with the stop;
// callers word the error as their step ("create worktree for 4.3-stable: the command took
// longer than ..."), which is what the build's user reads. When the context ends as well, its
// error is the one reported. User information in any URL inside an error's text
// ("https://user:token@host/...") is replaced by "xxxxx", so the message may be shown to users
// and logged; the URL handed to git keeps it.
//
// Thread-safety: a Runner is an immutable value set once at start-up; copies are
// interchangeable and `Run` may be called from any number of threads at once, each call owning
// its child process and output buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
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

  // How long one command that talks to a remote may go with nothing arriving
  // (fetch_stall_timeout) and may take in all (fetch_timeout; also the limit of every local
  // command); zero: no such limit. See the header comment.
  Duration FetchStallTimeout = kDefaultFetchStallTimeout;
  Duration FetchTimeout = kDefaultFetchTimeout;

  static constexpr std::int64_t kDefaultMirrorMaxBytes = std::int64_t{2} << 30;         // 2 GiB
  static constexpr std::int64_t kDefaultEngineMirrorMaxBytes = std::int64_t{20} << 30;  // 20 GiB
  static constexpr Duration kDefaultFetchStallTimeout = std::chrono::minutes(5);
  static constexpr Duration kDefaultFetchTimeout = std::chrono::hours(1);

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

// The redirect rule and transport allow-list every git command runs with (see the header
// comment).
const std::vector<ConfigEntry>& TransportConfig();

// The credential rules every git command runs with (see the header comment).
const std::vector<ConfigEntry>& CredentialConfig();

// The HOME of every git command: an empty directory that this process made for git alone, without
// write permission, removed when the process exits ("/dev/null" when it could not be made). Made
// on first use; safe to call from any thread.
const std::string& GitHome();

// For tests: configuration that every git command of this process gets before the fixed entries,
// such as "url.<local directory>.insteadOf" rules that make remote-looking URLs name local
// repositories. The server never sets any. Replaces what an earlier call set.
void SetTestConfig(std::vector<ConfigEntry> entries);

// The payload of the error of a command stopped at a fetch limit (or a local command at its
// limit): the short reason, such as
// "no data received for 5m0s (modules.fetch_stall_timeout)".
struct FetchStopped {
  std::string Reason;
};

// Runs `fn` on a context that `limit` ends too (zero: `ctx` itself), for work on a repository's
// content whose git processes are started outside Run: a tree's listing and its archive stream.
// When the limit, not `ctx`, ended the work, its error is replaced by "<what>: the command took
// longer than <limit> (modules.fetch_timeout)" with a FetchStopped payload, as Run words a local
// command stopped there; any other outcome of `fn` is returned as it is.
Status WithinLocalLimit(const Context& ctx, Duration limit, std::string_view what,
                        const std::function<Status(const Context&)>& fn);

// Why a command that talked to a remote failed, when the remote rather than the repository is
// the reason, as a short lower-case phrase that holds no host path or command line: the reason
// of a FetchStopped payload in `err`'s chain, or "the repository answered with a redirect" when
// git reports an HTTP redirect it did not follow ("The requested URL returned error: 30x").
// "" for any other error.
std::string RemoteFailureReason(const Error& err);

// Why a local git command on a repository's content failed when its own answer is not the reason,
// as a short phrase that holds no host path or command line: the context's error after a cancel
// or a deadline, or the limit of a FetchStopped payload. "" when git itself answered (a ref that
// does not resolve, a broken repository).
std::string LocalFailureReason(const Error& err);

// `env` with `entries` appended as GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>, numbered after the
// GIT_CONFIG_COUNT that `env` already holds, and that count raised to match.
void AppendConfig(std::vector<std::string>& env, const std::vector<ConfigEntry>& entries);

// The environment every git child gets: the allowed entries of the server's environment, HOME
// and the configuration switches of the header comment, the object checks, transport and
// credential rules, "GIT_PROTOCOL_FROM_USER=0" and "GIT_TERMINAL_PROMPT=0",
// without an ssh command of ours and without the HTTPS low-speed limit of a Runner. Used directly
// by processes that only read a local repository, such as the archive stream of tree export.
std::vector<std::string> BaseEnv();

// `text` with the user information of every "scheme://user[:password]@host" URL in it replaced
// by "xxxxx" ("https://xxxxx@host/repo.git"). Text without such a URL comes back unchanged.
std::string RedactURLs(std::string_view text);

// `word` as one shell word: unchanged when it is non-empty and holds only
// [A-Za-z0-9@%+=:,./_-], else in single quotes with every ' written as '"'"'.
std::string ShellQuote(std::string_view word);

}  // namespace cvn::gitcmd
