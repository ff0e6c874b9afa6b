/*
 * Keeps each artifact as a content file with a JSON sidecar beside it, in one directory per job.
 * Put streams into a hidden temporary file while hashing, renames it into place and writes the
 * sidecar last. Readers start from the sidecar: Stat decodes it, and Open and List go through
 * Stat, so content without a sidecar does not exist for them. Delete drops the whole job
 * directory.
 */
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
#include "internal/base/fs.h"

namespace cvn::artifact {

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::int64_t kWritebackWindow = 8 << 20;

// An open temporary file that is closed and unlinked when the object goes, whatever happened;
// after a successful rename the unlink finds nothing (errors are ignored on purpose).
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // The path is empty until Create succeeds, so a failed Create removes nothing, in particular
    // no file that another writer owns.
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates "<dir>/.<base>.<random suffix>" exclusively with `mode`.
  Status Create(const std::string& dir, std::string_view base, mode_t mode) {
    // Only a name collision is retried, at most 100 times; other errors return at once. Validated
    // names cannot start with a dot, so a temporary file never takes an artifact's name. Eight
    // random bytes become 16 hex digits, so a 128-character name grows to 146 characters here, and
    // to 156 for its sidecar.
    for (int attempt = 0;; ++attempt) {
      CVN_ASSIGN_OR_RETURN(std::string random, RandomBytes(8));
      std::string path = dir + "/." + std::string(base) + "." + HexEncode(random);
      Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
      if (fd) {
        fd_ = std::move(*fd);
        path_ = std::move(path);
        return OkStatus();
      }
      if (!Is(fd.error(), ErrExist) || attempt >= 100) return fd.error();
    }
  }

  Status WriteAll(std::string_view data) {
    // A write may take only part of the data, so the loop goes on with the remainder; an
    // interrupted call is simply repeated.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.Get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return OkStatus();
  }

  Status Sync() {
    if (::fsync(fd_.Get()) != 0) return ErrnoError("sync", path_);
    return OkStatus();
  }

  Status Close() { return fd_.Close(path_); }

  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return ErrnoError("rename " + path_, target);
    }
    return OkStatus();
  }

  int fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// The sidecar, written atomically next to the content.
Status writeMeta(const std::string& dir, const Ref& ref) {
  const std::string json = EncodeRef(ref);
  const std::string name = ref.Name + ".meta.json";
  TempFile tmp;
  Status st = tmp.Create(dir, name, 0644);
  // The first failure skips every later step, so the sidecar's name only ever appears over text
  // that was fully written and synced.
  if (st) st = tmp.WriteAll(json);
  if (st) st = tmp.Sync();
  if (st) st = tmp.Close();
  if (st) st = tmp.RenameTo(dir + "/" + name);
  // Syncing the directory makes the rename itself durable. Put renames the content in the same
  // directory just before, so this call covers that rename too.
  if (st) st = SyncDir(dir);
  if (!st) return Wrap(st.error(), "write artifact metadata");
  return OkStatus();
}

}  // namespace

std::shared_ptr<FSStore> NewFSStore(std::string root) {
  return std::make_shared<FSStore>(std::move(root));
}

// Does no checking of its own: the id must have passed validate, or a value such as ".." would
// lead out of the root.
std::string FSStore::JobDir(std::string_view job_id) const {
  return root_ + "/" + std::string(job_id);
}

Result<Ref> FSStore::Put(const Context& /*ctx*/, std::string_view job_id, std::string_view name,
                         Reader& r) {
  CVN_RETURN_IF_ERROR(validate(job_id, name));
  const std::string dir = JobDir(job_id);
  if (Status st = MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create artifact dir");

  TempFile tmp;
  // The mode stays with the file through the rename, so stored content is readable by its owner
  // only, while sidecars are created with 0644.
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
    // With 1 MiB reads, the first 8 MiB are started when size reaches 8 MiB. At 16 MiB the second
    // window is started and the first waited for; at 24 MiB the third is started and the second
    // waited for.
    if (size - started >= kWritebackWindow) {
      ::sync_file_range(tmp.fd(), started, size - started, SYNC_FILE_RANGE_WRITE);
      // False for the first window, when both counters are still 0 and there is no earlier window
      // to wait for.
      if (started > waited) {
        ::sync_file_range(
            tmp.fd(), waited, started - waited,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited = started;
      }
      started = size;
    }
  }
  // Content must reach the disk before the rename; otherwise a crash could leave the final name on
  // a file with missing data.
  if (Status st = tmp.Sync(); !st) return Wrap(st.error(), "sync artifact");
  if (Status st = tmp.Close(); !st) return Wrap(st.error(), "close artifact");

  const std::string target = dir + "/" + std::string(name);
  // An earlier sidecar must not outlive the content it describes.
  const std::string meta = target + ".meta.json";
  // A missing sidecar is the normal case for a new name. From here until writeMeta renames the new
  // one into place, Stat reports the artifact as not found, and it stays so if a step in between
  // fails.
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
    // The sidecar alone decides whether an artifact exists. One that is present but does not
    // decode is a different error, so damage is not mistaken for absence.
    if (Is(json.error(), ErrNotExist)) return ErrArtifactNotFound;
    return json.error();
  }
  Result<Ref> ref = DecodeRef(*json);
  if (!ref) return Wrap(ref.error(), "read artifact metadata");
  return *ref;
}

Result<Opened> FSStore::Open(const Context& ctx, std::string_view job_id, std::string_view name) {
  // Stat also validates the id and name, so it has to run before the content path is built from
  // them.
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
    Result<std::vector<std::string>> entries = ListDir(dir);
    if (!entries) {
      if (Is(entries.error(), ErrNotExist)) return std::vector<Ref>{};
      return entries.error();
    }
    constexpr std::string_view kSuffix = ".meta.json";
    for (std::string_view file : *entries) {
      // Content files lack the suffix and temporary files start with a dot, so just the finished
      // sidecars remain. "godot.exe.meta.json" loses its last 10 characters and is looked up as
      // "godot.exe".
      if (file.starts_with('.') || !file.ends_with(kSuffix)) continue;
      file.remove_suffix(kSuffix.size());
      if (validate(job_id, file)) names.emplace_back(file);
    }
  }
  std::vector<Ref> refs;
  refs.reserve(names.size());
  for (const std::string& name : names) {
    Result<Ref> ref = Stat(ctx, job_id, name);
    if (!ref) {
      if (Is(ref.error(), ErrArtifactNotFound)) continue;  // removed meanwhile
      // Any failure other than absence ends the listing, so a caller never takes a partial list
      // for the full one.
      return ref.error();
    }
    refs.push_back(std::move(*ref));
  }
  return refs;
}

Status FSStore::Delete(const Context& /*ctx*/, std::string_view job_id) {
  // This check guards the recursive removal below: an empty id would name the root itself, and
  // ".." its parent.
  CVN_RETURN_IF_ERROR(validate(job_id, job_id));
  const std::string dir = JobDir(job_id);
  return RemoveAll(dir);
}

}  // namespace cvn::artifact
