#include "internal/gitcmd/mirror.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace cvn::gitcmd {

namespace {

namespace fs = std::filesystem;

// Whether gc.pid in `repo` names a process that is still running.
// The file holds "<pid> <host name>"; an unreadable or malformed one names no process.
bool GcRunning(const std::string& repo) {
  Result<std::string> text = ReadFile(repo + "/gc.pid", 4096);
  if (!text) return false;
  const std::string_view digits = TrimAsciiSpace(*text);
  long pid = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() ||
      pid <= 0) {
    return false;
  }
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

bool IsRemoteURL(std::string_view url) {
  const std::string lower = AsciiLower(url);
  for (std::string_view scheme : remoteSchemes) {
    if (lower.starts_with(scheme)) return true;
  }
  // The scp-like form, read the way git reads it: only when no "/" stands before the first ":"
  // is the text a host and a path rather than a local path. A "::" anywhere would let git pick a
  // transport helper ("ext::", "fd::") instead.
  if (url.find("::") != std::string_view::npos) return false;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view head = url.substr(0, colon);
  if (head.find('/') != std::string_view::npos) return false;
  const std::size_t at = head.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < colon;
}

bool IsRepositoryURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (IsRemoteURL(url)) return true;
  if (url.find("::") != std::string_view::npos) return false;
  return url.starts_with('/') || AsciiLower(url).starts_with("file://");
}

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

Status SyncMirror(const Context& ctx, const std::string& endpoint, const std::string& mirror,
                  const MirrorWording& wording, const RunFunc& run,
                  const std::function<void(std::string_view text)>& progress) {
  auto write = [&progress](const std::string& line) {
    if (progress && !line.empty()) progress(line + "\n");
  };
  const std::string head = mirror + "/HEAD";
  struct stat st;
  if (::stat(head.c_str(), &st) == 0) {
    write(wording.Updating);
    // A git process killed while it updated the mirror (a cancelled job) may have left lock files
    // that would make this and every later update fail; we hold the mirror's lock, so none of
    // ours is running. Best effort: whatever stays, git reports below.
    IgnoreError(RemoveStaleLockFiles(mirror), "best effort: whatever stays, git reports below");
    Result<std::string> out = run(ctx, {"-C", mirror, "remote", "update", "--prune"});
    if (!out.has_value()) return Wrap(out.error(), wording.Update);
    return OkStatus();
  }
  const int err = errno;
  if (err != ENOENT) return Wrap(ErrnoError("stat", head, err), wording.Stat);
  if (Status made = MkdirAll(DirPath(mirror)); !made.has_value()) {
    return Wrap(made.error(), wording.CreateDir);
  }
  write(wording.Cloning);
  Result<std::string> out = run(ctx, {"clone", "--mirror", "--", endpoint, mirror});
  if (!out.has_value()) {
    IgnoreError(RemoveAll(mirror), "the clone's failure is the one to report");
    return Wrap(out.error(), wording.Clone);
  }
  return OkStatus();
}

}  // namespace cvn::gitcmd
