// Names and upkeep of the bare git mirrors kept in the cache directory.
//
// A mirror lives under the cache root in the sub-directory of its kind (`mirrorDirs`: "engine",
// "modules", "submodules"; any other kind is used as the sub-directory name unchanged) and is
// named by the first 8 bytes of the SHA-256 of the repository URL, exactly as passed, as 16
// lower-case hexadecimal digits plus ".git". No normalisation is applied: a trailing slash, a
// ".git" suffix, case and the scheme all give different mirrors, and one URL gets a separate
// mirror per kind. A mirror is a bare repository made by "clone --mirror"; the file "HEAD"
// inside it marks one that exists. `SyncMirror` brings one up to date, or clones it; engine,
// module and submodule mirrors differ only in how its lines and errors word them.
//
// Thread-safety: MirrorPath is pure. RemoveStaleLockFiles and SyncMirror change the repository
// and must run under that mirror's lock (the registry's table for module and submodule mirrors,
// the assembler's for engine mirrors), so that no git process of this server writes it meanwhile.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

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
// before that ":" an "@" that is neither the first character nor right before the ":").
bool IsRemoteURL(std::string_view url);

// Whether a mirror can be cloned from `url`: a remote repository (IsRemoteURL), a "file://" URL
// or an absolute local path, with no control character anywhere. Relative paths, blanks and git's
// "<transport>::<address>" forms are not repositories here.
bool IsRepositoryURL(std::string_view url);

// The absolute path of the mirror of `url` of that kind under `root`: root, sub-directory and
// name joined and made absolute against the working directory (the joined path as it stands
// when the working directory cannot be read). Never fails.
std::string MirrorPath(std::string_view root, std::string_view kind, std::string_view url);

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
// directory and clones `endpoint` into it ("clone --mirror"), deleting whatever a failed clone
// left. Every git command goes through `run`; the progress lines go to `progress` (may be empty),
// each followed by a line feed. Errors, each "<phrase of `wording`>: <cause>": Update, Stat (a
// stat of HEAD that fails other than with ENOENT), CreateDir, Clone. Call with the mirror's lock
// held.
Status SyncMirror(const Context& ctx, const std::string& endpoint, const std::string& mirror,
                  const MirrorWording& wording, const RunFunc& run,
                  const std::function<void(std::string_view text)>& progress);

}  // namespace cvn::gitcmd
