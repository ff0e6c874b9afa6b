/*
 * Forwards the HTTP layer's catalog and administration calls to the PostgreSQL store, one store
 * call per method. Arguments go on in the order received and the store's Result or Status comes
 * back untouched, so a caller can still recognise a store error such as store::ErrNotFound.
 * Validation, caching, locking and logging have no place in these bodies; a rule added to one of
 * them would hold only for callers that come through that adapter, since other code calls the
 * store directly.
 */
#include "cmd/cvn-server/store_adapter.h"

namespace cvn::cmd {

// StoreAdmin has a method of the same name that makes the same store call, so a ref resolves alike
// for public reads and for administration. Changing one alone would split the two.
Result<store::GodotVersion> StoreCatalog::GodotVersionByRef(const Context& ctx,
                                                            std::string_view ref) {
  return pg_.GodotVersionByRef(ctx, ref);
}

Result<std::vector<store::GodotVersion>> StoreCatalog::GodotVersions(const Context& ctx) {
  return pg_.GodotVersions(ctx);
}

// major and minor are neighbours of one type, so a swapped pair still compiles. For engine 4.3 the
// call must carry 4 and then 3.
Result<catalog::Entry> StoreCatalog::ModuleFor(const Context& ctx, int major, int minor,
                                               std::string_view name) {
  return pg_.ModuleFor(ctx, major, minor, name);
}

Result<std::vector<catalog::Entry>> StoreCatalog::ModulesFor(const Context& ctx, int major,
                                                             int minor) {
  return pg_.ModulesFor(ctx, major, minor);
}

// The version is chosen by its row id here, not by major and minor as in the module reads.
// default_repo is not filled in when empty; the caller supplies it.
Result<catalog::Snapshot> StoreCatalog::CatalogSnapshot(const Context& ctx, std::int64_t version_id,
                                                        std::string_view default_repo,
                                                        const store::Target& target) {
  return pg_.CatalogSnapshot(ctx, version_id, default_repo, target);
}

// The target goes to the store, which does the narrowing; no entry is filtered out here
// afterwards.
Result<std::vector<catalog::Entry>> StoreCatalog::ModulesForTarget(const Context& ctx, int major,
                                                                   int minor,
                                                                   const store::Target& target) {
  return pg_.ModulesForTarget(ctx, major, minor, target);
}

// ModuleFor takes no target, so routing this call through it would lose the narrowing.
Result<catalog::Entry> StoreCatalog::ModuleOffersFor(const Context& ctx, int major, int minor,
                                                     std::string_view name,
                                                     const store::Target& target) {
  return pg_.ModuleOffersFor(ctx, major, minor, name, target);
}

// ---- StoreAdmin ----

Result<store::ModuleVersion> StoreAdmin::AcceptSuggestion(const Context& ctx,
                                                          std::string_view module,
                                                          std::int64_t id) {
  // Hands on both the module name and the suggestion id; whether they belong together is not
  // checked at this level.
  return pg_.AcceptSuggestion(ctx, module, id);
}
Result<store::ModuleVersion> StoreAdmin::AddModuleVersion(const Context& ctx,
                                                          std::string_view module,
                                                          const store::ModuleVersion& v) {
  return pg_.AddModuleVersion(ctx, module, v);
}
Result<std::vector<store::CompatEntry>> StoreAdmin::CompatList(const Context& ctx, int major,
                                                               int minor) {
  return pg_.CompatList(ctx, major, minor);
}
Result<std::vector<store::MatrixEntry>> StoreAdmin::CompatMatrix(const Context& ctx, int major,
                                                                 int minor,
                                                                 const store::Target& target) {
  return pg_.CompatMatrix(ctx, major, minor, target);
}
// Passes neither quota nor window, so what applies to a token made this way is decided by the
// store. CreateTokenWithQuota is the call that states them.
Result<store::NewToken> StoreAdmin::CreateToken(const Context& ctx, std::string_view name,
                                                bool is_admin) {
  return pg_.CreateToken(ctx, name, is_admin);
}
// An absent quota is passed on as absent rather than turned into a number, which keeps it distinct
// from a quota of 0.
Result<store::NewToken> StoreAdmin::CreateTokenWithQuota(const Context& ctx, std::string_view name,
                                                         bool is_admin, std::optional<int> quota,
                                                         Duration window) {
  return pg_.CreateTokenWithQuota(ctx, name, is_admin, quota, window);
}
Status StoreAdmin::DeleteGodotVersion(const Context& ctx, std::int64_t id) {
  return pg_.DeleteGodotVersion(ctx, id);
}
Status StoreAdmin::DeleteModule(const Context& ctx, std::string_view name) {
  return pg_.DeleteModule(ctx, name);
}
// Two string views stand side by side, module first and version second; the compiler would not
// notice a swap.
Status StoreAdmin::DeleteModuleVersion(const Context& ctx, std::string_view module,
                                       std::string_view version) {
  return pg_.DeleteModuleVersion(ctx, module, version);
}
Status StoreAdmin::DismissSuggestion(const Context& ctx, std::string_view module, std::int64_t id) {
  return pg_.DismissSuggestion(ctx, module, id);
}
Result<store::GodotVersion> StoreAdmin::GodotVersionByRef(const Context& ctx,
                                                          std::string_view ref) {
  return pg_.GodotVersionByRef(ctx, ref);
}
Result<std::vector<store::GodotVersion>> StoreAdmin::GodotVersions(const Context& ctx) {
  return pg_.GodotVersions(ctx);
}
// The bool beside the row is the store's own and has to reach the caller, so the pair is returned
// whole.
Result<std::pair<store::GodotVersion, bool>> StoreAdmin::ImportGodotVersion(
    const Context& ctx, const store::GodotVersion& g) {
  return pg_.ImportGodotVersion(ctx, g);
}
Result<std::pair<store::ModuleVersion, bool>> StoreAdmin::ImportModuleVersion(
    const Context& ctx, std::string_view module, const store::ModuleVersion& v) {
  return pg_.ImportModuleVersion(ctx, module, v);
}
Result<store::Module> StoreAdmin::ModuleByName(const Context& ctx, std::string_view name) {
  return pg_.ModuleByName(ctx, name);
}
Result<catalog::Entry> StoreAdmin::ModuleFor(const Context& ctx, int major, int minor,
                                             std::string_view name) {
  return pg_.ModuleFor(ctx, major, minor, name);
}
Result<std::vector<store::Suggestion>> StoreAdmin::ModuleSuggestions(const Context& ctx,
                                                                     std::string_view module) {
  return pg_.ModuleSuggestions(ctx, module);
}
Result<std::vector<store::ModuleVersion>> StoreAdmin::ModuleVersions(const Context& ctx,
                                                                     std::string_view module) {
  return pg_.ModuleVersions(ctx, module);
}
Result<std::vector<store::Module>> StoreAdmin::Modules(const Context& ctx) {
  return pg_.Modules(ctx);
}
Result<std::vector<catalog::Entry>> StoreAdmin::ModulesFor(const Context& ctx, int major,
                                                           int minor) {
  return pg_.ModulesFor(ctx, major, minor);
}
// The order is major, minor, module, version; both pairs share a type and must not be swapped.
Status StoreAdmin::PinCompat(const Context& ctx, int major, int minor, std::string_view module,
                             std::string_view version) {
  return pg_.PinCompat(ctx, major, minor, module, version);
}
// The returned count is the store's answer, not the size of the list passed in.
Result<int> StoreAdmin::RecordSuggestions(const Context& ctx, std::string_view module,
                                          std::string_view version,
                                          const std::vector<store::Suggestion>& suggestions) {
  return pg_.RecordSuggestions(ctx, module, version, suggestions);
}
Result<std::int64_t> StoreAdmin::RefreshCompat(const Context& ctx, int major, int minor) {
  return pg_.RefreshCompat(ctx, major, minor);
}
Status StoreAdmin::RevokeToken(const Context& ctx, std::int64_t id) {
  return pg_.RevokeToken(ctx, id);
}
// An absent limit stays absent here too, as in CreateTokenWithQuota.
Status StoreAdmin::SetBuildQuota(const Context& ctx, std::int64_t token_id,
                                 std::optional<int> limit, Duration window) {
  return pg_.SetBuildQuota(ctx, token_id, limit, window);
}
Result<std::vector<store::Token>> StoreAdmin::Tokens(const Context& ctx) { return pg_.Tokens(ctx); }
Status StoreAdmin::UnpinCompat(const Context& ctx, int major, int minor, std::string_view module) {
  return pg_.UnpinCompat(ctx, major, minor, module);
}
// The id is given apart from the record, whereas UpsertGodotVersion hands over the record alone.
Result<store::GodotVersion> StoreAdmin::UpdateGodotVersion(const Context& ctx, std::int64_t id,
                                                           const store::GodotVersion& g) {
  return pg_.UpdateGodotVersion(ctx, id, g);
}
Result<store::GodotVersion> StoreAdmin::UpsertGodotVersion(const Context& ctx,
                                                           const store::GodotVersion& g) {
  return pg_.UpsertGodotVersion(ctx, g);
}
Result<store::Module> StoreAdmin::UpsertModule(const Context& ctx, const store::Module& m) {
  return pg_.UpsertModule(ctx, m);
}

}  // namespace cvn::cmd
