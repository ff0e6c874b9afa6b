// Submodules of third-party module repositories: the ".gitmodules" table as git prints it, the
// resolution of each submodule URL against its parent's, and the destination of each gitlink.
//
// The input is the parent's URL, a line feed, and the output of `git config -z --get-regexp`.
// Properties: a resolved URL is a remote one; a relative URL never leaves the parent's scheme,
// user and host; a destination stays inside the parent's directory; the table's paths are clean.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/registry/export.h"
#include "internal/source/submodules.h"

using cvn::fuzz::Check;
namespace source = cvn::source;

namespace {

void Resolve(std::string_view parent, std::string_view raw) {
  cvn::Result<std::string> url = source::resolveSubmoduleURL(parent, raw);
  if (!url.has_value()) return;
  Check(source::checkSubmoduleScheme(*url).has_value(), "a resolved URL is not a remote one");
  const std::string trimmed(cvn::TrimAsciiSpace(raw));
  if (trimmed.starts_with("./") || trimmed.starts_with("../")) {
    std::string_view base = parent;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.ends_with(".git")) base.remove_suffix(4);
    const std::string keep = source::splitRepoPath(base).first;
    Check(url->starts_with(keep), "a relative submodule URL leaves its parent's host");
    const std::string path = "/" + url->substr(keep.size()) + "/";
    Check(path.find("/../") == std::string::npos, "a resolved URL still climbs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cvn::fuzz::Input in(data, size);
  const std::string parent(in.Until('\n'));
  const std::string_view config = in.Rest();

  cvn::Result<std::map<std::string, std::string>> read =
      source::ParseSubmoduleURLs(cvn::Context(), config);
  if (!read.has_value()) {
    Check(cvn::Is(read.error(), source::ErrTooManyGitmodulesEntries),
          "the reader refused a .gitmodules for another reason than its size");
  }
  using Table = std::map<std::string, std::string>;
  const Table table = read.has_value() ? *read : Table();
  const std::string root = "/work/ws/modules/m";
  for (const auto& [path, url] : table) {
    Check(path == cvn::CleanPath(path), "a table path is not clean");
    Resolve(parent, url);
    cvn::Result<std::string> dest = cvn::registry::safeJoin(root, path);
    if (dest.has_value()) {
      Check(*dest == root || dest->starts_with(root + "/"), "a submodule lands outside its parent");
    }
  }
  // The raw text as a URL of its own, so that URL forms are explored without the table's shape.
  Resolve(parent, config);
  return 0;
}
