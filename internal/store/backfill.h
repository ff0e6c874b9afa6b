// Filling the version-ordering columns of module versions whose labels were never examined
// (sv_valid NULL), a step of OpenWith.
#pragma once

#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/pool.h"

namespace cvn::store {

// Rows are examined per batch.
inline constexpr std::int32_t kBackfillBatch = 500;

// Examines, in batches of kBackfillBatch in id order, every module version whose sv_valid is
// NULL: a label that parses as a version gets sv_valid TRUE and its parts, any other label
// sv_valid FALSE. Returns the number of labels examined. Each batch stands alone (an interrupted
// run leaves the rest NULL for the next start), and both updates touch only rows still NULL, so
// several processes may run it at once and each row is decided once.
// Errors: "list module versions with no parsed label: <cause>", "read a module version label:
// <cause>", "record parsed version labels: <cause>", "record labels that are not versions:
// <cause>".
Result<std::int64_t> backfillSemver(const Context& ctx, const Pool& pool);

}  // namespace cvn::store
