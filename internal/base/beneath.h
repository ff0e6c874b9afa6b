// Opening a path inside a directory without ever leaving it.
//
// Trees that third parties control (module sources) may hold symbolic links, and the server
// reads them with its own rights. OpenBeneath resolves a relative path against a directory
// descriptor and fails instead of leaving that directory: through "..", an absolute path, a
// symbolic link that is absolute or climbs out, or a magic link of /proc. Where the kernel has
// openat2 (Linux 5.6 and later), symbolic links that stay beneath the directory are followed;
// where it does not, the path is walked one component at a time and any symbolic link on the
// way, the last component included, is refused (ELOOP).
//
// Thread-safety: plain system calls on descriptors the caller owns; call from any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace cvn {

// Opens `path` (relative; "" and "." name the directory itself) beneath the directory `dirfd`
// with open(2) `flags` and `mode`; O_CLOEXEC is always added. Errors are "open <path>: <reason>"
// errno errors: EXDEV (openat2) or ELOOP (the walk) when the path would leave the directory or,
// for the walk, pass a symbolic link; ENOENT, ENOTDIR and the like as open(2) gives them.
Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode = 0);

// The walk OpenBeneath falls back to without openat2, exposed for tests: every component opened
// with O_NOFOLLOW relative to the one before, ".." only back down the way the walk came.
Result<UniqueFd> OpenBeneathByWalk(int dirfd, std::string_view path, int flags, mode_t mode = 0);

// Opens the directory `path` (relative; made of plain elements, no "..") beneath the directory
// `dirfd`, one element at a time without following any symbolic link, and with `create` makes
// each missing element with `mode` (before the umask) on the way. Returns a descriptor opened
// O_RDONLY | O_DIRECTORY, usable for listing and as the base of *at calls; "" gives a new
// descriptor of `dirfd` itself. Errors are errno errors naming the path up to the element that
// failed, relative to `dirfd`: "open <prefix>: <reason>" (ELOOP: that element is a symbolic link;
// ENOTDIR: it is something else that is not a directory; ENOENT without `create`), "mkdir
// <prefix>: <reason>", and "open <path>: <reason>" with EXDEV for an absolute path or a "..".
// When `failed_at` is given, the prefix is also stored there on failure.
Result<UniqueFd> OpenDirBeneath(int dirfd, std::string_view path, bool create, mode_t mode = 0755,
                                std::string* failed_at = nullptr);

}  // namespace cvn
