// PostgreSQL advisory-lock keys of the server. A key written as eight ASCII characters is the
// signed 64-bit integer whose bytes, most significant first, are those characters. Every process
// against one database must use the same values.
#pragma once

#include <cstdint>

namespace cvn::store {

// "cvn_migr": session lock, waited for, around applying the schema migrations.
inline constexpr std::int64_t kMigrationLockKey = 0x63766e5f6d696772;
// "cvn_gc_1": session try-lock around one pass of the retention collector; busy means skip.
inline constexpr std::int64_t kCollectorLockKey = 0x63766e5f67635f31;
// Transaction lock around every job admission and the reset of an anonymous build allowance.
inline constexpr std::int64_t kAdmissionLockKey = 716624810001;
// Transaction lock around every change of strikes and bans (taken by the ban guard).
inline constexpr std::int64_t kBanLockKey = 716624810002;

static_assert(kMigrationLockKey == 7167037213143295858);
static_assert(kCollectorLockKey == 7167037213042237233);

}  // namespace cvn::store
