// What the HTTP layer needs of the build queue, the store and discovery, declared here by the
// consumer. The providing packages implement them through start-up's adapters
// (cmd/cvn-server/store_adapter.h and adapters.h). Operations are listed in slot order; every one
// takes the request's context first.
//
// Optional capabilities are narrower interfaces a handler looks for at run time with
// dynamic_cast on the provider it holds (a catalog that can read snapshots, a job reader that
// can replay an anonymous submission, ...); a provider without one makes the handler answer as
// its route says.
//
// Errors: each operation reports the provider's own errors unchanged (store::ErrNotFound,
// job::ErrJobNotFound, catalog::ErrUnknownModule, ...) so that handlers recognise them with Is.
//
// Thread-safety: implementations are shared by every request and must allow calls from any
// number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog.h"
#include "internal/job/job.h"
#include "internal/job/logs.h"
#include "internal/job/store.h"
#include "internal/job/submission.h"
#include "internal/spec/spec.h"
#include "internal/store/audit.h"
#include "internal/store/catalog_records.h"
#include "internal/store/quota.h"
#include "internal/store/suggestion.h"
#include "internal/store/tokens.h"

namespace cvn::httpapi {

// The build queue.
class BuildQueue {
 public:
  virtual ~BuildQueue() = default;
  virtual Status Cancel(const Context& ctx, std::string_view id) = 0;
  // The stored log of a job; the caller owns the reader.
  virtual Result<std::unique_ptr<ReadCloser>> LogFile(std::string_view id) = 0;
  // The live log of a job running in this process, or null.
  virtual std::shared_ptr<job::LogBuffer> Logs(std::string_view id) = 0;
  virtual Result<job::Job> Submit(const Context& ctx, const spec::BuildSpec& spec,
                                  const job::SubmitOptions& options) = 0;
};

// Job reads.
class JobReader {
 public:
  virtual ~JobReader() = default;
  virtual Result<job::Job> Get(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<job::Job>> List(const Context& ctx, const job::ListFilter& filter) = 0;
};

// Public catalog reads. An unknown ref is store::ErrNotFound.
class CatalogReader {
 public:
  virtual ~CatalogReader() = default;
  virtual Result<store::GodotVersion> GodotVersionByRef(const Context& ctx,
                                                        std::string_view ref) = 0;
  virtual Result<std::vector<store::GodotVersion>> GodotVersions(const Context& ctx) = 0;
  virtual Result<catalog::Entry> ModuleFor(const Context& ctx, int major, int minor,
                                           std::string_view name) = 0;
  virtual Result<std::vector<catalog::Entry>> ModulesFor(const Context& ctx, int major,
                                                         int minor) = 0;
};

// Capability of a CatalogReader: the frozen catalog of one engine version for a target. An
// unknown id is store::ErrNotFound.
class snapshotReader {
 public:
  virtual ~snapshotReader() = default;
  virtual Result<catalog::Snapshot> CatalogSnapshot(const Context& ctx, std::int64_t version_id,
                                                    std::string_view default_repo,
                                                    const store::Target& target) = 0;
};

// Capability of a CatalogReader: the offers of every module narrowed to a target.
class targetLister {
 public:
  virtual ~targetLister() = default;
  virtual Result<std::vector<catalog::Entry>> ModulesForTarget(const Context& ctx, int major,
                                                               int minor,
                                                               const store::Target& target) = 0;
};

// Capability of a CatalogReader: one module's offers narrowed to a target.
class targetModuleLister {
 public:
  virtual ~targetModuleLister() = default;
  virtual Result<catalog::Entry> ModuleOffersFor(const Context& ctx, int major, int minor,
                                                 std::string_view name,
                                                 const store::Target& target) = 0;
};

// Catalog, token and quota administration.
class CatalogAdmin {
 public:
  virtual ~CatalogAdmin() = default;
  virtual Result<store::ModuleVersion> AcceptSuggestion(const Context& ctx, std::string_view module,
                                                        std::int64_t id) = 0;
  virtual Result<store::ModuleVersion> AddModuleVersion(const Context& ctx, std::string_view module,
                                                        const store::ModuleVersion& v) = 0;
  virtual Result<std::vector<store::CompatEntry>> CompatList(const Context& ctx, int major,
                                                             int minor) = 0;
  virtual Result<std::vector<store::MatrixEntry>> CompatMatrix(const Context& ctx, int major,
                                                               int minor,
                                                               const store::Target& target) = 0;
  virtual Result<store::NewToken> CreateToken(const Context& ctx, std::string_view name,
                                              bool is_admin) = 0;
  // CreateToken and the token's build quota (absent: unlimited; window 0 or less: the default)
  // in one write, so that a refused quota leaves no token behind.
  virtual Result<store::NewToken> CreateTokenWithQuota(const Context& ctx, std::string_view name,
                                                       bool is_admin, std::optional<int> quota,
                                                       Duration window) = 0;
  virtual Status DeleteGodotVersion(const Context& ctx, std::int64_t id) = 0;
  virtual Status DeleteModule(const Context& ctx, std::string_view name) = 0;
  virtual Status DeleteModuleVersion(const Context& ctx, std::string_view module,
                                     std::string_view version) = 0;
  virtual Status DismissSuggestion(const Context& ctx, std::string_view module,
                                   std::int64_t id) = 0;
  virtual Result<store::GodotVersion> GodotVersionByRef(const Context& ctx,
                                                        std::string_view ref) = 0;
  virtual Result<std::vector<store::GodotVersion>> GodotVersions(const Context& ctx) = 0;
  virtual Result<std::pair<store::GodotVersion, bool>> ImportGodotVersion(
      const Context& ctx, const store::GodotVersion& g) = 0;
  virtual Result<std::pair<store::ModuleVersion, bool>> ImportModuleVersion(
      const Context& ctx, std::string_view module, const store::ModuleVersion& v) = 0;
  virtual Result<store::Module> ModuleByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<catalog::Entry> ModuleFor(const Context& ctx, int major, int minor,
                                           std::string_view name) = 0;
  virtual Result<std::vector<store::Suggestion>> ModuleSuggestions(const Context& ctx,
                                                                   std::string_view module) = 0;
  virtual Result<std::vector<store::ModuleVersion>> ModuleVersions(const Context& ctx,
                                                                   std::string_view module) = 0;
  virtual Result<std::vector<store::Module>> Modules(const Context& ctx) = 0;
  virtual Result<std::vector<catalog::Entry>> ModulesFor(const Context& ctx, int major,
                                                         int minor) = 0;
  virtual Status PinCompat(const Context& ctx, int major, int minor, std::string_view module,
                           std::string_view version) = 0;
  virtual Result<int> RecordSuggestions(const Context& ctx, std::string_view module,
                                        std::string_view version,
                                        const std::vector<store::Suggestion>& suggestions) = 0;
  virtual Result<std::int64_t> RefreshCompat(const Context& ctx, int major, int minor) = 0;
  virtual Status RevokeToken(const Context& ctx, std::int64_t id) = 0;
  virtual Status SetBuildQuota(const Context& ctx, std::int64_t token_id, std::optional<int> limit,
                               Duration window) = 0;
  virtual Result<std::vector<store::Token>> Tokens(const Context& ctx) = 0;
  virtual Status UnpinCompat(const Context& ctx, int major, int minor, std::string_view module) = 0;
  // Changes the engine version with that id (its name included); an unknown id is
  // store::ErrNotFound.
  virtual Result<store::GodotVersion> UpdateGodotVersion(const Context& ctx, std::int64_t id,
                                                         const store::GodotVersion& g) = 0;
  virtual Result<store::GodotVersion> UpsertGodotVersion(const Context& ctx,
                                                         const store::GodotVersion& g) = 0;
  virtual Result<store::Module> UpsertModule(const Context& ctx, const store::Module& m) = 0;
};

// API-token lookup. An unknown or revoked token is store::ErrInvalidToken.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<store::Token> LookupToken(const Context& ctx, std::string_view token) = 0;
};

// Build quotas of API tokens.
class QuotaStore {
 public:
  virtual ~QuotaStore() = default;
  virtual Result<store::Quota> BuildQuota(const Context& ctx, std::int64_t token_id, Time now) = 0;
};

// Audit queries.
class AuditReader {
 public:
  virtual ~AuditReader() = default;
  virtual Result<std::vector<store::AuditEvent>> AuditEvents(const Context& ctx,
                                                             const store::AuditFilter& filter) = 0;
};

// Audit writes.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual Status AppendAudit(const Context& ctx, const std::vector<store::AuditEvent>& events) = 0;
};

// Capability of a JobReader: the job an anonymous owner admitted under an idempotency key.
class AnonymousReplayer {
 public:
  virtual ~AnonymousReplayer() = default;
  virtual Result<job::Job> AnonymousReplay(const Context& ctx, std::string_view owner_hash,
                                           std::string_view idempotency_key) = 0;
};

// Capability of a JobReader: gives a build back to its owner's allowance.
class BuildUsageResetter {
 public:
  virtual ~BuildUsageResetter() = default;
  virtual Status ResetBuildUsage(const Context& ctx, std::string_view job_id) = 0;
};

// Version discovery (engine and module candidates with their evidence) and the look-up of an
// engine version's ref in its repository; their operations are declared with the discovery
// routes.
class VersionDiscoverer;
class EngineRefResolver;

// Services of access control and abuse protection, declared with the routes and guards that use
// them: strikes and bans, per-client request enforcement in Redis, human-verification sessions,
// sealed verification tickets, the in-process rate limiter, and the asynchronous audit writer.
class AbuseGuard;
class HumanSessions;
class TicketIssuer;
class RateLimiter;
class Auditor;

// Per-client request limits of an anonymous deployment, kept in Redis: the wait before `ip` may
// make another request (zero or less: go ahead), counting it as a download when `is_download`.
// Errors are the backing service's failures; the caller refuses the request then.
class RequestEnforcer {
 public:
  virtual ~RequestEnforcer() = default;
  virtual Result<Duration> Allow(const Context& ctx, std::string_view ip, bool is_download) = 0;
};

}  // namespace cvn::httpapi
