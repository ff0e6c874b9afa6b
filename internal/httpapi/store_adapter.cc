/*
 * Forwards each catalog read to the method of the same name on `pg_`, with the arguments in the
 * same order, and returns its Result as it came. Nothing is cached, checked or retried here, so
 * values and errors reach the caller as `pg_` gave them. Callers that tell one error from another
 * depend on that.
 */
#include "internal/httpapi/store_adapter.h"

namespace cvn::httpapi {

Result<store::GodotVersion> StoreCatalog::GodotVersionByRef(const Context& ctx,
                                                            std::string_view ref) {
  return pg_.GodotVersionByRef(ctx, ref);
}

Result<std::vector<store::GodotVersion>> StoreCatalog::GodotVersions(const Context& ctx) {
  return pg_.GodotVersions(ctx);
}

// `major` and `minor` are adjacent ints here and in the calls below, so swapping them would
// compile without complaint.
Result<catalog::Entry> StoreCatalog::ModuleFor(const Context& ctx, int major, int minor,
                                               std::string_view name) {
  return pg_.ModuleFor(ctx, major, minor, name);
}

Result<std::vector<catalog::Entry>> StoreCatalog::ModulesFor(const Context& ctx, int major,
                                                             int minor) {
  return pg_.ModulesFor(ctx, major, minor);
}

// The version is named by its id here, not by major and minor as in the module reads.
Result<catalog::Snapshot> StoreCatalog::CatalogSnapshot(const Context& ctx, std::int64_t version_id,
                                                        std::string_view default_repo,
                                                        const store::Target& target) {
  return pg_.CatalogSnapshot(ctx, version_id, default_repo, target);
}

Result<std::vector<catalog::Entry>> StoreCatalog::ModulesForTarget(const Context& ctx, int major,
                                                                   int minor,
                                                                   const store::Target& target) {
  return pg_.ModulesForTarget(ctx, major, minor, target);
}

Result<catalog::Entry> StoreCatalog::ModuleOffersFor(const Context& ctx, int major, int minor,
                                                     std::string_view name,
                                                     const store::Target& target) {
  return pg_.ModuleOffersFor(ctx, major, minor, name, target);
}

}  // namespace cvn::httpapi
