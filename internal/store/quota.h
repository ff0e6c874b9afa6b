// Build quotas of API tokens: how many builds a token may start within a rolling window, and how
// many it started.
//
// A token's quota lives on its api_tokens row: build_quota (NULL: unlimited; 0: may not build)
// and quota_window (NULL or not positive: 24 hours). Postgres::BuildQuota reads it together with
// the token's builds inside the window, Postgres::SetBuildQuota writes it (postgres.h,
// quota.cc). The HTTP layer refuses a token's submission while its quota is exhausted and tells
// the client to retry after RetryAfter.
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>

#include "internal/base/duration.h"
#include "internal/base/time.h"

namespace cvn::store {

// The window of a token that sets none.
inline constexpr Duration kDefaultQuotaWindow = std::chrono::hours(24);

struct Quota {
  int Limit = -1;  // builds allowed per window; -1 unlimited; 0 may not build
  Duration Window = kDefaultQuotaWindow;  // length of the rolling window
  int Used = 0;                           // builds of the token created within the window
  Time Oldest{};                          // creation time of the oldest of those; zero when none

  // Limit below 0.
  bool Unlimited() const { return Limit < 0; }
  // Limit at least 0 and Used at least Limit: a quota of 0 is exhausted with no build at all.
  bool Exhausted() const { return Limit >= 0 && Used >= Limit; }
  // How long until the oldest build leaves the window, at least 1 s; 1 s when no build counts.
  Duration RetryAfter(Time now) const;

  friend bool operator==(const Quota&, const Quota&) = default;
};

}  // namespace cvn::store
