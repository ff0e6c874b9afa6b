// Catalog import and suggestions against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "internal/store/catalog_fixture_test.h"
#include "internal/store/postgres.h"
#include "internal/store/postgres_peer_test.h"
#include "internal/store/suggestion.h"

namespace cvn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Ver;

// Runs the store's import and suggestion calls against real tables and checks both what they
// return and what they leave stored. Most tests seed modules and versions through the fixture,
// make a call on pg_, then read the state back with Pending, ModuleVersions or a raw Count query,
// so a result that disagrees with its row shows up. Suggestions hang on a module version, so the
// version has to be added before RecordSuggestions, and accepting or dismissing needs the ID the
// database gave the finding. Checks that must run before any database work use a separate store
// from PostgresTestPeer::New.
class ImportPgTest : public testing::CatalogPgTest {
 protected:
  // Leaves the module, version and ID unset: RecordSuggestions takes the first two as arguments,
  // and the ID is known only after reading the row back.
  static Suggestion Sug(std::string source, std::string location, SuggestedBounds b,
                        std::string confidence = "weak") {
    Suggestion s;
    s.Source = std::move(source);
    s.Location = std::move(location);
    s.Bounds = b;
    s.Confidence = std::move(confidence);
    // The angle brackets and the ampersand would reveal escaping on the way in or out.
    // ModuleSuggestionsNewestVersionFirstThenById compares this exact text, so change both
    // together.
    s.Excerpt = "works with <b>Godot</b> 4.2 & later";
    return s;
  }

  // Uses EXPECT because ASSERT needs a function that returns void. A failed read is therefore
  // recorded and then looks like an empty list, so check the size before indexing.
  std::vector<Suggestion> Pending(const std::string& module) {
    auto got = pg_->ModuleSuggestions(Context(), module);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<Suggestion>{};
  }
};

// SuggestedBounds is filled in the order floor major, floor minor, ceiling major, ceiling minor.
// Floor(4, 2) gives {4, 2, none, none}; both numbers are required because a floor major without a
// minor is refused.
SuggestedBounds Floor(int major, int minor) { return {major, minor, std::nullopt, std::nullopt}; }
// A ceiling may name a major alone: Ceiling(4) gives {none, none, 4, none}, while Ceiling(4, 4)
// also sets the minor.
SuggestedBounds Ceiling(int major, std::optional<int> minor = std::nullopt) {
  return {std::nullopt, std::nullopt, major, minor};
}

TEST_F(ImportPgTest, GodotVersionInsertsOnceThenRefreshesOnlyRefRepoAndNumbers) {
  Context ctx;
  GodotVersion g;
  g.ID = 777;          // not used
  g.IsDefault = true;  // not used: imports never make a default
  g.Name = "4.3 stable";
  g.Ref = "4.3-stable";
  g.Major = 4;
  g.Minor = 3;
  auto first = pg_->ImportGodotVersion(ctx, g);
  ASSERT_TRUE(first) << first.error().Text();
  // The result pairs the stored row with a flag that is true only when the import created it; the
  // second import below gets false and the same ID.
  auto [stored, inserted] = *first;
  EXPECT_TRUE(inserted);
  EXPECT_NE(stored.ID, 777);
  EXPECT_FALSE(stored.IsDefault);
  EXPECT_EQ(stored.Ref, "4.3-stable");
  // Looks in the table as well, since the returned record alone would not prove that the default
  // flag stayed unwritten.
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions WHERE is_default"), 0);

  // The administrator makes it the default; a later import with another ref keeps that.
  GodotVersion admin = stored;
  admin.IsDefault = true;
  ASSERT_TRUE(pg_->UpsertGodotVersion(ctx, admin));
  // The incoming record now says false while the row says true, so a default that survives shows
  // the import does not write this column in either direction.
  g.IsDefault = false;
  g.Ref = "4.3-stable-fix";
  g.Repo = "https://git.example/fork.git";
  // Name stays "4.3 stable" while the minor goes from 3 to 4: the row is matched by its name, not
  // by its version numbers.
  g.Minor = 4;
  auto again = pg_->ImportGodotVersion(ctx, g);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.ID, stored.ID);
  EXPECT_TRUE(again->first.IsDefault);
  EXPECT_EQ(again->first.Ref, "4.3-stable-fix");
  EXPECT_EQ(again->first.Repo, "https://git.example/fork.git");
  EXPECT_EQ(again->first.Minor, 4);
  // An unchanged creation time, with the same ID, shows the row was updated in place and not
  // deleted and inserted again.
  EXPECT_EQ(again->first.CreatedAt, stored.CreatedAt);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_versions"), 1);

  // A (ref, repo) pair that another name holds is the write's failure.
  GodotVersion other = g;
  // Only the name differs from the row stored above, so the name matches nothing, an insert is
  // tried, and the ref and repo it shares with that row collide.
  other.Name = "4.3 fork";
  auto clash = pg_->ImportGodotVersion(ctx, other);
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Text(), StartsWith("import godot version \"4.3 fork\": "));
  EXPECT_TRUE(Is(clash.error(), ErrUniqueViolation));
}

// Each case breaks one field of an otherwise valid record. Whitespace alone counts as missing, for
// both the name and the ref, and a missing name leaves the message without the quoted name that
// the later checks carry.
TEST_F(ImportPgTest, GodotVersionChecksComeFirst) {
  auto offline = PostgresTestPeer::New(Pool());  // any database work would fail
  struct Case {
    std::string name, ref;
    int major, minor;
    std::string want;
  };
  const Case cases[] = {
      {" ", "4.3-stable", 4, 3, "godot version: name is required"},
      {"4.3", "\t", 4, 3, "godot version \"4.3\": ref is required"},
      {"4.3", "4.3-stable", -1, 3, "godot version \"4.3\": major and minor must not be negative"},
      {"4.3", "4.3-stable", 4, -3, "godot version \"4.3\": major and minor must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    GodotVersion g;
    g.Name = c.name;
    g.Ref = c.ref;
    g.Major = c.major;
    g.Minor = c.minor;
    auto got = offline->ImportGodotVersion(Context(), g);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(ImportPgTest, ModuleVersionNeverReplacesAnExistingLabel) {
  Context ctx;
  AddModule("foo");
  AddModule("bar");
  ModuleVersion v;
  v.ID = 99;
  v.Version = "1.2.0-rc.1";
  v.Ref = "v1.2.0-rc.1";
  v.MaxGodotMajor = 3;  // no floor: stays in review
  v.Platforms = std::vector<std::string>{"linuxbsd", "windows"};
  v.Requires = {"bar"};  // imports write no requirement rows
  auto first = pg_->ImportModuleVersion(ctx, "foo", v);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->second);
  const ModuleVersion& got = first->first;
  // The caller's 99 is ignored; the database assigns the ID.
  EXPECT_NE(got.ID, 99);
  EXPECT_EQ(got.Version, "1.2.0-rc.1");
  EXPECT_EQ(got.Ref, "v1.2.0-rc.1");
  EXPECT_EQ(got.MinGodotMajor, std::nullopt);
  EXPECT_EQ(got.MaxGodotMajor, 3);
  EXPECT_EQ(got.Platforms, (std::vector<std::string>{"linuxbsd", "windows"}));
  // An unset list reads back as unset, which differs from an empty one: the checks refuse an empty
  // runtimes list because no build satisfies it.
  EXPECT_EQ(got.Arches, std::nullopt);
  EXPECT_THAT(got.Requires, IsEmpty());
  // The returned record leaves this unset even though the row has sv_valid true, so the parsed
  // version is checked in the table below.
  EXPECT_EQ(got.SemverValid, std::nullopt);
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_requires"), 0);
  // The label 1.2.0-rc.1 must be split into 1, 2, 0 and a pre-release part when the row is
  // written.
  EXPECT_EQ(Count("SELECT count(*) FROM module_versions WHERE sv_valid AND sv_major = 1 AND "
                  "sv_minor = 2 AND sv_patch = 0 AND sv_pre IS NOT NULL"),
            1);

  auto before = pg_->ModuleVersions(ctx, "foo");
  ASSERT_TRUE(before);
  // Keeps the label but changes the ref, the floor and the ceiling, so an overwrite of any of them
  // would show in the row read back.
  ModuleVersion changed = v;
  changed.Ref = "v1.2.0-rc.1-moved";
  changed.MinGodotMajor = 4;
  changed.MinGodotMinor = 2;
  changed.MaxGodotMajor = std::nullopt;
  auto second = pg_->ImportModuleVersion(ctx, "foo", changed);
  ASSERT_TRUE(second) << second.error().Text();
  // A label that already exists is a success with a false flag and a blank record, not an error
  // and not the stored row. Callers have to test the flag before they use the record.
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first.ID, 0);
  EXPECT_EQ(second->first.Version, "");
  EXPECT_EQ(second->first.Ref, "");
  auto after = pg_->ModuleVersions(ctx, "foo");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].Ref, "v1.2.0-rc.1");
  EXPECT_EQ((*after)[0].MinGodotMajor, std::nullopt);
  EXPECT_EQ((*after)[0].MaxGodotMajor, 3);
  EXPECT_EQ((*after)[0].CreatedAt, (*before)[0].CreatedAt);

  auto unknown = pg_->ImportModuleVersion(ctx, "nope", v);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().Text(), "not found: module \"nope\"");

  // A tag whose name the store cannot hold is no existing label: the import fails, and says so.
  ModuleVersion unstorable = v;
  // The byte 0xff cannot occur in UTF-8 text. Reporting this as "not inserted" would make a tag
  // that was never stored look like one already known.
  unstorable.Version = "1.3\xff";
  auto refused = pg_->ImportModuleVersion(ctx, "foo", unstorable);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnstorableText)) << refused.error().Text();
}

// Eight threads import the same label at once. One must insert it and the other seven must get the
// ordinary "already there" answer, not a uniqueness error.
TEST_F(ImportPgTest, ConcurrentImportsOfOneLabelInsertOnce) {
  AddModule("foo");
  ModuleVersion v;
  v.Version = "2.0";
  v.Ref = "v2.0";
  std::atomic<int> inserted{0}, failed{0};
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so both counters
    // are final before they are compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto got = pg_->ImportModuleVersion(Context(), "foo", v);
        // A thread that finds the label taken touches neither counter, so failed at 0 and inserted
        // at 1 together account for all eight.
        if (!got) {
          ++failed;
        } else if (got->second) {
          ++inserted;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM module_versions"), 1);
}

// The module foo is never added here, so a message about the field, and not about an unknown
// module, also shows that the checks run before the module is looked up.
TEST_F(ImportPgTest, ModuleVersionChecksComeBeforeAnyDatabaseWork) {
  auto offline = PostgresTestPeer::New(Pool());  // any database work would fail
  struct Case {
    const char* name;
    // Changes one thing in a valid 1.0 record with floor 4.2, so the expected message can only
    // come from that change.
    std::function<void(ModuleVersion&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"blank label", [](ModuleVersion& v) { v.Version = "  "; },
       "module \"foo\": version is required"},
      {"blank ref", [](ModuleVersion& v) { v.Ref = ""; },
       "module \"foo\" version \"1.0\": ref is required"},
      {"half floor", [](ModuleVersion& v) { v.MinGodotMinor.reset(); },
       "module \"foo\" version \"1.0\": the Godot minimum must be given as both major and "
       "minor, or neither"},
      {"floor with empty runtimes",
       [](ModuleVersion& v) { v.Runtimes = std::vector<std::string>{}; },
       "module \"foo\" version \"1.0\": runtimes is empty, which no build satisfies; omit it "
       "to mean every runtime"},
      {"unknown arch", [](ModuleVersion& v) { v.Arches = std::vector<std::string>{"amd64"}; },
       "module \"foo\" version \"1.0\": arches lists \"amd64\", which this service does not "
       "build; it builds x86_64, arm64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleVersion v;
    v.Version = "1.0";
    v.Ref = "v1.0";
    v.MinGodotMajor = 4;
    v.MinGodotMinor = 2;
    // Has to come after the valid values are set, or they would overwrite the edit.
    c.edit(v);
    auto got = offline->ImportModuleVersion(Context(), "foo", v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(ImportPgTest, ModuleByName) {
  Module m = AddModule("foo");
  auto got = pg_->ModuleByName(Context(), "foo");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, m.ID);
  EXPECT_EQ(got->Endpoint, "https://example.com/foo.git");
  EXPECT_EQ(got->Description, "the foo module");
  EXPECT_EQ(got->CreatedAt, m.CreatedAt);
  EXPECT_EQ(got->UpdatedAt, m.UpdatedAt);
  auto missing = pg_->ModuleByName(Context(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "not found: module \"nope\"");
}

TEST_F(ImportPgTest, RecordSuggestionsCountsOnlyNewFindings) {
  Context ctx;
  auto offline = PostgresTestPeer::New(Pool());
  // Neither the module nor the version exists, yet an empty list succeeds with 0: the call returns
  // before looking them up.
  auto none = offline->RecordSuggestions(ctx, "nope", "0.0", {});
  ASSERT_TRUE(none) << none.error().Text();  // no database work at all
  EXPECT_EQ(*none, 0);

  AddModule("foo");
  AddVersion("foo", Ver("1.0", 4, 1));
  auto first = pg_->RecordSuggestions(
      ctx, "foo", "1.0",
      {Sug("readme", "README.md:3", Floor(4, 2)), Sug("release", "v1.0", Ceiling(4, 4), "exact")});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, 2);
  // The finding passed in as "exact" is stored as 'strong', so confidence is translated on the way
  // in. A word it does not know, such as "certain" in the next test, is refused.
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_suggestions WHERE confidence = 'strong'"),
            1);
  auto pending = Pending("foo");
  ASSERT_EQ(pending.size(), 2u);
  ASSERT_TRUE(pg_->DismissSuggestion(ctx, "foo", pending[0].ID));

  // The dismissed finding and the pending one are both known; only the third is new, and the
  // known rows keep what they were first recorded with.
  auto second = pg_->RecordSuggestions(
      ctx, "foo", "1.0",
      {Sug("readme", "README.md:3", Floor(4, 3), "strong"), Sug("release", "v1.0", Ceiling(5)),
       Sug("readme", "README.md:9", Ceiling(4))});
  ASSERT_TRUE(second) << second.error().Text();
  // Of the three findings, the first two repeat a known source and location. Their bounds and
  // confidence differ from the first call, which does not make them new; README.md:9 does count.
  EXPECT_EQ(*second, 1);
  // The repeat offered floor 4.3 and "strong". A row still at minor 2, 'weak' and dismissed shows
  // that importing again neither rewrites a finding nor brings back one that was dismissed.
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_suggestions WHERE location = "
                  "'README.md:3' AND dismissed_at IS NOT NULL AND min_godot_minor = 2 AND "
                  "confidence = 'weak'"),
            1);
  pending = Pending("foo");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Bounds, Ceiling(4, 4));
  EXPECT_EQ(pending[0].Confidence, "strong");
  EXPECT_EQ(pending[1].Location, "README.md:9");

  auto unknown = pg_->RecordSuggestions(ctx, "foo", "9.9", {Sug("readme", "x", Floor(4, 2))});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().Text(), "not found: module \"foo\" has no version \"9.9\"");
  // A missing module is reported in the same words as a missing version, because the pair is
  // looked up together.
  unknown = pg_->RecordSuggestions(ctx, "nope", "1.0", {Sug("readme", "x", Floor(4, 2))});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "not found: module \"nope\" has no version \"1.0\"");
}

TEST_F(ImportPgTest, ARefusedSuggestionRecordsNoneOfTheCall) {
  AddModule("foo");
  AddVersion("foo", Ver("1.0", 4, 1));
  struct Case {
    const char* name;
    Suggestion bad;
  };
  // Each entry breaks one rule of the schema. The third has a valid floor of 4.2, so only its
  // ceiling minor without a major is at fault; the fourth puts ceiling 4.1 under floor 4.2.
  const Case cases[] = {
      {"floor major without minor", Sug("doc", "b", {4, std::nullopt, std::nullopt, std::nullopt})},
      {"neither floor nor ceiling", Sug("doc", "b", {})},
      {"ceiling minor without major", Sug("doc", "b", {4, 2, std::nullopt, 3})},
      {"ceiling below floor", Sug("doc", "b", {4, 2, 4, 1})},
      {"unknown confidence", Sug("doc", "b", Floor(4, 2), "certain")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad finding sits between two good ones, so an empty table afterwards shows that the one
    // before it was undone and the one after it was not kept.
    auto got =
        pg_->RecordSuggestions(Context(), "foo", "1.0",
                               {Sug("doc", "a", Floor(4, 2)), c.bad, Sug("doc", "c", Ceiling(4))});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("record a suggestion for foo@1.0: "));
    EXPECT_TRUE(Is(got.error(), ErrCheckViolation));
    EXPECT_EQ(Count("SELECT count(*) FROM module_version_suggestions"), 0);
  }
}

TEST_F(ImportPgTest, ModuleSuggestionsNewestVersionFirstThenById) {
  Context ctx;
  AddModule("foo");
  AddModule("bar");
  AddVersion("foo", Ver("1.0", 4, 1));
  AddVersion("foo", Ver("2.0", 4, 2));
  AddVersion("bar", Ver("1.0", 4, 1));
  ASSERT_TRUE(pg_->RecordSuggestions(
      ctx, "foo", "1.0", {Sug("doc", "old-a", Floor(4, 2)), Sug("doc", "old-b", Ceiling(4))}));
  ASSERT_TRUE(pg_->RecordSuggestions(
      ctx, "foo", "2.0",
      {Sug("doc", "new-a", Floor(4, 3)), Sug("doc", "new-b", Ceiling(5, 1), "strong")}));
  ASSERT_TRUE(pg_->RecordSuggestions(ctx, "bar", "1.0", {Sug("doc", "bar", Floor(4, 2))}));

  auto got = Pending("foo");
  std::vector<std::string> order;
  for (const auto& s : got) order.push_back(s.Version + " " + s.Location);
  // The findings of 1.0 were recorded first and have the lower IDs, so ordering by ID alone would
  // put old-a first. The finding of bar must not appear.
  EXPECT_THAT(order, ElementsAre("2.0 new-a", "2.0 new-b", "1.0 old-a", "1.0 old-b"));
  ASSERT_EQ(got.size(), 4u);
  const Suggestion& s = got[1];
  EXPECT_EQ(s.Module, "foo");
  EXPECT_EQ(s.Bounds, Ceiling(5, 1));
  EXPECT_EQ(s.Confidence, "strong");
  EXPECT_EQ(s.Source, "doc");
  EXPECT_EQ(s.Excerpt, "works with <b>Godot</b> 4.2 & later");  // stored as it came
  // FoundAt is not set by Sug. The minute of tolerance, in either direction, allows for a database
  // clock that differs from the test's.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - s.FoundAt),
            std::chrono::seconds(60));
  EXPECT_EQ(s.Scope, "");
  EXPECT_EQ(s.Why, "");
  EXPECT_FALSE(s.Dismissed);
  EXPECT_LT(got[2].ID, got[3].ID);

  // An unknown module gives an empty list and no error, unlike ModuleByName; Pending would have
  // recorded a failure otherwise.
  EXPECT_THAT(Pending("nope"), IsEmpty());
}

TEST_F(ImportPgTest, AcceptCopiesTheGivenBoundsAndClearsTheVersionsSuggestions) {
  Context ctx;
  AddModule("foo");
  AddModule("bar");
  // Version 1.0 starts at floor 3.1 and ceiling 4.2. Accepting "a" makes it 3.1 to 3.2, "b" is
  // refused, and accepting "c" makes it 3.0 to 3.2.
  ModuleVersion v = AddVersion("foo", Ver("1.0", 3, 1, 4, 2));
  AddVersion("foo", Ver("2.0", 4, 2));
  AddVersion("bar", Ver("1.0", 4, 1));
  ASSERT_TRUE(pg_->RecordSuggestions(
      ctx, "foo", "1.0",
      {Sug("doc", "a", Ceiling(3)), Sug("doc", "b", Floor(3, 4)), Sug("doc", "c", Floor(3, 0))}));
  ASSERT_TRUE(pg_->RecordSuggestions(ctx, "foo", "2.0", {Sug("doc", "other", Ceiling(5))}));
  ASSERT_TRUE(pg_->RecordSuggestions(ctx, "bar", "1.0", {Sug("doc", "bar", Floor(4, 3))}));
  auto pending = Pending("foo");
  ASSERT_EQ(pending.size(), 4u);
  const std::int64_t ceiling_only = pending[1].ID;  // 2.0's comes first
  ASSERT_EQ(pending[1].Location, "a");
  const std::int64_t bar_id = Pending("bar")[0].ID;

  // Another module's suggestion is not found under this module.
  auto wrong = pg_->AcceptSuggestion(ctx, "foo", bar_id);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrNotFound));
  EXPECT_EQ(wrong.error().Text(),
            "not found: module \"foo\" has no suggestion " + std::to_string(bar_id));

  // Ceiling major 3 only: the ceiling minor 2 stays, the floor stays.
  auto accepted = pg_->AcceptSuggestion(ctx, "foo", ceiling_only);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->ID, v.ID);
  EXPECT_EQ(accepted->ModuleID, v.ModuleID);
  EXPECT_EQ(accepted->Version, "1.0");
  EXPECT_EQ(accepted->Ref, "refs/tags/1.0");
  EXPECT_EQ(accepted->MinGodotMajor, 3);
  EXPECT_EQ(accepted->MinGodotMinor, 1);
  // The ceiling goes from 4.2 to 3.2: the suggestion's major 3 is copied, and its empty minor does
  // not erase the stored 2.
  EXPECT_EQ(accepted->MaxGodotMajor, 3);
  EXPECT_EQ(accepted->MaxGodotMinor, 2);
  EXPECT_EQ(accepted->CreatedAt, v.CreatedAt);
  EXPECT_EQ(accepted->Platforms, std::nullopt);
  EXPECT_EQ(accepted->SemverValid, std::nullopt);

  // Every suggestion of 1.0 is dismissed; 2.0's stays pending.
  pending = Pending("foo");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Location, "other");
  // The three are the accepted "a" and its siblings "b" and "c", which are dismissed along with
  // it.
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_suggestions s JOIN module_versions v ON "
                  "v.id = s.module_version_id WHERE v.id = $1 AND s.dismissed_at IS NOT NULL",
                  {v.ID}),
            3);

  // A dismissed suggestion can still be accepted: floor 3.4 within the new 3.2 ceiling is
  // impossible, so the schema refuses it and nothing changes.
  auto rows = pg_->Pool().Query(
      ctx,
      "SELECT id FROM module_version_suggestions WHERE location IN ('b', 'c') ORDER BY location");
  ASSERT_TRUE(rows);
  // Ordering by location puts "b" (floor 3.4) first and "c" (floor 3.0) second. Both are dismissed
  // by now, so Pending no longer lists them and their IDs come from the table.
  const std::int64_t floor_34 = (*rows)[0].Get<std::int64_t>(0).value();
  const std::int64_t floor_30 = (*rows)[1].Get<std::int64_t>(0).value();
  auto refused = pg_->AcceptSuggestion(ctx, "foo", floor_34);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              StartsWith("accept suggestion " + std::to_string(floor_34) + ": "));
  EXPECT_TRUE(Is(refused.error(), ErrCheckViolation));
  auto versions = pg_->ModuleVersions(ctx, "foo");
  ASSERT_TRUE(versions);
  auto it = std::find_if(versions->begin(), versions->end(),
                         [](const ModuleVersion& mv) { return mv.Version == "1.0"; });
  ASSERT_NE(it, versions->end());
  // Still 3.1 to 3.2, as the first accept left it: the refused floor 3.4 wrote nothing.
  EXPECT_EQ(it->MinGodotMinor, 1);
  EXPECT_EQ(it->MaxGodotMinor, 2);

  auto floor = pg_->AcceptSuggestion(ctx, "foo", floor_30);
  ASSERT_TRUE(floor) << floor.error().Text();
  // Zero is a real minor here, not a missing one. Treating it as unset would have left the floor
  // at 3.1.
  EXPECT_EQ(floor->MinGodotMinor, 0);
  EXPECT_EQ(floor->MaxGodotMajor, 3);
  EXPECT_EQ(Pending("foo").size(), 1u);  // 2.0's untouched throughout
}

TEST_F(ImportPgTest, AcceptRollsBackWhenTheResultIsImpossible) {
  Context ctx;
  AddModule("foo");
  AddVersion("foo", Ver("1.0", 4, 1, 4, 2));
  ASSERT_TRUE(pg_->RecordSuggestions(
      ctx, "foo", "1.0", {Sug("doc", "a", Floor(4, 3)), Sug("doc", "b", Ceiling(4, 4))}));
  auto pending = Pending("foo");
  ASSERT_EQ(pending.size(), 2u);
  auto refused = pg_->AcceptSuggestion(ctx, "foo", pending[0].ID);  // floor 4.3 above 4.2
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              StartsWith("accept suggestion " + std::to_string(pending[0].ID) + ": "));
  // Accepting also dismisses the version's suggestions, so both still pending shows that the
  // dismissal fell together with the refused bounds.
  EXPECT_EQ(Pending("foo").size(), 2u);
  // Count is given a column here, not a count; with one version in the table it returns that row's
  // floor minor, still 1.
  EXPECT_EQ(Count("SELECT min_godot_minor FROM module_versions"), 1);
}

TEST_F(ImportPgTest, DismissOnlyPendingSuggestionsOfTheModule) {
  Context ctx;
  AddModule("foo");
  AddModule("bar");
  AddVersion("foo", Ver("1.0", 4, 1));
  ASSERT_TRUE(pg_->RecordSuggestions(ctx, "foo", "1.0",
                                     {Sug("doc", "a", Floor(4, 2)), Sug("doc", "b", Ceiling(4))}));
  auto pending = Pending("foo");
  ASSERT_EQ(pending.size(), 2u);
  const std::int64_t id = pending[0].ID;
  const std::string missing = "not found: module \"bar\" has no suggestion " + std::to_string(id);

  // The ID is real but belongs to foo. Asking through bar gives the same answer as an ID that does
  // not exist, and the finding stays pending.
  auto other = pg_->DismissSuggestion(ctx, "bar", id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), missing);
  EXPECT_EQ(Pending("foo").size(), 2u);

  ASSERT_TRUE(pg_->DismissSuggestion(ctx, "foo", id));
  pending = Pending("foo");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Location, "b");

  // Dismissing again is an error, not a silent success. Accepting differs: it also takes
  // suggestions that were already dismissed.
  auto twice = pg_->DismissSuggestion(ctx, "foo", id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrNotFound));
  EXPECT_EQ(twice.error().Text(),
            "not found: module \"foo\" has no suggestion " + std::to_string(id));
  auto unknown = pg_->DismissSuggestion(ctx, "foo", 424242);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "not found: module \"foo\" has no suggestion 424242");
}

}  // namespace
}  // namespace cvn::store
