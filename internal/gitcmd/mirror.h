// Names and upkeep of the bare git mirrors kept in the cache directory.
//
// A mirror lives under the cache root in the sub-directory of its kind (`mirrorDirs`: "engine",
// "modules", "submodules"; any other kind is used as the sub-directory name unchanged) and is
// named by the first 8 bytes of the SHA-256 of the repository's normalised address
// (NormalisedAddress in mirror_cache.h) and of the credentials the fetch shows (CredentialScope),
// as 16 lower-case hexadecimal digits plus ".git": every spelling of one repository's URL gives
// one mirror per set of credentials, while another scheme, host, port or path gives another, and
// one repository gets a separate mirror per kind. A mirror is therefore filled, and read, only by
// fetches with the same right to its content. What all mirrors together
// may keep is bounded there too. A mirror is a bare repository made by "clone --mirror"; the file
// "HEAD" inside it marks one that exists (a clone is made under another name and renamed
// into place whole, see kCloneInfix). `SyncMirror` brings one up to date, or clones it; engine,
// module and submodule mirrors differ only in how its lines and errors word them.
//
// Thread-safety: MirrorPath is pure. RemoveStaleLockFiles and SyncMirror change the repository
// and must run under that mirror's lock (the registry's table for module and submodule mirrors,
// the assembler's for engine mirrors), so that no git process of this server writes it meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gitcmd/runner.h"

namespace cvn::gitcmd {

// Mirror kinds and their sub-directories of the cache root.
inline constexpr std::pair<std::string_view, std::string_view> mirrorDirs[] = {
    {"engine", "engine"},
    {"module", "modules"},
    {"submodule", "submodules"},
};

// The URL prefixes of remote repositories, compared with the URL in lower case, in the order
// messages list them.
inline constexpr std::string_view remoteSchemes[] = {"https://", "ssh://", "git://"};

// Whether `url` names a remote repository: it begins (in lower case) with one of `remoteSchemes`,
// or has the scp-like form user@host:path (no "::" anywhere, no "/" before the first ":", and
// before that ":" an "@" that is neither the first character nor right before the ":"). A URL
// that begins with "-", or whose part after "://" does, is none (git or ssh would take it for
// an option).
bool IsRemoteURL(std::string_view url);

// Whether a mirror can be cloned from `url`: a remote repository (IsRemoteURL), a "file://" URL
// or an absolute local path, with no control character anywhere. Relative paths, blanks and git's
// "<transport>::<address>" forms are not repositories here.
bool IsRepositoryURL(std::string_view url);

// The refusal of a repository value `url` that IsRepositoryURL does not accept, `what` naming
// where it came from: "<what> "<url>" is not a git repository URL (https://, ssh://, git://,
// user@host:path, file:// or an absolute path)".
Error NotARepositoryURL(std::string_view what, std::string_view url);

// What a fetch of `url` run by `git` shows the repository to be let in, as text that sets its
// mirror apart (never stored or shown: MirrorPath keeps only a digest of it). "" for a fetch that
// shows nothing: http(s) without user information, git://, file:// and local paths, and ssh
// with AnonymousSSH. Otherwise the Basic authorization that SplitCredentials makes of the user
// information of an http(s) URL, or, for ssh (ssh:// and user@host:path) without AnonymousSSH,
// the server's identity: the user the URL names and the key file (git.SSHKeyPath), or ssh's own
// set-up (its default keys and the agent) when no key is configured.
std::string CredentialScope(std::string_view url, const Runner& git);

// The absolute path of the mirror of `url` of that kind under `root`, fetched by `git`: root,
// sub-directory and name joined and made absolute against the working directory (the joined path
// as it stands when the working directory cannot be read). Never fails.
//
// The name is the first 8 bytes of the SHA-256 of the repository's NormalisedAddress, as 16
// lower-case hexadecimal digits plus ".git", when the fetch shows no credentials
// (CredentialScope is ""): every anonymous fetch of one repository, however its URL is spelt,
// shares that mirror. A fetch with credentials gets a mirror of its own for each credential
// scope, named from the address and a SHA-256 of the scope together, so that what it brought in
// is served only to fetches that show the same credentials.
std::string MirrorPath(std::string_view root, std::string_view kind, std::string_view url,
                       const Runner& git);
// MirrorPath for a runner with the default settings (ssh fetches with the server's own set-up).
std::string MirrorPath(std::string_view root, std::string_view kind, std::string_view url);

// Whether the mirror at `mirror` was filled only by fetches of the credential scope its name
// stands for: SyncMirror writes the marker file kScopeMarker into every mirror it cloned or
// updated. Mirrors of earlier versions of the server have none: one fetched under a legacy name,
// or under the name of its address alone, which fetches with and without credentials then
// shared, may hold what credentials brought in. Such a mirror serves nothing (no "commit already
// here" shortcut) until a sync with the fetch's own rights has succeeded.
bool IsScopedMirror(const std::string& mirror);
inline constexpr std::string_view kScopeMarker = "cvn-credential-scope";

// A mirror is cloned under a temporary name beside its own, "<mirror name>.cloning-<8 hex
// digits>", and renamed into place once the clone and the steps that follow it (the scope mark)
// are done: what lies under a mirror's name with a HEAD is always a whole mirror. Nothing else in
// a kind's sub-directory carries this infix, and the temporary name does not end in ".git".
inline constexpr std::string_view kCloneInfix = ".cloning-";

// The mirror that the clone temporary `name` (an entry name, no directory) is made for, as an
// entry name ("0123456789abcdef.git" for "0123456789abcdef.git.cloning-00ff00ff"); nullopt for a
// name that is no clone temporary.
std::optional<std::string> CloneTempOwner(std::string_view name);

// Removes every clone temporary of `mirror` (what a clone left that was killed, with the server,
// before it was renamed into place), logging each one. Best effort; call under the mirror's lock,
// which every clone runs under, so no clone of this server is writing one meanwhile.
void RemoveCloneLeftovers(const std::string& mirror);

// Whether the repository at `mirror` is the remains of a clone that an earlier version of the
// server made in place and that did not finish: a HEAD, no scope mark (IsScopedMirror) and no
// ref at all. git writes a clone's refs only after all its objects arrived, so a mirror with refs
// is whole; an unmarked one with refs is merely synced again before it serves anything.
bool IsUnfinishedClone(const std::string& mirror);

// The absolute path of the entry `name` of the sub-directory of `kind` under `root`, joined and
// made absolute as MirrorPath makes it, so that lock tables see the same text.
std::string MirrorEntryPath(std::string_view root, std::string_view kind, std::string_view name);

// Removes the lock files ("*.lock" at the top of the repository and anywhere under refs/, logs/
// and objects/info/) that a git process killed while writing `repo` left behind; without this,
// one killed update makes every later one fail with "Unable to create '...lock': File exists".
// Nothing is removed while a "git gc" that git started in the background still runs (gc.pid
// names a live process). A repository that does not exist is left alone. Sound only while this
// server is the one process writing the cache directory, and only under the mirror's lock.
// Fails with "remove stale lock file <path>: <reason>" for the first file it cannot remove.
Status RemoveStaleLockFiles(const std::string& repo);

// A git operation: arguments after "git" in, trimmed standard output or the error out, as
// Runner::Run. Steps that run git take one so that tests can count or block the commands.
using RunFunc =
    std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& args)>;

// A repository URL made ready to fetch: `URL` without credentials, which is all a mirror's
// configuration ever stores, and `Config`, which hands the credentials to git for that URL only.
// "http(s)://user:password@host/..." loses its whole user information, which becomes an
// "http.<URL>.extraHeader" of "Authorization: Basic <base64 of user:password>" (percent-encoding
// decoded; a user alone is sent with an empty password). "ssh://user:password@host/..." keeps
// its user and loses the password, which ssh never takes from a URL; "git://" keeps no user
// information. The scheme of every one of these comes back in lower case, since git matches
// transports by their exact name. Every other URL comes back unchanged with no configuration.
struct FetchURL {
  std::string URL;
  std::vector<ConfigEntry> Config;
};
FetchURL SplitCredentials(std::string_view url);

// Where a remote repository URL connects: the host in lower case (an IPv6 address without its
// brackets) and the port, explicit or the default of the scheme (https 443, http 80, ssh and the
// scp-like form 22, git 9418).
struct HostPort {
  std::string Host;
  int Port = 0;

  // "host:port", with brackets around an IPv6 address.
  std::string String() const;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The HostPort of `url`; nullopt when it is not a remote URL (IsRemoteURL) or its authority
// cannot be read (an empty host, a port that is not a number from 1 to 65535).
std::optional<HostPort> RemoteHostPort(std::string_view url);

// The port a remote URL of `scheme` (lower case; "ssh" for the scp-like form) connects to when it
// names none: https 443, http 80, git 9418, ssh 22.
int DefaultPort(std::string_view scheme);

// One entry of an operator's host list: "host" (any port of that host) or "host:port" ("[v6]"
// or "[v6]:port" for IPv6). nullopt for an entry that is neither.
struct HostRule {
  std::string Host;
  std::optional<int> Port;

  bool Matches(const HostPort& hp) const { return hp.Host == Host && (!Port || *Port == hp.Port); }
};
std::optional<HostRule> ParseHostRule(std::string_view entry);

// The bound on what one mirror may take on disk, and the setting that gives it (named in the
// error). MaxBytes 0: unbounded.
struct MirrorLimit {
  std::int64_t MaxBytes = 0;
  std::string Setting;
};

// The bytes the mirror at `path` takes on disk, as cvn::DiskUsage measures them (allocated blocks,
// not following links); 0 for a path that does not exist or cannot be opened, and the largest
// value for a tree nested deeper than that walk measures.
std::int64_t DiskUsage(const std::string& path);

// Removes the temporary files that a fetch or index-pack killed halfway leaves in the objects of
// `repo` ("tmp_*" and ".tmp-*" in objects/ and objects/pack/, "incoming-*" quarantine
// directories). Best effort; call under the mirror's lock.
void RemoveFetchLeftovers(const std::string& repo);

// How SyncMirror words one mirror: two progress lines (without their line feed) and the phrase
// that wraps each step's error. Endpoints in them must already be redacted (RedactURLs).
struct MirrorWording {
  std::string Updating;   // written before an update; empty: nothing is written
  std::string Cloning;    // written before a clone
  std::string Update;     // wraps a failed update
  std::string Stat;       // wraps a failure to examine the mirror
  std::string CreateDir;  // wraps a failure to create the mirror's parent directory
  std::string Clone;      // wraps a failed clone
};

// Updates the mirror at `mirror` ("remote update --prune", after RemoveStaleLockFiles, whose
// failure is ignored: whatever stays, git reports), or, when it has no HEAD, creates its parent
// directory and clones `endpoint` ("clone --mirror") under a temporary name beside it
// (kCloneInfix), marks it and renames it into place; a failed clone leaves nothing. Before
// either, the clone temporaries of `mirror` that an interrupted clone left are removed, and so
// is an unfinished clone of an earlier version (IsUnfinishedClone) or anything without a HEAD
// under the mirror's name: the mirror is then cloned afresh. Git fetches from the endpoint without
// its credentials and gets them from the context (SplitCredentials, WithConfig); an existing mirror
// whose stored remote URL holds credentials has it replaced first. Every git command goes through
// `run`; the progress lines go to `progress` (may be empty), each followed by a line feed.
//
// While git runs, the mirror's disk use is watched against `limit`: once past it, git's process
// group is killed (through the context given to `run`). A fresh clone that passed it is removed
// whole; a killed update leaves the mirror as it was, minus git's temporary files; an update
// that completed past the limit removes the mirror, which the next sync clones again (and is
// refused again while the repository stays too big).
//
// Errors, each "<phrase of `wording`>: <reason>": Update, Stat (a stat of HEAD that fails other
// than with ENOENT), CreateDir, Clone. The reason is short and holds no host path or command
// line: "the mirror passed its limit of <n> bytes (<setting>)", "context canceled" / "context
// deadline exceeded", "<endpoint> holds objects that fail git's object checks (<message id>);
// nothing of it was kept", "could not fetch from <endpoint>: <reason>" when the remote is the
// reason (RemoteFailureReason: a fetch limit of the runner, as "no data received for 5m0s
// (modules.fetch_stall_timeout)", or a redirect that was not followed), or "could not fetch
// from <endpoint>" (credentials redacted); git's own error stays in the chain and goes to the
// server's log; a clone that cannot be renamed into place fails with "cannot put the clone in
// place". A clone stopped at a fetch limit is removed like any failed clone, and an update
// keeps what the mirror had, minus git's temporary files. A clone never takes git's shortcut
// for local repositories (hard links, no object checks): every object goes through the checks.
// Call with the mirror's lock held.
Status SyncMirror(const Context& ctx, const std::string& endpoint, const std::string& mirror,
                  const MirrorWording& wording, const MirrorLimit& limit, const RunFunc& run,
                  const std::function<void(std::string_view text)>& progress);

// Runs `args` through `run` while watching the disk use of `mirror` against `limit` (see
// SyncMirror); `*over` tells whether the limit was passed, during the run or at its end.
Result<std::string> RunWatched(const Context& ctx, const RunFunc& run, const std::string& mirror,
                               const MirrorLimit& limit, const std::vector<std::string>& args,
                               bool* over);

// The error for a mirror past `limit`: "the mirror passed its limit of <n> bytes (<setting>)".
Error MirrorLimitError(const MirrorLimit& limit);

// The short reason that replaces git's error `err` of a fetch from `endpoint` (see SyncMirror),
// with `err` kept as cause; logs `err` with `what` and the mirror path to the server's log.
Error FetchFailed(const Error& err, std::string_view endpoint, std::string_view mirror,
                  std::string_view what);

}  // namespace cvn::gitcmd
