// Version discovery as the administration routes use it: the `VersionDiscoverer` interface held
// in Server::Discover (start-up adapts discover::Discoverer to it in cmd/cvn-server/adapters.h),
// the `EngineRefResolver` held in Server::EngineRefs (the same adapter), and the bounds texts of
// the autopopulation and suggestion answers.
//
// Discovery runs synchronously inside the request under one deadline (kDiscoveryTimeout unless
// Server::DiscoveryTimeout says otherwise) shared by every discovery and store call of the run;
// within it, each wait on a repository is given up on after discover::kRemoteAnswerTimeout
// (discover/remote.h). A run that the deadline stops answers 502 in words that name what was
// being discovered (the module by its catalog name) and the limit, never the bare "context
// deadline exceeded".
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

// Whether an engine repository has a ref, looked up as discover::LookUpEngineRef does (a
// repository that has not answered within discover::kRemoteAnswerTimeout is given up on, and
// does not hold the write up). Errors: the repository could not be listed, in the short words of
// LookUpEngineRef that name the repository with its credentials redacted and hold no command
// line; the engine-version routes never refuse a write for one, they record the ref unchecked.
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
