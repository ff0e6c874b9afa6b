/*
 * Implements the path rules as plain text work. CleanPath is the centre: JoinPath, DirPath and
 * AbsPath build a raw string and leave the tidying to it, while the base name, element, extension
 * and pattern functions scan the text themselves. Symbolic links are not considered, so removing
 * an element for ".." can name another file than the kernel would find.
 */
#include "internal/base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace cvn {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real element can be cancelled, so leading ".." elements pile up. For "a/../../x"
      // the first ".." removes "a", the second finds nothing and is kept, and the result is
      // "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a leading ".." of a relative path stays
      }
      continue;  // ".." right after the root stays at the root
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // A leading slash in `b` does not restart the path: "/r" and "/x" give "/r//x", cleaned to
  // "/r/x".
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab;
  if (!a.empty() && !b.empty()) {
    ab = std::string(a) + "/" + std::string(b);
  } else {
    ab = std::string(a.empty() ? b : a);
  }
  return JoinPath(ab, c);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The slash is kept in the directory part so that "/lib" yields "/" and not an empty text, which
  // would clean to ".".
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return CleanPath(dir);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ErrnoError("getwd", "");
  // Cuts the buffer at the terminator, or the unused zero bytes would stay in the joined path.
  buf.resize(std::char_traits<char>::length(buf.data()));
  return JoinPath(buf, path);
}

std::vector<std::string> PathElements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.emplace_back(part);
    pos = slash + 1;
  }
  return out;
}

std::string_view PathExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// Keeps only the last "*" as a point to return to. On a mismatch that star takes one more
// character and matching restarts after it, but it may not take a "/", which is what confines it
// to one element.
bool MatchPattern(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;  // position of the last "*" in the pattern
  std::size_t resume = 0;                     // where the name resumes after that "*"
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos && name[resume] != '/') {
      // Let the last "*" swallow one more character and try again from there.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace cvn
