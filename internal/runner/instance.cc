#include "internal/runner/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"

namespace cvn::runner {

namespace {

constexpr std::size_t kIDBytes = 16;

bool IsInstanceID(std::string_view text) {
  return text.size() == 2 * kIDBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The id in the file at `path`; ErrNotExist when there is none.
Result<std::string> ReadInstanceID(const std::string& path) {
  CVN_ASSIGN_OR_RETURN(std::string text, ReadFile(path, 4 * kIDBytes));
  const std::string_view id = TrimAsciiSpace(text);
  if (!IsInstanceID(id)) return Error(path + " holds no instance id");
  return std::string(id);
}

// Writes a new id to a file of its own and links it into place, so that a reader never sees a
// half-written id and of two processes starting at once, the first to link wins.
Status WriteInstanceID(const std::string& path) {
  CVN_ASSIGN_OR_RETURN(std::string id, NewInstanceID());
  const std::string tmp = path + ".new-" + id;
  {
    CVN_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644));
    const std::string line = id + "\n";
    const ssize_t n = ::write(fd.Get(), line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      Error err = ErrnoError("write", tmp, n < 0 ? errno : EIO);
      ::unlink(tmp.c_str());
      return err;
    }
    if (::fsync(fd.Get()) != 0) {
      Error err = ErrnoError("fsync", tmp);
      ::unlink(tmp.c_str());
      return err;
    }
    if (Status closed = fd.Close(tmp); !closed) {
      ::unlink(tmp.c_str());
      return closed;
    }
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) return ErrnoError("link", path, link_errno);
  return OkStatus();
}

}  // namespace

Result<std::string> NewInstanceID() {
  CVN_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(kIDBytes));
  return HexEncode(bytes);
}

Result<std::string> LoadInstanceID(const std::string& data_dir) {
  const std::string path = data_dir + "/" + std::string(kInstanceIDFile);
  Result<std::string> id = ReadInstanceID(path);
  if (id || !Is(id.error(), ErrNotExist)) return id;
  CVN_RETURN_IF_ERROR(MkdirAll(data_dir));
  CVN_RETURN_IF_ERROR(WriteInstanceID(path));
  CVN_RETURN_IF_ERROR(SyncDir(data_dir));
  return ReadInstanceID(path);
}

}  // namespace cvn::runner
