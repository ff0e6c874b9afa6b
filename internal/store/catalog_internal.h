// Steps of the catalog operations that other operations of the store share: the record checks
// that run before any database work, lookups inside a caller's transaction, the parsed-label
// columns of module versions, and the offer queries and snapshot read that anonymous admission
// runs inside its own transaction.
//
// Internal to package store. The functions taking a Tx run their statements on it and never end
// it; the caller owns the transaction. Thread-safety: as the Tx or Pool passed in; the checks
// are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/catalog.h"
#include "internal/semver/semver.h"
#include "internal/store/catalog_records.h"
#include "internal/store/pool.h"

namespace cvn::store {

// ---- Record checks (no database work) ----

// A module: the name rule (^[a-z][a-z0-9_]{0,63}$, not trimmed), a non-blank endpoint, the
// donation link (spec::ValidateDonationURL, its error unchanged), then validateModulePath.
// The first failure is the result.
Status validateModule(const Module& m);

// A module's destination path: empty passes; a leading "/" is refused as absolute; a path whose
// cleaned form is ".." or begins with "../" escapes the engine root; a ".." component, an empty
// component (a doubled "/", or more than one at the end) and a "." component are refused too.
// A single trailing "/" is accepted and goes when the path is stored cleaned, so every stored
// path is in its cleaned form and one directory has one spelling. Messages quote the name and
// the path as written.
Status validateModulePath(std::string_view name, std::string_view path);

// A version's engine bounds, in this order: half a floor ("module "<module>" version "<version>":
// the Godot minimum must be given as both major and minor, or neither"); a ceiling below the floor
// ("...: the Godot maximum is below the minimum, which no engine satisfies"); a ceiling minor
// without a ceiling major ("...: a Godot maximum minor needs a major; give both, or give only the
// major to mean every minor of it"). A ceiling without a floor passes; negative numbers are not
// refused.
Status validateBounds(std::string_view module, const ModuleVersion& v);

// A version's target lists, platforms then arches then runtimes: an absent list passes; an empty
// one is refused ("module "<module>" version "<version>": arches is empty, which no build
// satisfies; omit it to mean every arch"); each value must be in the list's vocabulary, exactly
// ("...: arches lists "amd64", which this service does not build; it builds x86_64, arm64").
// Repeats pass.
Status validateTargets(std::string_view module, const ModuleVersion& v);

// An engine version's record: a non-blank name ("godot version: name is required"), a non-blank
// ref ("godot version "<version>": ref is required"), and major and minor not negative ("godot
// version
// "<name>": major and minor must not be negative"). The first failure is the result.
Status ValidateGodotVersion(const GodotVersion& g);

// ---- Rows of modules and module_versions ----

// The columns of a modules row in the order ScanModule reads them.
inline constexpr std::string_view kModuleColumns =
    "id, name, endpoint, path, description, donation_url, created_at, updated_at";
Status ScanModule(const Row& row, Module* m);

// sv_pre: the normalised pre-release text when there is one, else NULL.
std::optional<std::string> nullablePre(const semver::Version& v);

// Inserts version `v` of module `module_id` with the parsed-label columns of its label, taking
// `on_conflict` ("DO NOTHING", "DO UPDATE SET ...") as the action for a label the module already
// has, and reads the row written into `out` (its Requires and SemverValid untouched). No row
// written: ErrNoRows, unwrapped. Errors are unwrapped; the caller names the write.
Status InsertModuleVersion(const Context& ctx, Tx& tx, std::int64_t module_id,
                           const ModuleVersion& v, std::string_view on_conflict,
                           ModuleVersion* out);

// ---- Lookups inside the caller's transaction ----

// The id of the module named `name`. No row: "not found: module "<module>"" wrapping ErrNotFound;
// another failure: "look up module "<module>": <cause>".
Result<std::int64_t> moduleIDByName(const Context& ctx, Tx& tx, std::string_view name);

// Runs a query yielding (major, minor) rows and collects them in result order. A failure:
// "check administrator compatibility pins: <cause>".
Result<std::vector<Minor>> scanMinors(const Context& ctx, Tx& tx, std::string_view sql,
                                      const std::vector<Param>& args);
// The engine minors of the administrator pins naming the module (respectively the version),
// ascending by major, then minor.
Result<std::vector<Minor>> compatMinorsForModule(const Context& ctx, Tx& tx,
                                                 std::int64_t module_id);
Result<std::vector<Minor>> compatMinorsForVersion(const Context& ctx, Tx& tx,
                                                  std::int64_t version_id);

// ---- Query fragments shared by every catalog read ----

// The ORDER BY keys ranking the versions of one module, best first, over the module_versions
// alias `v`: fixed refs before branches ("refs/heads/..."), parsed labels before labels that are
// not versions before labels not parsed yet, then major, minor, patch descending, a release
// before its pre-releases, pre-release text descending in byte order, then newest first.
std::string versionOrder(std::string_view v);
// A text[] of the names of the modules version `v` requires, in name order; '{}' when none.
std::string RequiredNames(std::string_view v);

// ---- Offers and snapshots ----

// The offers for engine major.minor and `target` read in the caller's transaction, as
// Postgres::OffersFor gives them.
Result<std::vector<catalog::Entry>> offersForTx(const Context& ctx, Tx& tx, int major, int minor,
                                                const Target& target);

// The catalog snapshot of engine version `version_id` read in the caller's transaction (which
// should be REPEATABLE READ, or hold share locks on the catalog tables, for a consistent result).
// An engine version with an empty repository takes `default_repo`. Errors: ErrNotFound itself for
// no such engine version; "engine repository unavailable"; the query errors unchanged.
Result<catalog::Snapshot> readCatalogSnapshot(const Context& ctx, Tx& tx, std::int64_t version_id,
                                              std::string_view default_repo, const Target& target);

// Why the module `name` has no offers: "unknown module: <name>" wrapping catalog::ErrUnknownModule
// when there is no such module; else a catalog::NotOfferedError with the floor and ceiling its
// reviewed versions state (pins and targets are not consulted); "look up module "<module>":
// <cause>" when the query fails.
Error explainAbsence(const Context& ctx, const Pool& pool, std::string_view name);

// Why version `v` (its bounds and target lists) is not offered for major.minor and `target`;
// empty when it is. A pinned version skips the engine bounds, not the targets.
std::string exclusionReason(int major, int minor, const Target& target, const ModuleVersion& v,
                            bool pinned);

}  // namespace cvn::store
