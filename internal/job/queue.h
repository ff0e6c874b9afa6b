// The build queue: admits submitted builds as jobs in the store and runs them.
//
// `Queue` turns a validated build request into a queued job (`Submit`), runs `Workers` worker
// loops that claim queued jobs from the store under a lease and build them one at a time, keeps
// each running job's lease alive with heartbeats, returns jobs whose lease lapsed to the queue
// (the reaper), cancels jobs, and gives the HTTP API a running job's live log and the stored log
// files. Several server processes may run a queue over one database: claims, leases and the
// reaper coordinate through the store, and a job runs in at most one process at a time.
//
// One claimed job goes through: "preparing" (the claim; the runner removes what earlier attempts
// left running; the preparer assembles the workspace; a catalog build records its source pins;
// the resolved modules are written), "building" (the runner's Build), "packaging", and
// "succeeded" with its artifacts and expiry. A failure is recorded "failed" with the failing
// step's own error text, unwrapped; a job whose cancellation was requested is recorded "canceled"
// with the text "canceled". The outcome line "cvn: build <outcome>: <text>" ends the job's log.
//
// Leases. Every write of a running job is guarded by the store: once the lease was taken by
// another worker or by the reaper, writes fail with ErrLeaseLost. A run that loses its lease
// (found by a heartbeat, or refused by a write) stops and records nothing at all: the job's
// outcome belongs to whoever holds it now.
//
// Outcome writes are detached from cancellation (`persist`: the caller's values, a 30 s limit),
// so a build cut short by a cancel request, its time limit or shut-down is still recorded.
// Shut-down records the builds running in this process as failed with "context canceled": a
// graceful stop ends them for good, while a crashed process's jobs are requeued by the reaper of
// another (or the next) process once their lease lapses.
//
// Lifetime and threads: `NewQueue` builds the queue; `Start` runs the worker loops and the reaper
// until its context ends and returns once every loop has returned, each having recorded the build
// it was running. Start is called once; the queue must not be destroyed while Start runs. Submit,
// Cancel, Logs and LogFile may be called from any thread at any time, before, during and after
// Start. Each build has one heartbeat thread, joined before its worker claims again. The queue's
// lock `mu_` guards `running_` and the flags of every run; it is never held while calling the
// store, the runner or a cancel function (it is held while a claimed build's log file is created,
// so that the file and the live buffer appear together), except that shut-down cancels every run
// while holding it, so a cancel callback must never take that lock (none does: cancel callbacks
// only break waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/sync.h"
#include "internal/catalog/catalog.h"
#include "internal/job/id.h"
#include "internal/job/job.h"
#include "internal/job/logs.h"
#include "internal/job/preparer.h"
#include "internal/job/runner.h"
#include "internal/job/store.h"
#include "internal/job/submission.h"
#include "internal/logging/logger.h"
#include "internal/publiclog/kind.h"
#include "internal/publiclog/store.h"
#include "internal/spec/spec.h"

namespace cvn::job {

// The engine version the catalog records for an engine ref: its repository, major and minor. Its
// errors become the job's failure text unchanged; a ref the catalog does not record is an error
// recognised as ErrUnknownEngineRef.
using VersionLookup = std::function<Result<EngineSource>(const Context& ctx, std::string_view ref)>;

// What NewQueue needs, filled by start-up. Zero or negative values take the defaults below.
struct QueueConfig {
  // Where public progress events go. Null: no events are recorded.
  std::shared_ptr<publiclog::Store> PublicLogs;
  // The job store. Required.
  std::shared_ptr<job::Store> Store;
  // The build runner. Required.
  std::shared_ptr<job::Runner> Runner;
  // Preparer factory for builds against the live catalog. Required.
  PreparerFactory NewPreparer;
  // Preparer factory for builds pinned to a catalog snapshot. Empty: such builds fail.
  SnapshotPreparerFactory NewSnapshotPreparer;
  // Engine version lookup. Empty: live builds that request modules fail, and every live build is
  // made from the configured engine repository.
  VersionLookup Versions;
  // Directory of the build log files. Empty: no log files.
  std::string LogDir;
  // Lines kept in memory per running job; kDefaultLogCapacity when a buffer is made with <= 0.
  int LogCapacity = 0;
  // The bound of each run's stored log file (LogFile); 0: none.
  std::int64_t LogMaxBytes = 0;
  // Queue capacity for non-anonymous submissions; default 100.
  int Capacity = 0;
  // This process's worker identity; default newWorkerID(). Loop n of the process claims jobs as
  // "<WorkerID>/<n>".
  std::string WorkerID;
  // Length of a lease; default 90 s.
  Duration Lease{};
  // Period of lease renewal; default a third of the effective Lease.
  Duration HeartbeatInterval{};
  // Period at which an idle worker looks for work; default 5 s.
  Duration PollInterval{};
  // Claims a job may get before a lapsed lease fails it; default 2.
  int MaxAttempts = 0;
  // Number of worker loops; default 1.
  int Workers = 0;
  // Time limit of one build; default 3 h.
  Duration Timeout{};
  // Artifact lifetime: a successful job expires this long after it succeeded. Zero or less: no
  // expiry time is set.
  Duration Retention{};
  // Default-constructed: the process default logger.
  logging::Logger Log;
};

inline constexpr Duration kDefaultLease = std::chrono::seconds(90);
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultBuildTimeout = std::chrono::hours(3);
inline constexpr int kDefaultQueueCapacity = 100;
inline constexpr int kDefaultMaxAttempts = 2;
inline constexpr int kDefaultWorkers = 1;
// The reason stored on a job whose lease lapsed once too often.
inline constexpr std::string_view kReclaimReason = "interrupted by a server restart";

class Queue {
 public:
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The operations the HTTP API calls on its build queue, in alphabetical order.

  // Requests the cancellation of a job. The store's errors are returned unchanged (a missing job
  // wraps ErrJobNotFound). A job that is terminal or packaging gives "<cause>: it is <status>" over
  // ErrNotCancelable; one the store no longer lets cancel gives "<cause>: it is no longer
  // cancelable". A queued job is canceled by the store at once; a job running in this process is
  // stopped at once; one running in another process stops at that process's next heartbeat.
  cvn::Status Cancel(const Context& ctx, std::string_view id);
  // The job's stored log file, as LogStore::Open gives it (ownership passes to the caller).
  Result<std::unique_ptr<ReadCloser>> LogFile(std::string_view id) const;
  // The live log of a job running in this process right now; null when it is not (before its
  // claim, after its run, or in another process). The buffer is closed when the run ends; a
  // holder may keep reading what it retained.
  std::shared_ptr<LogBuffer> Logs(std::string_view id) const;
  // Admits a build. The spec's validation error is returned unchanged. An anonymous submission
  // goes through the store's AnonymousAdmitter ("anonymous admission unavailable" without one)
  // and gives the job the store returns, which may be an earlier job replayed for the same
  // idempotency key; any other is stored while fewer than Capacity jobs are queued, else
  // ErrQueueFull. The store's errors are returned unchanged. A waiting worker is woken after a
  // successful admission.
  Result<Job> Submit(const Context& ctx, const spec::BuildSpec& spec, const SubmitOptions& options);

  // Runs the worker loops and the reaper until `ctx` ends, then cancels the builds running here,
  // waits until every loop has recorded its build and returned, and returns the context's error.
  cvn::Status Start(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Queue>> NewQueue(QueueConfig config);
  friend class QueuePeer;  // tests

  // A build running in this process, from its claim to the end of `work`.
  struct run {
    CancelFunc cancel;               // cancels the build's context; set before the entry is shared
    std::shared_ptr<LogBuffer> buf;  // the job's log; set before the entry is shared
    std::string worker;              // the loop identity that claimed the job
    Notification ended;              // notified when work has cleaned up and closed the log
    bool leaseLost = false;          // protected by mu_
    bool canceled = false;           // protected by mu_
  };

  explicit Queue(QueueConfig config);

  // Wakes one waiting worker; never blocks, and at most one wake-up is pending.
  void notify();
  void workLoop(const Context& ctx, const std::string& loopID);
  void reapLoop(const Context& ctx);
  // Runs one claimed job on the worker's context `ctx` and records its outcome.
  void work(const Context& ctx, Job job);
  // When a run of job `id` is still going in this process (its lease lapsed and another loop of
  // ours claimed the job again), stops it as one that lost its lease and waits until it has
  // cleaned up: both runs lay out the job's workspace in the same place.
  void WaitOutEarlierRun(const std::string& id);
  // Marks the run as one whose lease was lost (logged once) and cancels its build.
  void MarkLeaseLost(const std::string& id, run& r);
  // Renews the job's lease every heartbeatInterval_ until `ctx` ends, the lease is lost or a
  // cancellation is requested (the last two set the run's flag and cancel the build).
  void heartbeat(const Context& ctx, const std::string& id, const std::string& worker,
                 const std::shared_ptr<run>& r);
  // Moves the record with SetStatus (now, UTC), sets Error to `error_text` made storable
  // (StorableText) when it is not empty, and
  // persists it. A refused move is returned without writing.
  cvn::Status setStatus(const Context& ctx, Job& job, const Status& status,
                        std::string_view error_text);
  // The store's Update on a context with `ctx`'s values, detached from its cancellation, with a
  // 30 s limit.
  cvn::Status persist(const Context& ctx, const Job& job);

  // The road of one claimed job (the pipeline): `build_ctx` is cancelled by a cancel request, a
  // lost lease, the time limit and shut-down; `worker_ctx` only by shut-down. `job` is updated as
  // it is written, so that `finish` continues from what the store was last told.
  cvn::Status build(const Context& build_ctx, const Context& worker_ctx, Job& job,
                    const std::shared_ptr<LogBuffer>& buf);

  // The steps of build, in order.

  // Has a runner that is an EarlierAttemptRemover remove what earlier attempts of the job left
  // running, writing its lines to the job's log; nothing to do for any other runner. Runs before
  // anything touches the job's workspace, and its error fails the attempt.
  cvn::Status RemoveEarlierAttempts(const Context& build_ctx, const Job& job, LogBuffer& buf) const;
  // The job's preparer, bound to its log, and what it builds from.
  struct Preparation {
    std::unique_ptr<Preparer> preparer;
    // What the preparer sees: the job's spec, a catalog build's GodotRef replaced by the engine
    // commit an earlier attempt pinned.
    spec::BuildSpec spec;
    pinnedSources* pins = nullptr;  // the store's pins of a catalog build; null for a live one
  };
  // A live build gets a preparer for the engine version behind its ref (LiveEngine); a catalog
  // build one over its frozen snapshot, narrowed to the sources an earlier attempt pinned.
  Result<Preparation> PreparerFor(const Context& build_ctx, const Job& job,
                                  const std::shared_ptr<LogBuffer>& buf) const;
  // The engine version of a live build: the catalog's record of its ref when there is a version
  // lookup. Without one, or for a ref the catalog does not record, a build without modules is
  // made from the configured repository with no version; a build with modules fails ("this
  // instance cannot resolve module lists: no catalog is configured", or the lookup's error).
  Result<EngineSource> LiveEngine(const Context& build_ctx, const spec::BuildSpec& spec) const;
  // Pins a catalog build's sources (when `pins` is set), records the resolved modules and moves
  // the job to building.
  cvn::Status RecordSources(const Context& worker_ctx, Job& job, const Workspace& workspace,
                            pinnedSources* pins);
  // Runs the runner's Build with the job's output feeding its log and the progress classifier.
  Result<std::vector<artifact::Ref>> Compile(const Context& build_ctx, const Context& worker_ctx,
                                             const Job& job, const Workspace& workspace,
                                             LogBuffer& buf,
                                             std::chrono::steady_clock::time_point started);
  // Moves the job through packaging to succeeded with its artifacts and expiry.
  cvn::Status Publish(const Context& worker_ctx, Job& job, std::vector<artifact::Ref> artifacts,
                      std::chrono::steady_clock::time_point started);
  // Records a failed or canceled outcome of a build that did not lose its lease by a write.
  void finish(const Context& worker_ctx, Job& job, const run& r, const Error& err,
              const std::shared_ptr<LogBuffer>& buf);
  // Records one public progress event (2 s limit); failures are logged and otherwise ignored.
  // May run on the runner's output thread.
  void publicEvent(const Context& ctx, const Job& job, const publiclog::Kind& kind) const;
  // The extra attributes of the pipeline's log lines: `log` with the path of the job's log file
  // when the queue has a log directory, nothing otherwise. They view `*path`, which must outlive
  // them.
  std::vector<logging::Attr> logAttrs(std::string_view id, std::string* path) const;

  // Constant after construction.
  const std::shared_ptr<publiclog::Store> publicLogs_;
  const std::shared_ptr<job::Store> store_;
  const std::shared_ptr<job::Runner> runner_;
  const PreparerFactory newPreparer_;
  const SnapshotPreparerFactory newSnapshotPreparer_;
  const VersionLookup versions_;
  const LogStore logs_;
  const int logCapacity_;
  const int workers_;
  const Duration timeout_;
  const Duration retention_;
  const int capacity_;
  const std::string workerID_;
  const Duration lease_;
  const Duration heartbeatInterval_;
  const Duration pollInterval_;
  const int maxAttempts_;
  const logging::Logger log_;

  // A one-slot wake-up signal; see notify.
  Channel<std::monostate> wake_{1};

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<run>, std::less<>> running_;  // protected by mu_

  WaitGroup wg_;  // the worker loops and the reaper
};

// Builds a queue from `config`, applying the defaults of QueueConfig (Lease first, so that the
// heartbeat default is a third of the effective lease). Errors, checked in this order: "job: a
// queue needs a store", "job: a queue needs a runner", "job: a queue needs a preparer factory".
Result<std::shared_ptr<Queue>> NewQueue(QueueConfig config);

// This process's worker identity: "<host>/<pid>/<12 lower-case hex digits>" from 6 secure random
// bytes; the host is "unknown" when it cannot be read or is empty. When the random source fails
// the identity is "<host>/<pid>". Every loop of one process claims under one identity.
std::string newWorkerID();
// The same with the random bytes from `random` (asked for 6 bytes), for tests.
std::string newWorkerID(const RandomSource& random);

}  // namespace cvn::job
