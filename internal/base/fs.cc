#include "internal/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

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

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoError("open", dir);
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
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

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ErrnoError("unlinkat", path, ec.value());
  }
  return OkStatus();
}

Status SyncDir(const std::string& dir) {
  CVN_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.Get()) != 0) return ErrnoError("sync", dir);
  return OkStatus();
}

}  // namespace cvn
