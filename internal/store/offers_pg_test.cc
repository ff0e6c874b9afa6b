// Live offers, the compatibility matrix and catalog snapshots against a real PostgreSQL.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "internal/spec/options.h"
#include "internal/store/catalog_fixture_test.h"
#include "internal/store/catalog_internal.h"

namespace cvn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::L;
using testing::Ver;

// Fixture helpers that turn a failed store call into a non-fatal failure and an empty list. EXPECT
// is used because gtest's ASSERT macros only work in functions returning void, so a test that
// indexes into a result should first assert its size or names.
class OffersPgTest : public testing::CatalogPgTest {
 protected:
  std::vector<catalog::Entry> Offers(int major, int minor, const Target& t = {}) {
    auto out = pg_->OffersFor(ctx_, major, minor, t);
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(std::vector<catalog::Entry>{});
  }
  std::vector<MatrixEntry> Matrix(int major, int minor, const Target& t = {}) {
    auto out = pg_->CompatMatrix(ctx_, major, minor, t);
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(std::vector<MatrixEntry>{});
  }
  // Keeps the order of the entries, so an ElementsAre on the result checks the sorting by module
  // as well as the membership.
  static std::vector<std::string> Names(const std::vector<catalog::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Name);
    return out;
  }
  static std::vector<std::string> OfferLabels(const catalog::Entry& e) {
    std::vector<std::string> out;
    for (const auto& o : e.Offers) out.push_back(o.Version);
    return out;
  }
  // module -> version -> exclusion reason.
  std::map<std::string, std::map<std::string, std::string>> Reasons(int major, int minor,
                                                                    const Target& t = {}) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& e : Matrix(major, minor, t)) {
      // A module without versions gets no key here. An offered version maps to the empty string,
      // which is also what operator[] gives for a missing key.
      for (const auto& v : e.Versions) out[e.Module][v.Version] = v.Excluded;
    }
    return out;
  }
};

TEST_F(OffersPgTest, EngineBoundsDecideWhatAMinorOffers) {
  struct Case {
    std::string module;
    ModuleVersion v;
    std::string reason;  // for engine 4.3; empty: offered
  };
  // Bounds are inclusive. For engine 4.3, a maximum of 4 without a minor covers all of 4.x, 4.3 to
  // 4.3 matches exactly, and 3.0 without a maximum reaches across the major. A maximum of 4.2 or 3
  // falls short, and a minimum of 4.4 starts too late. A missing minimum excludes the version
  // whatever its maximum says.
  const std::vector<Case> cases = {
      {"whole_major", Ver("1.0", 4, 0, 4), ""},
      {"exact", Ver("1.0", 4, 3, 4, 3), ""},
      {"open", Ver("1.0", 3, 0), ""},
      {"capped_minor", Ver("1.0", 4, 0, 4, 2), "supports Godot 4.2 at most"},
      {"capped_major", Ver("1.0", 3, 0, 3), "supports Godot 3.x at most"},
      {"newer", Ver("1.0", 4, 4), "needs Godot 4.4 or newer"},
      {"in_review", Ver("1.0", std::nullopt, std::nullopt, 4),
       "no minimum Godot is stated, so no engine offers it; review it"},
  };
  std::vector<std::string> offered;
  for (const Case& c : cases) {
    AddModule(c.module);
    AddVersion(c.module, c.v);
    if (c.reason.empty()) offered.push_back(c.module);
  }
  // Offers come back ordered by module name, while the cases are listed by rule.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(Names(Offers(4, 3)), offered);
  auto reasons = Reasons(4, 3);
  for (const Case& c : cases) EXPECT_EQ(reasons[c.module]["1.0"], c.reason) << c.module;
}

TEST_F(OffersPgTest, APinIsOfferedAndDefaultUnlessTheTargetExcludesIt) {
  AddModule("foo");
  // Without the pin this version would miss 4.3 twice over: its minimum is 4.5, and on a target
  // that names a platform it only builds for windows.
  ModuleVersion future = Ver("2.0", 4, 5);
  future.Platforms = L({"windows"});
  AddVersion("foo", future);
  AddVersion("foo", Ver("1.0", 4, 0));
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 3, "foo", "2.0"));
  // A pin of a version in review, left from before the store refused such pins.
  AddModule("reviewed");
  AddVersion("reviewed", Ver("0.1"));
  CompatRow(4, 3, "reviewed", "0.1", "admin");

  auto all = Offers(4, 3);
  ASSERT_THAT(Names(all), ElementsAre("foo", "reviewed"));
  // The pin lifts the engine bound, so 2.0 appears for 4.3 despite its minimum of 4.5, and it
  // becomes the default.
  EXPECT_THAT(OfferLabels(all[0]), ElementsAre("2.0", "1.0"));
  EXPECT_EQ(all[0].Version, "2.0");
  EXPECT_TRUE(all[0].Offers[0].Pinned);
  EXPECT_EQ(all[1].Version, "0.1");
  EXPECT_EQ(all[1].Ref, "refs/tags/0.1");

  auto matrix = Matrix(4, 3);
  ASSERT_EQ(matrix.size(), 2u);
  EXPECT_EQ(matrix[0].Default, "2.0");
  // The origin tells how the default was chosen: "admin" when a pin decides it, "rule" when the
  // ordinary choice does.
  EXPECT_EQ(matrix[0].Origin, "admin");
  EXPECT_TRUE(matrix[0].Versions[0].Pinned);
  EXPECT_TRUE(matrix[0].Versions[0].Default);
  EXPECT_EQ(matrix[1].Default, "0.1");

  // Another minor is not affected by the pin.
  EXPECT_THAT(OfferLabels(Offers(4, 4)[0]), ElementsAre("1.0"));

  // A pin overrides the engine range but not the target. 2.0 builds for windows only, so on
  // linuxbsd it drops out and the default falls back to 1.0.
  const Target linux{"linuxbsd", "x86_64", "standard"};
  auto filtered = Offers(4, 3, linux);
  ASSERT_THAT(Names(filtered), ElementsAre("foo", "reviewed"));
  EXPECT_THAT(OfferLabels(filtered[0]), ElementsAre("1.0"));
  EXPECT_EQ(filtered[0].Version, "1.0");
  matrix = Matrix(4, 3, linux);
  EXPECT_EQ(matrix[0].Default, "1.0");
  EXPECT_EQ(matrix[0].Origin, "rule");
  // The matrix still lists the excluded version and still marks it as pinned, but the default flag
  // moves to 1.0 in the next row. Pinned and Default are therefore separate facts.
  EXPECT_EQ(matrix[0].Versions[0].Version, "2.0");
  EXPECT_TRUE(matrix[0].Versions[0].Pinned);
  EXPECT_FALSE(matrix[0].Versions[0].Default);
  EXPECT_EQ(matrix[0].Versions[0].Excluded, "does not build for platform linuxbsd");
  EXPECT_TRUE(matrix[0].Versions[1].Default);
}

TEST_F(OffersPgTest, TargetsFilterOnlyWhenTheyNameSomething) {
  struct Version {
    std::string module;
    // An absent list means the version states no restriction, so it passes whatever the target
    // names.
    std::optional<std::vector<std::string>> platforms, arches, runtimes;
  };
  const std::vector<Version> versions = {
      {"any", {}, {}, {}},
      {"x86", {}, L({"x86_64"}), {}},
      {"both", {}, L({"arm64", "x86_64"}), {}},
      {"mono_win", L({"windows"}), {}, L({"mono"})},
  };
  for (const auto& v : versions) {
    AddModule(v.module);
    ModuleVersion mv = Ver("1.0", 4, 0);
    mv.Platforms = v.platforms;
    mv.Arches = v.arches;
    mv.Runtimes = v.runtimes;
    AddVersion(v.module, mv);
  }
  struct Case {
    Target target;
    std::vector<std::string> offered;
  };
  // An empty target field filters nothing. "universal" needs both x86_64 and arm64, so "x86" drops
  // out while "both" stays, and modules without an arch list pass. With windows and standard,
  // "mono_win" matches the platform but fails on the runtime, which shows that the fields must all
  // match.
  const std::vector<Case> cases = {
      {{}, {"any", "both", "mono_win", "x86"}},
      {{"", "universal", ""}, {"any", "both", "mono_win"}},
      {{"", "arm64", ""}, {"any", "both", "mono_win"}},
      {{"linuxbsd", "x86_64", "standard"}, {"any", "both", "x86"}},
      {{"windows", "x86_64", "mono"}, {"any", "both", "mono_win", "x86"}},
      {{"windows", "x86_64", "standard"}, {"any", "both", "x86"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.Platform + "/" + c.target.Arch + "/" + c.target.Runtime);
    EXPECT_EQ(Names(Offers(4, 3, c.target)), c.offered);
  }
  // The universal reason names the architecture that is missing, here arm64 because the module
  // lists only x86_64. A plain arm64 target gives the same text without the explanation.
  EXPECT_EQ(Reasons(4, 3, {"", "universal", ""})["x86"]["1.0"],
            "does not build for arch arm64, which a universal build needs");
  EXPECT_EQ(Reasons(4, 3, {"", "arm64", ""})["x86"]["1.0"], "does not build for arch arm64");
  EXPECT_EQ(Reasons(4, 3, {"windows", "x86_64", "standard"})["mono_win"]["1.0"],
            "does not build for runtime standard");
  EXPECT_EQ(Reasons(4, 3, {"linuxbsd", "", ""})["mono_win"]["1.0"],
            "does not build for platform linuxbsd");
}

TEST_F(OffersPgTest, OffersComeBestFirstAndBranchesNeverDefault) {
  AddModule("bar");
  AddModule("baz");
  AddModule("foo");
  // The label 9.9.9 would sort first if the label decided. The ref under refs/heads/ makes it a
  // moving version, which sorts last and cannot become the default.
  ModuleVersion branch = Ver("9.9.9", 4, 0);
  branch.Ref = "refs/heads/dev";
  AddVersion("foo", branch);
  // Inserted out of order on purpose, so that the expected order can't come from insertion.
  for (const char* label :
       {"1.2.0-rc.1", "1.9.0", "2.0.0-rc.9", "1.2.0", "4.x", "2.0.0-rc.10", "master", "1.10.0"}) {
    ModuleVersion v = Ver(label, 4, 0);
    // Only 1.9.0 has requirements, given unsorted. They must come back sorted, and on that offer
    // alone.
    if (std::string(label) == "1.9.0") v.Requires = {"baz", "bar"};
    AddVersion("foo", v);
  }
  ModuleVersion moving = Ver("main", 4, 0);
  moving.Ref = "refs/heads/main";
  AddVersion("bar", moving);

  auto entries = Offers(4, 3);
  // "baz" has no versions, so it is not listed at all, unlike "bar", which has a branch.
  ASSERT_THAT(Names(entries), ElementsAre("bar", "foo"));
  const catalog::Entry& foo = entries[1];
  // Numbers compare as numbers: rc.10 is above rc.9 and 1.10.0 above 1.9.0. A release stands above
  // its own candidates, labels that are not versions follow, and branches close the list.
  EXPECT_THAT(OfferLabels(foo), ElementsAre("2.0.0-rc.10", "2.0.0-rc.9", "1.10.0", "1.9.0", "1.2.0",
                                            "1.2.0-rc.1", "master", "4.x", "9.9.9"));
  // The default is simply the first offer that is not a branch, even when it is a release
  // candidate. The entry's own Requires are those of the default, so they are empty here although
  // 1.9.0 has some.
  EXPECT_EQ(foo.Version, "2.0.0-rc.10");
  EXPECT_TRUE(foo.Requires.empty());
  EXPECT_EQ(foo.Offers[3].Requires, L({"bar", "baz"}));
  EXPECT_TRUE(foo.Offers[8].Moving);
  EXPECT_FALSE(foo.Offers[0].Moving);
  EXPECT_EQ(foo.Endpoint, "https://example.com/foo.git");

  // Only a branch: listed, with no default.
  const catalog::Entry& bar = entries[0];
  EXPECT_THAT(OfferLabels(bar), ElementsAre("main"));
  EXPECT_TRUE(bar.Offers[0].Moving);
  EXPECT_EQ(bar.Version, "");
  EXPECT_EQ(bar.Ref, "");
  auto matrix = Matrix(4, 3);
  EXPECT_EQ(matrix[0].Default, "");
  EXPECT_FALSE(matrix[0].Versions[0].Default);
  EXPECT_TRUE(matrix[0].Versions[0].Moving);
}

TEST_F(OffersPgTest, AModuleWithoutOffersIsExplainedByItsStatedRange) {
  struct Case {
    std::string module;
    std::vector<ModuleVersion> versions;
    Target target;
    // Expected NotOfferedError fields, as min major.minor / max text ("" none, "5" whole major).
    std::string min, max;
  };
  ModuleVersion win_only = Ver("1.0", 4, 0);
  win_only.Platforms = L({"windows"});
  // The stated range spans all versions with a minimum: the lowest minimum and the highest
  // maximum. "capped" gives 3.0 (of 3.0 and 3.1) to 4.1 (of 3.5 and 4.1). A whole major 4 outranks
  // 4.2, and one version without a maximum removes the maximum altogether. "whole_major_wins"
  // spans 3.0 to 4 although 4.3 falls in a gap between its versions. A version in review adds
  // nothing, not even its maximum. "target_only" fits 4.3 and is refused by the target alone.
  const std::vector<Case> cases = {
      {"newer", {Ver("1.0", 4, 4), Ver("2.0", 4, 6)}, {}, "4.4", ""},
      {"capped", {Ver("1.0", 3, 0, 3, 5), Ver("2.0", 3, 1, 4, 1)}, {}, "3.0", "4.1"},
      {"whole_major_wins",
       {Ver("1.0", 3, 0, 4, 2), Ver("2.0", 4, 4, 4), Ver("3.0", 3, 2, 3)},
       {},
       "3.0",
       "4"},
      {"one_uncapped", {Ver("1.0", 4, 4), Ver("2.0", 4, 5, 4, 6)}, {}, "4.4", ""},
      {"only_in_review", {Ver("1.0", std::nullopt, std::nullopt, 4, 2)}, {}, "", ""},
      {"no_versions", {}, {}, "", ""},
      {"target_only", {win_only}, {"linuxbsd", "", ""}, "4.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    AddModule(c.module);
    for (const auto& v : c.versions) AddVersion(c.module, v);
    auto out = pg_->ModuleOffersFor(ctx_, 4, 3, c.module, c.target);
    ASSERT_FALSE(out);
    // The error both matches the general sentinel and carries the typed details. The pointer must
    // be checked before the fields are read.
    EXPECT_TRUE(Is(out.error(), catalog::ErrModuleNotOffered));
    const auto* why = As<catalog::NotOfferedError>(out.error());
    ASSERT_NE(why, nullptr) << out.error().Text();
    EXPECT_EQ(why->Module, c.module);
    EXPECT_EQ(why->HasMinimum ? fmt::format("{}.{}", why->MinMajor, why->MinMinor) : "", c.min);
    std::string max;
    // Without a maximum minor the bound covers the whole major, so it prints as "4" rather than
    // "4.0".
    if (why->HasMaximum) {
      max = why->HasMaxMinor ? fmt::format("{}.{}", why->MaxMajor, why->MaxMinor)
                             : std::to_string(why->MaxMajor);
    }
    EXPECT_EQ(max, c.max);
  }

  // A name that is not in the catalog is a different error from a known module with nothing to
  // offer, such as "no_versions" above.
  auto unknown = pg_->ModuleOffersFor(ctx_, 4, 3, "nosuch", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), catalog::ErrUnknownModule));
  EXPECT_EQ(unknown.error().Text(), "unknown module: nosuch");

  // At 4.5 the same module is offered: 1.0 starts at 4.4 and qualifies, while 2.0 still needs 4.6.
  auto offered = pg_->ModuleOffersFor(ctx_, 4, 5, "newer", {});
  ASSERT_TRUE(offered) << offered.error().Text();
  EXPECT_EQ(offered->Version, "1.0");
}

// The matrix states the offer rule a second time, in C++: for random catalogs, minors and
// targets, a version is offered exactly when the matrix gives no reason, in the same order, with
// the same default.
TEST_F(OffersPgTest, TheMatrixAgreesWithTheOffers) {
  // The fixed seed gives the same catalog on each run, so a failure can be repeated. Adding,
  // removing or reordering a draw changes everything generated after it.
  std::mt19937 rng(20260102);
  // Yields 0 to n-1, so n must be positive. The plain modulo gives the same numbers with every
  // standard library, which std::uniform_int_distribution does not promise.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Half the time no restriction, otherwise a random subset. If no value was kept, one is added,
  // so a stated list is never empty.
  auto some = [&](std::vector<std::string> vocab) -> std::optional<std::vector<std::string>> {
    if (pick(2) == 0) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : vocab) {
      if (pick(2) == 0) out.push_back(v);
    }
    if (out.empty())
      out.push_back(vocab[static_cast<std::size_t>(pick(static_cast<int>(vocab.size())))]);
    return out;
  };
  for (int m = 0; m < 12; ++m) {
    const std::string module = fmt::format("m{:02}", m);
    AddModule(module);
    const int versions = 1 + pick(4);
    for (int i = 0; i < versions; ++i) {
      // The index i keeps labels unique within a module, while the random major keeps insertion
      // order from matching version order.
      ModuleVersion v = Ver(fmt::format("{}.{}.0", pick(3), i));
      // About one version in five gets no minimum and stays in review, where only a pin can offer
      // it.
      if (pick(5) > 0) {
        v.MinGodotMajor = 3 + pick(2);
        v.MinGodotMinor = pick(6);
      }
      if (pick(2) == 0) {
        // The maximum is built up from the minimum, so the range is never empty: from 4.2 it can
        // be 4, 5, 4.2 to 4.4, or 5.2 to 5.4.
        v.MaxGodotMajor = v.MinGodotMajor.value_or(3) + pick(2);
        if (pick(2) == 0) v.MaxGodotMinor = v.MinGodotMinor.value_or(0) + pick(3);
      }
      if (pick(4) == 0) v.Ref = "refs/heads/b" + std::to_string(i);
      v.Platforms = some({"linuxbsd", "windows", "macos"});
      v.Arches = some({"x86_64", "arm64"});
      v.Runtimes = some({"standard", "mono"});
      AddVersion(module, v);
      // Pins fall on 4.0 to 4.3 only, so 4.4 and 4.5 run on the ordinary rule. A module has one
      // pin per minor, and a later draw for the same minor replaces the earlier one.
      if (pick(4) == 0) {
        // Written directly, so that versions in review get pinned too.
        Exec(
            "INSERT INTO godot_module_compat (godot_major, godot_minor, module_id, "
            "module_version_id, origin) SELECT 4, $1, m.id, v.id, 'admin' FROM modules m "
            "JOIN module_versions v ON v.module_id = m.id WHERE m.name = $2 AND v.version = $3 "
            "ON CONFLICT (godot_major, godot_minor, module_id) DO UPDATE SET "
            "module_version_id = EXCLUDED.module_version_id",
            {pick(4), module, v.Version});
      }
    }
  }
  const std::vector<Target> targets = {{},
                                       {"linuxbsd", "x86_64", "standard"},
                                       {"macos", "universal", ""},
                                       {"windows", "arm64", "mono"},
                                       {"", "", "mono"}};
  int offered_total = 0;
  for (int minor = 0; minor < 6; ++minor) {
    for (const Target& t : targets) {
      SCOPED_TRACE(fmt::format("4.{} {}/{}/{}", minor, t.Platform, t.Arch, t.Runtime));
      std::map<std::string, catalog::Entry> offers;
      // Keyed by module so that each match can be erased below; what is left over at the end is an
      // offer the matrix does not know.
      for (auto& e : Offers(4, minor, t)) offers[e.Name] = e;
      for (const MatrixEntry& me : Matrix(4, minor, t)) {
        // Collected in matrix order, so the comparison with the offers checks the order as well as
        // the set.
        std::vector<std::string> not_excluded;
        for (const auto& v : me.Versions) {
          if (v.Excluded.empty()) not_excluded.push_back(v.Version);
        }
        auto it = offers.find(me.Module);
        // A module missing from the offers is correct only if the matrix excludes all its
        // versions.
        if (it == offers.end()) {
          EXPECT_TRUE(not_excluded.empty()) << me.Module;
          continue;
        }
        ++offered_total;
        EXPECT_EQ(OfferLabels(it->second), not_excluded) << me.Module;
        EXPECT_EQ(it->second.Version, me.Default) << me.Module;
        offers.erase(it);
      }
      EXPECT_TRUE(offers.empty());
    }
  }
  // The random catalog exercised both outcomes.
  EXPECT_GT(offered_total, 20);
  // 12 modules, 6 minors and 5 targets make 360 combinations. Staying below that proves that some
  // module was withheld at least once.
  EXPECT_LT(offered_total, 12 * 6 * 5);
}

class SnapshotPgTest : public OffersPgTest {
 protected:
  // Inserts the job row directly, with a snapshot of the test's choosing. nullopt is stored as SQL
  // NULL, which stands for a job without a frozen catalog.
  void StoreOnJob(const std::string& id, const std::optional<std::string>& snapshot) {
    Exec(
        "INSERT INTO jobs (id, spec, cache_key, status, created_at, catalog_snapshot) "
        "VALUES ($1, '{}', 'k', 'queued', now(), $2::jsonb)",
        {id, snapshot});
  }
};

TEST_F(SnapshotPgTest, ASnapshotIsTheLiveCatalogOfOneEngineVersionAndTarget) {
  // "fork" names its own repository and "plain" does not, which separates the engine's own
  // repository from the fallback passed by the caller.
  GodotVersion own = AddEngine("fork", "refs/heads/fork", 4, 3, "https://example.com/fork.git");
  GodotVersion plain = AddEngine("4.3 stable", "4.3-stable", 4, 3);
  GodotVersion empty_minor = AddEngine("3.6 stable", "3.6-stable", 3, 6);
  AddModule("foo");
  AddModule("bar");
  ModuleVersion win = Ver("1.0", 4, 0);
  win.Platforms = L({"windows"});
  AddVersion("bar", win);
  ModuleVersion foo = Ver("1.0", 4, 0);
  foo.Requires = {"bar"};
  AddVersion("foo", foo);

  const Target linux{"linuxbsd", "x86_64", ""};
  auto snap = pg_->CatalogSnapshot(ctx_, own.ID, "https://example.com/godot.git", linux);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->SchemaVersion, 2);
  EXPECT_EQ(snap->VersionID, own.ID);
  EXPECT_EQ(snap->Name, "fork");
  EXPECT_EQ(snap->Repo, "https://example.com/fork.git");
  EXPECT_EQ(snap->Ref, "refs/heads/fork");
  EXPECT_EQ(snap->Major, 4);
  EXPECT_EQ(snap->Minor, 3);
  EXPECT_EQ(snap->Options, spec::PublicOptions());
  EXPECT_EQ(snap->Platform, "linuxbsd");
  EXPECT_EQ(snap->Arch, "x86_64");
  EXPECT_EQ(snap->Runtime, "");
  // "bar" builds for windows only, so it is left out on linuxbsd. "foo" stays and still names it
  // in Requires: the snapshot does not drop a module because a requirement is unavailable.
  ASSERT_THAT(Names(snap->Entries), ElementsAre("foo"));
  EXPECT_EQ(snap->Entries[0].Requires, L({"bar"}));

  auto fallback = pg_->CatalogSnapshot(ctx_, plain.ID, "https://example.com/godot.git", {});
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(fallback->Repo, "https://example.com/godot.git");
  EXPECT_THAT(Names(fallback->Entries), ElementsAre("bar", "foo"));

  // With neither an own repository nor a fallback the snapshot fails instead of carrying an empty
  // Repo.
  auto no_repo = pg_->CatalogSnapshot(ctx_, plain.ID, "", {});
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().Text(), "engine repository unavailable");

  auto missing = pg_->CatalogSnapshot(ctx_, plain.ID + 100, "r", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound)) << missing.error().Text();

  // Both modules start at 4.0, so 3.6 offers nothing. That is a valid snapshot and not an error,
  // and its list must serialize as [] so that readers always find an array.
  auto nothing = pg_->CatalogSnapshot(ctx_, empty_minor.ID, "r", {});
  ASSERT_TRUE(nothing) << nothing.error().Text();
  EXPECT_TRUE(nothing->Entries.empty());
  EXPECT_THAT(catalog::ToJsonString(*nothing), HasSubstr("\"Entries\":[]"));
}

TEST_F(SnapshotPgTest, AFrozenSnapshotKeepsItsRevisionWhileTheCatalogMoves) {
  GodotVersion engine = AddEngine("4.3 stable", "4.3-stable", 4, 3);
  AddModule("foo");
  AddModule("bar");
  ModuleVersion foo = Ver("1.0", 4, 0);
  foo.Requires = {"bar"};
  // Both architectures are needed, or the universal target below would exclude the module.
  foo.Arches = L({"x86_64", "arm64"});
  AddVersion("foo", foo);
  AddVersion("bar", Ver("1.0", 4, 0));
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 3, "bar", "1.0"));
  const Target target{"linuxbsd", "universal", "standard"};

  auto first = pg_->CatalogSnapshot(ctx_, engine.ID, "https://example.com/godot.git", target);
  ASSERT_TRUE(first) << first.error().Text();
  // A second read of an unchanged catalog must give the same revision, so nothing that varies
  // between reads may enter it.
  auto second = pg_->CatalogSnapshot(ctx_, engine.ID, "https://example.com/godot.git", target);
  ASSERT_TRUE(second) << second.error().Text();
  const std::string revision = first->Revision();
  EXPECT_EQ(second->Revision(), revision);
  StoreOnJob("job1", catalog::ToJsonString(*first));

  // The catalog moves on: a newer version, a new module.
  AddVersion("foo", Ver("1.1", 4, 0));
  AddModule("baz");
  AddVersion("baz", Ver("0.1", 4, 3));
  auto live = pg_->CatalogSnapshot(ctx_, engine.ID, "https://example.com/godot.git", target);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_NE(live->Revision(), revision);

  // The job's copy is what was frozen, whatever order the database keeps its members in.
  auto frozen = pg_->BuildSnapshot(ctx_, "job1");
  ASSERT_TRUE(frozen) << frozen.error().Text();
  // PostgreSQL's jsonb does not keep member order or spacing. Equality and revision must therefore
  // depend on the parsed content and not on the stored text.
  EXPECT_EQ(*frozen, *first);
  EXPECT_EQ(frozen->Revision(), revision);

  // A job that exists without a snapshot gets its own error, distinct from the missing row of an
  // unknown job. Neither falls back to the live catalog.
  StoreOnJob("job2", std::nullopt);
  auto none = pg_->BuildSnapshot(ctx_, "job2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "immutable build catalog missing");
  auto no_job = pg_->BuildSnapshot(ctx_, "nosuch");
  ASSERT_FALSE(no_job);
  EXPECT_TRUE(Is(no_job.error(), ErrNoRows)) << no_job.error().Text();
}

// Anonymous admission reads the snapshot inside its own transaction.
TEST_F(SnapshotPgTest, TheSnapshotReadsInTheCallersTransaction) {
  GodotVersion engine = AddEngine("4.3 stable", "4.3-stable", 4, 3);
  AddModule("foo");
  AddVersion("foo", Ver("1.0", 4, 0));
  auto tx = pg_->Pool().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Text();
  // Written in the transaction, not committed: only this transaction sees it.
  ASSERT_TRUE(tx->Exec(ctx_, "DELETE FROM module_versions"));
  // The read has to go through the given transaction. On another connection the uncommitted delete
  // would be invisible and "foo" would still be listed.
  auto inside = readCatalogSnapshot(ctx_, *tx, engine.ID, "r", {});
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_TRUE(inside->Entries.empty());
  // The rollback undoes the delete, so the ordinary read afterwards finds the module again.
  ASSERT_TRUE(tx->Rollback(ctx_));
  auto outside = pg_->CatalogSnapshot(ctx_, engine.ID, "r", {});
  ASSERT_TRUE(outside) << outside.error().Text();
  EXPECT_THAT(Names(outside->Entries), ElementsAre("foo"));
}

}  // namespace
}  // namespace cvn::store
