// The file system operations the server needs in several places, each with one error contract:
// operating-system failures are ErrnoError values in the "<op> <path>: <reason>" form, so a
// missing file is recognisable with Is(err, ErrNotExist) wherever it comes from.
//
// UniqueFd owns a file descriptor and closes it when it goes; a close failure that matters (the
// last step of writing a file) is asked for with Close(). Nothing here follows a policy about
// which paths are allowed: callers that take paths from outside check containment first.
//
// Thread-safety: the functions keep no state; a UniqueFd is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace cvn {

// Owns one open file descriptor (or none, -1) and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (ignoring a failure) and takes `fd`.
  void Reset(int fd = -1);
  // Closes the descriptor and reports a failure as "close <path>: <reason>". The descriptor is
  // gone afterwards in every case (close is never retried, not even after EINTR, which is not
  // reported). Closing an empty UniqueFd is an error ("close <path>: file already closed").
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Opens `path` with open(2) `flags` (O_CLOEXEC is always added) and `mode`, restarting on
// EINTR. Errors: "open <path>: <reason>".
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// The content of the file at `path`, at most `limit` bytes of it (the rest is not read). A
// relative path is taken from the working directory. Errors: "open <path>: <reason>" (a missing
// file is ErrNotExist), "read <path>: <reason>" (also for a directory: "is a directory").
Result<std::string> ReadFile(const std::string& path,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());

// What is left to read from `fd`, at most `limit` bytes of it; `path` names the file in errors
// ("read <path>: <reason>"). For files opened some other way than by path (beneath a directory).
Result<std::string> ReadAll(const UniqueFd& fd, std::string_view path,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// The names of the entries of directory `dir`, without "." and "..", sorted bytewise. Errors:
// "open <dir>: <reason>" (a missing directory is ErrNotExist), "readdirent <dir>: <reason>".
Result<std::vector<std::string>> ListDir(const std::string& dir);

// Creates `dir` and its missing ancestors with `mode` (before the umask). An existing
// directory, also one reached through a symbolic link or made by someone else meanwhile, is
// fine. Fails with "mkdir <path>: <reason>" for the first directory that cannot be made ("not a
// directory" when a file stands in the way). When `created` is given, each directory this call
// made itself is appended to it, parents first (a caller can tell those from ones that were
// there, which may be symbolic links).
Status MkdirAll(const std::string& dir, mode_t mode = 0755,
                std::vector<std::string>* created = nullptr);

// Deletes `path` and everything below it without following symbolic links; a path that does not
// exist is fine. The walk holds two descriptors at most whatever the depth of the tree (it goes
// back up through "..", checked to be the directory it came down from), and gives a directory of
// the tree that denies its owner writing or searching those rights before emptying it. Errors:
// "unlinkat <path>: <reason>" (ESTALE when a directory was moved away during the walk).
Status RemoveAll(const std::string& path);
// RemoveAll with a seam for tests: `after_descent` is called each time the walk has entered a
// directory, with that directory's path and its depth below `path` (1 for a child of `path`).
Status RemoveAllObserved(const std::string& path,
                         const std::function<void(const std::string&, std::size_t)>& after_descent);

// Flushes directory `dir` to stable storage, so that entries created or renamed in it survive a
// crash. Errors: "open <dir>: <reason>", "sync <dir>: <reason>".
Status SyncDir(const std::string& dir);

}  // namespace cvn
