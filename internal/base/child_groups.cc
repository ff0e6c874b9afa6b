#include "internal/base/child_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/path.h"
#include "internal/base/process.h"

namespace cvn {

namespace {

// The name a run's directory has until it is locked and renamed to its run id, so that no run
// that is still going is ever seen under its run id unlocked. One that a run which died at that
// step left (it holds no records) is cleared like the directory of any run that is over.
constexpr std::string_view kStartingPrefix = ".starting-";

// How many times a group is searched again for processes that a member started just before it was
// killed.
constexpr int kEndRounds = 8;
// How long each killed process is waited for before the group is searched again.
constexpr int kExitWaitMs = 2000;

// The recorder in force; never destroyed, so that children reaped while the process exits still
// find it.
struct RecorderState {
  Mutex mu;
  std::shared_ptr<ChildGroupRecorder> recorder CVN_GUARDED_BY(mu);
};

RecorderState& State() {
  static RecorderState* state = new RecorderState();
  return *state;
}

bool IsRunId(std::string_view name) {
  if (name.size() != 32) return false;
  for (char ch : name) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Whether the NUL-separated environment `environ` holds the entry `entry` itself.
bool HoldsEntry(std::string_view environ, std::string_view entry) {
  while (!environ.empty()) {
    const std::size_t end = environ.find('\0');
    if (environ.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return false;
}

// Sends SIGKILL to `pid` when it runs as this user and its environment holds `marker`; returns
// the pidfd of the process killed, or none.
Result<UniqueFd> KillIfMarked(pid_t pid, const std::string& marker) {
  // Pinned first: if the process is gone by the time its environment has been read, the pid may
  // name another process, and the signal through the pidfd then fails instead of reaching it.
  CVN_ASSIGN_OR_RETURN(UniqueFd pidfd, OpenPidfd(pid));
  if (!pidfd) return UniqueFd();
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return UniqueFd();
  Result<std::string> environ = ReadFile(proc + "/environ", 1 << 20);
  if (!environ.has_value() || !HoldsEntry(*environ, marker)) return UniqueFd();
  if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return UniqueFd();
    return ErrnoError("pidfd_send_signal", std::to_string(pid));
  }
  return pidfd;
}

// Kills the processes of `group` that carry `marker`, again until none is left (a member may
// have started another just before it went); returns how many were killed.
Result<int> EndGroup(pid_t group, const std::string& marker) {
  std::set<pid_t> ended;
  for (int round = 0; round < kEndRounds; ++round) {
    std::vector<UniqueFd> killed;
    for (pid_t pid : ProcessGroupMembers(group)) {
      if (ended.contains(pid)) continue;  // killed already, not reaped yet
      CVN_ASSIGN_OR_RETURN(UniqueFd pidfd, KillIfMarked(pid, marker));
      if (!pidfd) continue;
      ended.insert(pid);
      killed.push_back(std::move(pidfd));
    }
    if (killed.empty()) break;
    // A pidfd turns readable once its process has exited.
    for (const UniqueFd& fd : killed) {
      pollfd p{fd.Get(), POLLIN, 0};
      while (::poll(&p, 1, kExitWaitMs) < 0 && errno == EINTR) {
      }
    }
  }
  return static_cast<int>(ended.size());
}

// Ends the groups recorded in the run directory `run_dir` (locked by the caller) and removes
// their records.
void EndRun(const std::string& run, const std::string& run_dir, std::vector<LeftoverGroup>& out) {
  Result<std::vector<std::string>> names = ListDir(run_dir);
  if (!names.has_value()) return;
  const std::string marker = std::string(kRunMarker) + "=" + run;
  for (const std::string& name : *names) {
    const std::optional<pid_t> group = ParsePid(name);
    if (!group) continue;
    LeftoverGroup g{.run = run, .group = *group, .ended = 0, .error = std::nullopt};
    Result<int> ended = EndGroup(*group, marker);
    if (ended.has_value()) {
      g.ended = *ended;
      ::unlink(JoinPath(run_dir, name).c_str());
    } else {
      g.error = ended.error();
    }
    out.push_back(std::move(g));
  }
}

}  // namespace

ChildGroupRecorder::ChildGroupRecorder(std::string run, std::string run_dir, int lock_fd)
    : run_(std::move(run)),
      run_dir_(std::move(run_dir)),
      marker_(std::string(kRunMarker) + "=" + run_),
      lock_fd_(lock_fd) {}

ChildGroupRecorder::~ChildGroupRecorder() {
  // Every child of the run has been reaped: nothing is left to record. A record that could not be
  // removed keeps the directory, and the next start clears it.
  ::rmdir(run_dir_.c_str());
  ::close(lock_fd_);
}

Status ChildGroupRecorder::Record(pid_t group) const {
  Result<UniqueFd> file =
      OpenFile(JoinPath(run_dir_, std::to_string(group)), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file.has_value()) return Wrap(file.error(), "record process group");
  return OkStatus();
}

void ChildGroupRecorder::Forget(pid_t group) const {
  ::unlink(JoinPath(run_dir_, std::to_string(group)).c_str());
}

std::shared_ptr<ChildGroupRecorder> ChildGroupRecorder::Active() {
  RecorderState& state = State();
  MutexLock lock(state.mu);
  return state.recorder;
}

Result<std::unique_ptr<ChildGroupRecords>> ChildGroupRecords::Start(const std::string& dir) {
  CVN_RETURN_IF_ERROR(MkdirAll(dir, 0700));
  CVN_ASSIGN_OR_RETURN(std::string random, RandomBytes(16));
  const std::string run = HexEncode(random);
  // Made under another name, locked, then renamed: a run's directory is never seen unlocked while
  // its run lives.
  const std::string starting = JoinPath(dir, std::string(kStartingPrefix) + run);
  const std::string run_dir = JoinPath(dir, run);
  if (::mkdir(starting.c_str(), 0700) != 0) return ErrnoError("mkdir", starting);
  Result<UniqueFd> locked = OpenFile(starting, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!locked.has_value()) {
    ::rmdir(starting.c_str());
    return locked.error();
  }
  if (::flock(locked->Get(), LOCK_EX | LOCK_NB) != 0) {
    Error err = ErrnoError("flock", starting);
    ::rmdir(starting.c_str());
    return err;
  }
  if (::rename(starting.c_str(), run_dir.c_str()) != 0) {
    Error err = ErrnoError("rename", starting);
    ::rmdir(starting.c_str());
    return err;
  }
  auto recorder = std::make_shared<ChildGroupRecorder>(run, run_dir, locked->Release());
  RecorderState& state = State();
  MutexLock lock(state.mu);
  if (state.recorder != nullptr) return Error("process groups are recorded already");
  state.recorder = recorder;
  return std::unique_ptr<ChildGroupRecords>(new ChildGroupRecords(std::move(recorder)));
}

ChildGroupRecords::ChildGroupRecords(std::shared_ptr<ChildGroupRecorder> recorder)
    : recorder_(std::move(recorder)) {}

ChildGroupRecords::~ChildGroupRecords() {
  RecorderState& state = State();
  MutexLock lock(state.mu);
  if (state.recorder == recorder_) state.recorder.reset();
}

const std::string& ChildGroupRecords::Run() const { return recorder_->Run(); }
const std::string& ChildGroupRecords::RunDir() const { return recorder_->RunDir(); }

Result<std::vector<LeftoverGroup>> EndLeftoverChildGroups(const std::string& dir) {
  std::vector<LeftoverGroup> out;
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.has_value()) {
    if (Is(names.error(), ErrNotExist)) return out;
    return names.error();
  }
  for (const std::string& name : *names) {
    std::string_view run = name;
    if (run.starts_with(kStartingPrefix)) run.remove_prefix(kStartingPrefix.size());
    if (!IsRunId(run)) continue;
    const std::string run_dir = JoinPath(dir, name);
    Result<UniqueFd> lock = OpenFile(run_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!lock.has_value()) continue;
    // Held by a run that is still going: its children are its own business.
    if (::flock(lock->Get(), LOCK_EX | LOCK_NB) != 0) continue;
    EndRun(std::string(run), run_dir, out);
    ::rmdir(run_dir.c_str());
  }
  return out;
}

}  // namespace cvn
