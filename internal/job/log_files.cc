// Where a job's lines go besides the live tail: the log file a buffer writes to (LogFile), the
// directory of the jobs' log files (LogStore, newBuffer), and the trace copy of a job's output on
// standard error (prefixWriter).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/job/errors.h"
#include "internal/job/log_internal.h"
#include "internal/job/logs.h"

namespace cvn::job {

using log_internal::SplitLines;

namespace {

// Writes all of `iov` (two parts) to `fd`, restarting after EINTR and short writes.
int WriteFull(int fd, std::array<iovec, 2> iov) {
  // The first part not yet fully written. `iov` is a copy, so moving its bases and lengths forward
  // leaves the caller's array alone.
  std::size_t first = 0;
  while (first < iov.size()) {
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    // Skips the parts this write finished. With parts of 10 and 1 bytes, a result of 10 leaves
    // only the second; a result of 4 moves the first on by 4 with 6 to go. Because of `>=`, an
    // empty part is passed over too, so an empty line ends the loop properly.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$".
bool ValidLogID(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The id becomes a file name in LogStore::path. No slash can pass, and the first character rules
  // out "." and "..". The empty check must come before `id[0]`.
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// "job not found: <detail>", recognisable as ErrJobNotFound.
Error NotFound(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", ErrJobNotFound.Text(), detail), ErrJobNotFound);
}

}  // namespace

// LogFile.

LogFile::LogFile(UniqueFd fd, std::string path, std::int64_t max_bytes)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      max_bytes_(std::max<std::int64_t>(max_bytes, 0)),
      tail_budget_(std::min(kLogTailBytes, max_bytes_ / 4)) {
  // The store opens files for appending, so bytes already there count against the limit. With no
  // limit `written_` decides nothing, and the size isn't asked for.
  struct stat st {};
  if (max_bytes_ > 0 && fd_.Valid() && ::fstat(fd_.Get(), &st) == 0) written_ = st.st_size;
}

Status LogFile::WriteNow(std::string_view line) {
  if (!fd_.Valid()) return ErrnoError("write", path_, EBADF);
  // Line and line feed go out in one writev without copying the line; iovec wants non-const
  // pointers, though writev only reads through them.
  static char lf = '\n';
  std::array<iovec, 2> iov{iovec{const_cast<char*>(line.data()), line.size()}, iovec{&lf, 1}};
  if (int err = WriteFull(fd_.Get(), iov); err != 0) return ErrnoError("write", path_, err);
  written_ += static_cast<std::int64_t>(line.size()) + 1;
  return OkStatus();
}

// A limit of 0 means none. Otherwise lines go straight to the file until the share kept for the
// tail would be touched: with a limit of 1000 and a tail budget of 250, a line may bring the file
// to 750 bytes, not 751. From the first line that doesn't fit, every later one is held, even a
// short one that would fit, since writing it now would put it ahead of held lines.
Status LogFile::WriteLine(std::string_view line) {
  const auto size = static_cast<std::int64_t>(line.size()) + 1;
  if (max_bytes_ == 0) return WriteNow(line);
  if (!tailing_ && written_ + size <= max_bytes_ - tail_budget_) return WriteNow(line);
  // Holding a line doesn't touch the descriptor, so an invalid one has to be reported here.
  if (!fd_.Valid()) return ErrnoError("write", path_, EBADF);
  tailing_ = true;
  Hold(line);
  return OkStatus();
}

// Keeps the newest lines that fit the budget, counting a line feed for each. Whatever is dropped
// lies between the written head and the held tail, so one notice in FlushTail covers it.
void LogFile::Hold(std::string_view line) {
  const auto size = static_cast<std::int64_t>(line.size()) + 1;
  if (size > tail_budget_) {
    // Keeping the lines before it would join them to later ones as if nothing came between.
    omitted_bytes_ += tail_bytes_ + size;
    omitted_lines_ += static_cast<std::int64_t>(tail_.size()) + 1;
    tail_.clear();
    tail_bytes_ = 0;
    return;
  }
  tail_.emplace_back(line);
  tail_bytes_ += size;
  // The new line fits the budget by itself, so this stops before dropping it. With a budget of
  // 250, 240 bytes held and 20 added, dropping a front line of 30 leaves 230.
  while (tail_bytes_ > tail_budget_) {
    const auto gone = static_cast<std::int64_t>(tail_.front().size()) + 1;
    omitted_bytes_ += gone;
    omitted_lines_ += 1;
    tail_bytes_ -= gone;
    tail_.pop_front();
  }
}

// The notice goes first because the gap lies between the lines already in the file and the held
// ones.
Status LogFile::FlushTail() {
  if (omitted_lines_ > 0) {
    CVN_RETURN_IF_ERROR(WriteNow(fmt::format(
        "cvn: {} bytes of output ({} lines) left out here; this build's stored log keeps its "
        "first and last lines within build.max_log_bytes ({} bytes)",
        omitted_bytes_, omitted_lines_, max_bytes_)));
  }
  for (const std::string& line : tail_) CVN_RETURN_IF_ERROR(WriteNow(line));
  tail_.clear();
  tail_bytes_ = 0;
  return OkStatus();
}

Status LogFile::Close() {
  if (tailing_ && fd_.Valid()) {
    // Cleared before flushing, so a second Close doesn't write the tail again.
    tailing_ = false;
    if (Status flushed = FlushTail(); !flushed) {
      IgnoreError(fd_.Close(path_), "the write error is the one worth keeping");
      return flushed;
    }
  }
  return fd_.Close(path_);
}

// LogStore.

Result<std::string> LogStore::path(std::string_view id) const {
  // A plain error, not ErrJobNotFound; Open checks for an empty Dir itself to answer "not found"
  // instead.
  if (Dir.empty()) return Error("job: LogStore.Dir is not set");
  if (!ValidLogID(id)) return NotFound(fmt::format("invalid job id {}", Quote(id)));
  return JoinPath(Dir, fmt::format("{}.log", id));
}

Result<std::unique_ptr<LogFile>> LogStore::Create(std::string_view id) const {
  CVN_ASSIGN_OR_RETURN(std::string file, path(id));
  if (Status made = MkdirAll(Dir, 0755); !made.has_value()) {
    return Wrap(made.error(), fmt::format("create log dir {}", Dir));
  }
  // Without O_TRUNC an existing log for the same id is kept and added to.
  Result<UniqueFd> fd = OpenFile(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return Wrap(fd.error(), fmt::format("create log file for job {}", id));
  return std::make_unique<LogFile>(std::move(*fd), std::move(file), MaxBytes);
}

Result<std::unique_ptr<ReadCloser>> LogStore::Open(std::string_view id) const {
  if (Dir.empty()) return NotFound("no log directory is configured");
  CVN_ASSIGN_OR_RETURN(std::string file, path(id));
  Result<UniqueFd> fd = OpenFile(file, O_RDONLY);
  if (!fd) {
    if (Is(fd.error(), ErrNotExist)) return NotFound(fmt::format("no log for {}", id));
    return Wrap(fd.error(), fmt::format("open log file for job {}", id));
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<FileReader>(std::move(*fd), std::move(file)));
}

Status LogStore::Remove(std::string_view id) const {
  CVN_ASSIGN_OR_RETURN(std::string file, path(id));
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Wrap(ErrnoError("remove", file, errno),
                fmt::format("remove the log file for job {}", id));
  }
  return OkStatus();
}

// A job runs without its log file rather than failing: when the file can't be made, the error is
// logged and the buffer has no sink.
std::shared_ptr<LogBuffer> newBuffer(const LogStore& logs, int capacity, std::string_view job_id,
                                     const logging::Logger& log) {
  if (logs.Dir.empty()) return NewLogBuffer(capacity);
  auto file = logs.Create(job_id);
  if (!file.has_value()) {
    log.Error("could not open a job's log file", {{"job", job_id}, {"error", file.error()}});
    return NewLogBuffer(capacity);
  }
  return NewLogBufferWithSink(capacity, std::move(*file));
}

// prefixWriter.

prefixWriter::prefixWriter(std::string_view job_id, int fd)
    : fd_(fd), prefix_(fmt::format("{} | ", job_id)) {}

// Prefix, line and line feed are joined first so that they normally go out in one write; the empty
// second part only fills WriteFull's array.
void prefixWriter::EmitLocked(std::string_view line) {
  std::string out;
  out.reserve(prefix_.size() + line.size() + 1);
  out.append(prefix_).append(line).push_back('\n');
  std::array<iovec, 2> iov{iovec{out.data(), out.size()}, iovec{nullptr, 0}};
  WriteFull(fd_, iov);  // a lost copy on standard error is not worth failing a build for
}

void prefixWriter::Write(std::string_view bytes) {
  // Covers `partial_` as well as the output: an unterminated end waits there for the next call, so
  // two calls at once would mix their pieces.
  MutexLock lock(mu_);
  // The line handler runs inside SplitLines, under mu_.
  SplitLines(partial_, bytes,
             [this](std::string_view line) CVN_NO_THREAD_SAFETY_ANALYSIS { EmitLocked(line); });
}

}  // namespace cvn::job
