// Build quotas of API tokens (see quota.h and postgres.h).
#include "internal/store/quota.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "internal/store/postgres.h"

namespace cvn::store {

namespace {

constexpr Duration kMinRetry = std::chrono::seconds(1);

// The longest window in whole seconds that a Duration (nanoseconds) holds.
constexpr std::int64_t kMaxWindowSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();

}  // namespace

Duration Quota::RetryAfter(Time now) const {
  if (Oldest == Time{}) return kMinRetry;
  // Window minus the time elapsed since the oldest build: no sum of a time and a long window
  // that could leave the range of Time.
  const Duration left = Window - (now - Oldest);
  return std::max(left, kMinRetry);
}

Result<Quota> Postgres::BuildQuota(const Context& ctx, std::int64_t token_id, Time now) const {
  // The window in microseconds: EXTRACT counts a month as 30 days and a year as 365.25, so a
  // window written by hand in those units has a defined length. (LEAST would skip a NULL.)
  auto row = pool_.QueryRow(
      ctx,
      "SELECT build_quota, CASE WHEN EXTRACT(EPOCH FROM quota_window) > $2 THEN $2 * 1000000 "
      "ELSE (EXTRACT(EPOCH FROM quota_window) * 1000000)::bigint END FROM api_tokens WHERE id = $1",
      {token_id, kMaxWindowSeconds});
  std::optional<std::int32_t> limit;
  std::optional<std::int64_t> window_us;
  Status st = row ? row->Scan(&limit, &window_us) : Status(row.error());
  if (!st) return Wrap(st.error(), fmt::format("read the quota for token {}", token_id));

  Quota q;
  if (window_us && *window_us > 0) q.Window = std::chrono::microseconds(*window_us);
  if (!limit) return q;
  q.Limit = *limit;
  auto used = pool_.QueryRow(ctx,
                             "SELECT count(*), min(created_at) FROM jobs "
                             "WHERE token_id = $1 AND created_at > $2::timestamptz - $3::interval",
                             {token_id, now, FormatInterval(q.Window)});
  std::int64_t count = 0;
  std::optional<Time> oldest;
  st = used ? used->Scan(&count, &oldest) : Status(used.error());
  if (!st) return Wrap(st.error(), fmt::format("count builds for token {}", token_id));
  q.Used = static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
  q.Oldest = oldest.value_or(Time{});
  return q;
}

Status Postgres::SetBuildQuota(const Context& ctx, std::int64_t token_id, std::optional<int> quota,
                               Duration window) {
  std::optional<std::int32_t> count;
  if (quota) count = static_cast<std::int32_t>(*quota);
  std::optional<std::string> interval;
  if (window > Duration::zero()) interval = FormatInterval(window);
  auto tag = pool_.Exec(ctx,
                        "UPDATE api_tokens SET build_quota = $2, quota_window = $3::interval "
                        "WHERE id = $1",
                        {token_id, count, interval});
  if (!tag) return Wrap(tag.error(), fmt::format("set the quota for token {}", token_id));
  if (tag->RowsAffected() == 0) return NotFound(fmt::format("token {}", token_id));
  return OkStatus();
}

}  // namespace cvn::store
