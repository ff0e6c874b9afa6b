// Tree listings of third-party repositories, as "git ls-tree -z [-l]" prints them.
//
// Property: parsed entries written back in git's form parse to the same entries, so no field
// takes bytes of another and no path is changed on the way in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "internal/gitcmd/tree.h"

using cvn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cvn::Result<std::vector<cvn::gitcmd::TreeEntry>> entries = cvn::gitcmd::ParseLsTree(text);
  if (!entries.has_value()) return 0;
  std::string listing;
  for (const cvn::gitcmd::TreeEntry& e : *entries) {
    Check(!e.Path.empty() && e.Path.find('\0') == std::string::npos, "bad path");
    listing += e.Mode + " " + e.Type + " " + e.Object;
    if (e.Size) listing += "    " + std::to_string(*e.Size);
    listing += "\t" + e.Path;
    listing += '\0';
  }
  cvn::Result<std::vector<cvn::gitcmd::TreeEntry>> again = cvn::gitcmd::ParseLsTree(listing);
  Check(again.has_value() && *again == *entries, "a listing written back reads differently");
  return 0;
}
