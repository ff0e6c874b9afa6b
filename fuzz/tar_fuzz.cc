// Tar streams of third-party module trees, extracted into a fresh directory per input.
//
// Layout per input, under a scratch directory made once:
//   outer/sentinel          a file that must stay as it is (one byte, one link)
//   outer/inner/sibling/    a directory that must stay empty
//   outer/inner/dest/       the destination
// Properties, whatever ExtractTar returns: nothing is created, removed or changed beside the
// destination; every symbolic link inside it resolves, the way the kernel would walk it through
// the links on disk, to a place inside it; every hard-linked file has all its names inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/harness.h"
#include "internal/registry/export.h"

namespace fs = std::filesystem;
using cvn::fuzz::Check;

namespace {

std::string scratch;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Inside(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

// Where `path` (absolute) leads when the kernel follows every symbolic link on the way. A
// component that does not exist is taken as written, so a dangling link is judged by where its
// target would be. Gives "" when the walk loops (the kernel refuses to follow it: ELOOP).
std::string Resolve(const std::string& path) {
  std::deque<std::string> todo;
  auto push_front = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      if (slash > start) parts.emplace_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_front(path);
  std::string cur;  // "" is the root "/"
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      cur.resize(cur.empty() ? 0 : cur.rfind('/'));
      continue;
    }
    std::string next = cur + "/" + part;
    struct stat st;
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > 40) return "";
      char buf[4096];
      ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      Check(n >= 0, "readlink failed");
      std::string_view target(buf, static_cast<std::size_t>(n));
      if (target.starts_with('/')) cur.clear();
      push_front(target);
      continue;
    }
    cur = std::move(next);
  }
  return cur.empty() ? "/" : cur;
}

void Walk(const std::string& dir, const std::string& root, std::map<ino_t, int>* names,
          std::map<ino_t, nlink_t>* links) {
  for (const std::string& name : Names(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    Check(::lstat(path.c_str(), &st) == 0, "lstat failed");
    if (S_ISLNK(st.st_mode)) {
      const std::string to = Resolve(path);
      if (!to.empty() && !Inside(to, root)) {
        std::fprintf(stderr, "%s resolves to %s\n", path.c_str(), to.c_str());
        Check(false, "a symbolic link leads outside the destination");
      }
    } else if (S_ISDIR(st.st_mode)) {
      Walk(path, root, names, links);
    } else if (S_ISREG(st.st_mode)) {
      ++(*names)[st.st_ino];
      (*links)[st.st_ino] = st.st_nlink;
    }
  }
}

// Makes everything below `dir` removable (entries may come with mode 0), then removes it.
void RemoveAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(dir.c_str(), 0700);
  fs::remove_all(dir, ec);
  Check(!ec, "cannot clean up the scratch directory");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "cvn-fuzz-tar-XXXXXX").string();
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed");
  scratch = tmpl;
  std::atexit([] { RemoveAll(scratch); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string outer = scratch + "/outer";
  const std::string inner = outer + "/inner";
  const std::string dest = inner + "/dest";
  RemoveAll(outer);
  Check(fs::create_directories(inner + "/sibling"), "cannot make the layout");
  {
    std::FILE* f = std::fopen((outer + "/sentinel").c_str(), "w");
    Check(f != nullptr && std::fputc('s', f) == 's' && std::fclose(f) == 0, "cannot make sentinel");
  }

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Odd chunk sizes, so that entries and headers straddle reads.
  std::size_t chunk = 1 + (size % 997);
  cvn::registry::ReadFunc read = [&rest, chunk](char* buf,
                                                std::size_t n) -> cvn::Result<std::size_t> {
    std::size_t k = std::min({n, rest.size(), chunk});
    std::copy_n(rest.data(), k, buf);
    rest.remove_prefix(k);
    return k;
  };
  cvn::Status st = cvn::registry::ExtractTar(read, dest);
  if (!st.has_value()) Check(!st.error().Text().empty(), "an error without a message");

  Check(Names(outer) == std::vector<std::string>{"inner", "sentinel"}, "something beside outer/");
  struct stat s;
  Check(::lstat((outer + "/sentinel").c_str(), &s) == 0 && S_ISREG(s.st_mode) && s.st_size == 1 &&
            s.st_nlink == 1,
        "the sentinel changed");
  Check(Names(inner) == std::vector<std::string>{"dest", "sibling"}, "something beside dest/");
  Check(Names(inner + "/sibling").empty(), "something inside the sibling directory");
  Check(::lstat(dest.c_str(), &s) == 0 && S_ISDIR(s.st_mode), "the destination is not a directory");

  std::map<ino_t, int> names;
  std::map<ino_t, nlink_t> links;
  Walk(dest, dest, &names, &links);
  for (const auto& [ino, count] : names) {
    Check(static_cast<nlink_t>(count) == links[ino], "a file has a name outside the destination");
  }
  return 0;
}
