// Catalog administration and the plain catalog reads: modules, module versions with their
// requirements, engine versions, and the registry's Catalog answered from the live offers.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/spec/spec.h"
#include "internal/store/catalog_internal.h"
#include "internal/store/patterns.h"
#include "internal/store/postgres.h"

namespace cvn::store {

namespace {

// Keeps empty components: "a//b" gives "a", "" and "b", and an empty path gives one empty part.
// validateModulePath depends on that to refuse doubled slashes. The parts are views into `path`
// and must not outlive it.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// One target list of a module version with the vocabulary it draws from.
struct TargetList {
  std::string_view name;                         // "platforms"
  std::string_view singular;                     // "platform"
  std::span<const std::string_view> vocabulary;  // the build model's list
  // Points into the ModuleVersion being checked. A list that is absent places no restriction,
  // whereas one that is present but empty is refused.
  const std::optional<std::vector<std::string>>* values;
};

// Refuses a destination that another module already claims. Destinations are compared in their
// cleaned form, so rows written before paths were checked cannot hide behind another spelling.
Status checkDestPathFree(const Context& ctx, Tx& tx, const Module& m) {
  auto rows =
      tx.Query(ctx, "SELECT name, path FROM modules WHERE name <> $1 ORDER BY name", {m.Name});
  if (!rows) return Wrap(rows.error(), "check destination paths");
  // Both sides go through DestPath, so the default place counts too: a module with the explicit
  // path "modules/foo" collides with a module named foo that has no path. The query leaves out the
  // module's own row, so writing it again does not conflict with itself.
  const std::string mine = CleanPath(m.DestPath());
  for (const Row& row : *rows) {
    Module other;
    if (auto st = row.Scan(&other.Name, &other.Path); !st) {
      return Wrap(st.error(), "check destination paths");
    }
    if (CleanPath(other.DestPath()) == mine) {
      return invalid(fmt::format("module {} would be grafted to {}, which module {} already claims",
                                 Quote(m.Name), mine, Quote(other.Name)));
    }
  }
  return OkStatus();
}

// Refuses the write when the module can reach itself through the requirements of any version
// of any module, the rows just written included. UNION merges duplicates, so the walk ends even
// on a cycle already stored.
Status checkNoCycle(const Context& ctx, Tx& tx, std::int64_t module_id,
                    std::string_view module_name) {
  // `reach` starts with what any version of the module requires and keeps adding what the versions
  // of those modules require. If A requires B and a stored version of B requires A, it holds B,
  // then A, and the EXISTS is true. Versions are not told apart, so a cycle counts even when it
  // runs through different versions of one module.
  auto row = tx.QueryRow(ctx,
                         "WITH RECURSIVE reach(id) AS ("
                         " SELECT r.requires_module_id FROM module_version_requires r"
                         " JOIN module_versions v ON v.id = r.module_version_id"
                         " WHERE v.module_id = $1"
                         " UNION"
                         " SELECT r.requires_module_id FROM reach"
                         " JOIN module_versions v ON v.module_id = reach.id"
                         " JOIN module_version_requires r ON r.module_version_id = v.id)"
                         " SELECT EXISTS (SELECT 1 FROM reach WHERE id = $1)",
                         {module_id});
  bool cycle = false;
  // Folds a failed query and a failed scan into one status, so both get the same context below.
  // Other lookups in these functions use the same form.
  Status st = row ? row->Scan(&cycle) : Status(row.error());
  if (!st) return Wrap(st.error(), "check for a requires cycle");
  if (cycle) {
    return invalid(
        fmt::format("module {} would depend on itself through requires", Quote(module_name)));
  }
  return OkStatus();
}

// Replaces the requirement rows of a version with `names` (repeats stored once).
Status setRequires(const Context& ctx, Tx& tx, std::int64_t version_id, std::int64_t module_id,
                   std::string_view module, std::string_view label,
                   const std::vector<std::string>& names) {
  // Old rows go first, so a requirement missing from `names` is dropped, and an empty list leaves
  // the version with none.
  if (auto tag = tx.Exec(ctx, "DELETE FROM module_version_requires WHERE module_version_id = $1",
                         {version_id});
      !tag) {
    return Wrap(tag.error(), fmt::format("replace requires for {}@{}", module, label));
  }
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    // The cycle check would also catch this, but only after the inserts and without naming the
    // version.
    if (name == module) {
      return invalid(
          fmt::format("module {} version {} requires itself", Quote(module), Quote(label)));
    }
    // Skips repeats before the insert; {"a", "b", "a"} writes two rows. The set holds views into
    // `names`, which outlives it.
    if (!seen.insert(name).second) continue;
    auto required = moduleIDByName(ctx, tx, name);
    if (!required) {
      // An unknown requirement becomes an `invalid` error naming the version that asked for it.
      // The plain not-found from moduleIDByName is thus kept for the module being written, and
      // other lookup errors pass through unchanged.
      if (Is(required.error(), ErrNotFound)) {
        return invalid(fmt::format("module {} version {} requires {}, which is not in the catalog",
                                   Quote(module), Quote(label), Quote(name)));
      }
      return required.error();
    }
    if (auto tag = tx.Exec(ctx,
                           "INSERT INTO module_version_requires (module_version_id, "
                           "requires_module_id) VALUES ($1, $2)",
                           {version_id, *required});
        !tag) {
      return Wrap(tag.error(), fmt::format("record that {}@{} requires {}", module, label, name));
    }
  }
  // Has to come last and in the same transaction, because the walk reads stored rows and must see
  // those just inserted.
  return checkNoCycle(ctx, tx, module_id, module);
}

// The order must match ScanGodotVersion, which reads by position. The SELECTs and the RETURNING
// clauses below all use this list.
constexpr std::string_view kGodotVersionColumns =
    "id, name, ref, repo, major, minor, is_default, created_at";

Status ScanGodotVersion(const Row& row, GodotVersion* g) {
  return row.Scan(&g->ID, &g->Name, &g->Ref, &g->Repo, &g->Major, &g->Minor, &g->IsDefault,
                  &g->CreatedAt);
}

// sv_major, sv_minor, sv_patch: the component when the label parsed, else NULL.
std::optional<std::int32_t> nullableComponent(const semver::Version& v, std::int32_t component) {
  if (!v.Valid) return std::nullopt;
  return component;
}

}  // namespace

// ---- Records ----

std::string Module::DestPath() const {
  // The default is worked out on each call and not stored: UpsertModule writes an empty Path as
  // empty.
  if (!Path.empty()) return Path;
  return "modules/" + Name;
}

std::string Minor::String() const { return fmt::format("{}.{}", Major, Minor); }

// Two pins on 4.2 and 4.3 read as "<What> is pinned on Godot 4.2, 4.3; remove those pins first".
std::string DependencyError::Error() const {
  std::string minors;
  for (const auto& m : Minors) {
    if (!minors.empty()) minors += ", ";
    minors += m.String();
  }
  return fmt::format("{} is pinned on Godot {}; remove those pins first", What, minors);
}

// Attaches the whole struct as payload beside the rendered text, so the list of minors is kept as
// data and not only as words.
cvn::Error DependencyError::ToError() const { return cvn::Error::WithPayload(*this, Error()); }

// ---- Record checks ----

Status validateModulePath(std::string_view name, std::string_view path) {
  // An empty path is valid and means the default place that DestPath gives.
  if (path.empty()) return OkStatus();
  // Tested before the components, where the leading "/" would show up as an empty part and get a
  // less exact message.
  if (path.front() == '/') {
    return invalid(fmt::format("module {}: path {} must be relative to the engine root",
                               Quote(name), Quote(path)));
  }
  // Catches paths that end up outside the root once cleaned, such as "a/../../b". One like
  // "a/../b" stays inside and passes here, but the component loop below refuses it for its "..".
  const std::string cleaned = CleanPath(path);
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return invalid(
        fmt::format("module {}: path {} escapes the engine root", Quote(name), Quote(path)));
  }
  // One trailing "/" still names the directory; the path is stored cleaned (UpsertModule).
  std::string_view body = path;
  // Only one slash is removed: "modules/x/" passes, while "modules/x//" still ends in an empty
  // component and is refused.
  if (body.ends_with('/')) body.remove_suffix(1);
  for (std::string_view part : splitPath(body)) {
    if (part == "..") {
      return invalid(fmt::format("module {}: path {} must not contain a .. component", Quote(name),
                                 Quote(path)));
    }
    if (part.empty() || part == ".") {
      return invalid(fmt::format("module {}: path {} must not contain an empty or . component",
                                 Quote(name), Quote(path)));
    }
  }
  return OkStatus();
}

Status validateModule(const Module& m) {
  const re2::RE2& pattern = ModuleNamePattern();
  // FullMatch requires the whole name to fit the pattern, so a name that merely contains a
  // matching part is refused.
  if (!re2::RE2::FullMatch(re2::StringPiece(m.Name.data(), m.Name.size()), pattern)) {
    return invalid(
        fmt::format("module name {} must match {}, the rule Godot applies to a module "
                    "directory",
                    Quote(m.Name), pattern.pattern()));
  }
  // Only spaces count as no endpoint. The trimmed text is used for this test alone; the endpoint
  // is stored as given.
  if (TrimAsciiSpace(m.Endpoint).empty()) {
    return invalid(fmt::format("module {}: endpoint is required", Quote(m.Name)));
  }
  // Rebuilt through `invalid` with the same text, so a bad donation URL is the same kind of error
  // as the other failed checks.
  if (auto st = spec::ValidateDonationURL(m.DonationURL); !st) return invalid(st.error().Text());
  return validateModulePath(m.Name, m.Path);
}

Status validateBounds(std::string_view module, const ModuleVersion& v) {
  // The minimum is all or nothing. The maximum is looser: a major alone stands for every minor of
  // it.
  const bool has_floor = v.MinGodotMajor.has_value();
  if (has_floor != v.MinGodotMinor.has_value()) {
    return invalid(fmt::format(
        "module {} version {}: the Godot minimum must be given as both major and minor, or "
        "neither",
        Quote(module), Quote(v.Version)));
  }
  if (v.MaxGodotMajor && has_floor) {
    // With a minimum of 4.2, a maximum of 4.1 is refused, while 4.2, a bare 4 and any 5 pass. A
    // maximum without a minimum has nothing to be compared with and skips this block.
    const bool ordered = *v.MaxGodotMajor > *v.MinGodotMajor ||
                         (*v.MaxGodotMajor == *v.MinGodotMajor &&
                          (!v.MaxGodotMinor || *v.MaxGodotMinor >= *v.MinGodotMinor));
    if (!ordered) {
      return invalid(fmt::format(
          "module {} version {}: the Godot maximum is below the minimum, which no engine "
          "satisfies",
          Quote(module), Quote(v.Version)));
    }
  } else if (!v.MaxGodotMajor && v.MaxGodotMinor) {
    // A minor without its major names no version, so it is refused whether or not there is a
    // minimum.
    return invalid(fmt::format(
        "module {} version {}: a Godot maximum minor needs a major; give both, or give only the "
        "major to mean every minor of it",
        Quote(module), Quote(v.Version)));
  }
  return OkStatus();
}

Status validateTargets(std::string_view module, const ModuleVersion& v) {
  // One row per target list lets a single loop check all three, with the words its messages need.
  // The value pointers refer to `v`, which outlives the array.
  const std::array<TargetList, 3> lists = {
      TargetList{"platforms", "platform", spec::kPlatforms, &v.Platforms},
      TargetList{"arches", "arch", spec::kMachineArches, &v.Arches},
      TargetList{"runtimes", "runtime", spec::kRuntimes, &v.Runtimes},
  };
  for (const TargetList& list : lists) {
    if (!list.values->has_value()) continue;
    const std::vector<std::string>& values = **list.values;
    if (values.empty()) {
      return invalid(fmt::format(
          "module {} version {}: {} is empty, which no build satisfies; omit it to mean every {}",
          Quote(module), Quote(v.Version), list.name, list.singular));
    }
    // Values are compared exactly, so case matters, and the first unknown one ends the check.
    // Repeated values are accepted.
    for (const std::string& value : values) {
      if (std::find(list.vocabulary.begin(), list.vocabulary.end(), value) !=
          list.vocabulary.end()) {
        continue;
      }
      return invalid(fmt::format(
          "module {} version {}: {} lists {}, which this service does not build; it builds {}",
          Quote(module), Quote(v.Version), list.name, Quote(value),
          fmt::join(list.vocabulary, ", ")));
    }
  }
  return OkStatus();
}

// A name or ref of nothing but spaces counts as missing. An empty Repo is accepted;
// GodotRefRepoTaken words it as the default engine repository.
Status ValidateGodotVersion(const GodotVersion& g) {
  if (TrimAsciiSpace(g.Name).empty()) return invalid("godot version: name is required");
  if (TrimAsciiSpace(g.Ref).empty()) {
    return invalid(fmt::format("godot version {}: ref is required", Quote(g.Name)));
  }
  if (g.Major < 0 || g.Minor < 0) {
    return invalid(
        fmt::format("godot version {}: major and minor must not be negative", Quote(g.Name)));
  }
  return OkStatus();
}

// `what` is the caller's text for the failed operation, and `holder` the name of the version that
// already has this ref and repository.
Error GodotRefRepoTaken(std::string_view what, std::string_view holder, std::string_view ref,
                        std::string_view repo) {
  return invalid(fmt::format("{}: {} already uses ref {} from {}", what, Quote(holder), ref,
                             repo.empty() ? "the default engine repository" : "this repository"));
}

// ---- Shared steps ----

Status ScanModule(const Row& row, Module* m) {
  // Reads by position and must match kModuleColumns, the column list of UpsertModule and Modules.
  return row.Scan(&m->ID, &m->Name, &m->Endpoint, &m->Path, &m->Description, &m->DonationURL,
                  &m->CreatedAt, &m->UpdatedAt);
}

// Stores "no pre-release" as NULL, which versionOrder tests to put a release ahead of its own
// pre-releases.
std::optional<std::string> nullablePre(const semver::Version& v) {
  if (v.Pre.empty()) return std::nullopt;
  return v.Pre;
}

// `on_conflict` is pasted into the SQL text, so it must be a clause written in code and not input.
// It should also yield a row on conflict, since RETURNING gives none under DO NOTHING. Errors come
// back without context for the caller to add, and Requires in `*out` is left untouched.
Status InsertModuleVersion(const Context& ctx, Tx& tx, std::int64_t module_id,
                           const ModuleVersion& v, std::string_view on_conflict,
                           ModuleVersion* out) {
  // The ordering columns are derived from the label on every write. sv_valid is therefore TRUE or
  // FALSE for these rows, and backfillSemver, which looks for NULL, passes them by.
  const semver::Version sv = semver::Parse(v.Version);
  auto row = tx.QueryRow(
      ctx,
      fmt::format(
          "INSERT INTO module_versions (module_id, version, ref, min_godot_major, "
          "min_godot_minor, max_godot_major, max_godot_minor, sv_valid, sv_major, sv_minor, "
          "sv_patch, sv_pre, platforms, arches, runtimes) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
          "ON CONFLICT (module_id, version) {} "
          "RETURNING id, module_id, version, ref, min_godot_major, min_godot_minor, "
          "max_godot_major, max_godot_minor, platforms, arches, runtimes, created_at",
          on_conflict),
      {module_id, v.Version, v.Ref, v.MinGodotMajor, v.MinGodotMinor, v.MaxGodotMajor,
       v.MaxGodotMinor, sv.Valid, nullableComponent(sv, sv.Major), nullableComponent(sv, sv.Minor),
       nullableComponent(sv, sv.Patch), nullablePre(sv), v.Platforms, v.Arches, v.Runtimes});
  if (!row) return row.error();
  return row->Scan(&out->ID, &out->ModuleID, &out->Version, &out->Ref, &out->MinGodotMajor,
                   &out->MinGodotMinor, &out->MaxGodotMajor, &out->MaxGodotMinor, &out->Platforms,
                   &out->Arches, &out->Runtimes, &out->CreatedAt);
}

Result<std::int64_t> moduleIDByName(const Context& ctx, Tx& tx, std::string_view name) {
  auto row = tx.QueryRow(ctx, "SELECT id FROM modules WHERE name = $1", {name});
  std::int64_t id = 0;
  Status st = row ? row->Scan(&id) : Status(row.error());
  if (!st) {
    // Only a missing row becomes not-found; any other failure keeps its cause, so a lost
    // connection is not taken for an unknown module.
    if (Is(st.error(), ErrNoRows)) return NotFound(fmt::format("module {}", Quote(name)));
    return Wrap(st.error(), fmt::format("look up module {}", Quote(name)));
  }
  return id;
}

// `v` is the table alias to order by. False sorts before true, so versions pinned to a branch ref
// come last. Among the rest, parsed labels come first from the highest down, then labels that are
// not versions, then unexamined ones. For equal numbers a release precedes its pre-releases, as
// 1.2.0 before 1.2.0-rc1. Pre-release text is compared by bytes, whatever the database locale, and
// the id settles the last ties.
std::string versionOrder(std::string_view v) {
  return fmt::format(
      "starts_with({0}.ref, 'refs/heads/') ASC, {0}.sv_valid DESC NULLS LAST, "
      "{0}.sv_major DESC NULLS LAST, {0}.sv_minor DESC NULLS LAST, {0}.sv_patch DESC NULLS LAST, "
      "({0}.sv_pre IS NULL) DESC, {0}.sv_pre COLLATE \"C\" DESC NULLS LAST, "
      "{0}.created_at DESC, {0}.id DESC",
      v);
}

// Builds a subselect for the version row with alias `v`. array_agg over no rows gives NULL, so
// COALESCE supplies an empty array instead. The doubled braces are fmt's escape for a literal {}.
std::string RequiredNames(std::string_view v) {
  return fmt::format(
      "COALESCE((SELECT array_agg(rm.name ORDER BY rm.name) FROM module_version_requires rr "
      "JOIN modules rm ON rm.id = rr.requires_module_id WHERE rr.module_version_id = {0}.id), "
      "'{{}}'::text[])",
      v);
}

// ---- Modules and module versions ----

Result<Module> Postgres::UpsertModule(const Context& ctx, const Module& m) {
  CVN_RETURN_IF_ERROR(validateModule(m));
  Module in = m;
  // Accepted paths are clean but for a possible trailing "/", which goes here.
  if (!in.Path.empty()) in.Path = CleanPath(in.Path);
  // Tells "not mentioned" from "cleared". An empty URL without DonationURLSet keeps the stored
  // one, an empty URL with it erases the stored one, and a non-empty URL replaces it. The flag
  // matters only on conflict; a new row takes the URL as given.
  const bool replace_donation = in.DonationURLSet || !in.DonationURL.empty();
  Module out;
  CVN_RETURN_IF_ERROR(inTx(ctx, [&](Tx& tx) -> Status {
    // Shares the transaction with the write below, and checks `in`, whose path is already in the
    // form that will be stored.
    CVN_RETURN_IF_ERROR(checkDestPathFree(ctx, tx, in));
    auto row = tx.QueryRow(
        ctx,
        fmt::format("INSERT INTO modules (name, endpoint, path, description, donation_url) "
                    "VALUES ($1, $2, $3, $4, $5) "
                    "ON CONFLICT (name) DO UPDATE SET endpoint = EXCLUDED.endpoint, "
                    "path = EXCLUDED.path, description = EXCLUDED.description, "
                    "donation_url = CASE WHEN $6::boolean THEN EXCLUDED.donation_url "
                    "ELSE modules.donation_url END, updated_at = now() "
                    "RETURNING {}",
                    kModuleColumns),
        {in.Name, in.Endpoint, in.Path, in.Description, in.DonationURL, replace_donation});
    if (!row) return row.error();
    return ScanModule(*row, &out);
  }));
  return out;
}

Result<ModuleVersion> Postgres::AddModuleVersion(const Context& ctx, std::string_view module,
                                                 const ModuleVersion& v) {
  if (TrimAsciiSpace(v.Version).empty()) {
    return invalid(fmt::format("module {}: version is required", Quote(module)));
  }
  if (TrimAsciiSpace(v.Ref).empty()) {
    return invalid(
        fmt::format("module {} version {}: ref is required (pin it, do not track a moving branch "
                    "implicitly)",
                    Quote(module), Quote(v.Version)));
  }
  // The bounds, the targets and the two fields above are checked before a transaction is opened,
  // so bad input costs no database work.
  CVN_RETURN_IF_ERROR(validateBounds(module, v));
  CVN_RETURN_IF_ERROR(validateTargets(module, v));

  ModuleVersion out;
  CVN_RETURN_IF_ERROR(inTx(ctx, [&](Tx& tx) -> Status {
    CVN_ASSIGN_OR_RETURN(std::int64_t module_id, moduleIDByName(ctx, tx, module));
    // On conflict everything derived from the input is overwritten, while the existing row keeps
    // its id and created_at. The sv_ columns are in the list so that they always follow the
    // current parse of the label.
    Status st = InsertModuleVersion(
        ctx, tx, module_id, v,
        "DO UPDATE SET ref = EXCLUDED.ref, "
        "min_godot_major = EXCLUDED.min_godot_major, min_godot_minor = EXCLUDED.min_godot_minor, "
        "max_godot_major = EXCLUDED.max_godot_major, max_godot_minor = EXCLUDED.max_godot_minor, "
        "sv_valid = EXCLUDED.sv_valid, sv_major = EXCLUDED.sv_major, "
        "sv_minor = EXCLUDED.sv_minor, sv_patch = EXCLUDED.sv_patch, sv_pre = EXCLUDED.sv_pre, "
        "platforms = EXCLUDED.platforms, arches = EXCLUDED.arches, runtimes = EXCLUDED.runtimes",
        &out);
    if (!st) {
      return Wrap(st.error(),
                  fmt::format("add version {} of module {}", Quote(v.Version), Quote(module)));
    }
    // Needs the id that RETURNING put into `out`, which for an existing version is the old row's
    // id, so its former requirements are the ones replaced.
    return setRequires(ctx, tx, out.ID, module_id, module, v.Version, v.Requires);
  }));
  // The stored set: each requested name once, in order.
  std::set<std::string> names(v.Requires.begin(), v.Requires.end());
  // Mirrors what setRequires stored without reading it back: {"b", "a", "b"} is returned as {"a",
  // "b"}.
  out.Requires.assign(names.begin(), names.end());
  return out;
}

// Checks in a fixed order: the module must exist, have no compatibility pins, and be required by
// no other module. Only then is the row deleted, all in one transaction.
Status Postgres::DeleteModule(const Context& ctx, std::string_view name) {
  return inTx(ctx, [&](Tx& tx) -> Status {
    CVN_ASSIGN_OR_RETURN(std::int64_t id, moduleIDByName(ctx, tx, name));
    CVN_ASSIGN_OR_RETURN(std::vector<Minor> pins, compatMinorsForModule(ctx, tx, id));
    if (!pins.empty()) {
      // Pins are reported as a DependencyError, which carries the minors; dependents below get a
      // plain `invalid` error with their names.
      return DependencyError{fmt::format("module {}", Quote(name)), std::move(pins)}.ToError();
    }
    const std::string context = fmt::format("check dependents of module {}", Quote(name));
    // DISTINCT names a dependent once even when several of its versions require this module. All
    // dependents are collected, so the message lists everything that has to be removed.
    auto rows = tx.Query(ctx,
                         "SELECT DISTINCT m.name FROM modules m "
                         "JOIN module_versions v ON v.module_id = m.id "
                         "JOIN module_version_requires r ON r.module_version_id = v.id "
                         "WHERE r.requires_module_id = $1 ORDER BY m.name",
                         {id});
    if (!rows) return Wrap(rows.error(), context);
    std::vector<std::string> dependents;
    for (const Row& row : *rows) {
      std::string dependent;
      if (auto st = row.Scan(&dependent); !st) return Wrap(st.error(), context);
      dependents.push_back(std::move(dependent));
    }
    if (!dependents.empty()) {
      return invalid(fmt::format("module {} is required by {}; remove those requirements first",
                                 Quote(name), fmt::join(dependents, ", ")));
    }
    if (auto tag = tx.Exec(ctx, "DELETE FROM modules WHERE id = $1", {id}); !tag) {
      return Wrap(tag.error(), fmt::format("delete module {}", Quote(name)));
    }
    return OkStatus();
  });
}

Status Postgres::DeleteModuleVersion(const Context& ctx, std::string_view module,
                                     std::string_view version) {
  return inTx(ctx, [&](Tx& tx) -> Status {
    CVN_ASSIGN_OR_RETURN(std::int64_t module_id, moduleIDByName(ctx, tx, module));
    auto row =
        tx.QueryRow(ctx, "SELECT id FROM module_versions WHERE module_id = $1 AND version = $2",
                    {module_id, version});
    std::int64_t version_id = 0;
    Status st = row ? row->Scan(&version_id) : Status(row.error());
    if (!st) {
      // The module was found just above, so no row here means that only the version is missing,
      // and the message says so.
      if (Is(st.error(), ErrNoRows)) {
        return NotFound(fmt::format("module {} has no version {}", Quote(module), Quote(version)));
      }
      return Wrap(st.error(),
                  fmt::format("look up version {} of module {}", Quote(version), Quote(module)));
    }
    // Only pins can block this. Requirements point at modules and not at single versions, so no
    // other module depends on this row by itself.
    CVN_ASSIGN_OR_RETURN(std::vector<Minor> pins, compatMinorsForVersion(ctx, tx, version_id));
    if (!pins.empty()) {
      return DependencyError{fmt::format("version {} of module {}", Quote(version), Quote(module)),
                             std::move(pins)}
          .ToError();
    }
    if (auto tag = tx.Exec(ctx, "DELETE FROM module_versions WHERE id = $1", {version_id}); !tag) {
      return Wrap(tag.error(),
                  fmt::format("delete version {} of module {}", Quote(version), Quote(module)));
    }
    return OkStatus();
  });
}

// ---- Engine versions ----

namespace {

// Must equal the constraint's name in the database schema. If they differ, RefRepoTakenOr returns
// the database's own error instead of naming the holder.
constexpr std::string_view kRefRepoKey = "godot_versions_ref_repo_key";

// A write of `g` that the database refused because another version records the same ref and
// repository (two writes racing past the caller's check of the catalog) is said as
// GodotRefRepoTaken says it, with the holder read once the write's transaction has ended. Any
// other error, and one whose holder cannot be read or is gone again, comes back as it was.
Error RefRepoTakenOr(const Context& ctx, const Pool& pool, Error err, std::string_view what,
                     const GodotVersion& g) {
  // `pg` points into `err`, which therefore has to stay alive and unchanged while it is used. The
  // constraint name is compared because a unique violation can also come from another key, such as
  // the version's name.
  const auto* pg = As<PgError>(err);
  if (!Is(err, ErrUniqueViolation) || pg == nullptr || pg->ConstraintName != kRefRepoKey) {
    return err;
  }
  // Goes through the pool, because PostgreSQL accepts no further queries in a transaction after a
  // failed statement.
  auto row = pool.QueryRow(ctx, "SELECT name FROM godot_versions WHERE ref = $1 AND repo = $2",
                           {g.Ref, g.Repo});
  std::string holder;
  if (!row || !row->Scan(&holder)) return err;
  return GodotRefRepoTaken(what, holder, g.Ref, g.Repo);
}

}  // namespace

Result<GodotVersion> Postgres::UpsertGodotVersion(const Context& ctx, const GodotVersion& g) {
  CVN_RETURN_IF_ERROR(ValidateGodotVersion(g));
  const std::string what = fmt::format("upsert godot version {}", Quote(g.Name));
  GodotVersion out;
  Status written = inTx(ctx, [&](Tx& tx) -> Status {
    if (g.IsDefault) {
      // Clears the flag before the new default is written, in the same transaction, so two rows
      // are not left marked as default. Nothing is promoted in the opposite case: writing the
      // current default with IsDefault false leaves no default.
      if (auto tag = tx.Exec(ctx, "UPDATE godot_versions SET is_default = FALSE WHERE is_default");
          !tag) {
        return Wrap(tag.error(), "clear the previous default version");
      }
    }
    auto row = tx.QueryRow(
        ctx,
        fmt::format("INSERT INTO godot_versions (name, ref, repo, major, minor, is_default) "
                    "VALUES ($1, $2, $3, $4, $5, $6) "
                    "ON CONFLICT (name) DO UPDATE SET ref = EXCLUDED.ref, repo = EXCLUDED.repo, "
                    "major = EXCLUDED.major, minor = EXCLUDED.minor, "
                    "is_default = EXCLUDED.is_default "
                    "RETURNING {}",
                    kGodotVersionColumns),
        {g.Name, g.Ref, g.Repo, g.Major, g.Minor, g.IsDefault});
    Status st = row ? ScanGodotVersion(*row, &out) : Status(row.error());
    // Wrapping adds context but keeps the cause reachable, which RefRepoTakenOr needs to recognise
    // the violation.
    if (!st) return Wrap(st.error(), what);
    return OkStatus();
  });
  // Called only after inTx has returned, so the lookup of the holder runs outside the failed
  // transaction.
  if (!written) return RefRepoTakenOr(ctx, pool_, written.error(), what, g);
  return out;
}

Result<GodotVersion> Postgres::UpdateGodotVersion(const Context& ctx, std::int64_t id,
                                                  const GodotVersion& g) {
  CVN_RETURN_IF_ERROR(ValidateGodotVersion(g));
  const std::string what = fmt::format("update godot version {}", id);
  GodotVersion out;
  Status written = inTx(ctx, [&](Tx& tx) -> Status {
    if (g.IsDefault) {
      // The row itself is left out because the UPDATE below writes its flag anyway.
      if (auto tag = tx.Exec(
              ctx, "UPDATE godot_versions SET is_default = FALSE WHERE is_default AND id <> $1",
              {id});
          !tag) {
        return Wrap(tag.error(), "clear the previous default version");
      }
    }
    auto row = tx.QueryRow(
        ctx,
        fmt::format("UPDATE godot_versions SET name = $2, ref = $3, repo = $4, major = $5, "
                    "minor = $6, is_default = $7 WHERE id = $1 RETURNING {}",
                    kGodotVersionColumns),
        {id, g.Name, g.Ref, g.Repo, g.Major, g.Minor, g.IsDefault});
    Status st = row ? ScanGodotVersion(*row, &out) : Status(row.error());
    if (!st) {
      // An UPDATE that matches no row returns none, and that is how an unknown id shows up here.
      if (Is(st.error(), ErrNoRows)) return NotFound(fmt::format("godot version {}", id));
      return Wrap(st.error(), what);
    }
    return OkStatus();
  });
  if (!written) return RefRepoTakenOr(ctx, pool_, written.error(), what, g);
  return out;
}

Status Postgres::DeleteGodotVersion(const Context& ctx, std::int64_t id) {
  auto tag = pool_.Exec(ctx, "DELETE FROM godot_versions WHERE id = $1", {id});
  if (!tag) return Wrap(tag.error(), fmt::format("delete godot version {}", id));
  // Deleting a missing id is no error to the database, so the affected row count is what tells the
  // caller that nothing was there.
  if (tag->RowsAffected() == 0) return NotFound(fmt::format("godot version {}", id));
  return OkStatus();
}

Result<GodotVersion> Postgres::GodotVersionByRef(const Context& ctx, std::string_view ref) const {
  // The unique key covers ref and repository together, so two versions may share a ref from
  // different repositories. The lowest id then wins, which keeps the answer the same on each call.
  auto row =
      pool_.QueryRow(ctx,
                     fmt::format("SELECT {} FROM godot_versions WHERE ref = $1 ORDER BY id LIMIT 1",
                                 kGodotVersionColumns),
                     {ref});
  GodotVersion out;
  Status st = row ? ScanGodotVersion(*row, &out) : Status(row.error());
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return NotFound(fmt::format("godot ref {}", Quote(ref)));
    return Wrap(st.error(), fmt::format("look up godot ref {}", Quote(ref)));
  }
  return out;
}

Result<std::vector<GodotVersion>> Postgres::GodotVersions(const Context& ctx) const {
  // Major and minor are compared as numbers, so 4.10 is listed ahead of 4.9; names order the
  // versions within one minor.
  auto rows = pool_.Query(
      ctx, fmt::format("SELECT {} FROM godot_versions ORDER BY major DESC, minor DESC, name ASC",
                       kGodotVersionColumns));
  if (!rows) return Wrap(rows.error(), "list godot versions");
  std::vector<GodotVersion> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    GodotVersion g;
    if (auto st = ScanGodotVersion(row, &g); !st) return Wrap(st.error(), "list godot versions");
    out.push_back(std::move(g));
  }
  return out;
}

// ---- Catalog reads ----

Result<std::vector<Module>> Postgres::Modules(const Context& ctx) const {
  auto rows = pool_.Query(ctx, fmt::format("SELECT {} FROM modules ORDER BY name", kModuleColumns));
  if (!rows) return Wrap(rows.error(), "list modules");
  std::vector<Module> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Module m;
    if (auto st = ScanModule(row, &m); !st) return Wrap(st.error(), "list modules");
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<std::string>> Postgres::KnownRepositories(const Context& ctx) const {
  // UNION drops duplicates, so a repository used by several modules, or by a module and an engine
  // version, appears once. Versions with an empty repo add nothing.
  auto rows = pool_.Query(ctx,
                          "SELECT endpoint FROM modules UNION "
                          "SELECT repo FROM godot_versions WHERE repo <> '' ORDER BY 1");
  if (!rows) return Wrap(rows.error(), "list known repositories");
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    std::string repo;
    if (auto st = row.Scan(&repo); !st) return Wrap(st.error(), "list known repositories");
    out.push_back(std::move(repo));
  }
  return out;
}

Result<std::vector<ModuleVersion>> Postgres::ModuleVersions(const Context& ctx,
                                                            std::string_view module) const {
  // Resolved first, so that an unknown module can end in an error, where the query alone would
  // just give an empty list.
  CVN_ASSIGN_OR_RETURN(const Module m, ModuleByName(ctx, module));
  const std::string context = fmt::format("list versions of module {}", Quote(module));
  auto rows = pool_.Query(
      ctx,
      fmt::format("SELECT v.id, v.module_id, v.version, v.ref, v.min_godot_major, "
                  "v.min_godot_minor, v.max_godot_major, v.max_godot_minor, v.platforms, "
                  "v.arches, v.runtimes, v.sv_valid, {}, v.created_at "
                  "FROM module_versions v WHERE v.module_id = $1 ORDER BY {}",
                  RequiredNames("v"), versionOrder("v")),
      {m.ID});
  if (!rows) return Wrap(rows.error(), context);
  std::vector<ModuleVersion> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    ModuleVersion v;
    // Targets follow the SELECT list by position, with the array from RequiredNames read into
    // Requires. SemverValid is filled here but not by InsertModuleVersion, so the result of
    // AddModuleVersion does not reflect it.
    if (auto scanned = row.Scan(&v.ID, &v.ModuleID, &v.Version, &v.Ref, &v.MinGodotMajor,
                                &v.MinGodotMinor, &v.MaxGodotMajor, &v.MaxGodotMinor, &v.Platforms,
                                &v.Arches, &v.Runtimes, &v.SemverValid, &v.Requires, &v.CreatedAt);
        !scanned) {
      return Wrap(scanned.error(), context);
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<catalog::Entry> Postgres::ModuleFor(const Context& ctx, int major, int minor,
                                           std::string_view name) const {
  // Passes a default Target, so the answer comes from the same code that serves requests with a
  // target.
  return ModuleOffersFor(ctx, major, minor, name, Target{});
}

Result<std::vector<catalog::Entry>> Postgres::ModulesFor(const Context& ctx, int major,
                                                         int minor) const {
  return OffersFor(ctx, major, minor, Target{});
}

}  // namespace cvn::store
