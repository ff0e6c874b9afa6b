// Catalog administration and the plain catalog reads against a real PostgreSQL: modules, module
// versions with their requirements, deletions and their refusals, engine versions, and the store
// as the module registry's Catalog.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "internal/registry/catalog.h"
#include "internal/store/catalog_fixture_test.h"

namespace cvn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::L;
using testing::Ver;

// These tests call the catalog operations on pg_ and judge them twice: by the record or error
// returned, and by the rows left behind, read back through the store or counted with plain SQL.
// The inherited helpers record a failure and hand back an empty record, so a test keeps running
// after a bad setup step. Exec and CompatRow put in place rows the operations would refuse to
// write. The steps inside a test build on each other: a module has to exist before a version can
// belong to it or require it, and pins and requirements have to be gone before a deletion goes
// through.
class CatalogAdminPgTest : public testing::CatalogPgTest {
 protected:
  // The labels stay in the order ModuleVersions gives them, so comparing the result also checks
  // the ranking. A failed read yields an empty list, but it has already been recorded as a failure
  // and cannot pass for a module without versions.
  std::vector<std::string> Labels(const std::string& module) {
    auto versions = pg_->ModuleVersions(ctx_, module);
    EXPECT_TRUE(versions) << versions.error().Text();
    std::vector<std::string> out;
    for (const auto& v : versions.value_or(std::vector<ModuleVersion>{})) out.push_back(v.Version);
    return out;
  }
  // Returns a copy, since the list being walked is a temporary that ends with the loop. An absent
  // label and a failed read both give nullopt; the failed read is also recorded as a test failure.
  std::optional<ModuleVersion> Find(const std::string& module, const std::string& label) {
    auto versions = pg_->ModuleVersions(ctx_, module);
    EXPECT_TRUE(versions) << versions.error().Text();
    for (const auto& v : versions.value_or(std::vector<ModuleVersion>{})) {
      if (v.Version == label) return v;
    }
    return std::nullopt;
  }
};

TEST_F(CatalogAdminPgTest, DestinationsAreComparedInCleanedForm) {
  AddModule("a");
  Module b;
  b.Name = "b";
  b.Endpoint = "https://example.com/b.git";
  // Module "a" was added with an empty path, so the clash here is with its default destination,
  // modules/a, and not with a path written in its row.
  b.Path = "modules/a";
  auto refused = pg_->UpsertModule(ctx_, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "module \"b\" would be grafted to modules/a, which module \"a\" already claims");
  EXPECT_EQ(Count("SELECT count(*) FROM modules WHERE name = 'b'"), 0);

  // A module may claim its own default destination; one trailing "/" is stored cleaned, and the
  // claim is checked in that form too.
  Module a_again = AddModule("a", "modules/a/");
  EXPECT_EQ(a_again.Path, "modules/a");
  // The same claim again, but "a" now has the path stored explicitly and b's spelling has a
  // trailing "/". Without cleaning before the comparison the two strings would differ and both
  // modules would get one directory.
  b.Path = "modules/a/";
  refused = pg_->UpsertModule(ctx_, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "module \"b\" would be grafted to modules/a, which module \"a\" already claims");

  // A row stored before paths were checked, under another spelling of one directory.
  Exec("INSERT INTO modules (name, endpoint, path) VALUES ('legacy', 'x', 'vendor//legacy/')");
  // Here the stored side is the untidy one: 'vendor//legacy/' has to be reduced to vendor/legacy
  // before it is compared. Cleaning the new path alone would miss this clash.
  b.Path = "vendor/legacy";
  refused = pg_->UpsertModule(ctx_, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "module \"b\" would be grafted to vendor/legacy, which module \"legacy\" already "
            "claims");
}

// Three writes under one name cover the link's cases: a link supplied, an empty link without
// DonationURLSet, which keeps the old one, and an empty link with DonationURLSet, which clears it.
// The other fields are simply replaced.
TEST_F(CatalogAdminPgTest, UpsertKeepsTheRowAndTheDonationLinkUnlessOneIsSupplied) {
  Module m;
  m.Name = "foo";
  m.Endpoint = "https://example.com/foo.git";
  m.DonationURL = "https://example.com/give";
  auto first = pg_->UpsertModule(ctx_, m);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->DonationURL, "https://example.com/give");
  EXPECT_FALSE(first->DonationURLSet);

  m.DonationURL.clear();
  m.Endpoint = "https://example.com/foo2.git";
  m.Description = "second";
  m.Path = "thirdparty/foo";
  auto kept = pg_->UpsertModule(ctx_, m);
  ASSERT_TRUE(kept) << kept.error().Text();
  // An unchanged ID and creation time show that the row was updated in place. Deleting and
  // inserting again would change the ID that version rows refer to.
  EXPECT_EQ(kept->ID, first->ID);
  EXPECT_EQ(kept->CreatedAt, first->CreatedAt);
  EXPECT_GT(kept->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(kept->Endpoint, "https://example.com/foo2.git");
  EXPECT_EQ(kept->Description, "second");
  EXPECT_EQ(kept->Path, "thirdparty/foo");
  EXPECT_EQ(kept->DonationURL, "https://example.com/give");

  // The link in m is still empty from the previous write; the flag is the one thing that differs,
  // so it alone turns "keep" into "clear".
  m.DonationURLSet = true;
  auto cleared = pg_->UpsertModule(ctx_, m);
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_EQ(cleared->DonationURL, "");

  // Reading the list back checks what was stored, not just what the write returned, and its size
  // of one shows that the repeated upserts made no second row.
  auto all = pg_->Modules(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].DonationURL, "");
  EXPECT_EQ((*all)[0].DestPath(), "thirdparty/foo");
}

TEST_F(CatalogAdminPgTest, RepostingALabelReplacesItsFactsOnTheSameRow) {
  AddModule("foo");
  AddModule("bar");
  AddModule("baz");
  ModuleVersion v = Ver("1.0.0-RC.1", 4, 2, 4, 4);
  v.Platforms = L({"windows"});
  v.Arches = L({"arm64", "x86_64"});
  v.Runtimes = L({"mono"});
  // The list is out of order and names baz twice; it comes back as bar, baz, and two requirement
  // rows are stored.
  v.Requires = {"baz", "bar", "baz"};
  ModuleVersion first = AddVersion("foo", v);
  EXPECT_EQ(first.Requires, L({"bar", "baz"}));
  EXPECT_EQ(first.Arches, L({"arm64", "x86_64"}));
  // The write does not report whether the label parsed, so the field is unset here even though the
  // row has sv_valid true. The read through Find further down does fill it in.
  EXPECT_FALSE(first.SemverValid.has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_requires"), 2);
  // The label 1.0.0-RC.1 splits into the numbers 1, 0, 0 and a pre-release part. The test asks
  // only that sv_pre is present, because the column holds a normalised form and not the label's
  // own text.
  EXPECT_EQ(Count("SELECT count(*) FROM module_versions WHERE sv_valid AND sv_major = 1 AND "
                  "sv_minor = 0 AND sv_patch = 0 AND sv_pre IS NOT NULL"),
            1);

  // This second write leaves out the ceiling and all three target lists. Unlike a module's
  // donation link, an omitted fact of a version is erased and not carried over, so the old 4.4
  // ceiling and the windows, arch and mono limits must be gone.
  ModuleVersion again = Ver("1.0.0-RC.1", 4, 3);
  again.Ref = "0123456789abcdef0123456789abcdef01234567";
  again.Requires = {"bar"};
  ModuleVersion second = AddVersion("foo", again);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);

  auto stored = Find("foo", "1.0.0-RC.1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Ref, again.Ref);
  EXPECT_EQ(stored->MinGodotMinor, 3);
  EXPECT_FALSE(stored->MaxGodotMajor.has_value());
  EXPECT_FALSE(stored->MaxGodotMinor.has_value());
  EXPECT_FALSE(stored->Platforms.has_value());
  EXPECT_FALSE(stored->Arches.has_value());
  EXPECT_FALSE(stored->Runtimes.has_value());
  EXPECT_EQ(stored->Requires, L({"bar"}));
  EXPECT_EQ(stored->SemverValid, true);

  // A label that is not a version is marked as such, with no numbers.
  AddVersion("foo", Ver("4.x", 4, 0));
  // The comparison with FALSE does not match NULL, so this tells a label that was parsed and found
  // not to be a version from one that has not been parsed yet.
  EXPECT_EQ(Count("SELECT count(*) FROM module_versions WHERE version = '4.x' AND "
                  "sv_valid = FALSE AND sv_major IS NULL AND sv_pre IS NULL"),
            1);
}

TEST_F(CatalogAdminPgTest, RefusedRequirementsStoreNothingOfTheWrite) {
  AddModule("a");
  AddModule("b");
  // This requirement is the first half of the cycle tried below: with a depending on b, any
  // version of b that requires a closes the loop a, b, a.
  ModuleVersion a1 = Ver("1.0", 4, 0);
  a1.Requires = {"b"};
  AddVersion("a", a1);

  struct Case {
    std::string label;
    std::string module;
    // The trailing underscore is needed because requires is a keyword from C++20 on.
    std::vector<std::string> requires_;
    std::string want;
  };
  // A direct self-requirement has its own message, separate from the one for a longer cycle. The
  // cycle is judged between modules: b 2.0 is refused because a 1.0 requires b, whatever versions
  // are involved.
  const std::vector<Case> cases = {
      {"itself", "b", {"b"}, "module \"b\" version \"2.0\" requires itself"},
      {"unknown",
       "b",
       {"nosuch"},
       "module \"b\" version \"2.0\" requires \"nosuch\", which is not in the catalog"},
      {"cycle", "b", {"a"}, "module \"b\" would depend on itself through requires"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModuleVersion v = Ver("2.0", 4, 0);
    v.Requires = c.requires_;
    auto out = pg_->AddModuleVersion(ctx_, c.module, v);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
    // The cases share one database, and b must have no versions after each of them. A version row
    // left behind by a refused write would show up here.
    EXPECT_EQ(Labels("b"), std::vector<std::string>{});
  }

  // The refused replacement of an existing label keeps its old requirements too.
  ModuleVersion a2 = Ver("1.0", 4, 0);
  // The label 1.0 of a already exists with the requirement b. The replacement fails because a
  // requires itself, and b must still be listed afterwards, so the removal of old requirement rows
  // has to be undone along with the rest of the write.
  a2.Requires = {"a"};
  ASSERT_FALSE(pg_->AddModuleVersion(ctx_, "a", a2));
  EXPECT_EQ(Find("a", "1.0")->Requires, L({"b"}));

  auto unknown = pg_->AddModuleVersion(ctx_, "nosuch", Ver("1.0", 4, 0));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().Text(), "not found: module \"nosuch\"");
}

TEST_F(CatalogAdminPgTest, DeletionsRefusePinsAndDependents) {
  AddModule("foo");
  AddModule("user1");
  AddModule("user2");
  AddVersion("foo", Ver("1.0", 4, 0));
  AddVersion("foo", Ver("2.0", 4, 2));
  // The pins are made with 4.4 before 4.3, so the ascending list expected below comes from sorting
  // and not from the order of insertion.
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 4, "foo", "1.0"));
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 3, "foo", "1.0"));

  auto refused = pg_->DeleteModule(ctx_, "foo");
  ASSERT_FALSE(refused);
  // The typed error gives the pinned minors as data, apart from the message text. The pointer is
  // fetched from the error held in refused, so it is fetched again after each new result is
  // assigned.
  const DependencyError* dep = As<DependencyError>(refused.error());
  ASSERT_NE(dep, nullptr) << refused.error().Text();
  EXPECT_EQ(dep->What, "module \"foo\"");
  EXPECT_EQ(dep->Minors, (std::vector<Minor>{{4, 3}, {4, 4}}));
  EXPECT_EQ(refused.error().Text(),
            "module \"foo\" is pinned on Godot 4.3, 4.4; remove those pins first");

  refused = pg_->DeleteModuleVersion(ctx_, "foo", "1.0");
  ASSERT_FALSE(refused);
  dep = As<DependencyError>(refused.error());
  ASSERT_NE(dep, nullptr) << refused.error().Text();
  EXPECT_EQ(dep->What, "version \"1.0\" of module \"foo\"");
  EXPECT_EQ(refused.error().Text(),
            "version \"1.0\" of module \"foo\" is pinned on Godot 4.3, 4.4; remove those pins "
            "first");

  // Unpinned on one minor, still pinned on the other.
  ASSERT_TRUE(pg_->UnpinCompat(ctx_, 4, 3, "foo"));
  refused = pg_->DeleteModuleVersion(ctx_, "foo", "1.0");
  ASSERT_FALSE(refused);
  dep = As<DependencyError>(refused.error());
  ASSERT_NE(dep, nullptr);
  // With 4.3 unpinned, the refusal must name just 4.4; the list reflects the pins at the time of
  // the call.
  EXPECT_EQ(dep->Minors, (std::vector<Minor>{{4, 4}}));
  ASSERT_TRUE(pg_->UnpinCompat(ctx_, 4, 4, "foo"));

  // Generated rows are no decision of anyone's: they go with the version.
  CompatRow(4, 1, "foo", "1.0", "generated");
  ASSERT_TRUE(pg_->DeleteModuleVersion(ctx_, "foo", "1.0"));
  EXPECT_EQ(Labels("foo"), L({"2.0"}));
  EXPECT_EQ(Count("SELECT count(*) FROM godot_module_compat"), 0);

  ModuleVersion needs_foo = Ver("1.0", 4, 0);
  needs_foo.Requires = {"foo"};
  // user2 is added before user1, and user1 gets two versions that require foo. The message "user1,
  // user2" therefore shows that dependents are sorted and that a module is named once however many
  // of its versions need foo.
  AddVersion("user2", needs_foo);
  AddVersion("user1", needs_foo);
  AddVersion("user1", [&] {
    ModuleVersion v = needs_foo;
    v.Version = "1.1";
    return v;
  }());
  refused = pg_->DeleteModule(ctx_, "foo");
  ASSERT_FALSE(refused);
  // DependencyError carries pinned minors, so a refusal caused by requirements is a different kind
  // of error and the cast gives null.
  EXPECT_EQ(As<DependencyError>(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Text(),
            "module \"foo\" is required by user1, user2; remove those requirements first");

  struct Missing {
    Status st;
    std::string want;
  };
  // The three deletions run while this table is being built, in the order written. The last one
  // names a module that exists, which separates a missing version from a missing module.
  const std::vector<Missing> missing = {
      {pg_->DeleteModule(ctx_, "nosuch"), "not found: module \"nosuch\""},
      {pg_->DeleteModuleVersion(ctx_, "nosuch", "1.0"), "not found: module \"nosuch\""},
      {pg_->DeleteModuleVersion(ctx_, "foo", "9.9"),
       "not found: module \"foo\" has no version \"9.9\""},
  };
  for (const Missing& m : missing) {
    ASSERT_FALSE(m.st);
    EXPECT_TRUE(Is(m.st.error(), ErrNotFound));
    EXPECT_EQ(m.st.error().Text(), m.want);
  }

  // Once nothing requires it, the module goes with its versions and their requirement rows.
  ASSERT_TRUE(pg_->DeleteModule(ctx_, "user1"));
  ASSERT_TRUE(pg_->DeleteModule(ctx_, "user2"));
  ASSERT_TRUE(pg_->DeleteModule(ctx_, "foo"));
  // foo still had its version 2.0 and the user modules had theirs when they were deleted, so empty
  // tables here mean the module deletions took those rows along.
  EXPECT_EQ(Count("SELECT count(*) FROM module_versions"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_requires"), 0);
}

TEST_F(CatalogAdminPgTest, EngineVersionsKeepAtMostOneDefault) {
  // Both engines ask to be the default. The second write has to clear the flag on the first, which
  // leaves one default in the table, although the record held in v43 was returned before that
  // happened.
  GodotVersion v43 = AddEngine("4.3 stable", "4.3-stable", 4, 3, "", true);
  GodotVersion v44 = AddEngine("4.4 stable", "4.4-stable", 4, 4, "", true);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE is_default"), 1);
  EXPECT_TRUE(v44.IsDefault);

  // A write the database refuses leaves the previous default in place. A (ref, repo) pair that
  // another version holds is said in words, by name and by id.
  auto clash =
      pg_->UpsertGodotVersion(ctx_, GodotVersion{0, "clash", "4.3-stable", "", 4, 3, true, {}});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(Is(clash.error(), ErrInvalid));
  EXPECT_EQ(clash.error().Text(),
            "upsert godot version \"clash\": \"4.3 stable\" already uses ref 4.3-stable from the "
            "default engine repository");
  // The update keeps v44's own name but takes the ref that 4.3 stable holds in the default
  // repository. The message identifies the target by id, where the upsert used the name.
  auto moved = pg_->UpdateGodotVersion(
      ctx_, v44.ID, GodotVersion{0, "4.4 stable", "4.3-stable", "", 4, 4, true, {}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(),
            fmt::format("update godot version {}: \"4.3 stable\" already uses ref 4.3-stable from "
                        "the default engine repository",
                        v44.ID));
  // Other refusals of the database keep its own text.
  auto renamed = pg_->UpdateGodotVersion(
      ctx_, v44.ID, GodotVersion{0, "4.3 stable", "4.4-stable", "", 4, 4, true, {}});
  // Here the ref is v44's own and the name belongs to 4.3 stable, so the clash is on the name. It
  // surfaces as ErrUniqueViolation, whereas the ref and repository clash above was reported as
  // ErrInvalid.
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(Is(renamed.error(), ErrUniqueViolation));
  // All three refused writes asked for the default flag. If clearing the old default were not
  // undone with the failed write, this count would be 0.
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE is_default AND name = '4.4 stable'"),
            1);

  // The upsert finds the row by name and replaces the ref, repository, minor and flag under the
  // same ID. Taking the flag from the current default promotes no other engine, so having no
  // default at all is a valid state.
  GodotVersion rewritten =
      AddEngine("4.4 stable", "refs/heads/4.4-fork", 4, 5, "https://example.com/fork.git", false);
  EXPECT_EQ(rewritten.ID, v44.ID);
  EXPECT_EQ(rewritten.CreatedAt, v44.CreatedAt);
  EXPECT_EQ(rewritten.Ref, "refs/heads/4.4-fork");
  EXPECT_EQ(rewritten.Repo, "https://example.com/fork.git");
  EXPECT_EQ(rewritten.Minor, 5);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE is_default"), 0);

  // Deleting: pins are keyed by the minor and stay; an unknown id is not found.
  AddModule("foo");
  AddVersion("foo", Ver("1.0", 4, 0));
  // The pin is for 4.3, the minor of the engine deleted next. The other engine was moved to 4.5,
  // so the pin outlives the last engine version of its minor.
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 3, "foo", "1.0"));
  ASSERT_TRUE(pg_->DeleteGodotVersion(ctx_, v43.ID));
  EXPECT_EQ(Count("SELECT count(*) FROM godot_module_compat"), 1);
  auto gone = pg_->DeleteGodotVersion(ctx_, v43.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
  EXPECT_EQ(gone.error().Text(), fmt::format("not found: godot version {}", v43.ID));
}

TEST_F(CatalogAdminPgTest, EngineVersionReads) {
  // Two engines may share the ref 4.4-stable because their repositories differ. The lookup by ref
  // then has two candidates and is expected to return this one, which was added first.
  GodotVersion older = AddEngine("fork", "4.4-stable", 4, 4, "https://example.com/fork.git");
  AddEngine("4.4 stable", "4.4-stable", 4, 4);
  AddEngine("3.6 stable", "3.6-stable", 3, 6);
  AddEngine("4.3 stable", "4.3-stable", 4, 3);

  auto by_ref = pg_->GodotVersionByRef(ctx_, "4.4-stable");
  ASSERT_TRUE(by_ref) << by_ref.error().Text();
  EXPECT_EQ(by_ref->ID, older.ID);
  EXPECT_EQ(by_ref->Repo, "https://example.com/fork.git");

  // 4.4 is a prefix of a stored ref, which shows that the lookup needs the whole ref to match.
  auto none = pg_->GodotVersionByRef(ctx_, "4.4");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotFound));
  EXPECT_EQ(none.error().Text(), "not found: godot ref \"4.4\"");

  auto all = pg_->GodotVersions(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> names;
  for (const auto& g : *all) names.push_back(g.Name);
  // Engines come highest major and minor first. The two with 4.4 are listed in the opposite order
  // to their insertion, so the list and the lookup by ref settle the tie differently.
  EXPECT_THAT(names, ElementsAre("4.4 stable", "fork", "4.3 stable", "3.6 stable"));
}

TEST_F(CatalogAdminPgTest, ModuleVersionsComeBestFirst) {
  AddModule("foo");
  AddModule("bar");
  // Inserted in an order that neither creation time nor label text would sort right.
  ModuleVersion trunk = Ver("trunk", 4, 0);
  trunk.Ref = "refs/heads/main";
  AddVersion("foo", trunk);
  AddVersion("foo", Ver("1.10.0-rc.2", 4, 0));
  AddVersion("foo", Ver("4.x", 4, 0));
  ModuleVersion with_requires = Ver("1.2.0", 4, 0);
  with_requires.Requires = {"bar"};
  AddVersion("foo", with_requires);
  AddVersion("foo", Ver("1.10.0", 4, 0));
  AddVersion("foo", Ver("1.10.0-rc.10", 4, 0));
  // A row from before labels were parsed.
  AddVersion("foo", Ver("legacy", 4, 0));
  // AddVersion parses the label and would mark it FALSE, like 4.x. Setting NULL by hand gives the
  // separate "not parsed yet" state, which ranks after labels known not to be versions.
  Exec("UPDATE module_versions SET sv_valid = NULL WHERE version = 'legacy'");

  auto versions = pg_->ModuleVersions(ctx_, "foo");
  ASSERT_TRUE(versions) << versions.error().Text();
  std::vector<std::string> labels;
  for (const auto& v : *versions) labels.push_back(v.Version);
  // Numbers decide first, so 1.10.0 beats 1.2.0 although its text sorts lower. The release leads
  // its pre-releases, and rc.10 leads rc.2: plain byte order would put rc.2 ahead, so this depends
  // on the normalised text in sv_pre. The branch comes last because its ref is not fixed, whatever
  // its label.
  EXPECT_THAT(labels, ElementsAre("1.10.0", "1.10.0-rc.10", "1.10.0-rc.2", "1.2.0", "4.x", "legacy",
                                  "trunk"));
  EXPECT_EQ((*versions)[3].Requires, L({"bar"}));
  EXPECT_TRUE((*versions)[0].Requires.empty());
  // Positions 0, 4 and 5 are 1.10.0, 4.x and legacy, which cover the three states of the field:
  // parsed, not a version, and not parsed yet.
  EXPECT_EQ((*versions)[0].SemverValid, true);
  EXPECT_EQ((*versions)[4].SemverValid, false);
  EXPECT_FALSE((*versions)[5].SemverValid.has_value());

  // A known module without versions is a success with an empty list, while an unknown name is an
  // error, so callers can tell the two apart.
  auto empty = pg_->ModuleVersions(ctx_, "bar");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  auto unknown = pg_->ModuleVersions(ctx_, "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().Text(), "not found: module \"nosuch\"");
}

// Selection reads the live catalog through registry::Catalog: offers by engine bounds, no target
// filter, and the reasons for a missing module.
TEST_F(CatalogAdminPgTest, TheStoreIsTheRegistrysCatalog) {
  AddModule("bounded");
  AddModule("windows_only");
  AddModule("future");
  // The two ranges meet without overlapping: 1.0 covers 3.5 to 4.2 with the ceiling included, and
  // 2.0 starts at 4.3. Engine 4.2 therefore gets 1.0, and 4.4 gets 2.0 as its single offer.
  AddVersion("bounded", Ver("1.0", 3, 5, 4, 2));
  AddVersion("bounded", Ver("2.0", 4, 3));
  ModuleVersion win = Ver("1.0", 4, 0);
  // These limits would rule the version out for other platforms and arches. The module is still
  // listed below because this interface passes no target to filter by.
  win.Platforms = L({"windows"});
  win.Arches = L({"arm64"});
  AddVersion("windows_only", win);
  AddVersion("future", Ver("1.0", 4, 5));

  // The calls go through a reference to the interface, so the test covers the store as the
  // registry sees it and not just its own methods.
  const registry::Catalog& cat = *pg_;
  auto entries = cat.ModulesFor(ctx_, 4, 2);
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  EXPECT_THAT(names, ElementsAre("bounded", "windows_only"));
  EXPECT_EQ((*entries)[0].Version, "1.0");
  EXPECT_EQ((*entries)[0].Endpoint, "https://example.com/bounded.git");
  EXPECT_EQ((*entries)[0].Description, "the bounded module");

  auto v44 = cat.ModuleFor(ctx_, 4, 4, "bounded");
  ASSERT_TRUE(v44) << v44.error().Text();
  EXPECT_EQ(v44->Version, "2.0");
  EXPECT_EQ(v44->Ref, "refs/tags/2.0");
  ASSERT_EQ(v44->Offers.size(), 1u);

  auto future = cat.ModuleFor(ctx_, 4, 4, "future");
  ASSERT_FALSE(future);
  EXPECT_TRUE(Is(future.error(), catalog::ErrModuleNotOffered));
  const auto* why = As<catalog::NotOfferedError>(future.error());
  ASSERT_NE(why, nullptr);
  // The error carries the floor from future's one version, 4.5, so a caller can say which engine
  // the module needs. The name nosuch gets a different error, since it has no versions to explain.
  EXPECT_EQ(why->MinMajor, 4);
  EXPECT_EQ(why->MinMinor, 5);

  auto unknown = cat.ModuleFor(ctx_, 4, 4, "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), catalog::ErrUnknownModule));
}

// The repositories submodules may share a host with: every module endpoint and every engine
// version's own repository, once each.
TEST_F(CatalogAdminPgTest, KnownRepositoriesListEndpointsAndEngineRepositories) {
  AddModule("a");
  AddModule("b");
  for (const auto& [name, ref, repo] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"plain", "4.2-stable", ""},
           {"fork", "4.3-stable", "https://forge.example.org/godot.git"},
       }) {
    auto made = pg_->UpsertGodotVersion(ctx_, GodotVersion{0, name, ref, repo, 4, 3, false, {}});
    ASSERT_TRUE(made) << made.error().Text();
  }
  const registry::RepositoryList& list = *pg_;
  // The engine with an empty repository uses the default one and must add no entry of its own,
  // neither an empty string nor the default's address.
  auto got = list.KnownRepositories(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  // Adding a and b again updates the existing rows with the same values; it is a short way to get
  // their endpoints. The list under test has already been read by then.
  std::vector<std::string> want = {AddModule("a").Endpoint, AddModule("b").Endpoint,
                                   "https://forge.example.org/godot.git"};
  // Sorting and removing repeats puts the expected values in the form the list promises. The
  // comparison is by position, so a result in another order or with a repeated entry would fail.
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace cvn::store
