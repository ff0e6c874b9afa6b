// Anonymous admission: the admission transaction, the allowance shown to a visitor, the replay
// lookup, the administrator's usage reset and the purge of old records (see admission.h and
// postgres.h).
#include "internal/store/admission.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/netip.h"
#include "internal/catalog/catalog.h"
#include "internal/job/errors.h"
#include "internal/registry/catalog.h"
#include "internal/registry/registry.h"
#include "internal/spec/options.h"
#include "internal/store/catalog_internal.h"
#include "internal/store/jobrows.h"
#include "internal/store/locks.h"
#include "internal/store/patterns.h"
#include "internal/store/postgres.h"

namespace cvn::store {

namespace {

// The job statuses in which a submission is outstanding, as the partial index jobs_outstanding
// spells them.
constexpr std::string_view kOutstandingStatuses =
    "('queued', 'preparing', 'building', 'packaging')";

// The canonical text of a client address: one IP address without a zone, an IPv4-mapped IPv6
// address as the IPv4 address. Nothing for anything else.
std::optional<std::string> CanonicalAddress(std::string_view text) {
  auto ip = IPAddr::Parse(text);
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  return ip->Unmap().String();
}

Status LockAdmission(const Context& ctx, Tx& tx) {
  auto tag = tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kAdmissionLockKey});
  if (!tag) return tag.error();
  return OkStatus();
}

// What the frozen-catalog checks leave for the insert: the snapshot as JSON.
Result<std::string> CheckCatalogBuild(const Context& ctx, Tx& tx, job::Job& job,
                                      const job::AnonymousSubmission& submission) {
  // Share locks conflict with every catalog write and not with each other: a catalog change
  // started before this waits to commit first, one started after waits for this admission, so
  // the snapshot tested and frozen here is the catalog at commit time.
  if (auto tag = tx.Exec(ctx,
                         "LOCK TABLE godot_versions, modules, module_versions, "
                         "module_version_requires, godot_module_compat IN SHARE MODE");
      !tag) {
    return tag.error();
  }
  spec::BuildSpec& s = job.Spec;
  CVN_ASSIGN_OR_RETURN(
      catalog::Snapshot snap,
      readCatalogSnapshot(ctx, tx, s.GodotVersionID, submission.DefaultRepo, TargetOf(s)));
  if (snap.Revision() != s.CatalogRevision || snap.Ref != s.GodotRef) {
    return catalog::ErrCatalogChanged;
  }
  if (!s.ExtraSCons.empty()) return Error("raw SCons arguments are not public inputs");
  CVN_ASSIGN_OR_RETURN(s.Options, spec::NormalizeOptions(s.Options));
  CVN_RETURN_IF_ERROR(spec::Validate(s));
  job.CacheKey = spec::CacheKey(s);
  for (const spec::ModuleRef& m : s.Modules) {
    if (!m.Ref.empty()) return Error("module ref overrides are not public inputs");
  }
  // Selection over the snapshot alone: it reads no git and nothing of the live catalog.
  registry::Registry reg;
  reg.Catalog = std::make_shared<registry::SnapshotCatalog>(snap);
  CVN_RETURN_IF_ERROR(reg.SelectPublic(ctx, snap.Major, snap.Minor, s));
  return catalog::ToJsonString(snap);
}

// The job admitted earlier for the submission's owner and idempotency key; none when there is
// none. ErrIdempotencyConflict when that job was admitted for another request.
Result<std::optional<job::Job>> replayed(const Context& ctx, Tx& tx, const job::Job& job,
                                         const job::AnonymousSubmission& submission) {
  auto prior = tx.QueryRow(ctx,
                           "SELECT job_id, request_hash FROM anonymous_submissions "
                           "WHERE owner_hash = $1 AND idempotency_key = $2",
                           {submission.OwnerHash, submission.IdempotencyKey});
  if (!prior) {
    if (!Is(prior.error(), ErrNoRows)) return prior.error();
    return std::optional<job::Job>();
  }
  std::string job_id, request_hash;
  CVN_RETURN_IF_ERROR(prior->Scan(&job_id, &request_hash));
  if (request_hash != job.CacheKey) return job::ErrIdempotencyConflict;
  CVN_ASSIGN_OR_RETURN(
      Row row,
      tx.QueryRow(ctx, fmt::format("SELECT {} FROM jobs WHERE id = $1", kJobColumns), {job_id}));
  CVN_ASSIGN_OR_RETURN(job::Job earlier, scanJob(row));
  return std::optional<job::Job>(std::move(earlier));
}

// The address's allowance at `now`: refused while one of its builds is outstanding, or once it
// used up its daily builds (retry when the earliest of them leaves the window).
Status CheckAddressLimits(const Context& ctx, Tx& tx, const std::string& address, Time now) {
  CVN_ASSIGN_OR_RETURN(
      Row usage,
      tx.QueryRow(ctx,
                  fmt::format("SELECT EXISTS (SELECT 1 FROM anonymous_submissions s "
                              "JOIN jobs j ON j.id = s.job_id WHERE s.ip = $1::inet "
                              "AND NOT s.quota_exempt AND j.status IN {}), "
                              "count(*), min(accepted_at) FROM anonymous_submissions "
                              "WHERE ip = $1::inet AND NOT quota_exempt AND NOT usage_reset "
                              "AND accepted_at > $2::timestamptz - interval '24 hours'",
                              kOutstandingStatuses),
                  {address, now}));
  bool outstanding = false;
  std::int64_t counted = 0;
  std::optional<Time> earliest;
  CVN_RETURN_IF_ERROR(usage.Scan(&outstanding, &counted, &earliest));
  if (outstanding) {
    return job::AdmissionLimit{.Retry = kOutstandingRetry, .Outstanding = true}.ToError();
  }
  if (counted >= kAnonymousDailyLimit && earliest) {
    const Duration retry = *earliest + kAnonymousDailyWindow - now;
    return job::AdmissionLimit{.Retry = retry, .Outstanding = false}.ToError();
  }
  return OkStatus();
}

// ErrQueueFull once the anonymous queue is at capacity.
Status CheckQueueCapacity(const Context& ctx, Tx& tx) {
  CVN_ASSIGN_OR_RETURN(Row queued_row,
                       tx.QueryRow(ctx, "SELECT count(*) FROM jobs WHERE status = 'queued'"));
  CVN_ASSIGN_OR_RETURN(std::int64_t queued, queued_row.Get<std::int64_t>(0));
  if (queued >= kAnonymousQueueCapacity) return job::ErrQueueFull;
  return OkStatus();
}

// Writes the job queued at `now`, with its frozen catalog snapshot when it has one, and the
// admission record; returns the job as stored.
Result<job::Job> InsertAdmitted(const Context& ctx, Tx& tx, job::Job job,
                                const job::AnonymousSubmission& submission,
                                const std::string& address, Time now,
                                const std::optional<std::string>& snapshot) {
  CVN_ASSIGN_OR_RETURN(EncodedJob enc, encodeJob(job));
  job.OwnerHash = submission.OwnerHash;
  job.CreatedAt = now;
  // The row holds no token, times, lease or error: the record says the same.
  job.Status = job::kStatusQueued;
  job.Error.clear();
  job.TokenID.reset();
  job.StartedAt.reset();
  job.FinishedAt.reset();
  job.ExpiresAt.reset();
  job.WorkerID.clear();
  job.Attempts = 0;
  if (auto tag =
          tx.Exec(ctx,
                  "INSERT INTO jobs (id, spec, cache_key, status, artifacts, resolved_modules, "
                  "error, created_at, owner_hash, catalog_snapshot) VALUES ($1, $2::jsonb, $3, "
                  "'queued', $4::jsonb, $5::jsonb, '', $6, $7, $8::jsonb)",
                  {job.ID, enc.spec, job.CacheKey, enc.artifacts, enc.resolved_modules,
                   job.CreatedAt, job.OwnerHash, snapshot});
      !tag) {
    return tag.error();
  }
  if (auto tag = tx.Exec(ctx,
                         "INSERT INTO anonymous_submissions (job_id, owner_hash, ip, "
                         "idempotency_key, request_hash, accepted_at, quota_exempt) "
                         "VALUES ($1, $2, $3::inet, $4, $5, $6, $7)",
                         {job.ID, submission.OwnerHash, address, submission.IdempotencyKey,
                          job.CacheKey, now, submission.Administrator});
      !tag) {
    return Wrap(tag.error(), "record admission");
  }
  return job;
}

// The admission transaction from the lock on (see Postgres::AdmitAnonymous); the caller commits
// a success; the Tx rolls back anything else. A replay's result is the job admitted earlier.
Result<job::Job> AdmitLocked(const Context& ctx, Tx& tx, job::Job job,
                             const job::AnonymousSubmission& submission,
                             const std::string& address) {
  CVN_RETURN_IF_ERROR(LockAdmission(ctx, tx));
  CVN_ASSIGN_OR_RETURN(std::optional<job::Job> earlier, replayed(ctx, tx, job, submission));
  if (earlier) return std::move(*earlier);

  // One reading of the clock for every time this admission writes and compares.
  CVN_ASSIGN_OR_RETURN(Row clock, tx.QueryRow(ctx, "SELECT clock_timestamp()"));
  CVN_ASSIGN_OR_RETURN(Time now, clock.Get<Time>(0));
  if (!submission.Administrator) CVN_RETURN_IF_ERROR(CheckAddressLimits(ctx, tx, address, now));
  CVN_RETURN_IF_ERROR(CheckQueueCapacity(ctx, tx));

  std::optional<std::string> snapshot;
  if (job.Spec.GodotVersionID != 0) {
    CVN_ASSIGN_OR_RETURN(snapshot, CheckCatalogBuild(ctx, tx, job, submission));
  }
  return InsertAdmitted(ctx, tx, std::move(job), submission, address, now, snapshot);
}

}  // namespace

Target TargetOf(const spec::BuildSpec& spec) {
  return Target{
      .Platform = spec.Platform,
      .Arch = spec.Arch,
      .Runtime = spec.Runtime.empty() ? std::string(spec::kRuntimeStandard) : spec.Runtime,
  };
}

Result<job::Job> Postgres::AdmitAnonymous(const Context& ctx, const job::Job& job_in,
                                          const job::AnonymousSubmission& submission) {
  std::optional<std::string> address = CanonicalAddress(submission.IP);
  if (!address || !RE2::FullMatch(submission.OwnerHash, OwnerHashPattern()) ||
      !RE2::FullMatch(submission.IdempotencyKey, IdempotencyKeyPattern())) {
    return Error("invalid anonymous admission identity");
  }
  job::Job job = job_in;
  if (job.Spec.GodotVersionID != 0) {
    // The replay compares cache keys, so the key must not depend on how the options were
    // spelled.
    CVN_ASSIGN_OR_RETURN(job.Spec.Options, spec::NormalizeOptions(job.Spec.Options));
    job.CacheKey = spec::CacheKey(job.Spec);
  }

  CVN_ASSIGN_OR_RETURN(Tx tx, pool_.Begin(ctx, TxOptions{.isolation = IsoLevel::kReadCommitted}));
  // A failure returns with the transaction open: the Tx rolls it back on a context of its own, so
  // an abandoned request still releases the admission lock.
  CVN_ASSIGN_OR_RETURN(job::Job admitted,
                       AdmitLocked(ctx, tx, std::move(job), submission, *address));
  CVN_RETURN_IF_ERROR(tx.Commit(ctx));
  return admitted;
}

Result<job::AdmissionStatus> Postgres::AnonymousAllowance(const Context& ctx, std::string_view ip) {
  std::optional<std::string> address = CanonicalAddress(ip);
  if (!address) return Error("invalid client address");
  CVN_ASSIGN_OR_RETURN(
      Row row,
      pool_.QueryRow(
          ctx,
          fmt::format(
              "WITH counted AS (SELECT count(*) AS n, min(accepted_at) AS earliest "
              "FROM anonymous_submissions WHERE ip = $1::inet AND NOT quota_exempt "
              "AND NOT usage_reset AND accepted_at > now() - interval '24 hours') "
              "SELECT greatest(0, $2::int - counted.n)::int, "
              "EXISTS (SELECT 1 FROM anonymous_submissions s JOIN jobs j ON j.id = s.job_id "
              "WHERE s.ip = $1::inet AND NOT s.quota_exempt AND j.status IN {}), "
              "(SELECT count(*) FROM jobs WHERE status = 'queued'), "
              "CASE WHEN counted.n >= $2::int THEN greatest(0, ceil(extract(epoch FROM "
              "counted.earliest + interval '24 hours' - now())))::bigint ELSE 0 END "
              "FROM counted",
              kOutstandingStatuses),
          {*address, static_cast<std::int32_t>(kAnonymousDailyLimit)}));
  job::AdmissionStatus out;
  std::int32_t remaining = 0;
  std::int64_t queued = 0;
  CVN_RETURN_IF_ERROR(row.Scan(&remaining, &out.Outstanding, &queued, &out.RetryAfter));
  out.Remaining = remaining;
  out.Queued = static_cast<int>(queued);
  out.Capacity = kAnonymousQueueCapacity;
  return out;
}

Result<job::Job> Postgres::AnonymousReplay(const Context& ctx, std::string_view owner_hash,
                                           std::string_view key) {
  auto row = pool_.QueryRow(ctx,
                            "SELECT job_id FROM anonymous_submissions "
                            "WHERE owner_hash = $1 AND idempotency_key = $2",
                            {owner_hash, key});
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return job::ErrJobNotFound;
    return row.error();
  }
  CVN_ASSIGN_OR_RETURN(std::string job_id, row->Get<std::string>(0));
  return Get(ctx, job_id);
}

Status Postgres::ResetBuildUsage(const Context& ctx, std::string_view job_id) {
  CVN_ASSIGN_OR_RETURN(Tx tx, pool_.Begin(ctx));
  // A failure returns with the transaction open: the Tx rolls it back and releases the lock.
  CVN_RETURN_IF_ERROR(LockAdmission(ctx, tx));
  auto row = tx.QueryRow(ctx,
                         "SELECT host(ip) FROM anonymous_submissions "
                         "WHERE job_id = $1 AND NOT quota_exempt",
                         {job_id});
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  CVN_ASSIGN_OR_RETURN(std::string address, row->Get<std::string>(0));
  auto tag = tx.Exec(ctx,
                     "UPDATE anonymous_submissions SET usage_reset = TRUE "
                     "WHERE ip = $1::inet AND NOT quota_exempt AND NOT usage_reset",
                     {address});
  if (!tag) return tag.error();
  return tx.Commit(ctx);
}

Status Postgres::PurgeAnonymousAdmissions(const Context& ctx) {
  if (auto tag = pool_.Exec(ctx,
                            "UPDATE audit_log SET remote_ip = NULL "
                            "WHERE at < now() - interval '30 days' AND remote_ip IS NOT NULL");
      !tag) {
    return tag.error();
  }
  if (auto tag = pool_.Exec(ctx,
                            "DELETE FROM anonymous_submissions WHERE job_id IN ("
                            "SELECT job_id FROM anonymous_submissions "
                            "WHERE accepted_at < now() - interval '30 days' LIMIT $1)",
                            {static_cast<std::int32_t>(kAnonymousPurgeBatch)});
      !tag) {
    return tag.error();
  }
  return OkStatus();
}

}  // namespace cvn::store
