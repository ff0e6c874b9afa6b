#include "internal/gitcmd/mirror.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/path.h"

namespace cvn::gitcmd {

namespace {

namespace fs = std::filesystem;

// Whether gc.pid in `repo` names a process that is still running.
bool GcRunning(const std::string& repo) {
  std::ifstream in(repo + "/gc.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Status RemoveLock(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return ErrnoError("remove stale lock file", path.string(), ec.value());
  return OkStatus();
}

// Lock files directly in `dir` and, with `recursive`, below it.
Status RemoveLocksIn(const fs::path& dir, bool recursive) {
  std::error_code ec;
  std::vector<fs::path> found;
  if (recursive) {
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".lock" && !it->is_directory(ec)) found.push_back(it->path());
    }
  } else {
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".lock" && !it->is_directory(ec)) found.push_back(it->path());
    }
  }
  for (const fs::path& p : found) CVN_RETURN_IF_ERROR(RemoveLock(p));
  return OkStatus();
}

}  // namespace

std::string MirrorPath(std::string_view root, std::string_view kind, std::string_view url) {
  std::string_view dir = kind;
  for (const auto& [k, d] : mirrorDirs) {
    if (k == kind) dir = d;
  }
  std::string name = Sha256Hex(url).substr(0, 16) + ".git";
  std::string joined = JoinPath(root, dir, name);
  Result<std::string> abs = AbsPath(joined);
  return abs.has_value() ? *abs : joined;
}

Status RemoveStaleLockFiles(const std::string& repo) {
  std::error_code ec;
  if (!fs::is_directory(repo, ec)) return OkStatus();
  if (GcRunning(repo)) return OkStatus();
  CVN_RETURN_IF_ERROR(RemoveLocksIn(repo, false));
  for (const char* sub : {"refs", "logs", "objects/info"}) {
    CVN_RETURN_IF_ERROR(RemoveLocksIn(fs::path(repo) / sub, true));
  }
  return OkStatus();
}

}  // namespace cvn::gitcmd
