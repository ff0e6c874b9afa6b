// The PostgreSQL store behind the HTTP layer's interfaces: start-up hands these to the API
// `Server` record, as do the tests and benchmarks that run it over a real database.
//
// StoreCatalog: the public catalog reads (CatalogReader) with every narrowing capability the
// store has: snapshots, and offers narrowed to a target for all modules and for one.
//
// Ownership: the adapter borrows the store, which must outlive it. Thread-safety: as the store,
// any number of threads at once.
#pragma once

#include "internal/httpapi/interfaces.h"
#include "internal/store/postgres.h"

namespace cvn::cmd {

// One object implements the four interfaces over one store, so plain and narrowed reads cannot
// come from different databases. It keeps no state besides the reference, which is why its
// thread-safety can rest on the store alone; a cache added here would need a lock of its own.
class StoreCatalog final : public httpapi::CatalogReader,
                           public httpapi::snapshotReader,
                           public httpapi::targetLister,
                           public httpapi::targetModuleLister {
 public:
  // Taking a reference leaves no null case to handle, and explicit stops a store from turning
  // silently into an adapter. Nothing is queried here, but the store has to exist already, so
  // start-up opens the database before it builds the adapters.
  explicit StoreCatalog(store::Postgres& pg) : pg_(pg) {}

  // CatalogReader
  Result<store::GodotVersion> GodotVersionByRef(const Context& ctx, std::string_view ref) override;
  Result<std::vector<store::GodotVersion>> GodotVersions(const Context& ctx) override;
  // Takes no target; ModuleOffersFor is the counterpart that does.
  Result<catalog::Entry> ModuleFor(const Context& ctx, int major, int minor,
                                   std::string_view name) override;
  Result<std::vector<catalog::Entry>> ModulesFor(const Context& ctx, int major, int minor) override;
  // snapshotReader
  Result<catalog::Snapshot> CatalogSnapshot(const Context& ctx, std::int64_t version_id,
                                            std::string_view default_repo,
                                            const store::Target& target) override;
  // targetLister
  Result<std::vector<catalog::Entry>> ModulesForTarget(const Context& ctx, int major, int minor,
                                                       const store::Target& target) override;
  // targetModuleLister
  Result<catalog::Entry> ModuleOffersFor(const Context& ctx, int major, int minor,
                                         std::string_view name,
                                         const store::Target& target) override;

 private:
  // Borrowed, so it is not closed or deleted here. A reference member cannot be pointed elsewhere,
  // which ties the adapter to one store for its whole life.
  store::Postgres& pg_;
};

// API-token lookup (TokenStore), and audit writes (AuditSink) and queries (AuditReader), on the
// store.
class StoreTokens final : public httpapi::TokenStore {
 public:
  explicit StoreTokens(store::Postgres& pg) : pg_(pg) {}
  // TokenStore
  Result<store::Token> LookupToken(const Context& ctx, std::string_view token) override {
    // The token text goes on exactly as received, with no trimming or hashing at this level.
    // Nothing is remembered between calls either, so each lookup reaches the store and a revoked
    // token is not kept alive by this class.
    return pg_.LookupToken(ctx, token);
  }

 private:
  store::Postgres& pg_;
};

// Joins the writing and the reading side of the audit log in one object. WireAuditor gives the
// sink side to the auditor and the reader side to the server record, so the object has to outlive
// both users.
class StoreAudit final : public httpapi::AuditSink, public httpapi::AuditReader {
 public:
  explicit StoreAudit(store::Postgres& pg) : pg_(pg) {}
  // AuditSink
  Status AppendAudit(const Context& ctx, const std::vector<store::AuditEvent>& events) override {
    // The whole batch goes over in one call, so whether it is written as a unit is up to the
    // store. An empty batch is not filtered out here.
    return pg_.AppendAudit(ctx, events);
  }
  // AuditReader
  Result<std::vector<store::AuditEvent>> AuditEvents(const Context& ctx,
                                                     const store::AuditFilter& filter) override {
    // The filter is passed as it stands; no default limit or time range is added.
    return pg_.AuditEvents(ctx, filter);
  }

 private:
  store::Postgres& pg_;
};

// StoreAdmin: catalog, compatibility, suggestion and token administration (CatalogAdmin).
class StoreAdmin final : public httpapi::CatalogAdmin {
 public:
  explicit StoreAdmin(store::Postgres& pg) : pg_(pg) {}

  // CatalogAdmin
  Result<store::ModuleVersion> AcceptSuggestion(const Context& ctx, std::string_view module,
                                                std::int64_t id) override;
  // The record is taken by const reference and the stored row comes back as a separate value, so
  // the caller should go on with the result rather than with its own argument.
  Result<store::ModuleVersion> AddModuleVersion(const Context& ctx, std::string_view module,
                                                const store::ModuleVersion& v) override;
  Result<std::vector<store::CompatEntry>> CompatList(const Context& ctx, int major,
                                                     int minor) override;
  Result<std::vector<store::MatrixEntry>> CompatMatrix(const Context& ctx, int major, int minor,
                                                       const store::Target& target) override;
  Result<store::NewToken> CreateToken(const Context& ctx, std::string_view name,
                                      bool is_admin) override;
  // quota is optional while window is not, so a caller without a quota still has to pass a window.
  Result<store::NewToken> CreateTokenWithQuota(const Context& ctx, std::string_view name,
                                               bool is_admin, std::optional<int> quota,
                                               Duration window) override;
  Status DeleteGodotVersion(const Context& ctx, std::int64_t id) override;
  Status DeleteModule(const Context& ctx, std::string_view name) override;
  Status DeleteModuleVersion(const Context& ctx, std::string_view module,
                             std::string_view version) override;
  Status DismissSuggestion(const Context& ctx, std::string_view module, std::int64_t id) override;
  Result<store::GodotVersion> GodotVersionByRef(const Context& ctx, std::string_view ref) override;
  Result<std::vector<store::GodotVersion>> GodotVersions(const Context& ctx) override;
  // Returns a bool beside the row, unlike UpsertGodotVersion, which returns the row alone.
  Result<std::pair<store::GodotVersion, bool>> ImportGodotVersion(
      const Context& ctx, const store::GodotVersion& g) override;
  Result<std::pair<store::ModuleVersion, bool>> ImportModuleVersion(
      const Context& ctx, std::string_view module, const store::ModuleVersion& v) override;
  Result<store::Module> ModuleByName(const Context& ctx, std::string_view name) override;
  // Declared with the same signature as in StoreCatalog, but the two classes share no code; a
  // change of the signature has to be made in both.
  Result<catalog::Entry> ModuleFor(const Context& ctx, int major, int minor,
                                   std::string_view name) override;
  Result<std::vector<store::Suggestion>> ModuleSuggestions(const Context& ctx,
                                                           std::string_view module) override;
  Result<std::vector<store::ModuleVersion>> ModuleVersions(const Context& ctx,
                                                           std::string_view module) override;
  Result<std::vector<store::Module>> Modules(const Context& ctx) override;
  Result<std::vector<catalog::Entry>> ModulesFor(const Context& ctx, int major, int minor) override;
  Status PinCompat(const Context& ctx, int major, int minor, std::string_view module,
                   std::string_view version) override;
  // Takes the suggestions of one module version in a single call, so a caller with several
  // versions calls once for each.
  Result<int> RecordSuggestions(const Context& ctx, std::string_view module,
                                std::string_view version,
                                const std::vector<store::Suggestion>& suggestions) override;
  Result<std::int64_t> RefreshCompat(const Context& ctx, int major, int minor) override;
  Status RevokeToken(const Context& ctx, std::int64_t id) override;
  Status SetBuildQuota(const Context& ctx, std::int64_t token_id, std::optional<int> limit,
                       Duration window) override;
  Result<std::vector<store::Token>> Tokens(const Context& ctx) override;
  Status UnpinCompat(const Context& ctx, int major, int minor, std::string_view module) override;
  Result<store::GodotVersion> UpdateGodotVersion(const Context& ctx, std::int64_t id,
                                                 const store::GodotVersion& g) override;
  Result<store::GodotVersion> UpsertGodotVersion(const Context& ctx,
                                                 const store::GodotVersion& g) override;
  Result<store::Module> UpsertModule(const Context& ctx, const store::Module& m) override;

 private:
  store::Postgres& pg_;
};

// StoreJobs: job reads (JobReader), the anonymous admission allowance of an address, the replay
// of an anonymous submission by idempotency key, and the usage reset of an address.
class StoreJobs final : public httpapi::JobReader,
                        public job::AdmissionReader,
                        public httpapi::AnonymousReplayer,
                        public httpapi::BuildUsageResetter {
 public:
  // Four interfaces share this one store reference, so a submission replayed through
  // AnonymousReplay and a job read through Get come from the same records.
  explicit StoreJobs(store::Postgres& pg) : pg_(pg) {}

  // An unknown id is reported through the error of the Result; StoreJobOwners compares that error
  // with job::ErrJobNotFound, so it must not be replaced here.
  Result<job::Job> Get(const Context& ctx, std::string_view id) override {
    return pg_.Get(ctx, id);
  }
  Result<std::vector<job::Job>> List(const Context& ctx, const job::ListFilter& filter) override {
    return pg_.List(ctx, filter);
  }
  // The address is plain text and is not parsed or normalised here, so two spellings of one
  // address go to the store as two different strings.
  Result<job::AdmissionStatus> AnonymousAllowance(const Context& ctx,
                                                  std::string_view ip) override {
    return pg_.AnonymousAllowance(ctx, ip);
  }
  // Both keys are string views: the owner hash comes first, the idempotency key second. The hash
  // is computed by the caller, and no raw address is taken.
  Result<job::Job> AnonymousReplay(const Context& ctx, std::string_view owner_hash,
                                   std::string_view idempotency_key) override {
    return pg_.AnonymousReplay(ctx, owner_hash, idempotency_key);
  }
  // Takes the id of a job, not an address as AnonymousAllowance does.
  Status ResetBuildUsage(const Context& ctx, std::string_view job_id) override {
    return pg_.ResetBuildUsage(ctx, job_id);
  }

 private:
  store::Postgres& pg_;
};

// StoreQuota: build quotas of API tokens (QuotaStore).
class StoreQuota final : public httpapi::QuotaStore {
 public:
  explicit StoreQuota(store::Postgres& pg) : pg_(pg) {}
  // The caller supplies the current time instead of this class reading a clock, so the quota is
  // judged at the moment the caller chose and a test can pass a fixed one.
  Result<store::Quota> BuildQuota(const Context& ctx, std::int64_t token_id, Time now) override {
    return pg_.BuildQuota(ctx, token_id, now);
  }

 private:
  store::Postgres& pg_;
};

}  // namespace cvn::cmd
