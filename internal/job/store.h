// How the build queue and the HTTP API reach the durable job store.
//
// `Store` holds the operations every store offers, in a fixed order. The PostgreSQL store
// implements it and also the narrower capabilities below, which callers look for at run time
// with dynamic_cast and do without when they are missing:
//   - `AnonymousAdmitter`: admission of anonymous builds (replay check, per-address limits, the
//     anonymous queue limit and the catalog re-check, under one lock);
//   - `AdmissionReader`: an address's remaining allowance;
//   - `pinnedSources`: the engine and module commits a catalog build was first built from, so
//     that a retried attempt builds the very same sources;
//   - `SnapshotReader`: the catalog snapshot frozen on a job.
//
// Error contract: "nothing to do" is a plain result, never an error: no claimable job (Claim
// gives no job), a lost lease on Heartbeat (held is false), a job no longer cancelable
// (RequestCancel gives false), a full queue on CreateIfRoom (false). Missing jobs are errors
// wrapping ErrJobNotFound; an Update or PinBuildSources by a worker that no longer holds the job
// is an error wrapping ErrLeaseLost (both recognised with Is()).
//
// Thread-safety: implementations are shared by every worker and request handler and must allow
// calls from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/catalog/catalog.h"
#include "internal/job/job.h"
#include "internal/job/status.h"
#include "internal/job/submission.h"

namespace cvn::job {

// The filter of the store's List. An empty field does not filter.
struct ListFilter {
  std::vector<job::Status> Status;  // any of these statuses
  int Limit = 0;                    // most jobs returned
  std::string Before;               // only ids below this one
  std::string Platform;             // each equal to the spec's field
  std::string Arch;
  std::string Target;
  std::string Runtime;
  std::string Precision;
  std::string GodotRef;
  std::vector<std::string> Modules;  // module names the spec must all contain
  std::string CacheKey;
  std::string OwnerHash;
  std::optional<std::int64_t> TokenID;  // only jobs submitted with this API token
  // Only jobs built from this engine version: the one an anonymous request picked, or the one a
  // token request's ref resolved to when it was accepted.
  std::optional<std::int64_t> GodotVersionID;

  friend bool operator==(const ListFilter&, const ListFilter&) = default;
};

// What a heartbeat found.
struct HeartbeatResult {
  bool CancelRequested = false;  // a cancellation of the job has been requested
  bool Held = false;             // the job still carries this worker's id; the lease was extended
};

// What ReclaimExpired did.
struct ReclaimResult {
  std::int64_t Requeued = 0;  // jobs that went back to the queue
  std::int64_t Failed = 0;    // jobs that failed with the given reason
};

class Store {
 public:
  virtual ~Store() = default;

  // Leases the claimable queued job with the lowest id to the worker: status preparing, WorkerID
  // set, lease until now plus `lease`, Attempts increased by one, StartedAt set when unset. The
  // returned record carries all of these. No job and no error when nothing is claimable.
  virtual Result<std::optional<Job>> Claim(const Context& ctx, std::string_view worker_id,
                                           Duration lease) = 0;
  // Stores the job unconditionally. Declared for completeness; the queue does not call it.
  virtual cvn::Status Create(const Context& ctx, const Job& job) = 0;
  // Stores the queued job only while fewer than `capacity` jobs are queued; false when there is
  // no room.
  virtual Result<bool> CreateIfRoom(const Context& ctx, const Job& job, int capacity) = 0;
  // The job, or an error wrapping ErrJobNotFound.
  virtual Result<Job> Get(const Context& ctx, std::string_view id) = 0;
  // When the job still carries this worker's id, extends its lease to now plus `lease` and tells
  // whether a cancellation was requested; Held is false when the worker no longer holds it.
  virtual Result<HeartbeatResult> Heartbeat(const Context& ctx, std::string_view id,
                                            std::string_view worker_id, Duration lease) = 0;
  // The jobs that pass the filter.
  virtual Result<std::vector<Job>> List(const Context& ctx, const ListFilter& filter) = 0;
  // The number of queued jobs. Declared for completeness; the queue does not call it.
  virtual Result<std::int64_t> QueuedCount(const Context& ctx) = 0;
  // Handles every running job whose lease has lapsed: one with a cancel request becomes
  // canceled, one with fewer than `max_attempts` attempts goes back to the queue, any other
  // fails with `reason` as its error text.
  virtual Result<ReclaimResult> ReclaimExpired(const Context& ctx, int max_attempts,
                                               std::string_view reason) = 0;
  // Records a cancel request on a job that can still be canceled (a queued job becomes canceled
  // at once); false when the job was no longer cancelable.
  virtual Result<bool> RequestCancel(const Context& ctx, std::string_view id) = 0;
  // Writes the job's status, artifacts, resolved modules, error text and start, finish and
  // expiry times. When the record carries a worker id, only while that worker still holds the
  // job (else an error wrapping ErrLeaseLost); a missing job gives an error wrapping
  // ErrJobNotFound.
  virtual cvn::Status Update(const Context& ctx, const Job& job) = 0;
};

// Admission of anonymous builds.
class AnonymousAdmitter {
 public:
  virtual ~AnonymousAdmitter() = default;
  // The admitted job, which for a replayed idempotency key is the job admitted first. Refusals:
  // an AdmissionLimit payload, ErrQueueFull, ErrIdempotencyConflict and the catalog errors.
  virtual Result<Job> AdmitAnonymous(const Context& ctx, const Job& job,
                                     const AnonymousSubmission& submission) = 0;
};

// An anonymous address's allowance.
class AdmissionReader {
 public:
  virtual ~AdmissionReader() = default;
  virtual Result<AdmissionStatus> AnonymousAllowance(const Context& ctx, std::string_view ip) = 0;
};

// The sources a catalog build was first built from.
class pinnedSources {
 public:
  virtual ~pinnedSources() = default;
  // Records the pins of the job's first preparation. An error wrapping ErrLeaseLost when the
  // worker, the attempt, a live lease or the preparing status do not match, or when other pins
  // are already recorded.
  virtual cvn::Status PinBuildSources(const Context& ctx, std::string_view id,
                                      std::string_view worker_id, int attempt,
                                      const catalog::SourcePins& pins) = 0;
  // The recorded pins; none when no attempt recorded any. Recorded pins that fail their check
  // come back as that check's error, carrying the decoded pins (As<catalog::SourcePins>).
  virtual Result<std::optional<catalog::SourcePins>> SourcePins(const Context& ctx,
                                                                std::string_view id) = 0;
};

// The catalog snapshot frozen on a job at submission.
class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  virtual Result<catalog::Snapshot> BuildSnapshot(const Context& ctx, std::string_view id) = 0;
};

}  // namespace cvn::job
