// Helpers of the public catalog reads that build submission shares.
#pragma once

#include "internal/base/error.h"
#include "internal/httpapi/transport.h"
#include "internal/store/catalog_records.h"

namespace cvn::httpapi {

// The target of a query: the first values of `platform`, `arch` and `runtime`, as sent (no
// trimming, no defaults). A non-empty value outside its list fails with "unknown <param> "<value>";
// this service builds <allowed values joined by ", ">", checked in that order.
Result<store::Target> targetFromQuery(const Request& r);

}  // namespace cvn::httpapi
