// Test support for the catalog's PostgreSQL tests: a store opened on a fresh database, and short
// ways to write modules, versions and rows the operations themselves refuse to write.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/store/pg_test_util.h"
#include "internal/store/postgres.h"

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

class CatalogPgTest : public FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pg = OpenWith(ctx_, url_, /*skip_bootstrap=*/true, 0, Duration::zero());
    ASSERT_TRUE(pg) << pg.error().Text();
    pg_ = std::move(*pg);
  }
  void TearDown() override {
    if (pg_) pg_->Close();
    FreshDatabaseTest::TearDown();
  }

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

  void Exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto tag = pg_->Pool().Exec(ctx_, sql, params);
    ASSERT_TRUE(tag) << tag.error().Text();
  }

  std::int64_t Count(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto row = pg_->Pool().QueryRow(ctx_, sql, params);
    EXPECT_TRUE(row) << row.error().Text();
    if (!row) return -1;
    return row->Get<std::int64_t>(0).value_or(-1);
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

  Context ctx_;
  std::unique_ptr<Postgres> pg_;
};

}  // namespace cvn::store::testing
