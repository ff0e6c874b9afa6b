// Public progress events of running builds, and the retention collector's queries and
// cluster-wide lock (see postgres.h).
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/jobrows.h"
#include "internal/store/locks.h"
#include "internal/store/postgres.h"

namespace cvn::store {

namespace {

constexpr auto kUnlockTimeout = std::chrono::seconds(5);
constexpr int kMaxPublicLogRead = 256;
constexpr int kDefaultExpiryBatch = 100;

}  // namespace

Status Postgres::AppendPublicLog(const Context& ctx, std::string_view job_id,
                                 std::string_view worker_id, int attempt,
                                 const publiclog::Kind& kind) {
  if (kind.Message().empty()) return Error("invalid public log kind");
  auto tx = pool_.Begin(ctx);
  if (!tx) return tx.error();
  // The row lock serialises every append of the job across processes (so the next number never
  // collides) and is only granted to the current run while its lease is live.
  auto row = tx->QueryRow(ctx,
                          "SELECT 1 FROM jobs WHERE id = $1 AND worker_id = $2 AND attempts = $3 "
                          "AND lease_until > now() "
                          "AND status IN ('preparing', 'building', 'packaging') FOR UPDATE",
                          {job_id, worker_id, static_cast<std::int32_t>(attempt)});
  if (!row) return row.error();
  // Named conflict target: a repeated kind of the attempt stores nothing, while a clash of
  // sequence numbers would still be an error rather than a silently dropped event.
  auto tag = tx->Exec(ctx,
                      "INSERT INTO public_log_events (job_id, sequence, attempt, kind) "
                      "SELECT $1::text, COALESCE(MAX(sequence), 0) + 1, $2::int, $3::text "
                      "FROM public_log_events WHERE job_id = $1::text "
                      "ON CONFLICT (job_id, attempt, kind) DO NOTHING",
                      {job_id, static_cast<std::int32_t>(attempt), kind.Text()});
  if (!tag) return tag.error();
  return tx->Commit(ctx);
}

Result<std::vector<publiclog::Event>> Postgres::ReadPublicLogs(const Context& ctx,
                                                               std::string_view job_id,
                                                               std::int64_t after, int limit) {
  if (after < 0 || limit < 1 || limit > kMaxPublicLogRead) {
    return Error("invalid public log cursor or limit");
  }
  auto rows = pool_.Query(ctx,
                          "SELECT sequence, attempt, kind FROM public_log_events "
                          "WHERE job_id = $1 AND sequence > $2 ORDER BY sequence ASC LIMIT $3",
                          {job_id, after, static_cast<std::int32_t>(limit)});
  if (!rows) return rows.error();
  std::vector<publiclog::Event> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    publiclog::Event e;
    std::int32_t attempt = 0;
    std::string kind;
    CVN_RETURN_IF_ERROR(row.Scan(&e.Sequence, &attempt, &kind));
    e.Attempt = attempt;
    e.Kind = publiclog::Kind(kind);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<job::Job>> Postgres::DueForExpiry(const Context& ctx, Time now, int limit) {
  const std::int32_t n = limit <= 0 ? kDefaultExpiryBatch : limit;
  auto rows = pool_.Query(ctx,
                          fmt::format("SELECT {} FROM jobs WHERE status = 'succeeded' "
                                      "AND expires_at IS NOT NULL AND expires_at <= $1 "
                                      "ORDER BY expires_at ASC LIMIT $2",
                                      kJobColumns),
                          {now, n});
  if (!rows) return Wrap(rows.error(), "list jobs due for expiry");
  std::vector<job::Job> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto j = scanJob(row);
    if (!j) return Wrap(j.error(), "list jobs due for expiry");
    out.push_back(std::move(*j));
  }
  return out;
}

Result<bool> Postgres::MarkExpired(const Context& ctx, std::string_view job_id, Time /*now*/) {
  auto tag = pool_.Exec(
      ctx, "UPDATE jobs SET status = 'expired' WHERE id = $1 AND status = 'succeeded'", {job_id});
  if (!tag) return Wrap(tag.error(), fmt::format("mark job {} expired", job_id));
  return tag->RowsAffected() > 0;
}

Status Postgres::WithGCLock(const Context& ctx, const retention::LockedFunc& fn, bool* ran) {
  *ran = false;
  auto conn = pool_.Acquire(ctx);
  if (!conn) return Wrap(conn.error(), "acquire a connection for the collector lock");
  auto row = conn->QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", {kCollectorLockKey});
  if (!row) return Wrap(row.error(), "take the collector lock");
  auto granted = row->Get<bool>(0);
  if (!granted) return Wrap(granted.error(), "take the collector lock");
  if (!*granted) return OkStatus();

  *ran = true;
  Status result = fn(ctx);

  // A session lock outlives a failed unlock for as long as the session lives; a pooled session
  // may idle for hours, stopping every collector of the cluster and handing this process the
  // lock again through re-entry. Closing the session releases it.
  auto [uctx, cancel] = WithTimeout(WithoutCancel(ctx), kUnlockTimeout);
  auto unlocked = conn->QueryRow(uctx, "SELECT pg_advisory_unlock($1)", {kCollectorLockKey});
  bool released = false;
  if (unlocked) {
    auto ok = unlocked->Get<bool>(0);
    released = ok && *ok;
  }
  if (!released) conn->Discard();
  return result;
}

}  // namespace cvn::store
