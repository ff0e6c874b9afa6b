// The built web front end as embedded into the program at build time (cmake/embed_files.cmake):
// one entry per file under internal/httpapi/dist, named by its path relative to that directory
// with "/" separators, in byte order of the names. The table is empty when the front end was not
// built. Read-only data; use from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace cvn::httpapi::embedded {

struct File {
  std::string_view name;
  std::string_view data;
};

// kFrontEndFileCount entries, followed by one empty entry.
extern const File kFrontEndFiles[];
extern const std::size_t kFrontEndFileCount;

}  // namespace cvn::httpapi::embedded
