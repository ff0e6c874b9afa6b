// Compatibility pins: an administrator's choice of the version of a module that one engine minor
// offers, whatever the version's own bounds say. Rows of godot_module_compat, one per (engine
// minor, module); only rows of origin "admin" affect offers (offers.cc).
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/store/catalog_internal.h"
#include "internal/store/postgres.h"

namespace cvn::store {

// Runs a query whose rows are (major, minor) pairs and collects them in the order the database
// yields them, so the ORDER BY in both callers is what makes the list ascending. No rows gives an
// empty vector, not an error. A failed query and an unreadable row are reported with the same
// wrapper.
Result<std::vector<Minor>> scanMinors(const Context& ctx, Tx& tx, std::string_view sql,
                                      const std::vector<Param>& args) {
  auto rows = tx.Query(ctx, sql, args);
  if (!rows) return Wrap(rows.error(), "check administrator compatibility pins");
  std::vector<Minor> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Minor m;
    if (auto st = row.Scan(&m.Major, &m.Minor); !st) {
      return Wrap(st.error(), "check administrator compatibility pins");
    }
    out.push_back(m);
  }
  return out;
}

// Finds the engine minors whose pin names any version of this module. Generated rows are filtered
// out by origin, so they do not count as pins here.
Result<std::vector<Minor>> compatMinorsForModule(const Context& ctx, Tx& tx,
                                                 std::int64_t module_id) {
  return scanMinors(ctx, tx,
                    "SELECT godot_major, godot_minor FROM godot_module_compat "
                    "WHERE origin = 'admin' AND module_id = $1 ORDER BY godot_major, godot_minor",
                    {module_id});
}

// Narrower than compatMinorsForModule: a pin on a sibling version does not count. If a module is
// pinned to version 7 on 4.3 and to version 8 on 4.4, asking for version 7 yields 4.3 alone, while
// asking for the module yields both.
Result<std::vector<Minor>> compatMinorsForVersion(const Context& ctx, Tx& tx,
                                                  std::int64_t version_id) {
  return scanMinors(ctx, tx,
                    "SELECT godot_major, godot_minor FROM godot_module_compat "
                    "WHERE origin = 'admin' AND module_version_id = $1 "
                    "ORDER BY godot_major, godot_minor",
                    {version_id});
}

// Resolves both names to ids and writes the row inside one transaction. The version's bounds are
// not compared with the engine minor, because a pin exists to override them; the one demand on the
// version is that it has a floor.
Status Postgres::PinCompat(const Context& ctx, int major, int minor, std::string_view module,
                           std::string_view version) {
  return inTx(ctx, [&](Tx& tx) -> Status {
    CVN_ASSIGN_OR_RETURN(std::int64_t module_id, moduleIDByName(ctx, tx, module));
    // Labels are unique only within a module, so the lookup needs the module id as well: two
    // modules may both have a "1.0".
    auto row = tx.QueryRow(
        ctx,
        "SELECT id, min_godot_major FROM module_versions WHERE module_id = $1 AND version = $2",
        {module_id, version});
    std::int64_t version_id = 0;
    std::optional<int> floor_major;
    // Folds a failed query and a failed scan into one status, so that a missing row is recognised
    // below whichever of the two steps reports it.
    Status st = row ? row->Scan(&version_id, &floor_major) : Status(row.error());
    if (!st) {
      if (Is(st.error(), ErrNoRows)) {
        return NotFound(fmt::format("module {} has no version {}", Quote(module), Quote(version)));
      }
      return Wrap(st.error(),
                  fmt::format("look up version {} of module {}", Quote(version), Quote(module)));
    }
    // The major alone decides, since a floor is stored as both numbers or neither. A ceiling does
    // not stand in for it: a version with only a maximum of 4 is still refused.
    if (!floor_major) {
      return invalid(fmt::format(
          "version {} of module {} has no minimum Godot version yet, so it cannot be pinned",
          Quote(version), Quote(module)));
    }
    // The conflict key leaves out the version, so a second pin for the same minor moves the
    // existing row to the new version instead of adding one. The update must set origin itself: a
    // generated row taken over by a pin would otherwise stay 'generated' and have no effect on
    // offers.
    auto tag = tx.Exec(ctx,
                       "INSERT INTO godot_module_compat (godot_major, godot_minor, module_id, "
                       "module_version_id, origin, generated_at) "
                       "VALUES ($1, $2, $3, $4, 'admin', now()) "
                       "ON CONFLICT (godot_major, godot_minor, module_id) DO UPDATE SET "
                       "module_version_id = EXCLUDED.module_version_id, origin = 'admin', "
                       "generated_at = now()",
                       {major, minor, module_id, version_id});
    if (!tag) {
      return Wrap(tag.error(),
                  fmt::format("pin {}@{} for Godot {}.{}", module, version, major, minor));
    }
    return OkStatus();
  });
}

// Deletes the module's row for this minor whatever its origin, so a leftover generated row goes
// too.
Status Postgres::UnpinCompat(const Context& ctx, int major, int minor, std::string_view module) {
  return inTx(ctx, [&](Tx& tx) -> Status {
    CVN_ASSIGN_OR_RETURN(std::int64_t module_id, moduleIDByName(ctx, tx, module));
    auto tag = tx.Exec(ctx,
                       "DELETE FROM godot_module_compat "
                       "WHERE godot_major = $1 AND godot_minor = $2 AND module_id = $3",
                       {major, minor, module_id});
    if (!tag) {
      return Wrap(tag.error(), fmt::format("unpin {} for Godot {}.{}", module, major, minor));
    }
    // A DELETE that matches nothing still succeeds in SQL; the row count is what tells a repeated
    // unpin from a real one.
    if (tag->RowsAffected() == 0) {
      return NotFound(
          fmt::format("module {} is not on Godot {}.{}'s list", Quote(module), major, minor));
    }
    return OkStatus();
  });
}

Result<std::int64_t> Postgres::RefreshCompat(const Context& ctx, int major, int minor) {
  // Lives outside the lambda to carry the count out of the transaction; it is returned only when
  // inTx reports success. A second run straight after the first gives 0.
  std::int64_t removed = 0;
  CVN_RETURN_IF_ERROR(inTx(ctx, [&](Tx& tx) -> Status {
    auto tag = tx.Exec(ctx,
                       "DELETE FROM godot_module_compat "
                       "WHERE godot_major = $1 AND godot_minor = $2 AND origin = 'generated'",
                       {major, minor});
    if (!tag) {
      return Wrap(tag.error(),
                  fmt::format("release the generated compatibility rows for {}.{}", major, minor));
    }
    removed = tag->RowsAffected();
    return OkStatus();
  }));
  return removed;
}

// Lists pins and generated rows alike, with Origin telling them apart. A single read needs no
// transaction, so it goes straight to the pool.
Result<std::vector<CompatEntry>> Postgres::CompatList(const Context& ctx, int major,
                                                      int minor) const {
  const std::string context = fmt::format("list the compatibility rows for {}.{}", major, minor);
  auto rows = pool_.Query(ctx,
                          "SELECT m.name, v.version, c.origin, c.generated_at "
                          "FROM godot_module_compat c "
                          "JOIN modules m ON m.id = c.module_id "
                          "JOIN module_versions v ON v.id = c.module_version_id "
                          "WHERE c.godot_major = $1 AND c.godot_minor = $2 ORDER BY m.name",
                          {major, minor});
  if (!rows) return Wrap(rows.error(), context);
  std::vector<CompatEntry> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    CompatEntry e;
    if (auto st = row.Scan(&e.Module, &e.Version, &e.Origin, &e.GeneratedAt); !st) {
      return Wrap(st.error(), context);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace cvn::store
