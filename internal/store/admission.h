// The fixed rules of anonymous admission, and the build target of a request.
//
// Anonymous builds are admitted by Postgres::AdmitAnonymous (postgres.h, admission.cc) in one
// transaction under the admission lock (locks.h): a repeated idempotency key gives back the job
// admitted first, then the per-address limits and the queue limit below apply, and a catalog
// build is checked against the live catalog and gets it frozen on its row. Every submission is
// one row of anonymous_submissions:
//   - counted: neither quota_exempt (an administrator's) nor usage_reset (given back by an
//     administrator); counted rows of the last 24 hours make up the daily allowance;
//   - outstanding: not quota_exempt while its job is queued, preparing, building or packaging
//     (usage_reset does not matter there).
// Rows older than 30 days are purged, kAnonymousPurgeBatch per run, and so are the addresses of
// audit events of that age.
//
// Thread-safety: constants and a pure function.
#pragma once

#include <chrono>

#include "internal/base/duration.h"
#include "internal/spec/spec.h"
#include "internal/store/catalog_records.h"

namespace cvn::store {

// An address may have one unfinished build; the next submission is told to retry after this.
inline constexpr Duration kOutstandingRetry = std::chrono::seconds(60);
// Counted builds an address may start within any kAnonymousDailyWindow.
inline constexpr int kAnonymousDailyLimit = 3;
inline constexpr Duration kAnonymousDailyWindow = std::chrono::hours(24);
// Anonymous admission needs fewer than this many queued jobs, of all origins; the configured
// queue capacity does not apply to it.
inline constexpr int kAnonymousQueueCapacity = 20;
// Submissions the purge deletes at most per run.
inline constexpr int kAnonymousPurgeBatch = 1000;

// The target a request builds for: its platform, arch and runtime, an empty runtime read as
// "standard". The frozen catalog of an anonymous build is read for this target.
Target TargetOf(const spec::BuildSpec& spec);

}  // namespace cvn::store
