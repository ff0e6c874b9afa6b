// What a tree takes on disk, measured without following links: the runner's disk limit of a
// running build and the fetch bound of a git mirror both use it.
//
// Thread-safety: a pure function of the file system; callers may measure from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace cvn {

// How deep DiskUsage follows directories below the top one; one descriptor is open per level.
inline constexpr int kMaxDiskWalkDepth = 128;
// DiskUsage's error for a tree nested deeper than kMaxDiskWalkDepth, recognisable with Is.
extern const Error ErrDiskWalkTooDeep;

// The bytes the tree at `dir` takes on disk: the allocated blocks of every entry, `dir` included,
// without following symbolic links and without crossing into another file system; an inode with
// several links is counted once (up to a bound on how many such inodes are remembered, past which
// each link counts). Entries that vanish during the walk are skipped. Errors: "measure <dir>:
// <cause>" when `dir` cannot be opened, and "<dir> nests directories more than 128 levels deep"
// (ErrDiskWalkTooDeep) past kMaxDiskWalkDepth.
Result<std::int64_t> DiskUsage(const std::string& dir);

}  // namespace cvn
