// What a running build may use of the host besides memory and CPU: the watch over its disk use
// and the process limit's note.
//
// The process limit itself is the container's PidsLimit (hostConfig): the kernel refuses a fork
// past it inside the build, so a process storm ends there and not on the host. The disk watch
// cannot be left to the kernel, because the workspace is a directory of a shared file system:
// while a container runs, a thread of the watch measures every few seconds
//   - the bytes the workspace takes on disk (DiskUsage: allocated blocks, not apparent sizes, so
//     a sparse file counts for what it takes) together with the container's writable layer (what
//     the build wrote outside /src, such as /tmp, as the engine reports it: apparent sizes; asked
//     again only after ten times as long as the engine last took to answer, since some storage
//     drivers compare the container's whole tree with its image for it), against the per-build
//     limit, and
//   - the free space of the data directory and of the workspace's file system, against the
//     reserve,
// and stops the build at the first limit passed, with an error that names it. The same thread
// asks for the container's process count and writes one "cvn: " line to the build output when it
// reaches the process limit, so the log says why forks failed.
//
// Thread-safety: a LimitWatch is started and stopped by the thread that runs the container; its
// own thread calls the probes and `stop`, and writes to the output only between Start and Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/disk_usage.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/job/runner.h"
#include "internal/logging/logger.h"
#include "internal/runner/docker_client.h"

namespace cvn::runner {

// "1.5 GiB", "512 MiB", "300 KiB", "17 bytes": a size for messages, to one decimal place.
std::string ByteSize(std::int64_t bytes);

// The limits one watch applies; a zero limit is not checked.
struct LimitWatchConfig {
  std::string JobID;
  std::string Workspace;                   // measured with DiskUsage
  std::vector<std::string> FreeSpaceDirs;  // their file systems keep Reserve bytes free
  std::int64_t DiskLimit = 0;              // bytes of workspace and writable layer together
  std::int64_t Reserve = 0;
  std::int64_t PidsLimit = 0;  // the container's process limit, for the note
  Duration Interval{};         // between two rounds; the first round runs after one interval
};

// What the watch asks of the engine about the running container; each may fail, and a failed
// probe is logged once and skipped.
struct LimitProbes {
  std::function<Result<std::int64_t>()> WritableLayer;  // bytes; null: not measured
  std::function<Result<std::int64_t>()> Processes;      // current count; null: not asked
};

// Probes of a running container through the engine, each under a 10 s time-out within `ctx`:
// the size of its writable layer (SizeRw of an inspect with sizes), and its current number of
// processes (the pids count of a one-shot stats read). Errors: "inspect container <id> for its
// size: <cause>", "read the process count of container <id>: <cause>".
Result<std::int64_t> WritableLayerSize(DockerClient& client, const Context& ctx,
                                       std::string_view id);
Result<std::int64_t> ProcessCount(DockerClient& client, const Context& ctx, std::string_view id);

class LimitWatch {
 public:
  // Starts the watch's thread. `stop` is called once, from that thread, when a limit is passed;
  // the error is then available from Exceeded. Lines go to `out`.
  LimitWatch(LimitWatchConfig config, LimitProbes probes, std::function<void()> stop,
             job::Output& out, const logging::Logger& log);
  // Stops and joins the thread.
  ~LimitWatch();
  LimitWatch(const LimitWatch&) = delete;
  LimitWatch& operator=(const LimitWatch&) = delete;

  // Ends the watch: no round starts after it returns, and nothing more is written to `out`.
  void Stop();
  // The limit that stopped the build, once `stop` has been called:
  //   build stopped: it takes <size> of disk, past the per-build disk limit of <size>
  //     (build.disk_limit)
  //   build stopped: <dir> has <size> free, below the reserve of <size> (build.disk_reserve)
  //   build stopped: <DiskUsage's error>
  std::optional<Error> Exceeded() const;

 private:
  void Loop();
  // One round of measurements: the error of a limit passed, or nothing.
  std::optional<Error> Round();
  std::optional<Error> CheckDisk();
  std::optional<Error> CheckFreeSpace();
  void CheckProcesses();
  // Logs a probe's failure the first time that probe fails.
  void ProbeFailed(bool* logged, std::string_view what, const Error& err);

  // Constant after construction.
  const LimitWatchConfig config_;
  const LimitProbes probes_;
  const std::function<void()> stop_;
  job::Output& out_;
  const logging::Logger& log_;

  // Used by the watch's thread only.
  bool layer_failed_ = false;
  bool pids_failed_ = false;
  bool pids_noted_ = false;
  bool usage_failed_ = false;
  std::int64_t layer_bytes_ = 0;  // the writable layer's size when last measured
  std::chrono::steady_clock::time_point next_layer_probe_{};

  Notification done_;
  mutable Mutex mu_;
  std::optional<Error> exceeded_ CVN_GUARDED_BY(mu_);
  std::jthread thread_;  // last: started once everything above is ready
};

}  // namespace cvn::runner
