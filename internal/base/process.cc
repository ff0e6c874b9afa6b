#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/base/child_groups.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/sync.h"

extern char** environ;

namespace cvn {

const Error ErrExecutableNotFound = Error::Sentinel("executable file not found in $PATH");

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The names of the Linux signals, which the "signal: <name>" texts use ("killed", "terminated").
std::string SignalName(int sig) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return std::string(kNames[sig]);
  return "signal " + std::to_string(sig);
}

// The environment with duplicate names removed: the last entry of a name wins, in the order of
// the entries that remain. Entries without "=" are kept as they are.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    if (eq != std::string::npos && !seen.insert(std::string_view(*it).substr(0, eq)).second) {
      continue;
    }
    kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Resolves argv[0] as described in the header.
Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view path = kDefaultPath;
  for (const std::string& kv : env) {
    if (kv.starts_with("PATH=")) path = std::string_view(kv).substr(5);  // the last one wins
  }
  if (!name.empty()) {
    while (true) {
      auto colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      if (dir.starts_with('/')) {
        std::string candidate(dir);
        candidate.push_back('/');
        candidate.append(name);
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Error::WithCause("exec: " + Quote(name) + ": " + ErrExecutableNotFound.Text(),
                          ErrExecutableNotFound);
}

// A pair of pipe ends, both close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Status MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", "");
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return OkStatus();
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write(2) with SIGPIPE held back: a child that closed its standard input must give us EPIPE,
// not end the server. A SIGPIPE raised by this write is consumed before the mask is restored.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// The pipes to the child's standard streams: `in` only with input data, `err` only when
// standard error is kept apart.
struct ChildPipes {
  Pipe in;
  Pipe out;
  Pipe err;
};

Status MakeChildPipes(const ProcessOptions& opts, ChildPipes& p) {
  if (opts.stdin_data) CVN_RETURN_IF_ERROR(MakePipe(p.in));
  CVN_RETURN_IF_ERROR(MakePipe(p.out));
  if (!opts.merge_stderr) CVN_RETURN_IF_ERROR(MakePipe(p.err));
  return OkStatus();
}

// What the child does between its creation and exec, worked out beforehand. The child runs on
// the server's memory (a vfork-style clone: the spawning thread waits until the exec), in a
// process whose other threads go on running and may hold any lock, the allocator's and the
// sanitizers' included. So the code below makes system calls and nothing else: no allocation, no
// library call that could take a lock or that a sanitizer intercepts, and no instrumentation.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: the server's working directory
  int stdin_fd = -1;          // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;  // -1: the same pipe as standard output
  long parent = 0;     // the server's pid, taken before the child was made
  int error = 0;       // written by the child: the errno of the step that failed
};

#define CVN_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

// The signal action and mask as the kernel takes them (rt_sigaction, rt_sigprocmask), with
// every one of the 64 signals, glibc's own two included.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr unsigned long kKernelSigsetSize = sizeof(unsigned long);

// Ends the child: the exit system call itself, not _exit, which a sanitizer intercepts.
[[noreturn]] CVN_CHILD_CODE void ChildExit() {
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// `from` on descriptor `to`, without close-on-exec.
CVN_CHILD_CODE long ChildDupTo(int from, int to) {
  if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0);
  return ::syscall(SYS_dup3, from, to, 0);
}

// Closes every descriptor from 3 up.
CVN_CHILD_CODE long ChildCloseFrom3() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return 0;
  struct rlimit lim {};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) != 0) return -1;
  for (rlim_t fd = 3; fd < lim.rlim_cur && fd < (1U << 20); ++fd) ::syscall(SYS_close, fd);
  return 0;
}

// The child's standard streams on the plan's pipes (standard input on /dev/null without one).
CVN_CHILD_CODE long ChildStreams(const ChildPlan* plan) {
  if (plan->stdin_fd >= 0) {
    if (ChildDupTo(plan->stdin_fd, STDIN_FILENO) < 0) return -1;
  } else {
    const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
    if (fd < 0) return -1;
    if (fd != STDIN_FILENO) {
      if (ChildDupTo(static_cast<int>(fd), STDIN_FILENO) < 0) return -1;
      ::syscall(SYS_close, fd);
    }
  }
  if (ChildDupTo(plan->stdout_fd, STDOUT_FILENO) < 0) return -1;
  const int err = plan->stderr_fd >= 0 ? plan->stderr_fd : STDOUT_FILENO;
  if (ChildDupTo(err, STDERR_FILENO) < 0) return -1;
  return ChildCloseFrom3();
}

// Runs in the child. Any failure is handed back through plan->error, and the child ends.
CVN_CHILD_CODE int ChildMain(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  // Killed as soon as the thread that made it ends, which is the thread that reaps it (see the
  // header). The server may have died between the clone and this call: then the child's parent
  // is already another process, and the child goes at once.
  if (::syscall(SYS_setpgid, 0, 0) != 0 ||
      ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    plan->error = errno;
    ChildExit();
  }
  if (::syscall(SYS_getppid) != plan->parent) ChildExit();
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
    }
  }
  const unsigned long none = 0;
  if (ChildStreams(plan) != 0 || (plan->dir != nullptr && ::syscall(SYS_chdir, plan->dir) != 0) ||
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize) != 0) {
    plan->error = errno;
    ChildExit();
  }
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  plan->error = errno;
  ChildExit();
}

#undef CVN_CHILD_CODE

// Makes the child that runs `plan` and returns its pid once it has exec'd; a child that failed
// before its exec is reaped, and its failure returned as "fork/exec <path>: <reason>".
Result<pid_t> CloneChild(ChildPlan& plan) {
  constexpr std::size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return ErrnoError("fork/exec", plan.path);
  // Every signal stays blocked while the child shares our memory, so that no handler of the
  // server runs in it; the child unblocks them once their actions are back at the default.
  const unsigned long all = ~0UL;
  unsigned long old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize);
  plan.error = 0;
  const pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  ::munmap(stack, kStackSize);
  if (pid < 0) return ErrnoError("fork/exec", plan.path, clone_errno);
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ErrnoError("fork/exec", plan.path, plan.error);
  }
  return pid;
}

// The null-terminated array of pointers into `strings` that exec takes.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& str : strings) out.push_back(str.data());
  out.push_back(nullptr);
  return out;
}

// The descriptors one poll waits on, each remembered by its index; -1 stands for one not
// polled.
struct PollSet {
  std::array<pollfd, 5> fds{};
  nfds_t n = 0;
  int cancel = -1;
  int in = -1;
  int out = -1;
  int err = -1;

  int Add(int fd, short events) {
    if (fd < 0) return -1;
    fds[n] = pollfd{fd, events, 0};
    return static_cast<int>(n++);
  }
  bool Ready(int i) const { return i >= 0 && fds[static_cast<std::size_t>(i)].revents != 0; }
};

// The process group of the process whose /proc/<pid>/stat holds `stat`: the fifth field, which
// follows the command name in parentheses (which may itself hold blanks and parentheses).
std::optional<pid_t> GroupOf(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 0; field < 3; ++field) {  // state, parent, group
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    if (field == 2) {
      pid_t group = 0;
      const std::string_view word = rest.substr(0, end);
      if (std::from_chars(word.data(), word.data() + word.size(), group).ec != std::errc()) {
        return std::nullopt;
      }
      return group;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

std::string ExitStatus::Text() const {
  std::string text =
      signal != 0 ? "signal: " + SignalName(signal) : "exit status " + std::to_string(code);
  if (core_dumped) text += " (core dumped)";
  return text;
}

struct Process::Impl {
  // Constant after Spawn.
  ProcessOptions opts;
  Context ctx;
  pid_t pid = -1;
  UniqueFd pidfd;      // readable once the child has exited; none where the kernel has none
  UniqueFd cancel_fd;  // eventfd written when the context ends or the Process is abandoned
  // Where the child's group is recorded (child_groups.h); null when groups are not recorded.
  std::shared_ptr<ChildGroupRecorder> recorder;

  // Owned by the thread that pumps (RunProcess's caller or `pump`); read by Wait after the pump
  // ends.
  UniqueFd stdin_fd;   // our end of the child's standard input, non-blocking
  UniqueFd stdout_fd;  // captured standard output, non-blocking
  UniqueFd stderr_fd;  // captured standard error, non-blocking
  std::size_t stdin_written = 0;
  ProcessOutput out;
  std::optional<Error> ctx_err;  // set when we signalled the group because the context ended
  bool reaped = false;

  UniqueFd caller_stdout_fd;  // stdout_pipe: the read end handed to the caller
  // Start: the outcome of Spawn on the pump thread, read once `spawned` is notified.
  Status started = Error("process: not started");
  Notification spawned;
  // Writes to cancel_fd, so it is declared after it and goes first.
  CancelCallback on_cancel;
  std::jthread pump;

  ~Impl() {
    if (pump.joinable()) {
      Abandon();
      pump.join();
    } else if (pid > 0 && !reaped) {
      Abandon();
      Pump();
    }
    on_cancel.Stop();
  }

  void Abandon() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel_fd.Get(), &one, sizeof one);
  }

  // What the pump tracks from one poll to the next.
  struct PumpState {
    bool exited = false;
    bool cancelled = false;
    std::optional<Clock::time_point> kill_at;   // SIGKILL due after the SIGTERM grace
    std::optional<Clock::time_point> deadline;  // the context's
  };

  Status Spawn();
  Status RecordGroup();
  void KeepOurEnds(ChildPipes& pipes);
  void WatchContext();
  void Pump();
  PollSet WaitingOn(const PumpState& st) const;
  int PollTimeout(const PumpState& st) const;
  void OnExit(PumpState& st);
  void OnContextEnd(PumpState& st);
  void WriteInput(std::size_t max_chunk);
  void DrainOutput(std::span<char> buf);
  void Signal(int sig) const { ::kill(-pid, sig); }
  bool ChildExited();
  void Reap();
  void Deliver(OutputStream stream, const char* data, std::size_t n);
  bool ReadSome(UniqueFd& fd, OutputStream stream, std::span<char> buf);
  Result<ProcessOutput> Outcome();
};

Status Process::Impl::Spawn() {
  if (opts.argv.empty()) return Error("exec: no command");
  recorder = ChildGroupRecorder::Active();
  std::vector<std::string> env = opts.env;
  if (recorder != nullptr) env.push_back(recorder->Marker());  // last, so it wins
  env = DedupEnv(env);
  CVN_ASSIGN_OR_RETURN(std::string path, LookPath(opts.argv[0], env));
  if (!opts.dir.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return ErrnoError("chdir", opts.dir);
  }

  ChildPipes pipes;
  CVN_RETURN_IF_ERROR(MakeChildPipes(opts, pipes));
  std::vector<char*> argv_ptrs = CStrings(opts.argv);
  std::vector<char*> env_ptrs = CStrings(env);

  cancel_fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd) return ErrnoError("eventfd", "");

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  plan.stdin_fd = pipes.in.read ? pipes.in.read.Get() : -1;
  plan.stdout_fd = pipes.out.write.Get();
  plan.stderr_fd = pipes.err.write ? pipes.err.write.Get() : -1;
  plan.parent = ::getpid();
  CVN_ASSIGN_OR_RETURN(pid, CloneChild(plan));
  if (Status recorded = RecordGroup(); !recorded) return recorded.error();
  // Old kernels have no pidfds: the pump then polls.
  if (Result<UniqueFd> fd = OpenPidfd(pid); fd.has_value()) pidfd = std::move(*fd);
  KeepOurEnds(pipes);
  WatchContext();
  return OkStatus();
}

// The record of the child's group, made before the child can have started much: a child whose
// group cannot be recorded is not run.
Status Process::Impl::RecordGroup() {
  if (recorder == nullptr) return OkStatus();
  Status recorded = recorder->Record(pid);
  if (recorded) return OkStatus();
  Signal(SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return recorded.error();
}

// Our ends of the pipes stay with us, non-blocking; the child's ends close with `pipes`.
void Process::Impl::KeepOurEnds(ChildPipes& pipes) {
  stdin_fd = std::move(pipes.in.write);
  if (stdin_fd) SetNonBlocking(stdin_fd.Get());
  if (opts.stdout_pipe) {
    caller_stdout_fd = std::move(pipes.out.read);
  } else {
    stdout_fd = std::move(pipes.out.read);
    SetNonBlocking(stdout_fd.Get());
  }
  if (pipes.err.read) {
    stderr_fd = std::move(pipes.err.read);
    SetNonBlocking(stderr_fd.Get());
  }
}

// The end of the context wakes the pump through cancel_fd.
void Process::Impl::WatchContext() {
  int fd = cancel_fd.Get();
  on_cancel = ctx.OnCancel([fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

bool Process::Impl::ChildExited() {
  // WNOWAIT leaves the child a zombie, which keeps its pid (and so its process group id) from
  // being reused until Reap: signalling the group stays safe until then.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

void Process::Impl::Reap() {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
  if (WIFSIGNALED(status)) {
    out.status.code = -1;
    out.status.signal = WTERMSIG(status);
    out.status.core_dumped = WCOREDUMP(status);
  } else {
    out.status.code = WEXITSTATUS(status);
  }
}

void Process::Impl::Deliver(OutputStream stream, const char* data, std::size_t n) {
  std::string& dst = stream == OutputStream::kStdout ? out.stdout_data : out.stderr_data;
  bool& truncated = stream == OutputStream::kStdout ? out.stdout_truncated : out.stderr_truncated;
  std::size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
  dst.append(data, std::min(room, n));
  if (n > room) truncated = true;
  if (opts.on_output) opts.on_output(stream, std::string_view(data, n));
}

// One read from a non-blocking output pipe; closes it at its end. True when data came.
bool Process::Impl::ReadSome(UniqueFd& fd, OutputStream stream, std::span<char> buf) {
  if (!fd) return false;
  ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
  if (n > 0) {
    Deliver(stream, buf.data(), static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) fd.Reset();
  return false;
}

void Process::Impl::Pump() {
  PumpState st;
  st.deadline = ctx.Deadline();
  std::array<char, 64 * 1024> buf;

  for (;;) {
    if (!st.exited && ChildExited()) OnExit(st);
    // Once the program has exited, its output is read to the end. A context that ends
    // meanwhile stops waiting for that end (only a descendant that left the group can still
    // hold a pipe open) but still takes what the pipes hold.
    if (st.exited && st.cancelled) {
      DrainOutput(buf);
      break;
    }
    if (st.exited && !stdout_fd && !stderr_fd) break;

    PollSet set = WaitingOn(st);
    if (::poll(set.fds.data(), set.n, PollTimeout(st)) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on: make sure the child ends, then collect it.
      Signal(SIGKILL);
      stdin_fd.Reset();
      stdout_fd.Reset();
      stderr_fd.Reset();
      break;
    }

    if (set.cancel >= 0 &&
        (set.Ready(set.cancel) || (st.deadline && Clock::now() >= *st.deadline))) {
      OnContextEnd(st);
    }
    if (st.kill_at && Clock::now() >= *st.kill_at) {
      Signal(SIGKILL);
      st.kill_at.reset();
    }
    if (set.Ready(set.in)) WriteInput(buf.size());
    if (set.Ready(set.out)) ReadSome(stdout_fd, OutputStream::kStdout, buf);
    if (set.Ready(set.err)) ReadSome(stderr_fd, OutputStream::kStderr, buf);
  }
  on_cancel.Stop();
  if (!st.exited) Signal(SIGKILL);
  // The whole group has had SIGKILL: nothing of it is left to end. Forgotten before the reaping,
  // while the unreaped child still keeps its pid from another child of ours, recorded meanwhile.
  if (recorder != nullptr) recorder->Forget(pid);
  Reap();
}

// The program has exited: whatever it left running in its group goes, and so does its input.
void Process::Impl::OnExit(PumpState& st) {
  st.exited = true;
  Signal(SIGKILL);
  stdin_fd.Reset();
  st.kill_at.reset();
}

// The context's end while waiting, the child's exit while it runs, and the pipes still open.
PollSet Process::Impl::WaitingOn(const PumpState& st) const {
  PollSet set;
  set.cancel = st.cancelled ? -1 : set.Add(cancel_fd.Get(), POLLIN);
  set.Add(st.exited ? -1 : pidfd.Get(), POLLIN);
  set.in = set.Add(stdin_fd.Get(), POLLOUT);
  set.out = set.Add(stdout_fd.Get(), POLLIN);
  set.err = set.Add(stderr_fd.Get(), POLLIN);
  return set;
}

// How long one poll may wait: until the SIGKILL after the grace or the context's deadline,
// whichever comes first, and briefly while the child's exit must be polled for without a pidfd.
int Process::Impl::PollTimeout(const PumpState& st) const {
  int timeout_ms = -1;
  if (!st.exited && !pidfd) timeout_ms = 10;
  // The context's deadline is watched here as well, so a kill never waits for the timer that
  // runs the OnCancel callback.
  for (auto at : {st.kill_at, st.cancelled ? std::nullopt : st.deadline}) {
    if (!at) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
    int left_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
  }
  return timeout_ms;
}

// The context ended: a running child's group gets SIGTERM and, after the grace, SIGKILL (at
// once without a grace).
void Process::Impl::OnContextEnd(PumpState& st) {
  st.cancelled = true;
  if (st.exited) return;
  Status ended = ctx.Err();
  ctx_err = ended ? ErrCanceled : ended.error();
  if (opts.kill_grace > std::chrono::milliseconds::zero()) {
    Signal(SIGTERM);
    st.kill_at = Clock::now() + opts.kill_grace;
  } else {
    Signal(SIGKILL);
  }
}

// One write of the input data, at most `max_chunk` bytes.
void Process::Impl::WriteInput(std::size_t max_chunk) {
  const std::string& data = *opts.stdin_data;
  std::size_t left = data.size() - stdin_written;
  ssize_t n = left == 0 ? 0
                        : WriteNoSigpipe(stdin_fd.Get(), data.data() + stdin_written,
                                         std::min<std::size_t>(left, max_chunk));
  if (n > 0) stdin_written += static_cast<std::size_t>(n);
  // All written, or the child stopped reading: either way its input ends here.
  if (stdin_written == data.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    stdin_fd.Reset();
  }
}

// What the output pipes hold now.
void Process::Impl::DrainOutput(std::span<char> buf) {
  while (ReadSome(stdout_fd, OutputStream::kStdout, buf)) {
  }
  while (ReadSome(stderr_fd, OutputStream::kStderr, buf)) {
  }
}

Result<ProcessOutput> Process::Impl::Outcome() {
  if (ctx_err) {
    if (out.status.Success()) return *ctx_err;
    std::string text = out.status.Text();
    return Error::WithPayloadAndCause(ExitError{std::move(out)}, std::move(text), *ctx_err);
  }
  if (!out.status.Success()) {
    std::string text = out.status.Text();
    return Error::WithPayload(ExitError{std::move(out)}, std::move(text));
  }
  return std::move(out);
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::Pid() const { return impl_ ? impl_->pid : -1; }

int Process::StdoutFd() const { return impl_ ? impl_->caller_stdout_fd.Get() : -1; }

Result<Process> Process::Start(const Context& ctx, ProcessOptions options) {
  CVN_RETURN_IF_ERROR(ctx.Err());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->ctx = ctx;
  // The child is made by the thread that pumps and reaps it, which therefore outlives it: the
  // parent-death signal follows the thread that made the child, not the process.
  // What the two threads share lives in the Impl, which outlives the pump thread: a Notification
  // may still be inside Notify when its waiter returns.
  Impl* raw = impl.get();
  impl->pump = std::jthread([raw] {
    Status started = raw->Spawn();
    const bool ok = started.has_value();
    raw->started = std::move(started);
    raw->spawned.Notify();
    if (ok) raw->Pump();
  });
  impl->spawned.WaitForNotification();
  if (!impl->started.has_value()) {
    impl->pump.join();
    return impl->started.error();
  }
  return Process(std::move(impl));
}

Result<ProcessOutput> Process::Wait() {
  if (!impl_ || !impl_->pump.joinable()) return Error("process: already waited for");
  impl_->pump.join();
  impl_->caller_stdout_fd.Reset();
  return impl_->Outcome();
}

Result<ProcessOutput> RunProcess(const Context& ctx, ProcessOptions options) {
  if (options.stdout_pipe) return Error("process: stdout_pipe needs Process::Start");
  CVN_RETURN_IF_ERROR(ctx.Err());
  Process::Impl impl;
  impl.opts = std::move(options);
  impl.ctx = ctx;
  CVN_RETURN_IF_ERROR(impl.Spawn());
  impl.Pump();
  return impl.Outcome();
}

Error WrapProcessError(const Error& err, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += err.Text();
  if (const ExitError* exit = As<ExitError>(err)) {
    std::string_view s = exit->output.stderr_data;
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto b = s.find_first_not_of(kSpace);
    if (b != std::string_view::npos) {
      s = s.substr(b, s.find_last_not_of(kSpace) - b + 1);
      text += ": ";
      text += s;
    }
  }
  return Error::WithCause(std::move(text), err);
}

std::vector<pid_t> ProcessGroupMembers(pid_t group) {
  std::vector<pid_t> out;
  Result<std::vector<std::string>> names = ListDir("/proc");
  if (!names.has_value()) return out;
  for (const std::string& name : *names) {
    const std::optional<pid_t> pid = ParsePid(name);
    if (!pid) continue;
    // A process that ended meanwhile has no files left to read.
    Result<std::string> stat = ReadFile("/proc/" + name + "/stat", 1024);
    if (stat.has_value() && GroupOf(*stat) == group) out.push_back(*pid);
  }
  return out;
}

std::optional<pid_t> ParsePid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

Result<UniqueFd> OpenPidfd(pid_t pid) {
  // The pidfd_open wrapper of this glibc lacks C linkage in C++, hence the raw system call.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    if (errno == ESRCH) return UniqueFd();
    return ErrnoError("pidfd_open", std::to_string(pid));
  }
  return UniqueFd(static_cast<int>(fd));
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<int>(online);
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace cvn
