// Catalog import from version discovery, and the suggestions it leaves for an administrator.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/store/catalog_internal.h"
#include "internal/store/postgres.h"
#include "internal/store/suggestion.h"

namespace cvn::store {

namespace {

Error NoSuchSuggestion(std::string_view module, std::int64_t id) {
  return NotFound(fmt::format("module {} has no suggestion {}", Quote(module), id));
}

// Reads one row in the column order id, module name, version label, floor major, floor minor,
// ceiling major, ceiling minor, confidence, source, location, excerpt, creation time.
Status scanSuggestion(const Row& row, Suggestion* s) {
  return row.Scan(&s->ID, &s->Module, &s->Version, &s->Bounds.MinMajor, &s->Bounds.MinMinor,
                  &s->Bounds.MaxMajor, &s->Bounds.MaxMinor, &s->Confidence, &s->Source,
                  &s->Location, &s->Excerpt, &s->FoundAt);
}

// The confidence to store: discovery's "exact" is the strongest finding the table knows. Any
// other value goes in as given and the schema decides.
std::string_view StoredConfidence(std::string_view confidence) {
  return confidence == kConfidenceExact ? kConfidenceStrong : confidence;
}

}  // namespace

Result<std::pair<GodotVersion, bool>> Postgres::ImportGodotVersion(const Context& ctx,
                                                                   const GodotVersion& g) {
  CVN_RETURN_IF_ERROR(ValidateGodotVersion(g));
  std::pair<GodotVersion, bool> out;
  CVN_RETURN_IF_ERROR(inTx(ctx, [&](Tx& tx) -> Status {
    // xmax is 0 on a row version this statement inserted, and set on one it updated.
    auto row = tx.QueryRow(
        ctx,
        "INSERT INTO godot_versions (name, ref, repo, major, minor, is_default) "
        "VALUES ($1, $2, $3, $4, $5, FALSE) "
        "ON CONFLICT (name) DO UPDATE SET ref = EXCLUDED.ref, repo = EXCLUDED.repo, "
        "major = EXCLUDED.major, minor = EXCLUDED.minor "
        "RETURNING id, name, ref, repo, major, minor, is_default, created_at, (xmax = 0)",
        {g.Name, g.Ref, g.Repo, g.Major, g.Minor});
    GodotVersion& v = out.first;
    Status st = row ? row->Scan(&v.ID, &v.Name, &v.Ref, &v.Repo, &v.Major, &v.Minor, &v.IsDefault,
                                &v.CreatedAt, &out.second)
                    : Status(row.error());
    if (!st) return Wrap(st.error(), fmt::format("import godot version {}", Quote(g.Name)));
    return OkStatus();
  }));
  return out;
}

Result<std::pair<ModuleVersion, bool>> Postgres::ImportModuleVersion(const Context& ctx,
                                                                     std::string_view module,
                                                                     const ModuleVersion& v) {
  if (TrimAsciiSpace(v.Version).empty()) {
    return Error(fmt::format("module {}: version is required", Quote(module)));
  }
  if (TrimAsciiSpace(v.Ref).empty()) {
    return Error(
        fmt::format("module {} version {}: ref is required", Quote(module), Quote(v.Version)));
  }
  CVN_RETURN_IF_ERROR(validateBounds(module, v));
  CVN_RETURN_IF_ERROR(validateTargets(module, v));

  std::pair<ModuleVersion, bool> out;
  CVN_RETURN_IF_ERROR(inTx(ctx, [&](Tx& tx) -> Status {
    CVN_ASSIGN_OR_RETURN(std::int64_t module_id, moduleIDByName(ctx, tx, module));
    Status st = InsertModuleVersion(ctx, tx, module_id, v, "DO NOTHING", &out.first);
    // The label exists: untouched. (A label the store cannot hold exists nowhere: it fails.)
    if (!st && Is(st.error(), ErrNoRows) && !Is(st.error(), ErrUnstorableText)) return OkStatus();
    if (!st) {
      return Wrap(st.error(),
                  fmt::format("import version {} of module {}", Quote(v.Version), Quote(module)));
    }
    out.second = true;
    return OkStatus();
  }));
  return out;
}

Result<Module> Postgres::ModuleByName(const Context& ctx, std::string_view name) const {
  auto row = pool_.QueryRow(
      ctx, fmt::format("SELECT {} FROM modules WHERE name = $1", kModuleColumns), {name});
  Module m;
  Status st = row ? ScanModule(*row, &m) : Status(row.error());
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return NotFound(fmt::format("module {}", Quote(name)));
    return Wrap(st.error(), fmt::format("look up module {}", Quote(name)));
  }
  return m;
}

Result<int> Postgres::RecordSuggestions(const Context& ctx, std::string_view module,
                                        std::string_view label,
                                        const std::vector<Suggestion>& suggestions) {
  if (suggestions.empty()) return 0;
  int inserted = 0;
  CVN_RETURN_IF_ERROR(inTx(ctx, [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx,
                           "SELECT v.id FROM module_versions v "
                           "JOIN modules m ON m.id = v.module_id "
                           "WHERE m.name = $1 AND v.version = $2",
                           {module, label});
    std::int64_t version_id = 0;
    Status st = row ? row->Scan(&version_id) : Status(row.error());
    if (!st) {
      if (Is(st.error(), ErrNoRows)) {
        return NotFound(fmt::format("module {} has no version {}", Quote(module), Quote(label)));
      }
      return Wrap(st.error(),
                  fmt::format("look up version {} of module {}", Quote(label), Quote(module)));
    }
    for (const Suggestion& s : suggestions) {
      auto tag = tx.Exec(
          ctx,
          "INSERT INTO module_version_suggestions (module_version_id, "
          "min_godot_major, min_godot_minor, max_godot_major, max_godot_minor, "
          "confidence, source, location, excerpt) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
          "ON CONFLICT (module_version_id, source, location) DO NOTHING",
          {version_id, s.Bounds.MinMajor, s.Bounds.MinMinor, s.Bounds.MaxMajor, s.Bounds.MaxMinor,
           StoredConfidence(s.Confidence), s.Source, s.Location, s.Excerpt});
      if (!tag) {
        return Wrap(tag.error(), fmt::format("record a suggestion for {}@{}", module, label));
      }
      inserted += static_cast<int>(tag->RowsAffected());
    }
    return OkStatus();
  }));
  return inserted;
}

Result<std::vector<Suggestion>> Postgres::ModuleSuggestions(const Context& ctx,
                                                            std::string_view module) const {
  const std::string context = fmt::format("read suggestions for module {}", Quote(module));
  auto rows = pool_.Query(
      ctx,
      "SELECT s.id, m.name, v.version, s.min_godot_major, s.min_godot_minor, "
      "s.max_godot_major, s.max_godot_minor, s.confidence, s.source, s.location, s.excerpt, "
      "s.created_at FROM module_version_suggestions s "
      "JOIN module_versions v ON v.id = s.module_version_id "
      "JOIN modules m ON m.id = v.module_id "
      "WHERE m.name = $1 AND s.dismissed_at IS NULL "
      "ORDER BY v.created_at DESC, s.id ASC",
      {module});
  // A name no module can have (text the store cannot hold) has no suggestions.
  if (!rows && Is(rows.error(), ErrUnstorableText)) return std::vector<Suggestion>{};
  if (!rows) return Wrap(rows.error(), context);
  std::vector<Suggestion> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Suggestion s;
    if (auto st = scanSuggestion(row, &s); !st) return Wrap(st.error(), context);
    out.push_back(std::move(s));
  }
  return out;
}

Result<ModuleVersion> Postgres::AcceptSuggestion(const Context& ctx, std::string_view module,
                                                 std::int64_t id) {
  ModuleVersion out;
  CVN_RETURN_IF_ERROR(inTx(ctx, [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx,
                           "SELECT s.module_version_id, s.min_godot_major, s.min_godot_minor, "
                           "s.max_godot_major, s.max_godot_minor "
                           "FROM module_version_suggestions s "
                           "JOIN module_versions v ON v.id = s.module_version_id "
                           "JOIN modules m ON m.id = v.module_id "
                           "WHERE s.id = $1 AND m.name = $2",
                           {id, module});
    std::int64_t version_id = 0;
    SuggestedBounds b;
    Status st = row ? row->Scan(&version_id, &b.MinMajor, &b.MinMinor, &b.MaxMajor, &b.MaxMinor)
                    : Status(row.error());
    if (!st) {
      if (Is(st.error(), ErrNoRows)) return NoSuchSuggestion(module, id);
      return Wrap(st.error(), fmt::format("look up suggestion {}", id));
    }
    // No check here: the schema's shape and order checks refuse an impossible result.
    auto updated =
        tx.QueryRow(ctx,
                    "UPDATE module_versions SET min_godot_major = COALESCE($2, min_godot_major), "
                    "min_godot_minor = COALESCE($3, min_godot_minor), "
                    "max_godot_major = COALESCE($4, max_godot_major), "
                    "max_godot_minor = COALESCE($5, max_godot_minor) WHERE id = $1 "
                    "RETURNING id, module_id, version, ref, min_godot_major, min_godot_minor, "
                    "max_godot_major, max_godot_minor, created_at",
                    {version_id, b.MinMajor, b.MinMinor, b.MaxMajor, b.MaxMinor});
    st = updated ? updated->Scan(&out.ID, &out.ModuleID, &out.Version, &out.Ref, &out.MinGodotMajor,
                                 &out.MinGodotMinor, &out.MaxGodotMajor, &out.MaxGodotMinor,
                                 &out.CreatedAt)
                 : Status(updated.error());
    if (!st) return Wrap(st.error(), fmt::format("accept suggestion {}", id));
    auto cleared = tx.Exec(ctx,
                           "UPDATE module_version_suggestions SET dismissed_at = now() "
                           "WHERE module_version_id = $1 AND dismissed_at IS NULL",
                           {version_id});
    if (!cleared) {
      return Wrap(cleared.error(),
                  fmt::format("clear the suggestions for {}@{}", module, out.Version));
    }
    return OkStatus();
  }));
  return out;
}

Status Postgres::DismissSuggestion(const Context& ctx, std::string_view module, std::int64_t id) {
  auto tag = pool_.Exec(ctx,
                        "UPDATE module_version_suggestions s SET dismissed_at = now() "
                        "FROM module_versions v JOIN modules m ON m.id = v.module_id "
                        "WHERE s.id = $1 AND v.id = s.module_version_id AND m.name = $2 "
                        "AND s.dismissed_at IS NULL",
                        {id, module});
  if (!tag && Is(tag.error(), ErrUnstorableText)) return NoSuchSuggestion(module, id);
  if (!tag) return Wrap(tag.error(), fmt::format("dismiss suggestion {}", id));
  if (tag->RowsAffected() == 0) return NoSuchSuggestion(module, id);
  return OkStatus();
}

}  // namespace cvn::store
