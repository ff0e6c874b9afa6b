// UTF-8 text helpers of the document scanner and the excerpt form: white space as Unicode
// defines it, which is what documents written by people contain (no-break spaces, ideographic
// spaces, line separators).
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace cvn::discover {

// Whether the rune is white space: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (not U+200B, the zero-width space).
bool IsUnicodeSpace(char32_t r);

// The rune at the start of `s` (not empty) and its length in bytes. An invalid or truncated
// sequence gives U+FFFD with length 1, so invalid bytes are never white space.
char32_t DecodeRune(std::string_view s, std::size_t* size);

// `s` without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);
// `s` without trailing Unicode white space.
std::string_view TrimRightUnicodeSpace(std::string_view s);

// The words of `s` (split at runs of Unicode white space) joined with single blanks.
std::string CollapseSpace(std::string_view s);

// `s` with the ASCII letters lower-cased; other bytes unchanged.
std::string AsciiLower(std::string_view s);

}  // namespace cvn::discover
