/*
 * Collects module names by scanning the text match by match, then sorts them and drops repeats.
 */
#include "internal/gdmodule/gdmodule.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::gdmodule {
namespace {

const RE2& InitPattern() {
  // RE2's \b and \s are ASCII-only: \s is [\t\n\f\r ].
  static const RE2 re(R"(\binitialize_([A-Za-z0-9_]+)_module\s*\()");
  return re;
}

}  // namespace

std::vector<std::string> InitSymbols(std::string_view source) {
  const RE2& re = InitPattern();
  std::vector<std::string> names;
  // Each match moves `rest` past its parenthesis, so the loop ends; `name` points into `source`
  // and is copied.
  re2::StringPiece rest(source.data(), source.size());
  re2::StringPiece name;
  while (RE2::FindAndConsume(&rest, re, &name)) names.emplace_back(name.data(), name.size());
  // `unique` drops only adjacent repeats, hence the sort first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace cvn::gdmodule
