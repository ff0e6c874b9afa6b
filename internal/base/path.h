// Slash-separated path text: cleaning, joining, splitting, extensions and name patterns.
//
// Mirror paths, archive entry names, module destinations and configured file names are compared
// byte for byte and appear in messages, so lexical cleaning follows one fixed rule everywhere:
// repeated slashes become one, "." elements go, ".." removes the element before it (and is
// dropped right after the root of an absolute path), a trailing slash goes, and an empty result
// becomes ".". Nothing here touches the file system except AbsPath, which reads the working
// directory; file operations live in fs.h.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cvn {

// The shortest lexically equivalent path, by the rule above.
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// The last element of `path` after trailing slashes are dropped ("." for "", "/" for "/").
std::string BasePath(std::string_view path);
// Everything but the last element, cleaned ("." when there is no slash).
std::string DirPath(std::string_view path);

// The extension of the last element: from its last "." to the end ("" when it has none), as
// ".o" for "a/b.o" and ".gz" for "x.tar.gz".
std::string_view PathExtension(std::string_view path);

// The elements of a slash-separated path in order, without empty ones and ".", which name nothing
// ("a//./b/" gives "a", "b"); ".." stays, for the caller to resolve. A leading "/" is not kept:
// the caller asks path.starts_with('/') when it matters.
std::vector<std::string> PathElements(std::string_view path);

// Whether `name` matches the shell-style `pattern` whose only special character is "*": a "*"
// matches any run of characters other than "/", everything else matches itself. The deliverable
// file patterns of a build use nothing more.
bool MatchPattern(std::string_view pattern, std::string_view name);

// `path` cleaned and made absolute against the working directory. Fails
// only when the working directory cannot be read: "getwd: <reason>".
Result<std::string> AbsPath(std::string_view path);

}  // namespace cvn
