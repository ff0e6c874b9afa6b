// Child processes, run from an argument vector and never through a shell.
//
// What the child gets:
// - Program: argv[0]. A name with a slash is used as it stands (a relative one relative to the
//   working directory below); a bare name is looked up in the PATH of the child's environment,
//   or in "/usr/local/bin:/usr/bin:/bin" when that has no PATH. Empty and relative PATH entries
//   are skipped, so a bare name never runs a program from the current directory.
// - Environment: exactly `env`, nothing inherited (Environ() gives the server's own, for callers
//   that want to pass it on), and the run's marker while child groups are recorded (see
//   below). When a name appears more than once, the last entry wins.
// - Descriptors: standard input from `stdin_data` (or /dev/null), standard output and error to
//   pipes of ours; every other descriptor is closed.
// - Its own process group, every signal at its default action and none blocked.
//
// Lifetime: when the Context ends, the child's whole process group is killed: SIGKILL at once,
// or, with a positive `kill_grace`, SIGTERM first and SIGKILL once the grace has passed. When
// the program exits (on its own or killed), whatever it left running in its process group is
// killed as well, so a background grandchild cannot outlive the call or hold the output pipes
// open. The child is always reaped before RunProcess or Process::Wait returns (and by ~Process
// otherwise): no zombie is left behind.
//
// The child ends with the server: it is killed (SIGKILL) as soon as the server dies, however it
// dies, SIGKILL included, so that nothing it started runs on without the limits that the server
// watches. The kernel sends that signal when the *thread* that made the child ends, not the
// process, so the child is always made by the thread that reaps it: the caller's own in
// RunProcess (which returns only after the reaping), the Process's own thread after Start (which
// ends only after the reaping). Callers may therefore start a Process on any thread, hand it to
// another and let the first thread end.
//
// What the child starts itself gets no such signal (the kernel does not pass it on): it runs on
// until it notices that the child is gone. git's own helpers (a remote helper for https, its
// fetch-pack, index-pack, ssh) talk to git through pipes, so they end as soon as they next read
// from git (the end of the input) or write to it (a broken pipe); one that waits on a remote
// server meanwhile notices only when that wait ends, as git-remote-https stuck in a TLS handshake
// does at curl's connection timeout (300 s by default). While the server lives, the group kill
// above takes them all. For what outlives a server that died, each child's group is recorded
// while a ChildGroupRecords is in force (child_groups.h): the child then also gets that run's
// marker entry in its environment, and the next start of the server ends what the group left.
//
// Errors:
// - the Context has ended before the start: the context's error;
// - start failures, in the "<op> <path>: <reason>" form: "chdir <dir>: <reason>" for a
//   working directory that cannot be used, `exec: "<name>": executable file not found in $PATH`
//   (Is(err, ErrExecutableNotFound)) for a failed PATH lookup, "fork/exec <path>: <reason>"
//   when the program cannot be executed, "exec: no command" for an empty argv, "pipe: <reason>"
//   and the like for resources, "record process group: open <path>: <reason>" when child groups
//   are recorded and this child's record cannot be made (the child is killed then);
// - a non-zero exit: "exit status <code>", or "signal: <name>" for a program ended by a signal
//   (as "signal: killed"), with an ExitError payload (As<ExitError>) holding the status and the
//   captured output;
// - killed because the Context ended: the same status text and payload, with the context's
//   error as cause, so Is(err, ErrCanceled) or Is(err, ErrDeadlineExceeded) holds. A program
//   that still managed to exit with status 0 gives the context's error itself.
// WrapProcessError turns any of these into "<what>: <error>: <trimmed standard error>".
//
// Thread-safety: RunProcess, Start and Environ may be called from any number of threads at once
// (between its creation and its exec the child only makes system calls, which is safe in a
// multi-threaded process; our pipe ends are close-on-exec). A Process object is used by one
// thread at a time, not necessarily the one that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace cvn {

// `executable file not found in $PATH`: a bare program name that the PATH lookup did not find.
extern const Error ErrExecutableNotFound;

enum class OutputStream { kStdout, kStderr };

struct ProcessOptions {
  // The program and its arguments; argv[0] names the program (see the header comment).
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // Working directory; empty: the server's own.
  std::string dir;
  // Standard input; nullopt: /dev/null.
  std::optional<std::string> stdin_data;
  // The most bytes kept of each captured stream (64 MiB by default); the rest is read and
  // dropped, and the stream's truncated flag is set.
  std::size_t max_output = 64 << 20;
  // Standard error goes to the same pipe as standard output (interleaved as the child writes
  // them) and is captured and reported as standard output.
  bool merge_stderr = false;
  // Standard output is not captured but handed to the caller as a pipe (Process::StdoutFd), for
  // output that is consumed as a stream. Start only; RunProcess refuses it.
  bool stdout_pipe = false;
  // Receives every chunk of captured output as it arrives (whether or not it is kept under
  // max_output), in arrival order. It runs on the thread that reads the output: the caller's
  // thread in RunProcess, the Process's own thread after Start. It must not throw.
  std::function<void(OutputStream stream, std::string_view chunk)> on_output;
  // Zero: the group gets SIGKILL as soon as the Context ends. Positive: SIGTERM first, SIGKILL
  // after this grace.
  std::chrono::milliseconds kill_grace{0};
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // the exit code; -1 when a signal ended the process
  int signal = 0;  // the signal that ended the process, or 0
  bool core_dumped = false;

  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string Text() const;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_data;  // empty with stdout_pipe
  std::string stderr_data;  // empty with merge_stderr
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// The payload of the error for a process that ended unsuccessfully.
struct ExitError {
  ProcessOutput output;
};

// A started child process. Destroying one that was not waited for kills its process group and
// reaps it.
class Process {
 public:
  // Starts the program. Output is read (and stdin_data written) by a thread of the Process from
  // here on. Fails with a start error, or the context's error when it has already ended.
  static Result<Process> Start(const Context& ctx, ProcessOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;
  // With stdout_pipe: the read end of the child's standard output (blocking), owned by the
  // Process and closed by Wait; -1 otherwise. Read it to the end before calling Wait: a child
  // blocked on a full pipe does not exit.
  int StdoutFd() const;

  // Waits for the process to end and its output to be collected, then reaps it. The result
  // follows the error contract of the header comment. Call once.
  Result<ProcessOutput> Wait();

 private:
  friend Result<ProcessOutput> RunProcess(const Context& ctx, ProcessOptions options);
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the program to its end on the calling thread and returns its output; see the header
// comment for the error contract.
Result<ProcessOutput> RunProcess(const Context& ctx, ProcessOptions options);

// "<what>: <err>", followed by ": <standard error>" when `err` carries an ExitError whose
// standard error is not empty after trimming surrounding white space (as in
// "git fetch: exit status 128: fatal: repository not found"). `err` stays in the chain.
Error WrapProcessError(const Error& err, std::string_view what);

// The processes whose process group is `group`, found by walking /proc; a process that ends
// meanwhile may or may not be among them.
std::vector<pid_t> ProcessGroupMembers(pid_t group);

// The pid that `text` is as a whole (a /proc entry's name, a record's), if it is a positive one.
std::optional<pid_t> ParsePid(std::string_view text);

// A pidfd of `pid`: it turns readable once the process has exited, and a signal sent through it
// never reaches another process that took the pid over. None when the process is gone; an error
// when the kernel has no pidfds.
Result<UniqueFd> OpenPidfd(pid_t pid);

// The server's own environment, "NAME=value" entries in their order.
std::vector<std::string> Environ();

// The number of CPUs this process may run on (at least 1): its affinity mask, which a
// container's cpuset or taskset narrows, rather than the number of CPUs of the machine. Falls
// back to the online CPUs when the mask cannot be read (more than 1024 CPUs).
int UsableCPUs();

}  // namespace cvn
