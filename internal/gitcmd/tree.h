// Reading tree listings that git prints with "ls-tree -z".
//
// Tree listings are always requested in the NUL-terminated form: without -z, git quotes paths
// that hold bytes outside printable ASCII ("caf\303\251.txt" in double quotes), so a path read
// from the plain form would not be the path in the tree. Each record of the -z form is
// "<mode> <type> <object>[ <size>]\t<path>\0", the size (padded with blanks on the left, "-"
// for entries without one) only with "-l"; the path is given byte for byte.
//
// Thread-safety: functions of their arguments alone; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn::gitcmd {

// One entry of a tree listing.
struct TreeEntry {
  std::string Mode;                  // "100644", "100755", "120000", "040000", "160000"
  std::string Type;                  // "blob", "tree" or "commit" (a submodule's gitlink)
  std::string Object;                // object id
  std::optional<std::int64_t> Size;  // with "-l", for blobs only
  std::string Path;                  // exactly as stored in the tree

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// The entries of "ls-tree -z" output (with or without "-l"), in order. A record that does not
// have this shape fails with "malformed tree listing entry "<entry>"". A listing of a
// repository's tree may hold a million entries: `ctx` is looked at as they are read, and its
// error returned once it has ended.
Result<std::vector<TreeEntry>> ParseLsTree(std::string_view output,
                                           const Context& ctx = Context::Background());

}  // namespace cvn::gitcmd
