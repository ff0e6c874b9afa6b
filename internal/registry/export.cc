#include "internal/registry/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/beneath.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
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

// The kernel's limit on symbolic links followed in one lookup.
constexpr int kMaxLinks = 40;

// The state of one extraction. Everything is created relative to a descriptor of the root, by
// paths whose directories are known to be real directories inside it, so no lookup follows a
// link an earlier entry made.
class Extractor {
 public:
  Extractor(const ReadFunc& read, std::string root, UniqueFd root_fd)
      : read_(read),
        root_(std::move(root)),
        root_fd_(std::move(root_fd)),
        root_parts_(PathElements(root_)) {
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

  // `target` (root_ or below it, as safeJoin gives it) relative to the root; "" for the root.
  std::string Rel(const std::string& target) const {
    return target.size() <= root_.size() ? std::string() : target.substr(root_.size() + 1);
  }
  std::string Abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  Status Entry(archive* a, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    CVN_ASSIGN_OR_RETURN(std::string target, safeJoin(root_, name));
    const std::string rel = Rel(target);
    CVN_RETURN_IF_ERROR(CheckNoLinkOnTheWay(name, rel));

    if (const char* hardlink = archive_entry_hardlink(entry)) return HardLink(name, rel, hardlink);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        return File(a, entry, name, rel);
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        return Symlink(name, rel, link ? link : "");
      }
      case AE_IFDIR: {
        mode_t mode = archive_entry_perm(entry) & 0777;
        if (Status made = MkdirAll(rel, mode == 0 ? 0755 : mode); !made.has_value()) {
          return Wrap(made.error(), "create directory " + name);
        }
        return OkStatus();
      }
      default:
        return OkStatus();  // devices, FIFOs and the like are not part of a source tree
    }
  }

  // Refuses `rel` when a directory between the root and it is a symbolic link, which an earlier
  // entry may have made: writing through it could leave the root.
  Status CheckNoLinkOnTheWay(std::string_view name, const std::string& rel) {
    std::size_t pos = 0;
    while (true) {
      std::size_t slash = rel.find('/', pos);
      if (slash == std::string::npos) return OkStatus();
      std::string dir = rel.substr(0, slash);
      pos = slash + 1;
      if (real_dirs_.contains(dir)) continue;
      struct stat st;
      if (::fstatat(root_fd_.Get(), dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return OkStatus();  // nothing further exists yet
      }
      if (S_ISLNK(st.st_mode)) return Escapes(name, root_);
      if (!S_ISDIR(st.st_mode)) return OkStatus();  // creating below it fails on its own
      real_dirs_.insert(std::move(dir));
    }
  }

  // Creates `rel` and its missing ancestors below the root: ancestors 0755, `rel` itself `mode`.
  // An existing directory is accepted, a link or anything else is not.
  Status MkdirAll(const std::string& rel, mode_t mode) {
    std::size_t pos = 0;
    while (pos < rel.size()) {
      std::size_t slash = rel.find('/', pos);
      if (slash == std::string::npos) slash = rel.size();
      std::string dir = rel.substr(0, slash);
      pos = slash + 1;
      if (real_dirs_.contains(dir)) continue;
      if (::mkdirat(root_fd_.Get(), dir.c_str(), pos > rel.size() ? mode : 0755) != 0) {
        const int err = errno;
        struct stat st;
        if (err != EEXIST) return ErrnoError("mkdir", Abs(dir), err);
        if (::fstatat(root_fd_.Get(), dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return ErrnoError("mkdir", Abs(dir), ENOTDIR);
        }
      }
      real_dirs_.insert(std::move(dir));
    }
    return OkStatus();
  }

  Status Parents(std::string_view name, const std::string& rel) {
    std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return OkStatus();
    if (Status made = MkdirAll(rel.substr(0, slash), 0755); !made.has_value()) {
      return Wrap(made.error(), "create directory for " + std::string(name));
    }
    return OkStatus();
  }

  Status File(archive* a, archive_entry* entry, const std::string& name, const std::string& rel) {
    CVN_RETURN_IF_ERROR(Parents(name, rel));
    mode_t mode = archive_entry_perm(entry) & 0777;
    // Exclusive: an existing file or link at the path fails instead of being replaced or
    // followed.
    Result<UniqueFd> fd =
        OpenBeneath(root_fd_.Get(), rel, O_WRONLY | O_CREAT | O_EXCL, mode == 0 ? 0644 : mode);
    if (!fd.has_value()) return Wrap(AtPath(fd.error(), "open", Abs(rel)), "create " + name);
    Status copied = Copy(a, fd->Get(), Abs(rel));
    Status closed = fd->Close(Abs(rel));
    if (!copied.has_value()) return Wrap(copied.error(), "write " + name);
    if (!closed.has_value()) return Wrap(closed.error(), "write " + name);
    files_.insert(rel);
    return OkStatus();
  }

  Status Copy(archive* a, int fd, const std::string& path) {
    while (true) {
      la_ssize_t n = archive_read_data(a, data_.data(), data_.size());
      if (n == 0) return OkStatus();
      if (n < 0) return ArchiveError(a);
      CVN_RETURN_IF_ERROR(WriteAll(fd, data_.data(), static_cast<std::size_t>(n), path));
    }
  }

  Status HardLink(const std::string& name, const std::string& rel, std::string_view link) {
    CVN_ASSIGN_OR_RETURN(std::string existing, safeJoin(root_, link));
    const std::string existing_rel = Rel(existing);
    CVN_RETURN_IF_ERROR(CheckNoLinkOnTheWay(link, existing_rel));
    if (!files_.contains(existing_rel)) {
      return Error("archive entry " + Quote(name) + " is a hard link to " + Quote(link) +
                   ", which is not a regular file extracted from this archive");
    }
    CVN_RETURN_IF_ERROR(Parents(name, rel));
    if (::linkat(root_fd_.Get(), existing_rel.c_str(), root_fd_.Get(), rel.c_str(), 0) != 0) {
      return Wrap(ErrnoError("link", existing + " " + Abs(rel)), "create link " + name);
    }
    files_.insert(rel);
    return OkStatus();
  }

  Status Symlink(const std::string& name, const std::string& rel, const std::string& link) {
    const std::string target = Abs(rel);
    CVN_RETURN_IF_ERROR(checkSymlink(root_, target, link));
    CVN_RETURN_IF_ERROR(Parents(name, rel));
    std::size_t slash = rel.rfind('/');
    if (!ResolvesInside(slash == std::string::npos ? "" : rel.substr(0, slash), link)) {
      return Error("archive entry " + Quote(BasePath(target)) + " is a symlink to " + Quote(link) +
                   ", which escapes " + root_);
    }
    if (::symlinkat(link.c_str(), root_fd_.Get(), rel.c_str()) != 0) {
      return Wrap(ErrnoError("symlink", link + " " + target), "create symlink " + name);
    }
    return OkStatus();
  }

  // Whether a symbolic link with content `link`, placed in the real directory `dir` (relative to
  // the root), resolves inside the root. The text alone cannot tell: a link to "." followed by
  // ".." is the root's parent, whatever the cleaned text says. So the target is resolved the way
  // the kernel resolves it, element by element through what is on disk now, following the links
  // that earlier entries made. An element that does not exist yet may still be made later, by
  // this archive or a submodule's, as a link to anywhere inside; ".." after such an element could
  // then climb out, so it is refused. Links never change once made and no entry is written
  // through one, so the answer stays true for the rest of the extraction.
  bool ResolvesInside(const std::string& dir, std::string_view link) {
    std::vector<std::string> at = PathElements(dir);  // real directories, from the root down
    std::deque<std::string> todo;                     // elements still to resolve
    auto prepend = [&](std::string_view path) {
      std::vector<std::string> parts = PathElements(path);
      if (path.starts_with('/')) {
        // An absolute target is inside only when it names the root element by element, without
        // ".." on the way; it goes on from the root.
        if (parts.size() < root_parts_.size() ||
            !std::equal(root_parts_.begin(), root_parts_.end(), parts.begin())) {
          return false;
        }
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts_.size()));
        at.clear();
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      return true;
    };
    if (!prepend(link)) return false;
    int followed = 0;
    bool unknown = false;  // an element did not exist: nothing after it is on disk yet
    while (!todo.empty()) {
      std::string part = std::move(todo.front());
      todo.pop_front();
      if (part == "..") {
        if (unknown || at.empty()) return false;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(part));
      if (unknown) continue;
      const std::string path = JoinSkippingLeadingEmpty(at, "/");
      struct stat st;
      if (::fstatat(root_fd_.Get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        unknown = true;
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      // A file or the like: any element after it fails to resolve (not a directory), and a link
      // to it stays where it is.
      if (!S_ISLNK(st.st_mode)) return true;
      if (++followed > kMaxLinks) return false;
      std::string content(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(root_fd_.Get(), path.c_str(), content.data(), content.size());
      if (n < 0) return false;
      content.resize(static_cast<std::size_t>(n));
      at.pop_back();
      if (!prepend(content)) return false;
    }
    return true;
  }

  // An errno error of a descriptor-relative call, told with the absolute path.
  static Error AtPath(const Error& err, std::string_view op, const std::string& path) {
    if (const auto* info = As<ErrnoInfo>(err)) return ErrnoError(op, path, info->code);
    return err;
  }

  const ReadFunc& read_;
  const std::string root_;
  const UniqueFd root_fd_;
  const std::vector<std::string> root_parts_;
  std::vector<char> buf_;                               // the reader's chunk, lent to libarchive
  std::vector<char> data_ = std::vector<char>(kChunk);  // file content on its way to disk
  std::optional<Error> read_error_;  // the reader's failure, kept for the message
  // Relative to the root: paths known to be real directories, not links.
  std::unordered_set<std::string> real_dirs_;
  // Relative to the root: regular files extracted from this stream.
  std::unordered_set<std::string> files_;
};

}  // namespace

Result<std::string> safeJoin(const std::string& root, std::string_view name) {
  if (name.starts_with('/')) return Error("archive entry " + Quote(name) + " is an absolute path");
  std::string clean = CleanPath(name);
  if (clean == ".." || clean.starts_with("../")) return Escapes(name, root);
  std::string joined = JoinPath(root, clean);
  if (joined == root || joined.starts_with(root + "/")) return joined;
  return Escapes(name, root);
}

Status checkSymlink(const std::string& root, const std::string& link_path,
                    std::string_view target) {
  std::string resolved =
      target.starts_with('/') ? std::string(target) : JoinPath(DirPath(link_path), target);
  resolved = CleanPath(resolved);
  if (resolved == root || resolved.starts_with(root + "/")) return OkStatus();
  return Error("archive entry " + Quote(BasePath(link_path)) + " is a symlink to " + Quote(target) +
               ", which escapes " + root);
}

Status ExtractTar(const ReadFunc& read, const std::string& destination) {
  Result<std::string> root = AbsPath(destination);
  if (!root.has_value()) return Wrap(root.error(), "resolve destination");
  if (Status made = MkdirAll(*root); !made.has_value()) {
    return Wrap(made.error(), "create " + *root);
  }
  Result<UniqueFd> fd = OpenFile(*root, O_PATH | O_DIRECTORY);
  if (!fd) return Wrap(fd.error(), "create " + *root);
  return Extractor(read, *root, std::move(*fd)).Run();
}

Status checkDestEmpty(std::string_view name, const std::string& destination) {
  Result<std::vector<std::string>> entries = ListDir(destination);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return OkStatus();
    return Wrap(entries.error(), "export module " + std::string(name));
  }
  if (!entries->empty()) {
    return Error("export module " + std::string(name) + ": " + destination +
                 " already exists and is not empty; it would collide with what is already there");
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
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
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
