// Slash-separated path helpers with the exact rules of Go's path/filepath on Unix.
//
// Mirror paths, archive entry names and module destinations are compared byte for byte and
// appear in messages, so lexical cleaning follows one fixed rule everywhere: repeated slashes
// become one, "." elements go, ".." removes the element before it (and is dropped right after
// the root of an absolute path), a trailing slash goes, and an empty result becomes ".". Nothing
// here touches the file system except AbsPath, which reads the working directory, and MkdirAll.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn::gitcmd {

// The shortest lexically equivalent path (Go's filepath.Clean).
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty (Go's
// filepath.Join).
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// The last element of a cleaned path ("." for "", "/" for "/"), as Go's filepath.Base.
std::string BasePath(std::string_view path);
// Everything but the last element, cleaned (Go's filepath.Dir).
std::string DirPath(std::string_view path);

// `path` cleaned and made absolute against the working directory (Go's filepath.Abs). Fails
// only when the working directory cannot be read: "getwd: <reason>".
Result<std::string> AbsPath(std::string_view path);

// Creates `dir` and its missing ancestors with permissions 0755 (before the umask). An existing
// directory, also one reached through a symbolic link, is fine. Fails with "mkdir <path>:
// <reason>" for the first directory that cannot be made.
Status MkdirAll(const std::string& dir);

}  // namespace cvn::gitcmd
