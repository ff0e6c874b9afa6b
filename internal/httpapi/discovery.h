// Version discovery as the administration routes use it: the `VersionDiscoverer` interface held
// in Server::Discover, its adapter over discover::Discoverer, and the bounds texts of the
// autopopulation and suggestion answers.
//
// Discovery runs synchronously inside the request under one deadline (kDiscoveryTimeout unless
// Server::DiscoveryTimeout says otherwise) shared by every discovery and store call of the run.
//
// Thread-safety: a VersionDiscoverer is shared by every request; the adapter only reads the
// discoverer it wraps, which allows concurrent calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/candidate.h"
#include "internal/discover/discoverer.h"
#include "internal/httpapi/interfaces.h"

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

// The discoverer of start-up as a VersionDiscoverer; it must outlive the adapter.
class DiscovererAdapter final : public VersionDiscoverer {
 public:
  explicit DiscovererAdapter(const discover::Discoverer& d) : d_(d) {}
  // VersionDiscoverer:
  Result<std::vector<discover::EngineCandidate>> EngineVersions(const Context& ctx,
                                                                std::string_view repository,
                                                                int major) override {
    return d_.EngineVersions(ctx, repository, major);
  }
  Result<std::vector<discover::ModuleCandidate>> ModuleVersions(
      const Context& ctx, std::string_view endpoint,
      const discover::ModuleOptions& options) override {
    return d_.ModuleVersions(ctx, endpoint, options);
  }

 private:
  const discover::Discoverer& d_;
};

// "%d.%d" of the minimum when its major is present ("?" for a minor too large to read), else "".
std::string minGodotOf(const discover::Bounds& b);
// "" without a maximum major; "%d.%d" with a maximum major and minor; "%d.x" with the major alone.
std::string maxGodotOf(const discover::Bounds& b);

}  // namespace cvn::httpapi
