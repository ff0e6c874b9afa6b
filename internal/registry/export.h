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
// Thread-safety: each call works on its own destination; calls may run in parallel.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn::registry {

// Reads up to `size` bytes of a stream into `buf`: the count read, 0 at the end of the stream,
// or an error.
using ReadFunc = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// Exports the tree of `commit` (a full id) in `mirror` into `destination`; `name` names the
// module in messages ("<module>" or "<module> submodule <path>"). Errors: "export module <module>:
// <cause>" when git cannot be started; "export module <module> at <commit>: <cause>" (<commit>:
// first 12 characters) when extraction fails, which takes precedence; "export module <module> at
// <commit>: <cause>: <git's standard error>" (or without ": <git's standard error>" when git wrote
// nothing to standard error) when git fails. After an extraction failure the rest of git's output
// is read and dropped, so git is never left blocked.
Status exportTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                  const std::string& destination, std::string_view name);

// Passes when `destination` does not exist or is an empty directory. Fails with "export module
// <module>: <destination> already exists and is not empty; it would collide with what is already
// there", or "export module <module>: <cause>" when it cannot be listed.
Status checkDestEmpty(std::string_view name, const std::string& destination);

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
Status ExtractTar(const ReadFunc& read, const std::string& destination);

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
