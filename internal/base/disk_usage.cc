#include "internal/base/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cvn {

const Error ErrDiskWalkTooDeep = Error::Sentinel(
    "nests directories more than " + std::to_string(kMaxDiskWalkDepth) + " levels deep");

namespace {

// Inodes with several links remembered so that each is counted once; past it, every link counts.
constexpr std::size_t kMaxRememberedLinks = 100000;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens directory `name` beneath `parent` (AT_FDCWD for a path) without following a link.
DirHandle OpenDirAt(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return DirHandle(d);
}

// The walk of DiskUsage: a stack of open directories, one per level, and no recursion, so that
// neither the stack of this thread nor the descriptors grow with what is measured.
class Walk {
 public:
  Result<std::int64_t> Run(const std::string& dir) {
    DirHandle top = OpenDirAt(AT_FDCWD, dir.c_str());
    if (top == nullptr) return Wrap(ErrnoError("open", dir, errno), "measure " + dir);
    struct stat st {};
    if (::fstat(::dirfd(top.get()), &st) != 0) {
      return Wrap(ErrnoError("stat", dir, errno), "measure " + dir);
    }
    dev_ = st.st_dev;
    Count(st);
    std::vector<DirHandle> stack;
    stack.push_back(std::move(top));
    while (!stack.empty()) {
      DIR* d = stack.back().get();
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {  // the end, or a directory that went away under the walk
        stack.pop_back();
        continue;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      if (st.st_dev != dev_) continue;
      Count(st);
      if (!S_ISDIR(st.st_mode)) continue;
      if (stack.size() > static_cast<std::size_t>(kMaxDiskWalkDepth)) {
        return Error::WithCause(dir + " " + ErrDiskWalkTooDeep.Text(), ErrDiskWalkTooDeep);
      }
      DirHandle child = OpenDirAt(::dirfd(d), e->d_name);
      if (child != nullptr) stack.push_back(std::move(child));
    }
    return total_;
  }

 private:
  void Count(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      if (links_.contains(st.st_ino)) return;
      if (links_.size() < kMaxRememberedLinks) links_.insert(st.st_ino);
    }
    total_ += static_cast<std::int64_t>(st.st_blocks) * 512;  // st_blocks is in 512-byte units
  }

  dev_t dev_ = 0;
  std::int64_t total_ = 0;
  std::set<ino_t> links_;
};

}  // namespace

Result<std::int64_t> DiskUsage(const std::string& dir) { return Walk().Run(dir); }

}  // namespace cvn
