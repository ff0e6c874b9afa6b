/*
 * Serves bytes from a string view or an owned descriptor through one Read contract, so ReadAll can
 * drain either source without knowing which it has. FileReader keeps its path purely to name the
 * file in errors.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cvn {

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  CVN_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return std::make_unique<FileReader>(std::move(fd), path);
}

Result<std::size_t> FileReader::Read(std::span<char> buf) {
  // Close leaves the descriptor at -1, so a later Read gets this message.
  if (!fd_.Valid()) return Error("read " + path_ + ": file already closed");
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return ErrnoError("read", path_);
  }
}

Status FileReader::Close() { return fd_.Close(path_); }

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // Short reads are normal here, so only a count of 0 ends the loop.
    CVN_ASSIGN_OR_RETURN(std::size_t n, r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace cvn
