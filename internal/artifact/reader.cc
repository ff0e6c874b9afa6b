/*
 * Serves bytes from memory or from a file through one Read contract, where 0 means the end, and
 * drains such a reader into a string.
 */
#include "internal/artifact/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cvn::artifact {

// Consumes the view from the front: ten bytes read through a four-byte buffer come as 4, 4, 2,
// then 0.
Result<std::size_t> StringReader::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path);
  return std::make_unique<FileReader>(fd, path);
}

Result<std::size_t> FileReader::Read(std::span<char> buf) {
  if (fd_ < 0) return Error("read " + path_ + ": file already closed");
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that arrives before any data is no failure, so the loop reads again.
    if (errno != EINTR) return ErrnoError("read", path_);
  }
}

Status FileReader::Close() {
  if (fd_ < 0) return Error("close " + path_ + ": file already closed");
  const int fd = fd_;
  // Cleared first, so the destructor cannot close a number the process may have reused.
  fd_ = -1;
  // close(2) releases the descriptor even when it reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", path_);
  return OkStatus();
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // An error discards what was gathered so far.
    CVN_ASSIGN_OR_RETURN(std::size_t n, r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace cvn::artifact
