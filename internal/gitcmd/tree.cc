#include "internal/gitcmd/tree.h"

#include <charconv>

#include "internal/base/format.h"

namespace cvn::gitcmd {

namespace {

Error Malformed(std::string_view record) {
  return Error("malformed tree listing entry " + Quote(record));
}

// The next blank-separated field of `meta`, advancing it.
std::string_view NextField(std::string_view& meta) {
  std::size_t b = meta.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    meta = {};
    return {};
  }
  meta.remove_prefix(b);
  std::size_t e = meta.find(' ');
  std::string_view field = meta.substr(0, e);
  meta.remove_prefix(e == std::string_view::npos ? meta.size() : e);
  return field;
}

}  // namespace

Result<std::vector<TreeEntry>> ParseLsTree(std::string_view output, const Context& ctx) {
  // How many records are read between two looks at the context.
  constexpr std::size_t kRecordsPerCheck = 4096;
  std::vector<TreeEntry> entries;
  std::size_t records = 0;
  while (!output.empty()) {
    if (++records % kRecordsPerCheck == 0 && ctx.Done()) return ctx.Err().error();
    std::size_t nul = output.find('\0');
    std::string_view record = output.substr(0, nul);
    output.remove_prefix(nul == std::string_view::npos ? output.size() : nul + 1);
    if (record.empty()) continue;

    std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos || tab + 1 == record.size()) return Malformed(record);
    std::string_view meta = record.substr(0, tab);
    TreeEntry e;
    e.Mode = NextField(meta);
    e.Type = NextField(meta);
    e.Object = NextField(meta);
    std::string_view size = NextField(meta);
    if (e.Mode.empty() || e.Type.empty() || e.Object.empty() || !NextField(meta).empty()) {
      return Malformed(record);
    }
    if (!size.empty() && size != "-") {
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
      if (ec != std::errc() || ptr != size.data() + size.size() || n < 0) return Malformed(record);
      e.Size = n;
    }
    e.Path = record.substr(tab + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace cvn::gitcmd
