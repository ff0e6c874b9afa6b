// Version discovery as the administration routes use it: the `VersionDiscoverer` interface held
// in Server::Discover (start-up adapts discover::Discoverer to it in cmd/cvn-server/adapters.h),
// the `EngineRefResolver` held in Server::EngineRefs (the same adapter), and the bounds texts of
// the autopopulation and suggestion answers.
//
// Discovery runs synchronously inside the request under one deadline (kDiscoveryTimeout unless
// Server::DiscoveryTimeout says otherwise) shared by every discovery and store call of the run.
//
// Thread-safety: a VersionDiscoverer is shared by every request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/candidate.h"
#include "internal/discover/engine_ref.h"
#include "internal/discover/query.h"

namespace cvn::httpapi {

inline constexpr std::chrono::seconds kDiscoveryTimeout{120};
// How long an engine-version write waits for its repository to list its refs. A repository
// that has not answered by then does not hold the write up: the ref is recorded unchecked.
inline constexpr std::chrono::seconds kRefCheckTimeout{20};

// Engine and module version discovery. Errors are the discoverer's, unchanged.
class VersionDiscoverer {
 public:
  virtual ~VersionDiscoverer() = default;
  virtual Result<std::vector<discover::EngineCandidate>> EngineVersions(const Context& ctx,
                                                                        std::string_view repository,
                                                                        int major) = 0;
  virtual Result<std::vector<discover::ModuleCandidate>> ModuleVersions(
      const Context& ctx, std::string_view endpoint, const discover::ModuleOptions& options) = 0;
};

// Whether an engine repository has a ref, looked up as discover::LookUpEngineRef does. Errors:
// the repository could not be listed (unreachable, refused, the context ended), with
// credentials redacted from the text; the engine-version routes never refuse a write for one.
class EngineRefResolver {
 public:
  virtual ~EngineRefResolver() = default;
  virtual Result<discover::EngineRefState> EngineRef(const Context& ctx,
                                                     std::string_view repository,
                                                     std::string_view ref) = 0;
};

// The minimum as "<major>.<minor>" in decimal (for example "4.2") when its major is present ("?"
// in place of a minor too large to read), else "".
std::string minGodotOf(const discover::Bounds& b);
// "" without a maximum major; "<major>.<minor>" with a maximum major and minor; "<major>.x" with
// the major alone.
std::string maxGodotOf(const discover::Bounds& b);

}  // namespace cvn::httpapi
