#include "internal/artifact/fs_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "internal/base/crypto.h"

namespace cvn::artifact {

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::int64_t kWritebackWindow = 8 << 20;

// Go's os.MkdirAll: creates `path` and any missing parents with `mode`; an existing directory is
// success, an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) CVN_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Made by someone else in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return ErrnoError("mkdir", path, err);
  }
  return OkStatus();
}

// An open temporary file that is closed and unlinked when the object goes, whatever happened;
// after a successful rename the unlink finds nothing (errors are ignored on purpose).
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates "<dir>/.<base>.<random suffix>" exclusively with `mode`.
  Status Create(const std::string& dir, std::string_view base, mode_t mode) {
    for (int attempt = 0;; ++attempt) {
      CVN_ASSIGN_OR_RETURN(std::string random, RandomBytes(8));
      std::string path = dir + "/." + std::string(base) + "." + HexEncode(random);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return OkStatus();
      }
      if (errno != EEXIST || attempt >= 100) return ErrnoError("open", path);
    }
  }

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return OkStatus();
  }

  Status Sync() {
    if (::fsync(fd_) != 0) return ErrnoError("sync", path_);
    return OkStatus();
  }

  Status Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", path_);
    return OkStatus();
  }

  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return ErrnoError("rename " + path_, target);
    }
    return OkStatus();
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("sync", dir, err);
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path) {
  CVN_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> file, FileReader::Open(path));
  return ReadAll(*file);
}

// The sidecar, written atomically next to the content.
Status writeMeta(const std::string& dir, const Ref& ref) {
  const std::string json = EncodeRef(ref);
  const std::string name = ref.Name + ".meta.json";
  TempFile tmp;
  Status st = tmp.Create(dir, name, 0644);
  if (st) st = tmp.WriteAll(json);
  if (st) st = tmp.Sync();
  if (st) st = tmp.Close();
  if (st) st = tmp.RenameTo(dir + "/" + name);
  if (st) st = SyncDir(dir);
  if (!st) return Wrap(st.error(), "write artifact metadata");
  return OkStatus();
}

}  // namespace

std::shared_ptr<FSStore> NewFSStore(std::string root) {
  return std::make_shared<FSStore>(std::move(root));
}

std::string FSStore::JobDir(std::string_view job_id) const {
  return root_ + "/" + std::string(job_id);
}

Result<Ref> FSStore::Put(const Context& /*ctx*/, std::string_view job_id, std::string_view name,
                         Reader& r) {
  CVN_RETURN_IF_ERROR(validate(job_id, name));
  const std::string dir = JobDir(job_id);
  if (Status st = MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create artifact dir");

  TempFile tmp;
  if (Status st = tmp.Create(dir, name, 0600); !st) {
    return Wrap(st.error(), "create temp artifact");
  }

  Sha256 digest;
  std::int64_t size = 0;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  // Write-back starts while copying goes on, window by window, so that the closing fsync finds
  // little left to do and the disk works in parallel with the hashing. Waiting for the window
  // before the last one also keeps the dirty pages of one Put bounded. Errors are left to fsync.
  std::int64_t started = 0;  // bytes whose write-back was started
  std::int64_t waited = 0;   // bytes whose write-back was waited for
  for (;;) {
    Result<std::size_t> n = r.Read(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) return Wrap(n.error(), "write artifact");
    if (*n == 0) break;
    const std::string_view chunk(buf.get(), *n);
    digest.Update(chunk);
    if (Status st = tmp.WriteAll(chunk); !st) return Wrap(st.error(), "write artifact");
    size += static_cast<std::int64_t>(*n);
    if (size - started >= kWritebackWindow) {
      ::sync_file_range(tmp.fd(), started, size - started, SYNC_FILE_RANGE_WRITE);
      if (started > waited) {
        ::sync_file_range(
            tmp.fd(), waited, started - waited,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited = started;
      }
      started = size;
    }
  }
  if (Status st = tmp.Sync(); !st) return Wrap(st.error(), "sync artifact");
  if (Status st = tmp.Close(); !st) return Wrap(st.error(), "close artifact");

  const std::string target = dir + "/" + std::string(name);
  // An earlier sidecar must not outlive the content it describes.
  const std::string meta = target + ".meta.json";
  if (::unlink(meta.c_str()) != 0 && errno != ENOENT) {
    return Wrap(ErrnoError("remove", meta), "commit artifact");
  }
  if (Status st = tmp.RenameTo(target); !st) return Wrap(st.error(), "commit artifact");

  Ref ref;
  ref.JobID = std::string(job_id);
  ref.Name = std::string(name);
  ref.Size = size;
  ref.SHA256 = digest.HexSum();
  ref.CreatedAt = std::chrono::system_clock::now();
  CVN_RETURN_IF_ERROR(writeMeta(dir, ref));
  return ref;
}

Result<Ref> FSStore::Stat(const Context& /*ctx*/, std::string_view job_id, std::string_view name) {
  CVN_RETURN_IF_ERROR(validate(job_id, name));
  Result<std::string> json = ReadFile(JobDir(job_id) + "/" + std::string(name) + ".meta.json");
  if (!json) {
    if (Is(json.error(), ErrNotExist)) return ErrArtifactNotFound;
    return json.error();
  }
  Result<Ref> ref = DecodeRef(*json);
  if (!ref) return Wrap(ref.error(), "read artifact metadata");
  return *ref;
}

Result<Opened> FSStore::Open(const Context& ctx, std::string_view job_id, std::string_view name) {
  CVN_ASSIGN_OR_RETURN(Ref ref, Stat(ctx, job_id, name));
  Result<std::unique_ptr<FileReader>> file =
      FileReader::Open(JobDir(job_id) + "/" + std::string(name));
  if (!file) {
    if (Is(file.error(), ErrNotExist)) return ErrArtifactNotFound;
    return file.error();
  }
  return Opened{std::move(*file), std::move(ref)};
}

Result<std::vector<Ref>> FSStore::List(const Context& ctx, std::string_view job_id) {
  CVN_RETURN_IF_ERROR(validate(job_id, job_id));
  const std::string dir = JobDir(job_id);
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return std::vector<Ref>{};
      return ErrnoError("open", dir);
    }
    constexpr std::string_view kSuffix = ".meta.json";
    int err = 0;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        err = errno;
        break;
      }
      std::string_view file = e->d_name;
      if (file.starts_with('.') || !file.ends_with(kSuffix)) continue;
      file.remove_suffix(kSuffix.size());
      if (validate(job_id, file)) names.emplace_back(file);
    }
    ::closedir(d);
    if (err != 0) return ErrnoError("readdir", dir, err);
  }
  std::sort(names.begin(), names.end());
  std::vector<Ref> refs;
  refs.reserve(names.size());
  for (const std::string& name : names) {
    Result<Ref> ref = Stat(ctx, job_id, name);
    if (!ref) {
      if (Is(ref.error(), ErrArtifactNotFound)) continue;  // removed meanwhile
      return ref.error();
    }
    refs.push_back(std::move(*ref));
  }
  return refs;
}

Status FSStore::Delete(const Context& /*ctx*/, std::string_view job_id) {
  CVN_RETURN_IF_ERROR(validate(job_id, job_id));
  const std::string dir = JobDir(job_id);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ErrnoError("unlinkat", dir, ec.value());
  }
  return OkStatus();
}

}  // namespace cvn::artifact
