// What the retention collector needs from the durable store: the jobs whose artifacts are due to
// expire, the move to "expired", audit pruning (`Store`), and the cluster-wide collector lock
// (`Locker`). The PostgreSQL store implements both.
//
// Error contract: "nothing to do" is a plain result, never an error: no due jobs (an empty list),
// a job that is not (or no longer) succeeded (MarkExpired gives false), a collector lock held by
// another process (WithGCLock reports that the function did not run, without an error).
//
// Thread-safety: implementations are shared with the rest of the server and must allow calls from
// any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/job/job.h"

namespace cvn::retention {

class Store {
 public:
  virtual ~Store() = default;

  // The succeeded jobs whose expiry time is set and at or before `now`, earliest expiry first, at
  // most `limit` of them (a limit of 0 or less means 100).
  virtual cvn::Result<std::vector<job::Job>> DueForExpiry(const Context& ctx, Time now,
                                                          int limit) = 0;

  // Moves a succeeded job to "expired"; true when the job changed, false when it is not (or no
  // longer) succeeded or does not exist. `now` is not stored: the job keeps its finish and expiry
  // times.
  virtual cvn::Result<bool> MarkExpired(const Context& ctx, std::string_view job_id, Time now) = 0;

  // Deletes the audit events older than `before`, oldest first, at most `batch` rows per
  // statement (a batch of 0 or less means 1000), until a statement deletes fewer than a batch.
  // `*removed` (never null) receives the number of rows deleted, also when the call fails part
  // way: rows already deleted stay deleted.
  virtual cvn::Status PruneAudit(const Context& ctx, Time before, int batch,
                                 std::int64_t* removed) = 0;
};

// The work run under the collector lock. It receives the caller's context.
using LockedFunc = std::function<cvn::Status(const Context& ctx)>;

class Locker {
 public:
  virtual ~Locker() = default;

  // Runs `fn` only if the cluster-wide collector lock is free, holding the lock while it runs and
  // giving it back afterwards, also when `fn` fails. `fn` runs inside this call, on the calling
  // thread. `*ran` (never null) tells whether `fn` ran:
  //   - true and `fn`'s own result;
  //   - false and success: another process holds the lock;
  //   - false and an error: the lock could not be tried.
  virtual cvn::Status WithGCLock(const Context& ctx, const LockedFunc& fn, bool* ran) = 0;
};

}  // namespace cvn::retention
