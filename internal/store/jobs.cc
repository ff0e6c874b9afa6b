// Job rows and the durable queue: the statements through which every server process shares one
// queue of build jobs (see postgres.h and jobrows.h).
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/store/job_statements.h"
#include "internal/store/jobrows.h"
#include "internal/store/locks.h"
#include "internal/store/postgres.h"

namespace cvn::store {

namespace {

// The text carries the id while the cause keeps the identity, so a caller tests with Is(err,
// job::ErrJobNotFound) instead of reading the message. For id 01JQNOPE the text is "job not found:
// 01JQNOPE".
Error JobNotFound(std::string_view id) {
  return Error::WithCause(fmt::format("{}: {}", job::ErrJobNotFound.Text(), id),
                          job::ErrJobNotFound);
}

// Built like JobNotFound, for the guarded write in Update. PinBuildSources returns the bare
// job::ErrLeaseLost instead, so the two differ in text but both satisfy the same Is test.
Error LeaseLost(std::string_view id) {
  return Error::WithCause(fmt::format("{}: job {}", job::ErrLeaseLost.Text(), id),
                          job::ErrLeaseLost);
}

template <typename T, typename Fn>
Result<std::string> EncodeList(const std::vector<T>& items, Fn&& write) {
  std::string out;
  {
    // The writer holds a pointer to `out`; the inner block ends its life before the string is
    // returned.
    JsonWriter w(&out);
    w.Array(items, std::forward<Fn>(write));
    // A failed Finish leaves the function here, so half-written JSON does not reach a statement.
    CVN_RETURN_IF_ERROR(w.Finish());
  }
  return out;
}

// Decodes a JSON array column into `dest`. Empty text leaves `dest` as it is; an empty array
// leaves it empty.
template <typename T>
Status unmarshalList(std::string_view text, std::vector<T>* dest) {
  // Empty text is not a JSON value, so it must not reach the decoder.
  if (text.empty()) return OkStatus();
  return DecodeJson(text, dest, /*strict=*/false);
}

// Turns raw column text into the typed fields that Scan cannot fill directly. `j.ID` must already
// be set, because the error texts name it. On failure `j` is left partly filled, and both callers
// drop it.
Status hydrateJob(job::Job& j, std::string status, std::string_view spec,
                  std::string_view artifacts, std::string_view resolved,
                  std::optional<Time> started, std::optional<Time> finished) {
  j.Status = job::Status(status);
  j.StartedAt = started;
  j.FinishedAt = finished;
  // Decoding starts from a fresh spec, so nothing `j` held before can mix with the stored one.
  j.Spec = spec::BuildSpec{};
  if (auto st = DecodeJson(spec, &j.Spec, /*strict=*/false); !st) {
    return Wrap(st.error(), fmt::format("decode spec for job {}", j.ID));
  }
  if (auto st = unmarshalList(artifacts, &j.Artifacts); !st) {
    return Wrap(st.error(), fmt::format("decode artifacts for job {}", j.ID));
  }
  if (auto st = unmarshalList(resolved, &j.ResolvedModules); !st) {
    return Wrap(st.error(), fmt::format("decode resolved modules for job {}", j.ID));
  }
  return OkStatus();
}

// The columns kJobColumns and kClaimedColumns share, in their order.
struct CommonColumns {
  // Column text as the row delivers it: hydrateJob converts the status and decodes the other three
  // as JSON.
  std::string status, spec, artifacts, resolved;
  // Empty when the column is null, as for a queued job that has not been claimed yet.
  std::optional<Time> started, finished;
};

}  // namespace

// An empty list encodes as "[]", not as empty text, so the jsonb column receives a valid value.
// Inserts reach this through encodeJob and Update calls it directly, which keeps the stored form
// the same on both paths.
Result<std::string> EncodeArtifacts(const job::Job& job) {
  auto out = EncodeList(job.Artifacts,
                        [](JsonWriter& w, const artifact::Ref& ref) { artifact::ToJson(w, ref); });
  if (!out) return Wrap(out.error(), "encode artifacts");
  return out;
}

Result<std::string> EncodeResolvedModules(const job::Job& job) {
  auto out = EncodeList(job.ResolvedModules,
                        [](JsonWriter& w, const job::ModuleResolution& m) { job::ToJson(w, m); });
  if (!out) return Wrap(out.error(), "encode resolved modules");
  return out;
}

// Produces the three JSON columns of an insert before its caller touches the database. A job that
// cannot be encoded therefore fails without using a connection, and CreateIfRoom does not spend
// time encoding while it holds the admission lock.
Result<EncodedJob> encodeJob(const job::Job& job) {
  EncodedJob out;
  {
    JsonWriter w(&out.spec);
    spec::ToJson(w, job.Spec);
    if (auto st = w.Finish(); !st) return Wrap(st.error(), "encode spec");
  }
  CVN_ASSIGN_OR_RETURN(out.artifacts, EncodeArtifacts(job));
  CVN_ASSIGN_OR_RETURN(out.resolved_modules, EncodeResolvedModules(job));
  return out;
}

// Scan goes by position, so the targets must stay in the order of kJobColumns; a column added
// there needs its target here. WorkerID and Attempts are not read, and so a job obtained from Get
// or List and passed to Update is written without the lease guard.
Result<job::Job> scanJob(const Row& row) {
  job::Job j;
  CommonColumns c;
  CVN_RETURN_IF_ERROR(row.Scan(&j.ID, &c.spec, &j.CacheKey, &c.status, &c.artifacts, &c.resolved,
                               &j.Error, &j.CreatedAt, &c.started, &c.finished, &j.TokenID,
                               &j.ExpiresAt, &j.OwnerHash, &j.GodotVersionID));
  CVN_RETURN_IF_ERROR(
      hydrateJob(j, std::move(c.status), c.spec, c.artifacts, c.resolved, c.started, c.finished));
  return j;
}

// Reads the row of a claim, whose last two columns are the worker and the attempt where scanJob
// has the owner hash and the version id. A claimed job therefore has an empty OwnerHash even if
// the row stores one. Worker and attempt together identify the run in later calls to Update and
// PinBuildSources.
Result<job::Job> scanClaimed(const Row& row) {
  job::Job j;
  CommonColumns c;
  std::optional<std::string> worker;
  std::int32_t attempts = 0;
  CVN_RETURN_IF_ERROR(row.Scan(&j.ID, &c.spec, &j.CacheKey, &c.status, &c.artifacts, &c.resolved,
                               &j.Error, &j.CreatedAt, &c.started, &c.finished, &j.TokenID,
                               &j.ExpiresAt, &worker, &attempts));
  CVN_RETURN_IF_ERROR(
      hydrateJob(j, std::move(c.status), c.spec, c.artifacts, c.resolved, c.started, c.finished));
  // A null worker leaves WorkerID empty, which Update takes as a record without a guard.
  if (worker) j.WorkerID = std::move(*worker);
  j.Attempts = attempts;
  return j;
}

// Decode failures are wrapped with the id too, so an unreadable artifacts column reads "get job X:
// decode artifacts for job X: ...".
Result<job::Job> Postgres::Get(const Context& ctx, std::string_view id) {
  auto row =
      pool_.QueryRow(ctx, fmt::format("SELECT {} FROM jobs WHERE id = $1", kJobColumns), {id});
  if (!row) {
    // A missing row gets its own identity, so callers can tell an unknown job from a database that
    // failed to answer.
    if (Is(row.error(), ErrNoRows)) return JobNotFound(id);
    return Wrap(row.error(), fmt::format("get job {}", id));
  }
  auto j = scanJob(*row);
  if (!j) return Wrap(j.error(), fmt::format("get job {}", id));
  return j;
}

// Writes the outcome of a run and then judges by the row count. No row with a worker given and the
// job present means the lease is lost. Without a worker, no row is reported as job not found,
// including when an unfinished execution attempt blocked the write.
Status Postgres::Update(const Context& ctx, const job::Job& job) {
  CVN_ASSIGN_OR_RETURN(std::string artifacts, EncodeArtifacts(job));
  CVN_ASSIGN_OR_RETURN(std::string resolved, EncodeResolvedModules(job));
  // A record from Claim names its run: the worker and the attempt. Both must still match, so a
  // run whose job was claimed again (even by another loop under the same worker id) writes
  // nothing. A record without a worker id is not guarded.
  std::optional<std::string> worker;
  // Set together with the worker or left null with it. A stale run holding (w1, 1) finds the row
  // at (w1, 2) after the job was claimed again: the worker still matches, the attempt does not,
  // and no row changes.
  std::optional<std::int32_t> attempt;
  if (!job.WorkerID.empty()) {
    worker = job.WorkerID;
    attempt = job.Attempts;
  }
  auto tag = pool_.Exec(ctx, kUpdateJobSQL,
                        {job.ID, job.Status.Text(), artifacts, resolved, job.Error, job.StartedAt,
                         job.FinishedAt, job.ExpiresAt, worker, attempt});
  if (!tag) return Wrap(tag.error(), fmt::format("update job {}", job.ID));
  if (tag->RowsAffected() > 0) return OkStatus();
  // The update tells that no row matched but not why, so a second query asks whether the job
  // exists. An unguarded record has no lease to lose and skips the question.
  if (worker) {
    auto row = pool_.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM jobs WHERE id = $1)", {job.ID});
    if (row) {
      auto exists = row->Get<bool>(0);
      if (exists && *exists) return LeaseLost(job.ID);
    }
  }
  return JobNotFound(job.ID);
}

// Builds the text and its parameters in step: a filter field that is set adds one condition and
// one value, and an unset field adds nothing. Filter values travel as parameters and are not
// written into the text. With a status, Before and Platform set, the conditions use $1, $2 and $3
// and the limit takes $4.
Result<ListQuery> ListQueryFor(const job::ListFilter& filter) {
  std::vector<std::string> conditions;
  ListQuery q;
  // The value is pushed before the size is read, so the first call returns 1, matching
  // PostgreSQL's numbering from $1. Conditions must call this in the order in which their
  // placeholders are meant to count.
  auto next = [&q](Param p) {
    q.params.push_back(std::move(p));
    return static_cast<int>(q.params.size());
  };
  // The statuses go in as one array, so two of them still use a single placeholder.
  if (!filter.Status.empty()) {
    std::vector<std::string> statuses;
    statuses.reserve(filter.Status.size());
    for (const auto& s : filter.Status) statuses.push_back(s.Text());
    conditions.push_back(fmt::format("status = ANY(${})", next(statuses)));
  }
  // Pages by id: passing the last id of one page as Before yields the next. The comparison is
  // strict, so with jobs 4 to 1 and Before at 3 the listing holds 2 and 1.
  if (!filter.Before.empty()) conditions.push_back(fmt::format("id < ${}", next(filter.Before)));
  // The expressions of the build browser's indexes, character for character: any other
  // spelling of the same condition would bypass them.
  const std::pair<std::string_view, const std::string*> facets[] = {
      {"spec->>'platform'", &filter.Platform},
      {"spec->>'arch'", &filter.Arch},
      {"spec->>'target'", &filter.Target},
      {"spec->>'godot_ref'", &filter.GodotRef},
      {"COALESCE(spec->>'runtime','standard')", &filter.Runtime},
      {"COALESCE(spec->>'precision','single')", &filter.Precision},
      {"cache_key", &filter.CacheKey},
      {"owner_hash", &filter.OwnerHash},
  };
  // An empty value means the facet was not asked for. The COALESCE defaults matter because a
  // stored spec leaves out the default runtime and precision: a filter on "standard" must also
  // find specs without a runtime member.
  for (const auto& [expr, value] : facets) {
    if (!value->empty()) conditions.push_back(fmt::format("{} = ${}", expr, next(*value)));
  }
  if (filter.TokenID) conditions.push_back(fmt::format("token_id = ${}", next(*filter.TokenID)));
  if (filter.GodotVersionID) {
    // A token build records the version outside its spec; an anonymous build's spec names it.
    conditions.push_back(
        fmt::format("COALESCE(godot_version_id, (spec->>'godot_version_id')::bigint) = ${}",
                    next(*filter.GodotVersionID)));
  }
  if (!filter.Modules.empty()) {
    // Containment of [{"name": m}, ...] matches a spec listing every module, whatever version
    // or ref it asks for, through the GIN index.
    std::string modules;
    {
      JsonWriter w(&modules);
      w.Array(filter.Modules, [](JsonWriter& a, const std::string& name) {
        a.BeginObject().Key("name").String(name).EndObject();
      });
      CVN_RETURN_IF_ERROR(w.Finish());
    }
    // The writer's block has ended, so the finished text can be moved into the parameters.
    conditions.push_back(fmt::format("spec->'modules' @> ${}::jsonb", next(std::move(modules))));
  }
  q.sql = fmt::format("SELECT {} FROM jobs", kJobColumns);
  if (!conditions.empty()) q.sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  // Both 0 and -5 become 50, while 10000 passes through unchanged: there is no upper bound here.
  const std::int32_t limit = filter.Limit < 1 ? 50 : filter.Limit;
  // Numbered after the conditions have taken their placeholders, so the limit is the last
  // parameter.
  q.sql += fmt::format(" ORDER BY id DESC LIMIT ${}", next(limit));
  return q;
}

// One row that cannot be decoded fails the whole listing instead of being left out, so a short
// result does not hide a damaged row.
Result<std::vector<job::Job>> Postgres::List(const Context& ctx, const job::ListFilter& filter) {
  auto q = ListQueryFor(filter);
  if (!q) return Wrap(q.error(), "list jobs");
  auto rows = pool_.Query(ctx, q->sql, q->params);
  if (!rows) return Wrap(rows.error(), "list jobs");
  std::vector<job::Job> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto j = scanJob(row);
    if (!j) return Wrap(j.error(), "list jobs");
    out.push_back(std::move(*j));
  }
  return out;
}

// Inserts without a capacity check or the admission lock; CreateIfRoom is the counterpart that has
// both. The worker and lease columns are not part of the insert, since a claim sets them.
Status Postgres::Create(const Context& ctx, const job::Job& job) {
  CVN_ASSIGN_OR_RETURN(EncodedJob enc, encodeJob(job));
  auto tag = pool_.Exec(
      ctx,
      "INSERT INTO jobs (id, spec, cache_key, status, artifacts, "
      "resolved_modules, error, created_at, started_at, finished_at, token_id, "
      "expires_at, godot_version_id) VALUES ($1, $2::jsonb, $3, $4, $5::jsonb, $6::jsonb, $7, "
      "$8, $9, $10, $11, $12, $13)",
      {job.ID, enc.spec, job.CacheKey, job.Status.Text(), enc.artifacts, enc.resolved_modules,
       job.Error, job.CreatedAt, job.StartedAt, job.FinishedAt, job.TokenID, job.ExpiresAt,
       job.GodotVersionID});
  if (!tag) return Wrap(tag.error(), fmt::format("create job {}", job.ID));
  return OkStatus();
}

// Returns true when the job was stored, false when there was no room, and an error for a failure.
// The count covers jobs that have the new job's status: with three queued jobs and capacity 3, a
// queued job is refused, and a capacity of 0 or less admits nothing.
Result<bool> Postgres::CreateIfRoom(const Context& ctx, const job::Job& job, int capacity) {
  CVN_ASSIGN_OR_RETURN(EncodedJob enc, encodeJob(job));
  // READ COMMITTED gives the insert a snapshot of its own, taken after the lock was granted. Under
  // REPEATABLE READ the snapshot would date from the lock statement, before the wait, and the
  // count would miss the job the previous holder had just committed.
  auto tx = pool_.Begin(ctx, TxOptions{.isolation = IsoLevel::kReadCommitted});
  if (!tx) return Wrap(tx.error(), "begin admission");
  // Every failure below returns with the transaction open: the Tx rolls it back (on a context
  // of its own, so an abandoned request still releases the admission lock).
  if (auto st = tx->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kAdmissionLockKey}); !st) {
    return Wrap(st.error(), "lock admission");
  }
  // One statement under the lock: the count sees every job admitted before the previous holder
  // committed, so concurrent submissions never pass the capacity.
  auto tag = tx->Exec(
      ctx, kAdmitJobSQL,
      {job.ID, enc.spec, job.CacheKey, job.Status.Text(), enc.artifacts, enc.resolved_modules,
       job.Error, job.CreatedAt, job.StartedAt, job.FinishedAt, job.TokenID, job.ExpiresAt,
       static_cast<std::int64_t>(capacity), job.GodotVersionID});
  if (!tag) return Wrap(tag.error(), fmt::format("create job {}", job.ID));
  // The advisory lock belongs to the transaction, so the commit also lets the next submission in.
  // A refused job commits as well, having written nothing.
  if (auto st = tx->Commit(ctx); !st) return Wrap(st.error(), "commit admission");
  return tag->RowsAffected() > 0;
}

// An idle queue is a success with an empty optional, so a polling loop can tell it from a failed
// query. The returned job carries the worker and attempt that Update compares later, and callers
// must keep both to write as this run.
Result<std::optional<job::Job>> Postgres::Claim(const Context& ctx, std::string_view worker_id,
                                                Duration lease) {
  auto rows = pool_.Query(ctx, kClaimJobSQL, {worker_id, FormatInterval(lease)});
  if (!rows) return Wrap(rows.error(), "claim a job");
  if (rows->empty()) return std::optional<job::Job>();
  auto j = scanClaimed((*rows)[0]);
  if (!j) return Wrap(j.error(), "claim a job");
  return std::optional<job::Job>(std::move(*j));
}

// The new lease counts from the database's now() and replaces the old end instead of adding to it,
// so server clocks need not agree. The answer also carries the cancel flag, which is how a running
// job's holder learns of RequestCancel.
Result<job::HeartbeatResult> Postgres::Heartbeat(const Context& ctx, std::string_view id,
                                                 std::string_view worker_id, Duration lease) {
  auto rows = pool_.Query(ctx,
                          "UPDATE jobs SET lease_until = now() + $3::interval, "
                          "heartbeat_at = now() WHERE id = $1 AND worker_id = $2 "
                          "RETURNING cancel_requested_at IS NOT NULL",
                          {id, worker_id, FormatInterval(lease)});
  if (!rows) return Wrap(rows.error(), fmt::format("heartbeat job {}", id));
  // No row means this worker does not hold the job, for instance after ReclaimExpired cleared
  // worker_id. The default result has Held and CancelRequested both false.
  if (rows->empty()) return job::HeartbeatResult{};
  auto cancel = (*rows)[0].Get<bool>(0);
  if (!cancel) return Wrap(cancel.error(), fmt::format("heartbeat job {}", id));
  return job::HeartbeatResult{.CancelRequested = *cancel, .Held = true};
}

// A queued job has no holder to notice a request, so it ends at once; a running one keeps its
// status and is only flagged. Repeating the request returns true for a running job but false for
// one that was queued, because it is canceled by then. A missing or finished job also gives false.
Result<bool> Postgres::RequestCancel(const Context& ctx, std::string_view id) {
  // The CASE branches read the row's old status, so a queued job is canceled by the same
  // statement that records the request.
  auto tag = pool_.Exec(
      ctx,
      "UPDATE jobs SET cancel_requested_at = now(), "
      "status = CASE WHEN status = 'queued' THEN 'canceled' ELSE status END, "
      "finished_at = CASE WHEN status = 'queued' THEN now() ELSE finished_at END, "
      "error = CASE WHEN status = 'queued' THEN 'canceled before it started' ELSE error END "
      "WHERE id = $1 AND (status IN ('queued', 'preparing', 'building') "
      "OR (status = 'packaging' AND EXISTS (SELECT 1 FROM execution_attempts e "
      "WHERE e.job_id = jobs.id AND e.outcome IS NULL)))",
      {id});
  if (!tag) return Wrap(tag.error(), fmt::format("cancel job {}", id));
  return tag->RowsAffected() > 0;
}

// Decides the fate of lapsed runs. With a maximum of 2, a job lapsing on attempt 1 is queued again
// and on attempt 2 fails with `reason`; a cancel request wins over both. The attempts column is
// left alone so that the limit holds across requeues, and clearing worker_id shuts out the old
// run's guarded writes.
Result<job::ReclaimResult> Postgres::ReclaimExpired(const Context& ctx, int max_attempts,
                                                    std::string_view reason) {
  // A claimed job has at least one attempt, so a maximum of 1 fails it on its first lapse. Zero
  // and negative values are treated the same way.
  const std::int32_t max = max_attempts <= 0 ? 1 : max_attempts;
  // One statement: under READ COMMITTED the row lock re-checks lease_until against a heartbeat
  // that committed first, which is what keeps the reaper and a live holder apart.
  auto rows =
      pool_.Query(ctx,
                  "UPDATE jobs SET "
                  "status = CASE WHEN cancel_requested_at IS NOT NULL THEN 'canceled' "
                  "WHEN attempts < $1 THEN 'queued' ELSE 'failed' END, "
                  "error = CASE WHEN cancel_requested_at IS NOT NULL THEN "
                  "'canceled after execution lease expired' "
                  "WHEN attempts < $1 THEN error ELSE $2 END, "
                  "finished_at = CASE WHEN cancel_requested_at IS NULL AND attempts < $1 THEN NULL "
                  "ELSE now() END, "
                  "worker_id = NULL, lease_until = NULL "
                  "WHERE status IN ('preparing', 'building', 'packaging') "
                  "AND lease_until IS NOT NULL AND lease_until < now() "
                  "RETURNING id, status",
                  {max, reason});
  if (!rows) return Wrap(rows.error(), "reclaim expired leases");
  job::ReclaimResult out;
  for (const Row& row : *rows) {
    std::string id, status;
    if (auto st = row.Scan(&id, &status); !st) return Wrap(st.error(), "reclaim expired leases");
    // RETURNING yields the new status. Canceled rows count in neither total, so the sum can be
    // smaller than the number of rows changed.
    if (status == job::kStatusQueued.Text()) ++out.Requeued;
    if (status == job::kStatusFailed.Text()) ++out.Failed;
  }
  return out;
}

// A plain count taken without the admission lock, so it can be out of date as soon as it returns.
// CreateIfRoom does not rely on it and counts inside its own statement.
Result<std::int64_t> Postgres::QueuedCount(const Context& ctx) {
  auto row = pool_.QueryRow(ctx, "SELECT count(*) FROM jobs WHERE status = 'queued'");
  if (!row) return Wrap(row.error(), "count queued jobs");
  auto n = row->Get<std::int64_t>(0);
  if (!n) return Wrap(n.error(), "count queued jobs");
  return n;
}

// An unpinned job gives success with an empty optional, whereas a missing job gives the bare
// ErrNoRows, not job::ErrJobNotFound as in Get.
Result<std::optional<catalog::SourcePins>> Postgres::SourcePins(const Context& ctx,
                                                                std::string_view id) {
  auto row = pool_.QueryRow(ctx, "SELECT source_pins FROM jobs WHERE id = $1", {id});
  if (!row) return row.error();
  CVN_ASSIGN_OR_RETURN(auto text, row->Get<std::optional<std::string>>(0));
  if (!text) return std::optional<catalog::SourcePins>();
  catalog::SourcePins pins;
  CVN_RETURN_IF_ERROR(DecodeJson(*text, &pins, /*strict=*/false));
  // The decoded pins go back together with the result of their check: a failed check is that
  // error, its text and identity unchanged, carrying the pins.
  if (Status valid = pins.Validate(); !valid.has_value()) {
    const Error& check = valid.error();
    // `check` belongs to the validation result and not to `pins`, so moving the pins into the
    // payload leaves the text and the cause intact.
    return Error::WithPayloadAndCause(std::move(pins), check.Text(), check);
  }
  return std::optional<catalog::SourcePins>(std::move(pins));
}

// The first pins written stay: COALESCE keeps the stored value, and the last condition lets a
// repeat through only if it is equal. Different pins, another worker or attempt, a lapsed lease
// and a status other than preparing all match no row and share one error.
Status Postgres::PinBuildSources(const Context& ctx, std::string_view id,
                                 std::string_view worker_id, int attempt,
                                 const catalog::SourcePins& pins) {
  // Checked first, so malformed pins come back with the check's own error and not as a lost lease.
  CVN_RETURN_IF_ERROR(pins.Validate());
  // The JSON form always has a modules member, so equal pins compare equal as JSON values.
  std::string encoded = catalog::ToJsonString(pins);
  // clock_timestamp() reads the clock when the condition is evaluated, while now() stays at the
  // start of the transaction. The jsonb comparison ignores member order and spacing.
  auto tag = pool_.Exec(ctx,
                        "UPDATE jobs SET source_pins = COALESCE(source_pins, $4::jsonb) "
                        "WHERE id = $1 AND worker_id = $2 AND attempts = $3 "
                        "AND lease_until > clock_timestamp() AND status = 'preparing' "
                        "AND (source_pins IS NULL OR source_pins = $4::jsonb)",
                        {id, worker_id, static_cast<std::int32_t>(attempt), encoded});
  if (!tag) return tag.error();
  if (tag->RowsAffected() == 0) return job::ErrLeaseLost;
  return OkStatus();
}

}  // namespace cvn::store
