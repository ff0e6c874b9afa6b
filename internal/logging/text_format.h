// The text line format of the log handler: pieces shared by the logger and its tests.
//
// A line is `time=<log-line time> level=<LEVEL> msg=<message> key=value ...` followed by a
// newline. Keys and string-like values are written bare unless they need quoting, in which case
// they are written with Quote's escapes (see NeedsQuoting). Groups flatten into dotted keys.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/logging/value.h"

namespace cvn::logging::internal {

// Whether a key or string value must be quoted: it is empty, or contains a space, '=', '"', an
// ASCII control character or DEL, a byte sequence that is not valid UTF-8, or a rune that is
// white space or not printable. A backslash alone does not force quoting.
bool NeedsQuoting(std::string_view s);

// Appends `s`, quoted when NeedsQuoting says so.
void AppendString(std::string& out, std::string_view s);

// Appends a double in its shortest form: plain decimals, exponent form below 1e-4 and from 1e+06
// on ("1.5", "1e+06", "1e-05"), "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double f);

// Appends one attribute, preceded by a space, with `prefix` (the dotted names of the enclosing
// groups, each followed by '.') before its key. `top_level` is true when the attribute is not
// inside any group: only there is a "level" attribute holding a Level printed as LevelString
// gives it. A group with no attributes writes nothing; a group with an empty key writes its
// attributes in place. LogValue objects are resolved first.
void AppendAttr(std::string& out, std::string& prefix, const Attr& attr, bool top_level);

}  // namespace cvn::logging::internal
