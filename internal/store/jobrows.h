// How a job record is laid out in the `jobs` table and read back, shared by the queue's
// statements (jobs.cc), the expiry queries (events.cc) and anonymous admission.
//
// Two column lists are read back: kJobColumns (Get, List, DueForExpiry, the replay of an
// anonymous admission; the last, godot_version_id, is the version a ref resolved to at
// acceptance) and kClaimedColumns (Claim only: the first twelve job columns, then
// worker_id and attempts, so a claimed job carries its run and an empty owner hash). The lease
// columns, the catalog snapshot and the source pins are never read into a record.
//
// Lists are stored as JSON arrays, an empty one as `[]`; an empty array reads back as an empty
// list, which the job's JSON form leaves out.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/job/job.h"
#include "internal/job/store.h"
#include "internal/store/rows.h"
#include "internal/store/values.h"

namespace cvn::store {

inline constexpr std::string_view kJobColumns =
    "id, spec, cache_key, status, artifacts, resolved_modules, error, created_at, started_at, "
    "finished_at, token_id, expires_at, owner_hash, godot_version_id";
inline constexpr std::string_view kClaimedColumns =
    "id, spec, cache_key, status, artifacts, resolved_modules, error, created_at, started_at, "
    "finished_at, token_id, expires_at, worker_id, attempts";

// The three JSON column values of a job.
struct EncodedJob {
  std::string spec;
  std::string artifacts;
  std::string resolved_modules;
};

// Errors, the first that occurs: "encode spec: <cause>", "encode artifacts: <cause>", "encode
// resolved modules: <cause>".
Result<EncodedJob> encodeJob(const job::Job& job);
// The artifact list alone, and the resolved modules alone (for Update).
Result<std::string> EncodeArtifacts(const job::Job& job);
Result<std::string> EncodeResolvedModules(const job::Job& job);

// A row of kJobColumns. The row of a one-row query and each row of a result set are both a
// `Row`, so one reader serves single reads and listings. Errors: the column's reading error,
// "decode spec for job <job>: <cause>", "decode artifacts for job <job>: <cause>", "decode resolved
// modules for job <job>: <cause>".
Result<job::Job> scanJob(const Row& row);
// A row of kClaimedColumns: as scanJob, plus WorkerID (empty for NULL) and Attempts.
Result<job::Job> scanClaimed(const Row& row);

// The listing statement of a filter: the job columns, the filter's conditions in a fixed order
// (statuses, the id cursor, the spec facets with the expressions of the build browser's indexes,
// cache key, owner hash, module containment), newest id first, the limit (50 below 1) last.
struct ListQuery {
  std::string sql;
  std::vector<Param> params;
};
Result<ListQuery> ListQueryFor(const job::ListFilter& filter);

}  // namespace cvn::store
