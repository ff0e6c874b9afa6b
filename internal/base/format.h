// Text forms shared by exact messages: Go-compatible quoting (the `%q` form), list printing (the
// `%v` and `%q` forms of a string slice) and booleans.
//
// Messages, log lines and error texts are compared byte for byte by clients and tests, so these
// functions reproduce Go's strconv.Quote and fmt output exactly rather than approximately.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cvn {

// `s` in double quotes with Go's strconv.Quote escapes: \" \\ \a \b \f \n \r \t \v; other
// non-printable runes as \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN; printable
// runes (see IsPrint) as they are.
std::string Quote(std::string_view s);

// Appends Quote(s) to `out` without a temporary.
void AppendQuoted(std::string& out, std::string_view s);

// Whether Go's strconv.IsPrint holds for the rune: letters, marks, numbers, punctuation, symbols
// and U+0020, per Unicode 15.0 (the version current Go releases use). Unassigned code points are
// not printable, as in Go: runes assigned after Unicode 15.0 are escaped where a newer Go would
// print them.
bool IsPrint(char32_t r);

// "[a b c]": Go's %v of a string slice.
std::string FormatList(std::span<const std::string> items);

// `["a" "b"]`: Go's %q of a string slice.
std::string QuoteList(std::span<const std::string> items);

// "true" or "false".
std::string_view FormatBool(bool b);

}  // namespace cvn
