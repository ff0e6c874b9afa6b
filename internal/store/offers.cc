// Live offers: which versions of which modules an engine minor offers for a build target, and
// which one is each module's default; the compatibility matrix that shows every version with the
// reason it is or is not offered; and the catalog snapshots frozen on jobs.
//
// The offer rule, stated once in SQL below and once in C++ (exclusionReason) for the matrix:
// a version is offered for engine minor J.N and a target when it fits the target and it is
// either the administrator's pin of its module for J.N or fits J.N by its own floor and ceiling.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/spec/options.h"
#include "internal/spec/spec.h"
#include "internal/store/catalog_internal.h"
#include "internal/store/postgres.h"

namespace cvn::store {

namespace {

// A name of the build model as an SQL text literal. Only the build model's own constants come
// here (lower-case letters, digits and "_"), never outside text, which travels as a parameter.
std::string SqlName(std::string_view name) { return fmt::format("'{}'", name); }

// The target rule over the module_versions alias `v`: each named dimension (a NULL parameter
// names none) must be in the version's list unless the version has no list; the universal arch
// needs every machine arch (spec::kMachineArches).
std::string fitsTarget(std::string_view v, std::string_view platform, std::string_view arch,
                       std::string_view runtime) {
  std::vector<std::string> machine_arches;
  for (std::string_view a : spec::kMachineArches) machine_arches.push_back(SqlName(a));
  return fmt::format(
      "({1}::text IS NULL OR {0}.platforms IS NULL OR {1}::text = ANY({0}.platforms)) "
      "AND ({2}::text IS NULL OR {0}.arches IS NULL OR {2}::text = ANY({0}.arches) "
      "OR ({2}::text = {4} AND {0}.arches @> ARRAY[{5}]::text[])) "
      "AND ({3}::text IS NULL OR {0}.runtimes IS NULL OR {3}::text = ANY({0}.runtimes))",
      v, platform, arch, runtime, SqlName(spec::kArchUniversal), fmt::join(machine_arches, ", "));
}

// The engine rule over the alias `v`: a stated floor at or below major.minor, and no ceiling or
// one not below it. "min_godot_major IS NOT NULL" is spelled out so that the partial index over
// reviewed versions answers it.
std::string fitsMinor(std::string_view v, std::string_view major, std::string_view minor) {
  return fmt::format(
      "({0}.min_godot_major IS NOT NULL "
      "AND ({0}.min_godot_major, {0}.min_godot_minor) <= ({1}::int, {2}::int) "
      "AND ({0}.max_godot_major IS NULL OR {1}::int < {0}.max_godot_major "
      "OR ({1}::int = {0}.max_godot_major "
      "AND ({0}.max_godot_minor IS NULL OR {2}::int <= {0}.max_godot_minor))))",
      v, major, minor);
}

// The administrator's pin of the version's module for $1.$2 (rows of origin "generated" are never
// read), joined as `c`; "(c.module_version_id = v.id)" is then true for the pinned version, false
// for the others and NULL for a module without a pin.
constexpr std::string_view kPinJoin =
    "LEFT JOIN godot_module_compat c ON c.godot_major = $1::int AND c.godot_minor = $2::int "
    "AND c.module_id = v.module_id AND c.origin = 'admin'";

// Parameters: $1 major, $2 minor, $3 platform, $4 arch, $5 runtime (text or NULL), and for one
// module $6 its name.
std::string OffersQuery(bool one_module) {
  return fmt::format(
      "SELECT m.name, m.endpoint, m.path, m.description, m.donation_url, v.version, v.ref, {0}, "
      "(c.module_version_id = v.id) "
      "FROM module_versions v JOIN modules m ON m.id = v.module_id {1} "
      "WHERE {2} AND ((c.module_version_id = v.id) IS TRUE OR {3}){4} "
      "ORDER BY m.name, (c.module_version_id = v.id) IS TRUE DESC, {5}",
      RequiredNames("v"), kPinJoin, fitsTarget("v", "$3", "$4", "$5"), fitsMinor("v", "$1", "$2"),
      one_module ? " AND m.name = $6" : "", versionOrder("v"));
}

const std::string& AllOffersQuery() {
  static const std::string q = OffersQuery(false);
  return q;
}

const std::string& ModuleOffersQuery() {
  static const std::string q = OffersQuery(true);
  return q;
}

// An empty field of the target matches every version: it is passed as NULL.
Param nullable(std::string_view s) {
  if (s.empty()) return Param(nullptr);
  return Param(s);
}

std::vector<Param> OfferParams(int major, int minor, const Target& t) {
  return {major, minor, nullable(t.Platform), nullable(t.Arch), nullable(t.Runtime)};
}

// The first offer that is pinned or not a branch becomes the entry's default; with none (every
// offer an unpinned branch) the entry has no default and selection asks for a version.
void applyDefault(catalog::Entry& e) {
  for (const catalog::Offer& o : e.Offers) {
    if (o.Pinned || !o.Moving) {
      e.Version = o.Version;
      e.Ref = o.Ref;
      e.Requires = o.Requires;
      return;
    }
  }
}

// Rows of the offers query, grouped into one entry per module in order of first appearance.
Result<std::vector<catalog::Entry>> scanOffers(const Rows& rows) {
  std::vector<catalog::Entry> out;
  for (const Row& row : rows) {
    std::string name;
    catalog::Entry fields;
    catalog::Offer offer;
    std::optional<bool> pinned;
    CVN_RETURN_IF_ERROR(row.Scan(&name, &fields.Endpoint, &fields.Path, &fields.Description,
                                 &fields.DonationURL, &offer.Version, &offer.Ref, &offer.Requires,
                                 &pinned));
    offer.Pinned = pinned.value_or(false);
    offer.Moving = catalog::IsMovingRef(offer.Ref);
    if (out.empty() || out.back().Name != name) {
      fields.Name = std::move(name);
      out.push_back(std::move(fields));
    }
    out.back().Offers.push_back(std::move(offer));
  }
  for (catalog::Entry& e : out) applyDefault(e);
  return out;
}

// The outcome of the all-modules offers query for major.minor as its entries.
Result<std::vector<catalog::Entry>> AllOffers(const Result<Rows>& rows, int major, int minor) {
  Result<std::vector<catalog::Entry>> out = rows ? scanOffers(*rows) : rows.error();
  if (!out) {
    return Wrap(out.error(), fmt::format("read the module offers for Godot {}.{}", major, minor));
  }
  return out;
}

}  // namespace

// ---- Offers ----

Result<std::vector<catalog::Entry>> offersForTx(const Context& ctx, Tx& tx, int major, int minor,
                                                const Target& target) {
  return AllOffers(tx.Query(ctx, AllOffersQuery(), OfferParams(major, minor, target)), major,
                   minor);
}

Result<std::vector<catalog::Entry>> Postgres::OffersFor(const Context& ctx, int major, int minor,
                                                        const Target& target) const {
  return AllOffers(pool_.Query(ctx, AllOffersQuery(), OfferParams(major, minor, target)), major,
                   minor);
}

Result<std::vector<catalog::Entry>> Postgres::ModulesForTarget(const Context& ctx, int major,
                                                               int minor,
                                                               const Target& target) const {
  return OffersFor(ctx, major, minor, target);
}

Result<catalog::Entry> Postgres::ModuleOffersFor(const Context& ctx, int major, int minor,
                                                 std::string_view name,
                                                 const Target& target) const {
  std::vector<Param> params = OfferParams(major, minor, target);
  params.emplace_back(name);
  auto rows = pool_.Query(ctx, ModuleOffersQuery(), params);
  Result<std::vector<catalog::Entry>> entries = rows ? scanOffers(*rows) : rows.error();
  if (!entries) {
    return Wrap(entries.error(), fmt::format("read the offers of module {}", Quote(name)));
  }
  if (entries->empty()) return explainAbsence(ctx, pool_, name);
  return std::move(entries->front());
}

Error explainAbsence(const Context& ctx, const Pool& pool, std::string_view name) {
  // One row per reviewed version (floor stated); a module without any gives one row of NULLs,
  // and no module gives no row.
  auto rows = pool.Query(ctx,
                         "SELECT v.min_godot_major, v.min_godot_minor, v.max_godot_major, "
                         "v.max_godot_minor FROM modules m "
                         "LEFT JOIN module_versions v ON v.module_id = m.id "
                         "AND v.min_godot_major IS NOT NULL WHERE m.name = $1",
                         {name});
  if (!rows) return Wrap(rows.error(), fmt::format("look up module {}", Quote(name)));
  if (rows->empty()) {
    return Error::WithCause(fmt::format("{}: {}", catalog::ErrUnknownModule.Text(), name),
                            catalog::ErrUnknownModule);
  }
  catalog::NotOfferedError e;
  e.Module = std::string(name);
  int reviewed = 0;
  bool every_capped = true;
  for (const Row& row : *rows) {
    std::optional<int> min_major, min_minor, max_major, max_minor;
    if (auto st = row.Scan(&min_major, &min_minor, &max_major, &max_minor); !st) {
      return Wrap(st.error(), fmt::format("look up module {}", Quote(name)));
    }
    if (!min_major || !min_minor) continue;
    ++reviewed;
    if (!e.HasMinimum || std::pair(*min_major, *min_minor) < std::pair(e.MinMajor, e.MinMinor)) {
      e.HasMinimum = true;
      e.MinMajor = *min_major;
      e.MinMinor = *min_minor;
    }
    if (!max_major) {
      every_capped = false;
      continue;
    }
    // The highest ceiling: a higher major wins; within one major a whole-major ceiling is above
    // any concrete minor.
    bool higher = !e.HasMaximum || *max_major > e.MaxMajor;
    if (e.HasMaximum && *max_major == e.MaxMajor) {
      higher = e.HasMaxMinor && (!max_minor || *max_minor > e.MaxMinor);
    }
    if (higher) {
      e.HasMaximum = true;
      e.MaxMajor = *max_major;
      e.HasMaxMinor = max_minor.has_value();
      e.MaxMinor = max_minor.value_or(0);
    }
  }
  if (reviewed == 0 || !every_capped) {
    e.HasMaximum = false;
    e.HasMaxMinor = false;
    e.MaxMajor = 0;
    e.MaxMinor = 0;
  }
  return e.ToError();
}

// ---- Compatibility matrix ----

std::string exclusionReason(int major, int minor, const Target& target, const ModuleVersion& v,
                            bool pinned) {
  if (!pinned) {
    if (!v.MinGodotMajor || !v.MinGodotMinor) {
      return "no minimum Godot is stated, so no engine offers it; review it";
    }
    if (std::pair(major, minor) < std::pair(*v.MinGodotMajor, *v.MinGodotMinor)) {
      return fmt::format("needs Godot {}.{} or newer", *v.MinGodotMajor, *v.MinGodotMinor);
    }
    if (v.MaxGodotMajor && *v.MaxGodotMajor < major) {
      return fmt::format("supports Godot {}.x at most", *v.MaxGodotMajor);
    }
    if (v.MaxGodotMajor && *v.MaxGodotMajor == major && v.MaxGodotMinor &&
        *v.MaxGodotMinor < minor) {
      return fmt::format("supports Godot {}.{} at most", *v.MaxGodotMajor, *v.MaxGodotMinor);
    }
  }
  auto missing = [](const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) == list.end();
  };
  if (!target.Platform.empty() && v.Platforms && missing(*v.Platforms, target.Platform)) {
    return fmt::format("does not build for platform {}", target.Platform);
  }
  if (!target.Arch.empty() && v.Arches) {
    if (target.Arch == spec::kArchUniversal) {
      for (std::string_view arch : spec::kMachineArches) {
        if (missing(*v.Arches, arch)) {
          return fmt::format("does not build for arch {}, which a universal build needs", arch);
        }
      }
    } else if (missing(*v.Arches, target.Arch)) {
      return fmt::format("does not build for arch {}", target.Arch);
    }
  }
  if (!target.Runtime.empty() && v.Runtimes && missing(*v.Runtimes, target.Runtime)) {
    return fmt::format("does not build for runtime {}", target.Runtime);
  }
  return "";
}

Result<std::vector<MatrixEntry>> Postgres::CompatMatrix(const Context& ctx, int major, int minor,
                                                        const Target& target) const {
  const std::string context = fmt::format("read the compatibility matrix for {}.{}", major, minor);
  auto rows = pool_.Query(
      ctx,
      fmt::format("SELECT m.name, v.version, v.ref, v.min_godot_major, v.min_godot_minor, "
                  "v.max_godot_major, v.max_godot_minor, v.platforms, v.arches, v.runtimes, "
                  "v.sv_valid, (c.module_version_id = v.id) IS TRUE "
                  "FROM module_versions v JOIN modules m ON m.id = v.module_id {} "
                  "ORDER BY m.name, (c.module_version_id = v.id) IS TRUE DESC, {}",
                  kPinJoin, versionOrder("v")),
      {major, minor});
  if (!rows) return Wrap(rows.error(), context);
  std::vector<MatrixEntry> out;
  for (const Row& row : *rows) {
    std::string name;
    ModuleVersion v;
    MatrixVersion mv;
    if (auto st = row.Scan(&name, &v.Version, &v.Ref, &v.MinGodotMajor, &v.MinGodotMinor,
                           &v.MaxGodotMajor, &v.MaxGodotMinor, &v.Platforms, &v.Arches, &v.Runtimes,
                           &v.SemverValid, &mv.Pinned);
        !st) {
      return Wrap(st.error(), context);
    }
    if (out.empty() || out.back().Module != name) {
      out.push_back(MatrixEntry{std::move(name), "", "rule", {}});
    }
    mv.Excluded = exclusionReason(major, minor, target, v, mv.Pinned);
    mv.Version = std::move(v.Version);
    mv.Ref = std::move(v.Ref);
    mv.Moving = catalog::IsMovingRef(mv.Ref);
    mv.Platforms = std::move(v.Platforms);
    mv.Arches = std::move(v.Arches);
    mv.Runtimes = std::move(v.Runtimes);
    mv.SemverValid = v.SemverValid;
    out.back().Versions.push_back(std::move(mv));
  }
  // The same default the offers query gives: the first offered version that is pinned or not a
  // branch.
  for (MatrixEntry& e : out) {
    for (MatrixVersion& mv : e.Versions) {
      if (!mv.Excluded.empty() || (!mv.Pinned && mv.Moving)) continue;
      mv.Default = true;
      e.Default = mv.Version;
      if (mv.Pinned) e.Origin = "admin";
      break;
    }
  }
  return out;
}

// ---- Catalog snapshots ----

Result<catalog::Snapshot> readCatalogSnapshot(const Context& ctx, Tx& tx, std::int64_t version_id,
                                              std::string_view default_repo, const Target& target) {
  catalog::Snapshot snap;
  snap.SchemaVersion = catalog::kSnapshotSchemaVersion;
  snap.Options = spec::PublicOptions();
  auto row =
      tx.QueryRow(ctx, "SELECT id, name, repo, ref, major, minor FROM godot_versions WHERE id = $1",
                  {version_id});
  Status st =
      row ? row->Scan(&snap.VersionID, &snap.Name, &snap.Repo, &snap.Ref, &snap.Major, &snap.Minor)
          : Status(row.error());
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return ErrNotFound;
    return st.error();
  }
  if (snap.Repo.empty()) snap.Repo = std::string(default_repo);
  if (snap.Repo.empty()) return Error("engine repository unavailable");
  snap.Platform = target.Platform;
  snap.Arch = target.Arch;
  snap.Runtime = target.Runtime;
  CVN_ASSIGN_OR_RETURN(snap.Entries, offersForTx(ctx, tx, snap.Major, snap.Minor, target));
  return snap;
}

Result<catalog::Snapshot> Postgres::CatalogSnapshot(const Context& ctx, std::int64_t version_id,
                                                    std::string_view default_repo,
                                                    const Target& target) const {
  auto tx = pool_.Begin(ctx, TxOptions{IsoLevel::kRepeatableRead, /*read_only=*/true});
  if (!tx) return tx.error();
  // Read only: never committed; the Tx rolls back as it goes, on a context of its own.
  return readCatalogSnapshot(ctx, *tx, version_id, default_repo, target);
}

Result<catalog::Snapshot> Postgres::BuildSnapshot(const Context& ctx, std::string_view job_id) {
  auto row = pool_.QueryRow(ctx, "SELECT catalog_snapshot FROM jobs WHERE id = $1", {job_id});
  if (!row) return row.error();
  std::optional<std::string> text;
  CVN_RETURN_IF_ERROR(row->Scan(&text));
  if (!text) return Error("immutable build catalog missing");
  catalog::Snapshot snap;
  CVN_RETURN_IF_ERROR(DecodeJson(*text, &snap, /*strict=*/false));
  return snap;
}

}  // namespace cvn::store
