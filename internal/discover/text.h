// UTF-8 text helpers of the document scanner and the excerpt form, on top of the Unicode white
// space of internal/base/strings.h (IsUnicodeSpace, TrimUnicodeSpace, TrimRightUnicodeSpace), which
// is what documents written by people contain (no-break spaces, ideographic spaces, line
// separators).
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace cvn::discover {

// The words of `s` (split at runs of Unicode white space) joined with single blanks.
std::string CollapseSpace(std::string_view s);

}  // namespace cvn::discover
