/*
 * Reads a file to its end in 16 KiB chunks with plain system calls, retrying those that a signal
 * interrupts.
 */
#include "internal/config/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cvn::config {

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  int fd = -1;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", p);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may overwrite the errno that the message is made from.
      Error err = ErrnoError("read", p);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace cvn::config
