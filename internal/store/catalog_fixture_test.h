// Test support for the catalog's PostgreSQL tests: short ways to write modules, versions and rows
// the operations themselves refuse to write, on a store opened on a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/store/postgres.h"
#include "internal/store/store_fixture_test.h"

namespace cvn::store::testing {

// A version labelled `label` with ref "refs/tags/<label>" and the given bounds.
inline ModuleVersion Ver(std::string label, std::optional<int> min_major = {},
                         std::optional<int> min_minor = {}, std::optional<int> max_major = {},
                         std::optional<int> max_minor = {}) {
  ModuleVersion v;
  v.Ref = "refs/tags/" + label;
  v.Version = std::move(label);
  v.MinGodotMajor = min_major;
  v.MinGodotMinor = min_minor;
  v.MaxGodotMajor = max_major;
  v.MaxGodotMinor = max_minor;
  return v;
}

inline std::vector<std::string> L(std::initializer_list<std::string> items) { return items; }

class CatalogPgTest : public StorePgTest {
 protected:
  // A module with endpoint https://example.com/<name>.git.
  Module AddModule(const std::string& name, const std::string& path = "") {
    Module m;
    m.Name = name;
    m.Endpoint = "https://example.com/" + name + ".git";
    m.Path = path;
    m.Description = "the " + name + " module";
    auto out = pg_->UpsertModule(ctx_, m);
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(Module{});
  }

  ModuleVersion AddVersion(const std::string& module, const ModuleVersion& v) {
    auto out = pg_->AddModuleVersion(ctx_, module, v);
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(ModuleVersion{});
  }

  GodotVersion AddEngine(const std::string& name, const std::string& ref, int major, int minor,
                         const std::string& repo = "", bool is_default = false) {
    auto out = pg_->UpsertGodotVersion(
        ctx_, GodotVersion{0, name, ref, repo, major, minor, is_default, {}});
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(GodotVersion{});
  }

  // A compatibility row written directly: leftover "generated" rows, or a pin of a version the
  // store would refuse to pin.
  void CompatRow(int major, int minor, const std::string& module, const std::string& label,
                 const std::string& origin) {
    Exec(
        "INSERT INTO godot_module_compat (godot_major, godot_minor, module_id, "
        "module_version_id, origin) SELECT $1, $2, m.id, v.id, $5 FROM modules m "
        "JOIN module_versions v ON v.module_id = m.id WHERE m.name = $3 AND v.version = $4",
        {major, minor, module, label, origin});
  }
};

}  // namespace cvn::store::testing
