// The retention collector: the background task that removes what the server no longer keeps.
//
// Each pass
//   - expires jobs whose artifacts have reached their expiry time: deletes the job's artifacts
//     and its build log file, then marks the job "expired" (the job record stays);
//   - prunes audit events older than AuditTTL;
//   - removes build log files older than LogTTL from this process's log directory.
// Expiry times are set when a job succeeds; the collector only acts on them. The expiry and audit
// work runs under the cluster-wide collector lock, so only one server process does it at a time;
// a process that finds the lock busy skips that part. The log-file sweep runs in every process,
// outside the lock, on its own directory.
//
// A job whose artifacts cannot be deleted stays due: its log file stays, it is not marked, and
// every later pass tries it again. Such jobs do not count against the pass's batch, and the pass
// reaches past them to jobs that can be expired, so however many of them there are they never
// hold up the others.
//
// The collector keeps no state between passes. Run is meant for one task per process; Collect may
// be called from any thread, and concurrent passes are kept apart by the collector lock (the
// log-file sweep tolerates running twice at once).
#pragma once

#include <cstdint>
#include <memory>

#include "internal/artifact/artifact.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/job/logs.h"
#include "internal/logging/logger.h"
#include "internal/retention/store.h"

namespace cvn::retention {

struct Config {
  // Due jobs, expiry marks, audit pruning. Null: no job expiry and no audit pruning.
  std::shared_ptr<Store> Jobs;
  // Where a job's artifacts are deleted. Null: expiry deletes no artifacts.
  std::shared_ptr<artifact::Store> Artifacts;
  // The build log directory; an empty Dir means no log files (expiry then warns for every job,
  // and the age sweep does nothing).
  job::LogStore Logs;
  // The cluster-wide collector lock. Null: expiry and pruning run without one.
  std::shared_ptr<Locker> Lock;
  // Age after which a log file is removed; zero or less: never.
  Duration LogTTL{};
  // Age after which audit events are removed; zero or less: never.
  Duration AuditTTL{};
  // Time between passes; below 1ns becomes one hour.
  Duration Interval{};
  // Most jobs expired per pass, and the batch size of audit pruning; below 1 becomes 200.
  int Batch = 0;
  // Default-constructed: the process default logger.
  logging::Logger Log;
};

// The counts of one pass.
struct Result {
  std::int64_t Expired = 0;       // jobs marked expired
  std::int64_t LogsRemoved = 0;   // old log files removed by the age sweep (not at expiry)
  std::int64_t AuditRemoved = 0;  // audit events removed
};

inline constexpr int kDefaultBatch = 200;
inline constexpr Duration kDefaultInterval = std::chrono::hours(1);

class Collector {
 public:
  // Applies the defaults of Batch and Interval.
  explicit Collector(Config cfg);

  // Runs a pass every Interval, the first one Interval after the call, until `ctx` ends; then
  // returns the context's error. A failed pass is logged at ERROR ("retention pass failed") unless
  // the context has ended, and the next tick tries again.
  cvn::Status Run(const Context& ctx);

  // One pass. `*counts` (never null) receives what the pass did, also when it fails: a failure of
  // the lock, of the store or of the log directory ends the pass with the counts so far. Errors
  // read "mark <job id> expired: <cause>", "read the log directory: <cause>", or are the store's,
  // the lock's or the context's unchanged.
  cvn::Status Collect(const Context& ctx, Result* counts);

 private:
  friend class CollectorPeer;  // tests

  // The expiry and audit work of Collect, run under the collector lock; adds to `*counts`.
  cvn::Status collectLocked(const Context& ctx, Result* counts);
  // The age sweep of log files against `now`: the number of files removed. Fails only when the
  // directory cannot be read ("read the log directory: <cause>"); a missing directory is none.
  cvn::Result<std::int64_t> pruneLogs(Time now);

  // The expiry of due jobs within collectLocked.
  cvn::Status ExpireDue(const Context& ctx, Time now, Result* counts);

  const Config cfg_;           // constant after construction
  const logging::Logger log_;  // constant after construction: cfg_.Log
};

// A collector over `cfg` (defaults as for the constructor).
std::unique_ptr<Collector> New(Config cfg);

}  // namespace cvn::retention
