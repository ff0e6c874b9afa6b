// Helpers of the public catalog reads that build submission shares.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpapi/transport.h"
#include "internal/store/catalog_records.h"

namespace cvn::httpapi {

// The target of a query: the first values of `platform`, `arch` and `runtime`, as sent (no
// trimming, no defaults). A non-empty value outside its list fails with "unknown <param> "<value>";
// this service builds <allowed values joined by ", ">", checked in that order.
Result<store::Target> targetFromQuery(const Request& r);

// The engine version that a request naming only `ref` builds: of the versions recording that ref
// (from any repository), the one with the lowest id, as the catalog's look-up by ref resolves it.
// nullptr when none records it. The pointer is into `versions`.
const store::GodotVersion* VersionBuiltFor(std::span<const store::GodotVersion> versions,
                                           std::string_view ref);

// The versions a request naming only a ref can choose: each ref once, as the version it builds
// (VersionBuiltFor), in the order of `versions`. A ref whose default version is another of its
// versions keeps the default flag on the one it builds, so that the default's ref stays the one
// preselected.
std::vector<store::GodotVersion> VersionsByRef(const std::vector<store::GodotVersion>& versions);

}  // namespace cvn::httpapi
