/*
 * Fills the ordering columns of module versions whose sv_valid is still NULL. Each pass reads one
 * batch, parses the labels, and sorts the rows into versions and non-versions, each group written
 * by one UPDATE. Both updates set sv_valid, so the next SELECT no longer matches those rows; that
 * is what moves the loop forward.
 */
#include "internal/store/backfill.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/semver/semver.h"
#include "internal/store/catalog_internal.h"

namespace cvn::store {

Result<std::int64_t> backfillSemver(const Context& ctx, const Pool& pool) {
  std::int64_t count = 0;
  for (;;) {
    auto rows = pool.Query(
        ctx, "SELECT id, version FROM module_versions WHERE sv_valid IS NULL ORDER BY id LIMIT $1",
        {kBackfillBatch});
    if (!rows) return Wrap(rows.error(), "list module versions with no parsed label");
    if (rows->empty()) return count;

    std::vector<std::int64_t> ids, not_versions;
    std::vector<std::int32_t> majors, minors, patches;
    std::vector<std::optional<std::string>> pres;
    for (const Row& row : *rows) {
      std::int64_t id = 0;
      std::string label;
      if (auto st = row.Scan(&id, &label); !st) {
        return Wrap(st.error(), "read a module version label");
      }
      semver::Version v = semver::Parse(label);
      if (!v.Valid) {
        not_versions.push_back(id);
        continue;
      }
      // The five vectors are filled in step; the UPDATE unnests them side by side, so index i must
      // describe the same row in each.
      ids.push_back(id);
      majors.push_back(v.Major);
      minors.push_back(v.Minor);
      patches.push_back(v.Patch);
      pres.push_back(nullablePre(v));
    }

    if (!ids.empty()) {
      auto r = pool.Exec(ctx,
                         "UPDATE module_versions m SET sv_valid = TRUE, sv_major = v.major, "
                         "sv_minor = v.minor, sv_patch = v.patch, sv_pre = v.pre "
                         "FROM (SELECT unnest($1::bigint[]) AS id, unnest($2::int[]) AS major, "
                         "unnest($3::int[]) AS minor, unnest($4::int[]) AS patch, "
                         "unnest($5::text[]) AS pre) v "
                         "WHERE m.id = v.id AND m.sv_valid IS NULL",
                         {ids, majors, minors, patches, pres});
      if (!r) return Wrap(r.error(), "record parsed version labels");
    }
    if (!not_versions.empty()) {
      auto r = pool.Exec(ctx,
                         "UPDATE module_versions SET sv_valid = FALSE "
                         "WHERE id = ANY($1::bigint[]) AND sv_valid IS NULL",
                         {not_versions});
      if (!r) return Wrap(r.error(), "record labels that are not versions");
    }

    // Counts the rows read, including any that another process decided before this one's updates
    // ran.
    count += rows->size();
    // A short batch was the last: 1200 rows take passes of 500, 500 and 200. With exactly 1000, a
    // third read comes back empty and ends the loop above.
    if (rows->size() < kBackfillBatch) return count;
  }
}

}  // namespace cvn::store
