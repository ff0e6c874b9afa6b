#include "internal/registry/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/gitcmd/path.h"
#include "internal/gitcmd/runner.h"

namespace cvn::registry {

namespace {

constexpr std::size_t kChunk = 256 << 10;

Error Escapes(std::string_view name, const std::string& root) {
  return Error("archive entry " + Quote(name) + " escapes " + root);
}

// Reads from a descriptor, retrying interrupted reads.
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return ErrnoError("read", "|0");
  }
}

// Writes all of `data`, retrying short and interrupted writes.
Status WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return OkStatus();
}

// Creates `dir` and missing ancestors with `mode`; an existing directory (also one reached
// through a symbolic link, as with Go's os.MkdirAll) is accepted. `known`, when given, holds
// directories known to be real and learns the ones made here.
Status MkdirAll(const std::string& dir, mode_t mode, std::unordered_set<std::string>* known) {
  if (known != nullptr && known->contains(dir)) return OkStatus();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    CVN_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode, known));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return ErrnoError("mkdir", dir, err);
  }
  if (known != nullptr) known->insert(dir);
  return OkStatus();
}

// The state of one extraction.
class Extractor {
 public:
  Extractor(const ReadFunc& read, std::string root) : read_(read), root_(std::move(root)) {
    buf_.resize(kChunk);
  }

  Status Run() {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (!a) return Error("read archive: out of memory");
    // Tar only, without detection of other formats or compression filters: the stream is what
    // "git archive --format=tar" writes, and nothing else is accepted.
    if (archive_read_set_format(a.get(), ARCHIVE_FORMAT_TAR) != ARCHIVE_OK ||
        archive_read_open(a.get(), this, nullptr, &Extractor::ReadCallback, nullptr) !=
            ARCHIVE_OK) {
      return Wrap(ArchiveError(a.get()), "read archive");
    }
    while (true) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) return OkStatus();
      if (r < ARCHIVE_WARN) return Wrap(ArchiveError(a.get()), "read archive");
      CVN_RETURN_IF_ERROR(Entry(a.get(), entry));
    }
  }

 private:
  static la_ssize_t ReadCallback(archive* a, void* client, const void** out) {
    auto* self = static_cast<Extractor*>(client);
    Result<std::size_t> n = self->read_(self->buf_.data(), self->buf_.size());
    if (!n.has_value()) {
      self->read_error_ = n.error();
      archive_set_error(a, EIO, "%s", n.error().Text().c_str());
      return -1;
    }
    *out = self->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }

  // The reader's own error when it failed, else libarchive's message.
  Error ArchiveError(archive* a) {
    if (read_error_) return *std::exchange(read_error_, std::nullopt);
    const char* msg = archive_error_string(a);
    return Error(msg != nullptr && *msg != '\0' ? msg : "unexpected EOF");
  }

  Status Entry(archive* a, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    CVN_ASSIGN_OR_RETURN(std::string target, safeJoin(root_, name));
    CVN_RETURN_IF_ERROR(CheckNoLinkOnTheWay(name, target));

    if (const char* hardlink = archive_entry_hardlink(entry))
      return HardLink(name, target, hardlink);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        return File(a, entry, name, target);
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        return Symlink(name, target, link ? link : "");
      }
      case AE_IFDIR: {
        mode_t mode = archive_entry_perm(entry) & 0777;
        if (Status made = MkdirAll(target, mode == 0 ? 0755 : mode); !made.has_value()) {
          return Wrap(made.error(), "create directory " + name);
        }
        return OkStatus();
      }
      default:
        return OkStatus();  // devices, FIFOs and the like are not part of a source tree
    }
  }

  // Refuses `target` (inside the root) when a directory between the root and it is a symbolic
  // link, which an earlier entry may have made: writing through it could leave the root.
  Status CheckNoLinkOnTheWay(std::string_view name, const std::string& target) {
    if (target.size() <= root_.size()) return OkStatus();
    std::size_t pos = root_.size() + 1;
    while (true) {
      std::size_t slash = target.find('/', pos);
      if (slash == std::string::npos) return OkStatus();
      std::string dir = target.substr(0, slash);
      pos = slash + 1;
      if (real_dirs_.contains(dir)) continue;
      struct stat st;
      if (::lstat(dir.c_str(), &st) != 0) return OkStatus();  // nothing further exists yet
      if (S_ISLNK(st.st_mode)) return Escapes(name, root_);
      if (!S_ISDIR(st.st_mode)) return OkStatus();  // creating below it fails on its own
      real_dirs_.insert(std::move(dir));
    }
  }

  Status MkdirAll(const std::string& dir, mode_t mode) {
    return registry::MkdirAll(dir, mode, &real_dirs_);
  }

  Status Parents(std::string_view name, const std::string& target) {
    if (Status made = MkdirAll(gitcmd::DirPath(target), 0755); !made.has_value()) {
      return Wrap(made.error(), "create directory for " + std::string(name));
    }
    return OkStatus();
  }

  Status File(archive* a, archive_entry* entry, const std::string& name,
              const std::string& target) {
    CVN_RETURN_IF_ERROR(Parents(name, target));
    mode_t mode = archive_entry_perm(entry) & 0777;
    int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode == 0 ? 0644 : mode);
    if (fd < 0) return Wrap(ErrnoError("open", target), "create " + name);
    Status copied = Copy(a, fd, target);
    int closed = ::close(fd);
    if (!copied.has_value()) return Wrap(copied.error(), "write " + name);
    if (closed != 0 && errno != EINTR) return Wrap(ErrnoError("close", target), "write " + name);
    files_.insert(target);
    return OkStatus();
  }

  Status Copy(archive* a, int fd, const std::string& target) {
    while (true) {
      la_ssize_t n = archive_read_data(a, data_.data(), data_.size());
      if (n == 0) return OkStatus();
      if (n < 0) return ArchiveError(a);
      CVN_RETURN_IF_ERROR(WriteAll(fd, data_.data(), static_cast<std::size_t>(n), target));
    }
  }

  Status HardLink(const std::string& name, const std::string& target, std::string_view link) {
    CVN_ASSIGN_OR_RETURN(std::string existing, safeJoin(root_, link));
    CVN_RETURN_IF_ERROR(CheckNoLinkOnTheWay(link, existing));
    if (!files_.contains(existing)) {
      return Error("archive entry " + Quote(name) + " is a hard link to " + Quote(link) +
                   ", which is not a regular file extracted from this archive");
    }
    CVN_RETURN_IF_ERROR(Parents(name, target));
    if (::link(existing.c_str(), target.c_str()) != 0) {
      return Wrap(ErrnoError("link", existing + " " + target), "create link " + name);
    }
    files_.insert(target);
    return OkStatus();
  }

  Status Symlink(const std::string& name, const std::string& target, const std::string& link) {
    CVN_RETURN_IF_ERROR(checkSymlink(root_, target, link));
    CVN_RETURN_IF_ERROR(Parents(name, target));
    if (::symlink(link.c_str(), target.c_str()) != 0) {
      return Wrap(ErrnoError("symlink", link + " " + target), "create symlink " + name);
    }
    return OkStatus();
  }

  const ReadFunc& read_;
  const std::string root_;
  std::vector<char> buf_;                               // the reader's chunk, lent to libarchive
  std::vector<char> data_ = std::vector<char>(kChunk);  // file content on its way to disk
  std::optional<Error> read_error_;            // the reader's failure, kept for the message
  std::unordered_set<std::string> real_dirs_;  // known to be real directories, not links
  std::unordered_set<std::string> files_;      // regular files extracted from this stream
};

}  // namespace

Result<std::string> safeJoin(const std::string& root, std::string_view name) {
  if (name.starts_with('/')) return Error("archive entry " + Quote(name) + " is an absolute path");
  std::string clean = gitcmd::CleanPath(name);
  if (clean == ".." || clean.starts_with("../")) return Escapes(name, root);
  std::string joined = gitcmd::JoinPath(root, clean);
  if (joined == root || joined.starts_with(root + "/")) return joined;
  return Escapes(name, root);
}

Status checkSymlink(const std::string& root, const std::string& link_path,
                    std::string_view target) {
  std::string resolved = target.starts_with('/')
                             ? std::string(target)
                             : gitcmd::JoinPath(gitcmd::DirPath(link_path), target);
  resolved = gitcmd::CleanPath(resolved);
  if (resolved == root || resolved.starts_with(root + "/")) return OkStatus();
  return Error("archive entry " + Quote(gitcmd::BasePath(link_path)) + " is a symlink to " +
               Quote(target) + ", which escapes " + root);
}

Status ExtractTar(const ReadFunc& read, const std::string& destination) {
  Result<std::string> root = gitcmd::AbsPath(destination);
  if (!root.has_value()) return Wrap(root.error(), "resolve destination");
  if (Status made = MkdirAll(*root, 0755, nullptr); !made.has_value()) {
    return Wrap(made.error(), "create " + *root);
  }
  return Extractor(read, *root).Run();
}

Status checkDestEmpty(std::string_view name, const std::string& destination) {
  DIR* dir = ::opendir(destination.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return OkStatus();
    return Wrap(ErrnoError("open", destination), "export module " + std::string(name));
  }
  bool empty = true;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string_view entry = d->d_name;
    if (entry != "." && entry != "..") {
      empty = false;
      break;
    }
  }
  int err = errno;
  ::closedir(dir);
  if (!empty) {
    return Error("export module " + std::string(name) + ": " + destination +
                 " already exists and is not empty; it would collide with what is already there");
  }
  if (err != 0) {
    return Wrap(ErrnoError("readdirent", destination, err), "export module " + std::string(name));
  }
  return OkStatus();
}

Status exportTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                  const std::string& destination, std::string_view name) {
  ProcessOptions opts;
  opts.argv = {"git", "-C", mirror, "archive", "--format=tar", commit};
  opts.env = gitcmd::BaseEnv();
  opts.stdout_pipe = true;
  Result<Process> started = Process::Start(ctx, std::move(opts));
  if (!started.has_value()) {
    return Wrap(started.error(), "export module " + std::string(name));
  }
  Process& git = *started;
  const int fd = git.StdoutFd();
  // A larger pipe lets git run ahead of the extractor with fewer wake-ups; a refusal (a
  // system limit) only costs speed.
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  ReadFunc read = [fd](char* buf, std::size_t size) { return ReadFd(fd, buf, size); };

  Status extracted = ExtractTar(read, destination);

  // Whatever git still writes is read and dropped, so that it never blocks on a full pipe.
  std::vector<char> sink(64 << 10);
  while (true) {
    Result<std::size_t> n = ReadFd(fd, sink.data(), sink.size());
    if (!n.has_value() || *n == 0) break;
  }
  Result<ProcessOutput> waited = git.Wait();

  const std::string at = "export module " + std::string(name) + " at " + commit.substr(0, 12);
  if (!extracted.has_value()) return Wrap(extracted.error(), at);
  if (!waited.has_value()) return WrapProcessError(waited.error(), at);
  return OkStatus();
}

}  // namespace cvn::registry
