#include "internal/registry/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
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

// `shown` names the destination in the message: its path relative to the workspace.
Error Escapes(std::string_view name, std::string_view shown) {
  return Error("archive entry " + Quote(name) + " escapes " + std::string(shown));
}

Error LinkEscapes(std::string_view link_path, std::string_view target, std::string_view shown) {
  return Error("archive entry " + Quote(BasePath(std::string(link_path))) + " is a symlink to " +
               Quote(target) + ", which escapes " + std::string(shown));
}

// safeJoin, naming the destination `shown`.
Result<std::string> JoinIn(const std::string& root, std::string_view name, std::string_view shown) {
  if (name.starts_with('/')) return Error("archive entry " + Quote(name) + " is an absolute path");
  std::string clean = CleanPath(name);
  if (clean == ".." || clean.starts_with("../")) return Escapes(name, shown);
  std::string joined = JoinPath(root, clean);
  if (joined == root || joined.starts_with(root + "/")) return joined;
  return Escapes(name, shown);
}

// checkSymlink, naming the destination `shown`.
Status CheckLinkText(const std::string& root, const std::string& link_path, std::string_view target,
                     std::string_view shown) {
  std::string resolved =
      target.starts_with('/') ? std::string(target) : JoinPath(DirPath(link_path), target);
  resolved = CleanPath(resolved);
  if (resolved == root || resolved.starts_with(root + "/")) return OkStatus();
  return LinkEscapes(link_path, target, shown);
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

// The directory the extractor writes into, kept open as it moves: tar streams list a directory's
// entries together, so most entries land where the one before them did. Moving costs the
// elements that change, not the depth: down by name with O_NOFOLLOW (a symbolic link on the way
// is refused, never followed), up through ".", checked against the directory that was entered.
// It holds one descriptor besides the root's, whatever the depth.
class DirCursor {
 public:
  struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id&) const = default;
  };

  DirCursor(int root_fd, std::function<void(std::size_t)> after_descent)
      : root_fd_(root_fd), after_descent_(std::move(after_descent)) {}

  Status Init() {
    CVN_ASSIGN_OR_RETURN(root_id_, IdOf(root_fd_));
    return OkStatus();
  }

  // The descriptor of the directory the cursor stands in.
  int Fd() const { return cur_ ? cur_.Get() : root_fd_; }

  enum class Fail { kNone, kLink, kOther };

  // Moves to the directory of `dirs` (elements below the root), making the missing ones: the
  // last with `last_mode`, the others 0755. On failure `*fail` tells a symbolic link on the way
  // from anything else, and the error names the element by `shown` (its first n elements).
  Status MoveTo(std::span<const std::string_view> dirs, mode_t last_mode,
                const std::function<std::string(std::size_t)>& shown, Fail* fail) {
    *fail = Fail::kNone;
    std::size_t common = 0;
    while (common < names_.size() && common < dirs.size() && names_[common] == dirs[common]) {
      ++common;
    }
    if (common < names_.size()) CVN_RETURN_IF_ERROR(Up(common, shown));
    for (std::size_t i = names_.size(); i < dirs.size(); ++i) {
      const std::string name(dirs[i]);
      const mode_t mode = i + 1 == dirs.size() ? last_mode : 0755;
      if (::mkdirat(Fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
        *fail = Fail::kOther;
        return ErrnoError("mkdir", shown(i + 1));
      }
      UniqueFd next(::openat(Fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        const int err = errno;
        struct stat st;
        if (::fstatat(Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          *fail = Fail::kLink;
          return ErrnoError("open", shown(i + 1), ELOOP);
        }
        *fail = Fail::kOther;
        return ErrnoError("mkdir", shown(i + 1), err == ENOTDIR || err == ELOOP ? ENOTDIR : err);
      }
      CVN_ASSIGN_OR_RETURN(Id id, IdOf(next.Get()));
      ids_.push_back(id);
      names_.push_back(name);
      cur_ = std::move(next);
      if (after_descent_) after_descent_(names_.size());
    }
    return OkStatus();
  }

 private:
  static Result<Id> IdOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrnoError("fstat", "");
    return Id{st.st_dev, st.st_ino};
  }

  // Goes up to depth `depth` (0: the root): through ".." when that is the shorter way, else down
  // again from the root; either way every directory is the one recorded when it was entered.
  Status Up(std::size_t depth, const std::function<std::string(std::size_t)>& shown) {
    if (depth == 0 || depth < names_.size() - depth) {
      cur_.Reset();
      std::vector<std::string> keep(names_.begin(), names_.begin() + depth);
      std::vector<Id> ids(ids_.begin(), ids_.begin() + depth);
      names_.clear();
      ids_.clear();
      for (std::size_t i = 0; i < keep.size(); ++i) {
        UniqueFd next(
            ::openat(Fd(), keep[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return ErrnoError("open", shown(i + 1));
        CVN_ASSIGN_OR_RETURN(Id id, IdOf(next.Get()));
        if (id != ids[i]) return ErrnoError("open", shown(i + 1), ESTALE);
        cur_ = std::move(next);
        names_.push_back(std::move(keep[i]));
        ids_.push_back(id);
      }
      return OkStatus();
    }
    while (names_.size() > depth) {
      UniqueFd up(::openat(Fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return ErrnoError("open", shown(names_.size()));
      CVN_ASSIGN_OR_RETURN(Id id, IdOf(up.Get()));
      names_.pop_back();
      ids_.pop_back();
      if (id != (ids_.empty() ? root_id_ : ids_.back())) {
        return ErrnoError("open", shown(names_.size()), ESTALE);
      }
      cur_ = std::move(up);
    }
    return OkStatus();
  }

  const int root_fd_;
  const std::function<void(std::size_t)> after_descent_;  // the tests' seam; may be empty
  Id root_id_{};
  UniqueFd cur_;                    // the current directory; empty at the root
  std::vector<std::string> names_;  // its elements below the root
  std::vector<Id> ids_;             // the identity of each of them
};

// The state of one extraction. Everything is created relative to a descriptor of a directory
// known to be real and inside the root, so no lookup follows a link an earlier entry made.
class Extractor {
 public:
  // `shown` names the root in messages.
  Extractor(const Context& ctx, const ReadFunc& read, std::string root, std::string shown,
            int root_fd, const ExportPlace& place)
      : ctx_(ctx),
        read_(read),
        root_(std::move(root)),
        shown_(std::move(shown)),
        root_fd_(root_fd),
        root_parts_(PathElements(root_)),
        place_(place),
        cursor_(root_fd, place.after_descent) {
    buf_.resize(kChunk);
  }

  Status Run() {
    CVN_RETURN_IF_ERROR(cursor_.Init());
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
      // Checked per entry, so a cancellation or a lost lease stops the export at once.
      CVN_RETURN_IF_ERROR(ctx_.Err());
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) return OkStatus();
      if (r < ARCHIVE_WARN) {
        CVN_RETURN_IF_ERROR(ctx_.Err());
        return Wrap(ArchiveError(a.get()), "read archive");
      }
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
  // How messages name `rel`: below the root as the root is shown.
  std::string Shown(std::string_view rel) const {
    if (rel.empty()) return shown_;
    if (shown_ == ".") return std::string(rel);
    return shown_ + "/" + std::string(rel);
  }

  // The elements of `rel` (a cleaned relative path without "..").
  static std::vector<std::string_view> Split(std::string_view rel) {
    std::vector<std::string_view> out;
    while (!rel.empty()) {
      std::size_t slash = rel.find('/');
      out.push_back(rel.substr(0, slash));
      rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    }
    return out;
  }

  Status Entry(archive* a, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    CVN_ASSIGN_OR_RETURN(std::string target, JoinIn(root_, name, shown_));
    const std::string rel = Rel(target);
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    const bool written =
        hardlink != nullptr || type == AE_IFREG || type == AE_IFLNK || type == AE_IFDIR;
    if (written && !rel.empty() && place_.budget != nullptr) {
      CVN_RETURN_IF_ERROR(place_.budget->Charge(place_.rel, rel, ChargedBytes(entry)));
    }

    if (hardlink != nullptr) return HardLink(name, rel, hardlink);
    switch (type) {
      case AE_IFREG:
        return File(a, entry, name, rel);
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        return Symlink(name, rel, link ? link : "");
      }
      case AE_IFDIR: {
        mode_t mode = archive_entry_perm(entry) & 0777;
        const std::vector<std::string_view> dirs = Split(rel);
        return Enter(name, dirs, mode == 0 ? 0755 : mode, "create directory " + name);
      }
      default:
        // Devices, FIFOs and the like are not part of a source tree; their name was checked.
        return OkStatus();
    }
  }

  // The bytes an entry takes from the budget, as CountTree counts them from git's listing: a
  // regular file's content, a symbolic link's target; nothing for a directory or a hard link.
  static std::int64_t ChargedBytes(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return 0;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        return archive_entry_size(entry);
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        return link == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(link));
      }
      default:
        return 0;
    }
  }

  // Moves the cursor to `dirs`, making what is missing; a symbolic link on the way is an escape
  // of entry `name`, any other failure is wrapped with `what`.
  Status Enter(std::string_view name, std::span<const std::string_view> dirs, mode_t last_mode,
               const std::string& what) {
    DirCursor::Fail fail;
    auto shown = [&](std::size_t n) {
      std::string rel;
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) rel += '/';
        rel.append(dirs[i]);
      }
      return Shown(rel);
    };
    Status moved = cursor_.MoveTo(dirs, last_mode, shown, &fail);
    if (moved.has_value()) return OkStatus();
    if (fail == DirCursor::Fail::kLink) return Escapes(name, shown_);
    return Wrap(moved.error(), what);
  }

  // Moves the cursor to the parent directory of `rel` and gives the last element of `rel`.
  Result<std::string> Parent(std::string_view name, const std::string& rel) {
    std::vector<std::string_view> dirs = Split(rel);
    std::string base(dirs.back());
    dirs.pop_back();
    CVN_RETURN_IF_ERROR(Enter(name, dirs, 0755, "create directory for " + std::string(name)));
    return base;
  }

  Status File(archive* a, archive_entry* entry, const std::string& name, const std::string& rel) {
    if (rel.empty()) return Error("create " + name + ": " + shown_ + " is a directory");
    CVN_ASSIGN_OR_RETURN(std::string base, Parent(name, rel));
    mode_t mode = archive_entry_perm(entry) & 0777;
    // Exclusive and without following: an existing file or link at the path fails instead of
    // being replaced or followed.
    int raw = -1;
    do {
      raw = ::openat(cursor_.Fd(), base.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode == 0 ? 0644 : mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return Wrap(ErrnoError("open", Shown(rel)), "create " + name);
    UniqueFd fd(raw);
    Status copied = Copy(a, fd.Get(), Shown(rel));
    Status closed = fd.Close(Shown(rel));
    if (!copied.has_value()) {
      if (Is(copied.error(), ErrCanceled) || Is(copied.error(), ErrDeadlineExceeded)) {
        return copied.error();
      }
      return Wrap(copied.error(), "write " + name);
    }
    if (!closed.has_value()) return Wrap(closed.error(), "write " + name);
    struct stat st;
    if (::fstatat(cursor_.Fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      files_.insert({st.st_dev, st.st_ino});
    }
    return OkStatus();
  }

  Status Copy(archive* a, int fd, const std::string& path) {
    while (true) {
      CVN_RETURN_IF_ERROR(ctx_.Err());
      la_ssize_t n = archive_read_data(a, data_.data(), data_.size());
      if (n == 0) return OkStatus();
      if (n < 0) {
        CVN_RETURN_IF_ERROR(ctx_.Err());
        return ArchiveError(a);
      }
      CVN_RETURN_IF_ERROR(WriteAll(fd, data_.data(), static_cast<std::size_t>(n), path));
    }
  }

  Status HardLink(const std::string& name, const std::string& rel, std::string_view link) {
    CVN_ASSIGN_OR_RETURN(std::string existing, JoinIn(root_, link, shown_));
    const std::string existing_rel = Rel(existing);
    // The walk refuses a symbolic link anywhere on the way; the last element is opened as what
    // it is, so that only a regular file extracted from this stream passes.
    Result<UniqueFd> found = OpenBeneathByWalk(root_fd_, existing_rel, O_PATH);
    if (!found.has_value()) {
      const auto* info = As<ErrnoInfo>(found.error());
      if (info != nullptr && (info->code == ELOOP || info->code == EXDEV)) {
        return Escapes(link, shown_);
      }
    }
    struct stat st;
    if (!found.has_value() || ::fstat(found->Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !files_.contains({st.st_dev, st.st_ino})) {
      return Error("archive entry " + Quote(name) + " is a hard link to " + Quote(link) +
                   ", which is not a regular file extracted from this archive");
    }
    if (rel.empty()) return Error("create link " + name + ": " + shown_ + " is a directory");
    CVN_ASSIGN_OR_RETURN(std::string base, Parent(name, rel));
    if (::linkat(root_fd_, existing_rel.c_str(), cursor_.Fd(), base.c_str(), 0) != 0) {
      return Wrap(ErrnoError("link", Shown(existing_rel) + " " + Shown(rel)),
                  "create link " + name);
    }
    return OkStatus();
  }

  Status Symlink(const std::string& name, const std::string& rel, const std::string& link) {
    const std::string target = Abs(rel);
    CVN_RETURN_IF_ERROR(CheckLinkText(root_, target, link, shown_));
    if (rel.empty()) return Error("create symlink " + name + ": " + shown_ + " is a directory");
    CVN_ASSIGN_OR_RETURN(std::string base, Parent(name, rel));
    std::size_t slash = rel.rfind('/');
    if (!ResolvesInside(slash == std::string::npos ? "" : rel.substr(0, slash), link)) {
      return LinkEscapes(target, link, shown_);
    }
    if (::symlinkat(link.c_str(), cursor_.Fd(), base.c_str()) != 0) {
      return Wrap(ErrnoError("symlink", link + " " + Shown(rel)), "create symlink " + name);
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
      if (::fstatat(root_fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        unknown = true;
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      // A file or the like: any element after it fails to resolve (not a directory), and a link
      // to it stays where it is.
      if (!S_ISLNK(st.st_mode)) return true;
      if (++followed > kMaxLinks) return false;
      std::string content(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(root_fd_, path.c_str(), content.data(), content.size());
      if (n < 0) return false;
      content.resize(static_cast<std::size_t>(n));
      at.pop_back();
      if (!prepend(content)) return false;
    }
    return true;
  }

  const Context& ctx_;
  const ReadFunc& read_;
  const std::string root_;
  const std::string shown_;
  const int root_fd_;
  const std::vector<std::string> root_parts_;
  const ExportPlace& place_;
  DirCursor cursor_;
  std::vector<char> buf_;                               // the reader's chunk, lent to libarchive
  std::vector<char> data_ = std::vector<char>(kChunk);  // file content on its way to disk
  std::optional<Error> read_error_;  // the reader's failure, kept for the message
  // The identities of the regular files extracted from this stream, the only ones a hard link
  // may name.
  std::set<std::pair<dev_t, ino_t>> files_;
};

}  // namespace

Result<std::string> safeJoin(const std::string& root, std::string_view name) {
  return JoinIn(root, name, root);
}

Status checkSymlink(const std::string& root, const std::string& link_path,
                    std::string_view target) {
  return CheckLinkText(root, link_path, target, root);
}

namespace {

// How a limit message shows a path: whole when short, else its start.
std::string ShownPath(std::string_view path) {
  constexpr std::size_t kShown = 160;
  if (path.size() <= kShown) return std::string(path);
  return std::string(path.substr(0, kShown)) + "...";
}

}  // namespace

Status ExportBudget::Charge(std::string_view prefix, std::string_view rel, std::int64_t bytes) {
  auto path = [&] {
    if (prefix.empty()) return std::string(rel);
    return std::string(prefix) + "/" + std::string(rel);
  };
  const std::int64_t length =
      static_cast<std::int64_t>(prefix.empty() ? rel.size() : prefix.size() + 1 + rel.size());
  if (limits_.MaxPathLength > 0 && length > limits_.MaxPathLength) {
    return Error(fmt::format("{} is {} bytes long, past the limit of {} set by {}",
                             Quote(ShownPath(path())), length, limits_.MaxPathLength,
                             kMaxPathLengthSetting));
  }
  if (limits_.MaxDepth > 0) {
    std::int64_t depth = 0;
    for (std::string_view part : {prefix, rel}) {
      if (part.empty()) continue;
      depth += 1 + static_cast<std::int64_t>(std::count(part.begin(), part.end(), '/'));
    }
    if (depth > limits_.MaxDepth) {
      return Error(fmt::format("{} is {} levels deep, past the limit of {} set by {}",
                               Quote(ShownPath(path())), depth, limits_.MaxDepth,
                               kMaxDepthSetting));
    }
  }
  if (limits_.MaxFiles > 0 && files_ + 1 > limits_.MaxFiles) {
    return Error(fmt::format(
        "{} would take the build's sources past {} files, directories and links, the limit set "
        "by {}",
        Quote(ShownPath(path())), limits_.MaxFiles, kMaxFilesSetting));
  }
  if (limits_.MaxBytes > 0 && (bytes > limits_.MaxBytes || bytes_ > limits_.MaxBytes - bytes)) {
    return Error(fmt::format(
        "{} ({} bytes) would take the build's sources past {} bytes, the limit set by {}",
        Quote(ShownPath(path())), bytes, limits_.MaxBytes, kMaxBytesSetting));
  }
  ++files_;
  bytes_ += bytes;
  return OkStatus();
}

namespace {

// How messages name the destination of `place`.
std::string ShownPlace(const ExportPlace& place) { return place.rel.empty() ? "." : place.rel; }

}  // namespace

Status ExtractTar(const Context& ctx, const ReadFunc& read, const ExportPlace& place) {
  return Extractor(ctx, read, place.path, ShownPlace(place), place.fd, place).Run();
}

Status ExtractTar(const ReadFunc& read, const std::string& destination) {
  Result<std::string> root = AbsPath(destination);
  if (!root.has_value()) return Wrap(root.error(), "resolve destination");
  if (Status made = MkdirAll(*root); !made.has_value()) {
    return Wrap(made.error(), "create " + *root);
  }
  Result<UniqueFd> fd = OpenFile(*root, O_PATH | O_DIRECTORY);
  if (!fd) return Wrap(fd.error(), "create " + *root);
  ExportPlace place;
  place.fd = fd->Get();
  place.path = *root;
  return Extractor(Context::Background(), read, *root, *root, fd->Get(), place).Run();
}

namespace {

// The collision check on an open directory.
Status CheckEmpty(std::string_view name, int fd, const std::string& shown) {
  const int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Wrap(ErrnoError("open", shown), "export module " + std::string(name));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return Wrap(ErrnoError("open", shown, err), "export module " + std::string(name));
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) {
    return Error("export module " + std::string(name) + ": " + shown +
                 " already exists and is not empty; it would collide with what is already there");
  }
  return OkStatus();
}

}  // namespace

Status checkDestEmpty(std::string_view name, const std::string& destination) {
  // Never through a link: the destination is checked as the directory it is, not what a link
  // there points to.
  Result<UniqueFd> fd = OpenFile(destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    if (Is(fd.error(), ErrNotExist)) return OkStatus();
    const auto* info = As<ErrnoInfo>(fd.error());
    if (info != nullptr && info->code == ELOOP) {
      return Wrap(ErrnoError("open", destination, ELOOP), "export module " + std::string(name));
    }
    return Wrap(fd.error(), "export module " + std::string(name));
  }
  return CheckEmpty(name, fd->Get(), destination);
}

Status checkDestEmpty(std::string_view name, const ExportPlace& place) {
  return CheckEmpty(name, place.fd, ShownPlace(place));
}

Status NeutraliseAttributes(const std::string& git_dir) {
  const std::string dir = git_dir + "/info";
  const std::string path = dir + "/attributes";
  Result<std::string> current = ReadFile(path, kNeutralAttributes.size() + 1);
  if (current.has_value() && *current == kNeutralAttributes) return OkStatus();
  if (Status made = MkdirAll(dir); !made.has_value()) {
    return Wrap(made.error(), "write " + path);
  }
  std::string temp = dir + "/.attributes.XXXXXX";
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return Wrap(ErrnoError("open", temp), "write " + path);
  UniqueFd fd(raw);
  Status written = WriteAll(raw, kNeutralAttributes.data(), kNeutralAttributes.size(), temp);
  if (written.has_value() && ::fchmod(raw, 0644) != 0) written = ErrnoError("chmod", temp);
  Status closed = fd.Close(temp);
  if (written.has_value()) written = closed;
  // Renamed into place, so that a git process reading the file at the same time sees the old
  // content or the new, never a part.
  if (written.has_value() && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = ErrnoError("rename", temp + " " + path);
  }
  if (!written.has_value()) {
    ::unlink(temp.c_str());
    return Wrap(written.error(), "write " + path);
  }
  return OkStatus();
}

namespace {

// Counts one record of the "ls-tree -r -t -l -z" listing: "<mode> <type> <object> <size>\t<path>",
// the size right-aligned, "-" for anything but a blob.
Status CountTreeRecord(std::string_view record, std::string_view prefix, ExportBudget& budget) {
  const std::size_t tab = record.find('\t');
  if (tab == std::string_view::npos) return Error("unexpected tree listing line");
  const std::string_view head = record.substr(0, tab);
  const std::string_view path = record.substr(tab + 1);
  const std::size_t last = head.find_last_of(' ');
  const std::string_view size_text = last == std::string_view::npos ? "" : head.substr(last + 1);
  std::int64_t size = 0;
  if (head.find(" blob ") != std::string_view::npos) {
    auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (ec != std::errc() || ptr != size_text.data() + size_text.size()) {
      return Error("unexpected tree listing line");
    }
  }
  return budget.Charge(prefix, path, size);
}

// Counts the listing read from `fd`, record by record, until it ends, an entry is past a limit or
// `ctx` ends.
Status CountListing(const Context& ctx, int fd, std::string_view prefix, ExportBudget& budget) {
  std::string pending;
  std::vector<char> buf(64 << 10);
  while (true) {
    CVN_RETURN_IF_ERROR(ctx.Err());
    CVN_ASSIGN_OR_RETURN(std::size_t n, ReadFd(fd, buf.data(), buf.size()));
    if (n == 0) break;
    pending.append(buf.data(), n);
    std::size_t start = 0;
    while (true) {
      const std::size_t end = pending.find('\0', start);
      if (end == std::string::npos) break;
      CVN_RETURN_IF_ERROR(
          CountTreeRecord(std::string_view(pending).substr(start, end - start), prefix, budget));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) return Error("unexpected end of the tree listing");
  return OkStatus();
}

}  // namespace

Status CountTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                 std::string_view prefix, ExportBudget& budget) {
  // git is killed at the first entry past a limit: a tree of millions of entries is never held
  // whole, and one thousands of levels deep is stopped long before git's recursion gives out.
  auto [list_ctx, stop] = WithCancel(ctx);
  ProcessOptions opts;
  opts.argv = {"git", "-C", mirror, "ls-tree", "-r", "-t", "-l", "-z", "--full-tree", commit};
  opts.env = gitcmd::BaseEnv();
  opts.stdout_pipe = true;
  Result<Process> started = Process::Start(list_ctx, std::move(opts));
  if (!started.has_value()) {
    stop();
    return started.error();
  }
  Status counted = CountListing(list_ctx, started->StdoutFd(), prefix, budget);
  if (!counted.has_value()) stop();
  Result<ProcessOutput> waited = started->Wait();
  stop();
  CVN_RETURN_IF_ERROR(ctx.Err());
  if (!counted.has_value()) return counted.error();
  if (!waited.has_value()) return waited.error();
  return OkStatus();
}

Error GitFailure(const Error& err, std::string_view doing, std::string_view what) {
  if (const auto* exit = As<ExitError>(err); exit != nullptr && exit->output.status.signal != 0) {
    return Error::WithCause(
        fmt::format("git stopped on signal {} while {}", exit->output.status.signal, doing), err);
  }
  return WrapProcessError(err, what);
}

namespace {

// exportTree, naming the destination `shown` in messages.
Status ExportInto(const Context& ctx, const std::string& mirror, const std::string& commit,
                  const ExportPlace& place, std::string_view name, const std::string& shown) {
  const std::string at = "export module " + std::string(name) + " at " + commit.substr(0, 12);
  const std::string doing = "exporting " + std::string(name);
  // The repository's own attributes could rewrite content on the way out (export-subst,
  // filters, ident, line endings); the export writes the tree's blobs as they are.
  if (Status neutral = NeutraliseAttributes(mirror); !neutral.has_value()) {
    return Wrap(neutral.error(), "export module " + std::string(name));
  }
  // Counted before git's archive runs: it recurses into the tree and dies on one a few thousand
  // levels deep before it writes a byte, so the extraction's own check would never see it. The
  // copy keeps the budget itself for the extraction, which charges what it writes.
  if (place.budget != nullptr && place.budget->Limits() != ExportLimits{}) {
    ExportBudget trial = *place.budget;
    if (Status counted = CountTree(ctx, mirror, commit, place.rel, trial); !counted.has_value()) {
      if (As<ExitError>(counted.error()) != nullptr) return GitFailure(counted.error(), doing, at);
      return Wrap(counted.error(), at);
    }
  }
  // git runs on a context of its own, so that a failed extraction kills it at once instead of
  // reading out the rest of a tree that may be gigabytes long.
  auto [git_ctx, kill_git] = WithCancel(ctx);
  ProcessOptions opts;
  opts.argv = {"git", "-C", mirror, "archive", "--format=tar", commit};
  opts.env = gitcmd::BaseEnv();
  opts.stdout_pipe = true;
  Result<Process> started = Process::Start(git_ctx, std::move(opts));
  if (!started.has_value()) {
    kill_git();
    return Wrap(started.error(), "export module " + std::string(name));
  }
  Process& git = *started;
  const int fd = git.StdoutFd();
  // A larger pipe lets git run ahead of the extractor with fewer wake-ups; a refusal (a
  // system limit) only costs speed.
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  ReadFunc read = [fd](char* buf, std::size_t size) { return ReadFd(fd, buf, size); };

  Status extracted = Extractor(ctx, read, place.path, shown, place.fd, place).Run();

  if (extracted.has_value()) {
    // What git still writes after the archive's end (padding) is read and dropped, so that it
    // never blocks on a full pipe.
    std::vector<char> sink(64 << 10);
    while (true) {
      Result<std::size_t> n = ReadFd(fd, sink.data(), sink.size());
      if (!n.has_value() || *n == 0) break;
    }
  } else {
    kill_git();
  }
  Result<ProcessOutput> waited = git.Wait();
  kill_git();

  // A git that crashed cut the stream short wherever it was: its crash is the story, not the
  // truncated archive. Only SIGKILL is ever ours.
  if (!waited.has_value() && ctx.Err().has_value()) {
    const auto* exit = As<ExitError>(waited.error());
    if (exit != nullptr && exit->output.status.signal != 0 &&
        exit->output.status.signal != SIGKILL) {
      return GitFailure(waited.error(), doing, at);
    }
  }
  if (!extracted.has_value()) return Wrap(extracted.error(), at);
  if (!waited.has_value()) {
    if (Status err = ctx.Err(); !err.has_value()) return Wrap(err.error(), at);
    return GitFailure(waited.error(), doing, at);
  }
  return OkStatus();
}

}  // namespace

Status exportTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                  const ExportPlace& place, std::string_view name) {
  return ExportInto(ctx, mirror, commit, place, name, ShownPlace(place));
}

Status exportTree(const Context& ctx, const std::string& mirror, const std::string& commit,
                  const std::string& destination, std::string_view name) {
  Result<std::string> root = AbsPath(destination);
  if (!root.has_value()) {
    return Wrap(Wrap(root.error(), "resolve destination"),
                "export module " + std::string(name) + " at " + commit.substr(0, 12));
  }
  if (Status made = MkdirAll(*root); !made.has_value()) {
    return Wrap(Wrap(made.error(), "create " + *root),
                "export module " + std::string(name) + " at " + commit.substr(0, 12));
  }
  Result<UniqueFd> fd = OpenFile(*root, O_PATH | O_DIRECTORY);
  if (!fd) {
    return Wrap(Wrap(fd.error(), "create " + *root),
                "export module " + std::string(name) + " at " + commit.substr(0, 12));
  }
  ExportPlace place;
  place.fd = fd->Get();
  place.path = *root;
  return ExportInto(ctx, mirror, commit, place, name, *root);
}

}  // namespace cvn::registry
