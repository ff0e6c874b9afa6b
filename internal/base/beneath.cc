/*
 * Opens files and directories so that the path stays under a starting descriptor, by openat2 where
 * the kernel has it and by one openat per element otherwise. OpenBeneath tries the system call
 * first and hands over to OpenBeneathByWalk once ENOSYS has been seen, which one atomic flag
 * remembers for the whole process. OpenDirBeneath is a separate walk that can create directories
 * as it goes and reports where it stopped.
 */
#include "internal/base/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/base/path.h"

namespace cvn {

namespace {

// Set once a call has seen ENOSYS: later calls go straight to the walk.
std::atomic<bool> no_openat2{false};

// Leaves errno as openat set it, so callers read it before making another call.
int RetryOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  while (true) {
    int fd = ::openat(dirfd, path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    // A string_view need not end in a NUL, hence the copy; openat2 would fail with ENOENT on an
    // empty path, so that becomes the directory itself.
    const std::string p = path.empty() ? "." : std::string(path);
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    while (true) {
      long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
      if (errno != ENOSYS) return ErrnoError("open", path);
      // Relaxed order is enough because the flag guards no other data: a thread that misses the
      // store makes one more failing call and then walks too.
      no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return OpenBeneathByWalk(dirfd, path, flags, mode);
}

Result<UniqueFd> OpenBeneathByWalk(int dirfd, std::string_view path, int flags, mode_t mode) {
  if (path.starts_with('/')) return ErrnoError("open", path, EXDEV);
  const std::vector<std::string> parts = PathElements(path);
  // The directories walked into, innermost last; ".." closes the innermost.
  std::vector<UniqueFd> down;
  auto current = [&] { return down.empty() ? dirfd : down.back().Get(); };
  // Stops before the last element, which needs the caller's flags. For "sub/deep/../f" this opens
  // sub and deep, drops deep, and leaves f to be opened in sub.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (down.empty()) return ErrnoError("open", path, EXDEV);
      down.pop_back();
      continue;
    }
    const std::string& name = parts[i];
    int fd = RetryOpenat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // O_DIRECTORY makes a symbolic link fail with ENOTDIR; it is reported as the link it is.
    if (fd < 0) {
      // Saved because the second open below may overwrite errno.
      int err = errno;
      if (err == ENOTDIR) {
        const UniqueFd link(
            RetryOpenat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        struct stat st;
        if (link && ::fstat(link.Get(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      }
      return ErrnoError("open", path, err);
    }
    down.emplace_back(fd);
  }
  std::string last = parts.empty() ? "." : std::string(parts.back());
  if (last == "..") {
    if (down.empty()) return ErrnoError("open", path, EXDEV);
    // Opening ".." by name would go to the directory's present parent on disk, which a rename may
    // have changed; "." reopens the directory the walk came through.
    down.pop_back();
    last = ".";
  }
  int fd = RetryOpenat(current(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenDirBeneath(int dirfd, std::string_view path, bool create, mode_t mode,
                                std::string* failed_at) {
  if (path.starts_with('/')) return ErrnoError("open", path, EXDEV);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // A descriptor of its own, so that replacing cur later leaves the caller's dirfd open.
  UniqueFd cur(RetryOpenat(dirfd, ".", flags, 0));
  if (!cur) return ErrnoError("open", ".");
  std::string prefix;
  for (const std::string& name : PathElements(path)) {
    if (name == "..") return ErrnoError("open", path, EXDEV);
    if (!prefix.empty()) prefix += '/';
    prefix += name;
    // EEXIST also covers a link or a plain file of that name; the open below then refuses it.
    if (create && ::mkdirat(cur.Get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      if (failed_at != nullptr) *failed_at = prefix;
      return ErrnoError("mkdir", prefix);
    }
    UniqueFd next(RetryOpenat(cur.Get(), name.c_str(), flags, 0));
    if (!next) {
      int err = errno;
      // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR or ELOOP; it is told as the link
      // it is.
      struct stat st;
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(cur.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      }
      if (failed_at != nullptr) *failed_at = prefix;
      return ErrnoError("open", prefix, err);
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace cvn
