// Text forms shared by exact messages: quoting with backslash escapes, list printing ("[a b c]"
// and `["a" "b"]`) and booleans.
//
// Messages, log lines and error texts are compared byte for byte by clients and tests, so the
// rules below are exact, down to which runes count as printable.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cvn {

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v; other
// non-printable runes as \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN; printable
// runes (see IsPrint) as they are.
std::string Quote(std::string_view s);

// Appends Quote(s) to `out` without a temporary.
void AppendQuoted(std::string& out, std::string_view s);

// Whether the rune is printable: letters, marks, numbers, punctuation, symbols and U+0020, per
// Unicode 15.0. Unassigned code points are not printable, so runes assigned after Unicode 15.0
// are escaped.
bool IsPrint(char32_t r);

// "[a b c]": the items between brackets, separated by single spaces, unquoted.
std::string FormatList(std::span<const std::string> items);

// `["a" "b"]`: the items quoted with Quote, between brackets, separated by single spaces.
std::string QuoteList(std::span<const std::string> items);

// "true" or "false".
std::string_view FormatBool(bool b);

}  // namespace cvn
