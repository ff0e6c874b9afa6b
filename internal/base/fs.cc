#include "internal/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "internal/base/path.h"

namespace cvn {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return Error("close " + std::string(path) + ": file already closed");
  // close(2) releases the descriptor even when it reports EINTR, so it is never retried.
  if (::close(Release()) != 0 && errno != EINTR) return ErrnoError("close", path);
  return OkStatus();
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", path);
  return UniqueFd(fd);
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  CVN_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return ReadAll(fd, path, limit);
}

Result<std::string> ReadAll(const UniqueFd& fd, std::string_view path, std::size_t limit) {
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - data.size());
    const ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

namespace {

// Hands the entries of `d` other than "." and ".." to `take` until it returns false or the
// directory ends; the errno of a failed read, else 0.
template <typename Take>
int ReadNames(DIR* d, Take take) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!take(*entry)) return 0;
  }
}

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoError("open", dir);
  std::vector<std::string> names;
  const int err = ReadNames(d, [&](const dirent& entry) {
    names.emplace_back(entry.d_name);
    return true;
  });
  ::closedir(d);
  if (err != 0) return ErrnoError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

Status MkdirAll(const std::string& dir, mode_t mode, std::vector<std::string>* created) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirPath(dir);
  if (parent != dir && parent != "." && parent != "/") {
    CVN_RETURN_IF_ERROR(MkdirAll(parent, mode, created));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Made by someone else in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return ErrnoError("mkdir", dir, err);
  }
  if (created != nullptr) created->push_back(dir);
  return OkStatus();
}

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
};

Result<DirId> IdOf(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("unlinkat", path);
  return DirId{st.st_dev, st.st_ino};
}

int RetryOpenat(int dirfd, const char* name, int flags) {
  while (true) {
    int fd = ::openat(dirfd, name, flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Removes `name` from the directory `dirfd`: a subdirectory only when it is empty (ENOTEMPTY
// otherwise). A directory without write or search permission (a tree can set its own modes) is
// given them once and the removal tried again.
int UnlinkIn(int dirfd, const char* name, bool dir) {
  const int flags = dir ? AT_REMOVEDIR : 0;
  if (::unlinkat(dirfd, name, flags) == 0) return 0;
  if (errno != EACCES && errno != EPERM) return errno;
  if (::fchmod(dirfd, 0700) != 0) return EACCES;
  return ::unlinkat(dirfd, name, flags) == 0 ? 0 : errno;
}

// Up to `most` entries of the directory `fd` other than "." and "..", each with whether it is a
// directory; none when the directory is empty. The directory is read from its start each time, so
// entries removed meanwhile are not seen.
Result<std::vector<std::pair<std::string, bool>>> ReadEntries(int fd, const std::string& path,
                                                              std::size_t most) {
  const int dup = RetryOpenat(fd, ".", O_RDONLY | O_DIRECTORY);
  if (dup < 0) return ErrnoError("unlinkat", path);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return ErrnoError("unlinkat", path, err);
  }
  std::vector<std::pair<std::string, bool>> found;
  const int err = most == 0 ? 0 : ReadNames(d, [&](const dirent& entry) {
    bool is_dir = entry.d_type == DT_DIR;
    if (entry.d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    found.emplace_back(entry.d_name, is_dir);
    return found.size() < most;
  });
  ::closedir(d);
  if (err != 0) return ErrnoError("unlinkat", path, err);
  return found;
}

// Opens the subdirectory `name` of `dirfd` without following a link; one that denies reading or
// searching (a tree can set its own modes) is given those rights first.
int OpenSubdir(int dirfd, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  int fd = RetryOpenat(dirfd, name, flags);
  if (fd < 0 && errno == EACCES && ::fchmodat(dirfd, name, 0700, 0) == 0) {
    fd = RetryOpenat(dirfd, name, flags);
  }
  return fd;
}

}  // namespace

Status RemoveAll(const std::string& path) { return RemoveAllObserved(path, {}); }

Status RemoveAllObserved(
    const std::string& path,
    const std::function<void(const std::string&, std::size_t)>& after_descent) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return ErrnoError("unlinkat", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("unlinkat", path);
    return OkStatus();
  }
  // The walk holds one descriptor, of the directory it is emptying, whatever the depth: it goes
  // down by name (never through a link) and back up by "..", checking that ".." is the very
  // directory it came from, so a tree thousands of levels deep is removed under any open-file
  // limit.
  UniqueFd cur(OpenSubdir(AT_FDCWD, path.c_str()));
  if (!cur) return errno == ENOENT ? OkStatus() : ErrnoError("unlinkat", path);
  std::vector<std::string> names;  // the directories walked into, below `path`
  std::vector<DirId> parents;      // the identity of the directory each was entered from
  std::string at = path;           // the current directory, for messages
  while (true) {
    CVN_ASSIGN_OR_RETURN(auto entries, ReadEntries(cur.Get(), at, 4096));
    bool descended = false;
    for (const auto& [name, is_dir] : entries) {
      const int err = UnlinkIn(cur.Get(), name.c_str(), is_dir);
      if (err == 0 || err == ENOENT) continue;
      if (!is_dir || (err != ENOTEMPTY && err != EEXIST)) {
        return ErrnoError("unlinkat", at + "/" + name, err);
      }
      CVN_ASSIGN_OR_RETURN(DirId id, IdOf(cur.Get(), at));
      UniqueFd below(OpenSubdir(cur.Get(), name.c_str()));
      if (!below) return ErrnoError("unlinkat", at + "/" + name);
      parents.push_back(id);
      names.push_back(name);
      at += "/" + name;
      cur = std::move(below);
      descended = true;
      if (after_descent) after_descent(at, names.size());
      break;
    }
    if (descended || !entries.empty()) continue;
    if (names.empty()) break;
    UniqueFd up(RetryOpenat(cur.Get(), "..", O_RDONLY | O_DIRECTORY));
    if (!up) return ErrnoError("unlinkat", at);
    CVN_ASSIGN_OR_RETURN(DirId id, IdOf(up.Get(), at));
    if (id.dev != parents.back().dev || id.ino != parents.back().ino) {
      // The directory was moved while it was being emptied: going on could delete something
      // outside the tree.
      return ErrnoError("unlinkat", at, ESTALE);
    }
    cur = std::move(up);
    at.resize(at.size() - names.back().size() - 1);
    const int err = UnlinkIn(cur.Get(), names.back().c_str(), true);
    if (err != 0 && err != ENOENT) return ErrnoError("unlinkat", at + "/" + names.back(), err);
    names.pop_back();
    parents.pop_back();
  }
  cur.Reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("unlinkat", path);
  return OkStatus();
}

Status SyncDir(const std::string& dir) {
  CVN_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.Get()) != 0) return ErrnoError("sync", dir);
  return OkStatus();
}

}  // namespace cvn
