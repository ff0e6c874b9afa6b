// Module tree export: a repository's tree at a commit, written as plain files into a directory
// of the job's workspace, and the safe tar extraction underneath it.
//
// `exportTree` streams the tree out of the mirror with git's "archive" command and unpacks the
// stream while git writes it; the archive is never held in memory or on disk. It takes no lock:
// the destination lies in the job's own workspace and the mirror is only read.
//
// `ExtractTar` treats the stream as untrusted. No entry is written, linked or pointed outside the
// destination: absolute names and names that climb out are refused, no entry is reached through
// a symbolic link extracted earlier, a symbolic link must point inside the destination both as
// text and as the kernel resolves it through the links extracted before it (so that a chain such
// as a -> ., b -> a/.. is refused at b, which is the destination's parent), and a hard link must
// name a regular file extracted earlier from the same stream (Linux link() does
// not follow a symbolic link, so a hard link to one would copy a relative target into another
// directory, where it could point outside). Files are created exclusively, so an existing file or
// link is never overwritten or followed. Devices, FIFOs and other entry types are ignored after
// their name is checked. Owner, group and times are not applied; a file gets its permission bits
// masked with 0777 (0644 when none), a directory entry its bits masked with 0777 (0755 when
// none), directories made on the way 0755; the umask applies on top. Nothing written before a
// failure is removed: the workspace is discarded as a whole.
//
// What one build's export may write is bounded (ExportBudget): bytes, entries, path depth and
// path length, counted across the engine tree and every module and submodule grafted into it
// with one measure (CountTree's: a regular file's content and a symbolic link's target count as
// bytes, every file, directory, link and gitlink as one entry). A tree is counted from git's
// listing before anything of it is written (CountTree), because git's own tree walks recurse and
// die on a tree a few thousand levels deep before they write a byte; the extraction charges every
// entry again as it writes it. So a committed 10 GB sparse file or a tree thousands of levels
// deep is refused before git's "archive" runs. The extraction looks at the job's context before
// every entry and every chunk of content, and a failed extraction kills git instead of reading
// out the rest of its output, so a cancelled job stops exporting at once.
//
// Messages name paths inside the workspace relative to it ("modules/lb/inner"): they reach the
// build's user, who has no business with the server's directories. Only the forms that take a
// destination path (trusted callers, no workspace) name that path as given.
//
// The export writes the tree's blobs as they are: the mirror's info/attributes switches off the
// attributes by which a repository would rewrite its own content on the way out (export-subst,
// filters, ident, line-ending conversion, working-tree encodings).
//
// Thread-safety: each call works on its own destination; calls may run in parallel. An
// ExportBudget belongs to one build and is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn::registry {

// The settings the limit messages name.
inline constexpr std::string_view kMaxBytesSetting = "modules.export_max_bytes";
inline constexpr std::string_view kMaxFilesSetting = "modules.export_max_files";
inline constexpr std::string_view kMaxDepthSetting = "modules.export_max_depth";
inline constexpr std::string_view kMaxPathLengthSetting = "modules.export_max_path_length";

// What one build's sources may take; 0 leaves a limit off.
struct ExportLimits {
  std::int64_t MaxBytes = 0;       // content bytes of all regular files
  std::int64_t MaxFiles = 0;       // files, directories and links
  std::int64_t MaxDepth = 0;       // path elements of an entry, counted from the workspace
  std::int64_t MaxPathLength = 0;  // bytes of an entry's path relative to the workspace

  friend bool operator==(const ExportLimits&, const ExportLimits&) = default;
};

// The running count of one build's sources against its limits.
class ExportBudget {
 public:
  explicit ExportBudget(ExportLimits limits = {}) : limits_(limits) {}

  // Counts one entry at `prefix`/`rel` (workspace-relative; `prefix` may be empty) with `bytes`
  // of content, or refuses it, counting nothing, when it would pass a limit: "<path> is <n> bytes
  // long, past the limit of <max> set by modules.export_max_path_length", "<path> is <n> levels
  // deep, past the limit of <max> set by modules.export_max_depth", "<path> would take the
  // build's sources past <max> files, directories and links, the limit set by
  // modules.export_max_files", "<path> (<n> bytes) would take the build's sources past <max>
  // bytes, the limit set by modules.export_max_bytes" (<path> quoted, its first 160 bytes when
  // longer).
  Status Charge(std::string_view prefix, std::string_view rel, std::int64_t bytes);

  std::int64_t Bytes() const { return bytes_; }
  std::int64_t Files() const { return files_; }
  const ExportLimits& Limits() const { return limits_; }

 private:
  ExportLimits limits_;
  std::int64_t bytes_ = 0;
  std::int64_t files_ = 0;
};

// Where an export writes: a directory opened beneath the workspace without following links.
// Borrowed by the calls that take it; the descriptor stays the caller's.
struct ExportPlace {
  int fd = -1;       // the destination directory (O_PATH or read-only)
  std::string path;  // its absolute path, against which absolute link targets are checked
  // Its path relative to the workspace, for the limits and for messages ("." when empty).
  std::string rel;
  ExportBudget* budget = nullptr;  // the build's budget; absent: no limits
  // A seam for tests, called each time the extraction has entered a directory, with that
  // directory's depth below the destination; absent in the server.
  std::function<void(std::size_t depth)> after_descent;
};

// Counts the tree of `commit` in `mirror` against `budget`, each path as if below `prefix`
// (workspace-relative; may be empty): every tree, blob and gitlink is one entry, a blob counts
// its size as bytes (for a symbolic link, its target's length, as the extraction counts it). The
// listing ("ls-tree -r -t -l -z") is streamed and git is killed at the first entry past a limit,
// so a tree of millions of entries or thousands of levels is never listed whole. Errors: the
// budget's refusal, the context's error, "unexpected tree listing line", "unexpected end of the
// tree listing", "read |0: <reason>", or git's failure as a process error (an ExitError in the
// chain); callers word it (GitFailure).
Status CountTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                 std::string_view prefix, ExportBudget& budget);

// How a failed git command of an export reads for a user: "git stopped on signal <n> while
// <doing>" when a signal ended git (a crash; the process error stays in the chain for the log),
// else WrapProcessError(err, what).
Error GitFailure(const Error& err, std::string_view doing, std::string_view what);

// The line the mirror's info/attributes holds: every path, every content-changing attribute off.
inline constexpr std::string_view kNeutralAttributes =
    "* -export-subst -filter -ident -text -eol -crlf -working-tree-encoding\n";

// Makes `git_dir`/info/attributes hold exactly kNeutralAttributes: nothing is written when it
// does, else a temporary file is renamed over it, so concurrent exports of one mirror never see
// a part. Errors: "write <path>: <cause>".
Status NeutraliseAttributes(const std::string& git_dir);

// Reads up to `size` bytes of a stream into `buf`: the count read, 0 at the end of the stream,
// or an error.
using ReadFunc = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// Exports the tree of `commit` (a full id) in `mirror` into `destination`; `name` names the
// module in messages ("<module>" or "<module> submodule <path>"). With a budget whose limits are
// set, the tree is counted first (CountTree, against a copy of the budget: the extraction charges
// the budget itself), so a tree past a limit is refused before git's "archive" runs. Errors:
// "export module <module>: <cause>" when git cannot be started; "export module <module> at
// <commit>: <cause>" (<commit>: first 12 characters) when the count refuses the tree or the
// extraction fails, which takes precedence; "git stopped on signal <n> while exporting <module>"
// when a signal ended git; "export module <module> at <commit>: <cause>: <git's standard error>"
// (or without ": <git's standard error>" when git wrote nothing to standard error) when git
// fails otherwise. After an extraction failure the rest of git's output is read and dropped, so
// git is never left blocked.
// The mirror's attributes are neutralised first (NeutraliseAttributes, "export module <module>:
// <cause>" when that fails). A failed extraction kills git; a cancelled context gives
// "export module <module> at <commit>: context canceled" (or its deadline's error).
Status exportTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                  const ExportPlace& place, std::string_view name);
// The same into `destination`, created with its missing ancestors and opened by path (so only
// for a destination the caller trusts), without limits; messages name `destination` as given.
Status exportTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                  const std::string& destination, std::string_view name);

// Passes when `destination` does not exist or is an empty directory. Fails with "export module
// <module>: <destination> already exists and is not empty; it would collide with what is already
// there", or "export module <module>: <cause>" when it cannot be listed; a symbolic link at
// `destination` is not followed and fails with "export module <module>: open <destination>: too
// many levels of symbolic links".
Status checkDestEmpty(std::string_view name, const std::string& destination);
// The same check on the open destination of `place`, naming it by its workspace-relative path.
Status checkDestEmpty(std::string_view name, const ExportPlace& place);

// Unpacks a tar stream (ustar with pax extensions, as "git archive --format=tar" writes it) into
// `destination`, made absolute and created (0755) when missing. An empty stream, or one that
// ends at an entry boundary, ends extraction successfully. Errors (entry names quoted with Quote):
// "resolve destination: <cause>", "create <destination>: <cause>" (the root), "read archive:
// <cause>", the errors of safeJoin and checkSymlink, the message of checkSymlink also for a link
// whose resolution on disk leaves the root (or climbs with ".." past an element that does not exist
// yet, which a later entry could still make a link), "archive entry "<entry>" escapes <root>" for a
// path through a symbolic link, "archive entry "<entry>" is a hard link to "<target>", which is not
// a regular file extracted from this archive", "create directory for <entry>: <cause>", "create
// <path>: <cause>" (also when the file exists), "write <path>: <cause>", "create link <path>:
// <cause>", "create symlink <path>: <cause>", "create directory <path>: <cause>".
// This form opens its destination by path (following links on the way to it: for a destination
// the caller trusts), has no limits and is never cancelled.
Status ExtractTar(const ReadFunc& read, const std::string& destination);
// Unpacks beneath the open directory of `place`, charging every entry to its budget and stopping
// with the context's error once `ctx` is done. Messages name `place.rel` where the form above
// names the destination, and paths below it relative to the workspace. A directory that is
// moved away while the extraction stands in it fails the entry with "open <path>: stale file
// handle" (the way back up is checked against the directories entered), so nothing is written
// where ".." has come to lead.
Status ExtractTar(const Context& ctx, const ReadFunc& read, const ExportPlace& place);

// `root` joined with the entry name cleaned lexically, when that stays inside `root` (or is
// `root`). Fails with "archive entry "<entry>" is an absolute path" or "archive entry "<entry>"
// escapes <root>".
Result<std::string> safeJoin(const std::string& root, std::string_view name);

// Passes when a symbolic link at `link_path` with content `target` points inside `root` as text
// (an absolute target as it stands, a relative one from the link's directory, cleaned). This is
// the first of two checks: ExtractTar also resolves the target through the links on disk.
// Fails with "archive entry "<entry>" is a symlink to "<target>", which escapes <root>" (<entry>:
// the last element of the link path; <target>: as given).
Status checkSymlink(const std::string& root, const std::string& link_path, std::string_view target);

}  // namespace cvn::registry
