// Records of the process groups that this process's children lead, so that a later run can end
// what this one left running when it died.
//
// Why. Every child that RunProcess or Process::Start makes leads its own process group and is
// killed when the server dies, however it dies (process.h). What the child started itself is not:
// the kernel does not pass the parent-death signal on. Most of git's helpers notice at once that
// git is gone (a read from git ends, a write to it breaks), but git's HTTPS helper buffers a whole
// answer before it writes to git, so on a server that trickles a byte now and then it never
// notices, and it runs on without any of the limits that the server used to watch.
//
// What is recorded. While a ChildGroupRecords is in force, every child that this process starts
// - carries "CVN_PROCESS_RUN=<run id>" in its environment (kRunMarker), which whatever it starts
//   inherits: the run id is 32 random lower-case hexadecimal digits, new for every
//   ChildGroupRecords;
// - has a record, an empty file named after its process group id in <dir>/<run id>/, made as soon
//   as the child exists and removed once the child has been reaped and its group killed.
// The run's directory is locked (flock) for as long as the process lives: the kernel drops the
// lock when the process dies, SIGKILL included, and that is how a run that is over is told from
// one that is still running (several processes may share one directory).
//
// Ending what a run left. EndLeftoverChildGroups, called by a starting server before it starts
// any child, goes through the run directories under <dir> whose lock no process holds. For each
// recorded group it sends SIGKILL to every process of that group that runs as this user and whose
// environment (/proc/<pid>/environ) holds that run's marker; a process without the marker is left
// alone whatever group it is in, so a group id or pid reused by an unrelated process is never
// signalled. The check and the signal go through a pidfd, so the process signalled is the one
// whose environment was read. Then the record, and the run's directory once it is empty, go.
//
// Limits: a process that moved to another group, or changed its environment, is not found; git
// and its helpers do neither. A child that starts a process in the few microseconds between its
// exec and its record being written is not recorded if the server dies just then.
//
// Thread-safety: a ChildGroupRecords is made and destroyed by one thread; children may be started
// on any thread meanwhile. EndLeftoverChildGroups may be called from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cvn {

// The name of the environment entry that marks a child of a recording run.
inline constexpr std::string_view kRunMarker = "CVN_PROCESS_RUN";

class ChildGroupRecorder;

// Recording in force for as long as the object lives. At most one at a time in a process.
class ChildGroupRecords {
 public:
  // Starts recording under `dir` (made, mode 0700, when missing) with a new run id. Errors:
  // "mkdir <dir>: <reason>" and the like for the directory, "process groups are recorded
  // already" while another ChildGroupRecords lives.
  static Result<std::unique_ptr<ChildGroupRecords>> Start(const std::string& dir);

  // Stops recording for children started from now on. Children already running keep their
  // records until they are reaped; the run's directory goes with the last of them.
  ~ChildGroupRecords();
  ChildGroupRecords(const ChildGroupRecords&) = delete;
  ChildGroupRecords& operator=(const ChildGroupRecords&) = delete;

  // The run id, and the run's directory (<dir>/<run id>).
  const std::string& Run() const;
  const std::string& RunDir() const;

 private:
  explicit ChildGroupRecords(std::shared_ptr<ChildGroupRecorder> recorder);
  std::shared_ptr<ChildGroupRecorder> recorder_;
};

// One group that a run which is over had recorded.
struct LeftoverGroup {
  std::string run;
  pid_t group = 0;
  // The processes of the group that carried the run's marker and were sent SIGKILL.
  int ended = 0;
  // Why the group could not be examined or ended (its record is kept for the next start).
  std::optional<Error> error;
};

// Ends what runs that are over left running under `dir`, as the header comment describes, and
// returns every group they had recorded. A missing `dir` holds nothing. Errors: "open <dir>:
// <reason>" and the like when `dir` cannot be listed; a group that cannot be ended has its own
// error in the list, and the others are still ended.
Result<std::vector<LeftoverGroup>> EndLeftoverChildGroups(const std::string& dir);

// What process.cc uses: the recorder in force, or null.
class ChildGroupRecorder {
 public:
  ChildGroupRecorder(std::string run, std::string run_dir, int lock_fd);
  ~ChildGroupRecorder();
  ChildGroupRecorder(const ChildGroupRecorder&) = delete;
  ChildGroupRecorder& operator=(const ChildGroupRecorder&) = delete;

  const std::string& Run() const { return run_; }
  const std::string& RunDir() const { return run_dir_; }
  // "CVN_PROCESS_RUN=<run id>".
  const std::string& Marker() const { return marker_; }
  // Creates the record of `group`. Errors: "record process group: open <path>: <reason>".
  Status Record(pid_t group) const;
  // Removes the record of `group`; a failure leaves a record that the next start clears.
  void Forget(pid_t group) const;

  // The recorder in force, shared by every child started meanwhile.
  static std::shared_ptr<ChildGroupRecorder> Active();

 private:
  const std::string run_;
  const std::string run_dir_;
  const std::string marker_;
  const int lock_fd_;  // the locked run directory; closed (and so unlocked) when this goes
};

}  // namespace cvn
