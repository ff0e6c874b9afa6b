/*
 * Checks a catalog snapshot as plain data: the JSON text it is written as, the revision hashed
 * from that text, the lookups on it and its entries, the pinning of commits, and the errors for
 * bad pins and modules not on offer. Golden() builds the same sample on each call, so a test can
 * change its copy without affecting another. The sample's exact text and hash are written out in
 * the first test, so an edit to the sample must be followed there.
 */
#include "internal/catalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"

namespace cvn::catalog {
namespace {

const std::string kCommit40 = "0123456789abcdef0123456789abcdef01234567";
// Adds 24 digits to make 64, the length of a SHA-256 commit. It must stay below kCommit40, since
// globals of one file are initialised in the order they are defined.
const std::string kCommit64 = kCommit40 + "89abcdef0123456789abcdef";

// The two entries are opposites: alpha has offers and free text but no path or pinned commit,
// while beta has only a name, a path and a pinned commit. Together they show how set and unset
// members are written.
Snapshot Golden() {
  Snapshot s;
  s.VersionID = 7;
  s.Name = "4.3-stable";
  s.Repo = "https://example.com/godot.git";
  s.Ref = "4.3-stable";
  s.Major = 4;
  s.Minor = 3;
  s.Options = {
      {"optimize", "Optimization", "Size < speed", "enum", "auto", {"auto", "size"}},
      {"vulkan", "Vulkan", "Fast.", "boolean", true, {}},
  };
  s.SchemaVersion = kSnapshotSchemaVersion;
  Entry alpha;
  alpha.Name = "alpha";
  alpha.Endpoint = "https://example.com/a.git";
  alpha.Description = "A <b>& \xc3\xbc";
  alpha.DonationURL = "https://donate.example.com/alpha";
  alpha.Version = "1.0";
  alpha.Ref = "v1.0";
  alpha.Offers = {{"1.0", "v1.0", {"beta"}, true, false},
                  {"dev", "refs/heads/main", {}, false, true}};
  Entry beta;
  beta.Name = "beta";
  beta.Path = "modules/b";
  beta.PinnedCommit = kCommit40;
  s.Entries = {alpha, beta};
  s.Platform = "linuxbsd";
  s.Runtime = "standard";
  return s;
}

TEST(RevisionTest, GoldenText) {
  struct Case {
    std::string name;
    Snapshot snapshot;
    std::string text;
    std::string revision;  // computed with sha256sum over `text`
  };
  Snapshot empty;
  empty.VersionID = 1;
  empty.Major = 4;
  empty.Minor = 4;
  empty.SchemaVersion = kSnapshotSchemaVersion;
  // Raw strings spare the JSON's quotes from escaping. Alpha's description needs an ordinary
  // literal, which turns \xc3\xbc into bytes, so there each backslash of the JSON has to be
  // doubled.
  const std::vector<Case> cases = {
      {"nothing offered", empty,
       R"({"VersionID":1,"Name":"","Repo":"","Ref":"","Major":4,"Minor":4,"Options":null,)"
       R"("SchemaVersion":2,"Entries":[]})",
       "978fde1676cc41548503b3f8b98455fcc948e59402e18d7da74d566d55f1fabd"},
      {"entries, offers and options", Golden(),
       R"({"VersionID":7,"Name":"4.3-stable","Repo":"https://example.com/godot.git",)"
       R"("Ref":"4.3-stable","Major":4,"Minor":3,"Options":[{"key":"optimize",)"
       R"("label":"Optimization","description":"Size \u003c speed","kind":"enum",)"
       R"("default":"auto","values":["auto","size"]},{"key":"vulkan","label":"Vulkan",)"
       R"("description":"Fast.","kind":"boolean","default":true}],"SchemaVersion":2,)"
       R"("Entries":[{"Name":"alpha","Endpoint":"https://example.com/a.git","Path":"",)"
       "\"Description\":\"A \\u003cb\\u003e\\u0026 \xc3\xbc\","
       R"("Version":"1.0","Ref":"v1.0","Requires":null,"Offers":[{"Version":"1.0",)"
       R"("Ref":"v1.0","Requires":["beta"],"Pinned":true},{"Version":"dev",)"
       R"("Ref":"refs/heads/main","Requires":null,"Moving":true}]},{"Name":"beta",)"
       R"("Endpoint":"","Path":"modules/b","Description":"","Version":"","Ref":"",)"
       R"("Requires":null,"PinnedCommit":"0123456789abcdef0123456789abcdef01234567"}],)"
       R"("Platform":"linuxbsd","Runtime":"standard"})",
       "d452aa07c55fb4b24e8807035da493f2a597e981b1d279a37e47174594ae99e6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJsonString(c.snapshot), c.text);
    EXPECT_EQ(c.snapshot.Revision(), c.revision);
  }
}

// Applies one edit at a time to a fresh sample and asks whether the revision moved. As the
// revision is a hash of the JSON, an edit shows just when it alters the written text.
TEST(RevisionTest, EveryWrittenMemberCounts) {
  const std::string base = Golden().Revision();
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> edit;
    bool same;
  };
  // The order of options, entries and offers counts, as lists are written in sequence. Emptying a
  // member counts too, since it then drops out of the text or reads null or empty. The donation
  // link is not written, so changing it keeps the revision.
  const std::vector<Case> cases = {
      {"donation link", [](Snapshot& s) { s.Entries[0].DonationURL = "https://other.example"; },
       true},
      {"no change", [](Snapshot&) {}, true},
      {"version id", [](Snapshot& s) { s.VersionID = 8; }, false},
      {"repo", [](Snapshot& s) { s.Repo += "x"; }, false},
      {"minor", [](Snapshot& s) { s.Minor = 4; }, false},
      {"option description", [](Snapshot& s) { s.Options[1].Description = "Fast!"; }, false},
      {"option values emptied", [](Snapshot& s) { s.Options[0].Values.clear(); }, false},
      {"option default", [](Snapshot& s) { s.Options[1].Default = false; }, false},
      {"options reordered", [](Snapshot& s) { std::swap(s.Options[0], s.Options[1]); }, false},
      {"options emptied", [](Snapshot& s) { s.Options.clear(); }, false},
      {"schema version", [](Snapshot& s) { s.SchemaVersion = 1; }, false},
      {"entries reordered", [](Snapshot& s) { std::swap(s.Entries[0], s.Entries[1]); }, false},
      {"entry description", [](Snapshot& s) { s.Entries[0].Description = ""; }, false},
      {"entry path", [](Snapshot& s) { s.Entries[0].Path = "modules/alpha"; }, false},
      {"entry requires", [](Snapshot& s) { s.Entries[0].Requires = {"beta"}; }, false},
      {"offers reordered",
       [](Snapshot& s) { std::swap(s.Entries[0].Offers[0], s.Entries[0].Offers[1]); }, false},
      {"offers emptied", [](Snapshot& s) { s.Entries[0].Offers.clear(); }, false},
      {"offer unpinned", [](Snapshot& s) { s.Entries[0].Offers[0].Pinned = false; }, false},
      {"offer requires emptied", [](Snapshot& s) { s.Entries[0].Offers[0].Requires.clear(); },
       false},
      {"pinned commit", [](Snapshot& s) { s.Entries[1].PinnedCommit.clear(); }, false},
      {"arch", [](Snapshot& s) { s.Arch = "x86_64"; }, false},
      {"runtime emptied", [](Snapshot& s) { s.Runtime.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = Golden();
    c.edit(s);
    EXPECT_EQ(s.Revision() == base, c.same);
  }
}

// The donation link is lost in writing, so the expected value has it cleared. The revision still
// equals that of the full sample, because the link never entered the hashed text.
TEST(SnapshotJsonTest, RoundTrip) {
  Snapshot back;
  ASSERT_TRUE(DecodeJson(ToJsonString(Golden()), &back, /*strict=*/true).has_value());
  Snapshot want = Golden();
  want.Entries[0].DonationURL.clear();  // never written
  EXPECT_EQ(back, want);
  EXPECT_EQ(back.Revision(), Golden().Revision());

  SourcePins pins{kCommit40, {{"alpha", kCommit64}}};
  EXPECT_EQ(ToJsonString(pins),
            R"({"engine":")" + kCommit40 + R"(","modules":{"alpha":")" + kCommit64 + R"("}})");
  SourcePins pins_back;
  ASSERT_TRUE(DecodeJson(ToJsonString(pins), &pins_back, /*strict=*/true).has_value());
  EXPECT_EQ(pins_back, pins);
}

// An empty label asks for the entry's default, built from its own Version, Ref and Requires.
// Another label must equal a version exactly: one in Offers or, for an entry without offers, its
// own.
TEST(EntryTest, Offer) {
  Entry branches;  // only unpinned branch offers: no default
  branches.Offers = {{"main", "refs/heads/main", {}, false, true},
                     {"dev", "refs/heads/dev", {}, false, true}};
  Entry plain;  // no offers, a default version
  plain.Version = "1.0";
  plain.Ref = "v1.0";
  plain.Requires = {"dep"};
  Entry on_branch;
  on_branch.Version = "main";
  on_branch.Ref = "refs/heads/main";
  Entry with_offers;
  with_offers.Version = "2.0";
  with_offers.Ref = "v2.0";
  // Two offers share the label 1.0, and the lookup must return the first, with ref v1.0 and not
  // v1.0-dup. The default 2.0 is listed as pinned, yet asking for the default gives Pinned false,
  // as that offer is built from the entry's own members.
  with_offers.Offers = {{"2.0", "v2.0", {}, true, false},
                        {"1.0", "v1.0", {"x"}, false, false},
                        {"1.0", "v1.0-dup", {}, false, false}};

  struct Case {
    std::string name;
    const Entry* entry;
    std::string label;
    std::optional<Offer> want;
  };
  const std::vector<Case> cases = {
      {"default of branch-only entry", &branches, "", std::nullopt},
      {"branch offer by label", &branches, "dev", Offer{"dev", "refs/heads/dev", {}, false, true}},
      {"default from the entry", &plain, "", Offer{"1.0", "v1.0", {"dep"}, false, false}},
      {"entry's own version", &plain, "1.0", Offer{"1.0", "v1.0", {"dep"}, false, false}},
      {"other version", &plain, "1.1", std::nullopt},
      {"default on a branch moves", &on_branch, "",
       Offer{"main", "refs/heads/main", {}, false, true}},
      {"first offer with the label", &with_offers, "1.0",
       Offer{"1.0", "v1.0", {"x"}, false, false}},
      {"default ignores offer flags", &with_offers, "", Offer{"2.0", "v2.0", {}, false, false}},
      {"label matched exactly", &with_offers, "v1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry->Offer(c.label), c.want);
  }

  EXPECT_EQ(plain.OfferVersions(), std::vector<std::string>{"1.0"});
  // The listing follows Offers in order and keeps duplicates. The extra parentheses stop the
  // commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(with_offers.OfferVersions(), (std::vector<std::string>{"2.0", "1.0", "1.0"}));
  EXPECT_TRUE(Entry{}.OfferVersions().empty());
}

TEST(EntryTest, PathsAndRefs) {
  Entry e;
  e.Name = "foo";
  EXPECT_EQ(e.DestPath(), "modules/foo");
  e.Path = "thirdparty/foo";
  EXPECT_EQ(e.DestPath(), "thirdparty/foo");

  // A ref counts as moving by its full refs/heads/ prefix, so a tag and a bare branch name do not.
  // ShortRef strips that same prefix but keeps later slashes.
  EXPECT_TRUE(IsMovingRef("refs/heads/main"));
  EXPECT_FALSE(IsMovingRef("refs/tags/v1"));
  EXPECT_FALSE(IsMovingRef("main"));
  EXPECT_EQ(ShortRef("refs/heads/feature/x"), "feature/x");
  EXPECT_EQ(ShortRef("refs/tags/v1"), "refs/tags/v1");
}

TEST(SnapshotTest, ModuleLookups) {
  const Snapshot s = Golden();
  const Context ctx;

  Result<std::vector<Entry>> all = s.ModulesFor(ctx, 4, 3);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  // The sample is for 4.3, so asking about 4.4 is an error, not an empty list. An empty list means
  // the right version with no entries, as below.
  Result<std::vector<Entry>> other = s.ModulesFor(ctx, 4, 4);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), ErrModuleNotOffered));

  Snapshot empty;
  empty.Major = 4;
  empty.Minor = 3;
  Result<std::vector<Entry>> none = empty.ModulesFor(ctx, 4, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  Result<Entry> beta = s.ModuleFor(ctx, 4, 3, "beta");
  ASSERT_TRUE(beta.has_value());
  EXPECT_EQ(beta->Path, "modules/b");
  // Each row breaks one condition: wrong minor, wrong major, unknown name, and a name that differs
  // only in case. Even the unknown name must give the not-offered error.
  for (auto [major, minor, name] : {std::tuple{4, 4, "beta"}, std::tuple{3, 3, "beta"},
                                    std::tuple{4, 3, "gamma"}, std::tuple{4, 3, "Beta"}}) {
    SCOPED_TRACE(name);
    Result<Entry> missing = s.ModuleFor(ctx, major, minor, name);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), ErrModuleNotOffered));
    EXPECT_FALSE(Is(missing.error(), ErrUnknownModule));
  }
}

TEST(SnapshotTest, PinnedLeavesOriginal) {
  const Snapshot original = Golden();
  // Parentheses matter: braces would make a two-character string from 40 and 'e'. The letter is a
  // hex digit, so the result has the form of a commit.
  const std::string engine(40, 'e');
  // The pin for alpha replaces its Ref and PinnedCommit but not its Offers. The name "other"
  // matches no entry and must add none, and beta, without a pin here, keeps its old commit.
  Snapshot pinned = original.Pinned(SourcePins{engine, {{"alpha", kCommit64}, {"other", engine}}});

  EXPECT_EQ(pinned.Ref, engine);
  EXPECT_EQ(pinned.Entries[0].Ref, kCommit64);
  EXPECT_EQ(pinned.Entries[0].PinnedCommit, kCommit64);
  EXPECT_EQ(pinned.Entries[0].Offers, original.Entries[0].Offers);
  EXPECT_EQ(pinned.Entries[1], original.Entries[1]);
  EXPECT_EQ(pinned.Entries.size(), 2u);
  EXPECT_EQ(original, Golden());
  EXPECT_NE(pinned.Revision(), original.Revision());
}

TEST(SourcePinsTest, Validate) {
  struct Case {
    std::string name;
    SourcePins pins;
    std::string want;  // empty: valid
  };
  std::string upper = kCommit40;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A commit must be 40 or 64 lower-case hex digits, so 12 or 41 digits, capitals and a trailing
  // newline all fail. Where engine and module are both bad, the engine's message wins. An empty
  // module name fails even when its commit is good.
  const std::vector<Case> cases = {
      {"sha-1 engine, sha-256 module", {kCommit40, {{"foo", kCommit64}}}, ""},
      {"sha-256 engine, no modules", {kCommit64, {}}, ""},
      {"upper-case engine commit", {upper, {}}, "invalid engine commit"},
      {"empty engine commit", {"", {{"foo", kCommit40}}}, "invalid engine commit"},
      {"41 digits", {kCommit40 + "0", {}}, "invalid engine commit"},
      {"short commit", {kCommit40.substr(0, 12), {}}, "invalid engine commit"},
      {"engine checked first", {"x", {{"", "y"}}}, "invalid engine commit"},
      {"empty module name", {kCommit40, {{"", kCommit40}}}, "invalid module commit"},
      {"bad module commit", {kCommit40, {{"foo", "main"}}}, "invalid module commit"},
      {"upper-case module commit", {kCommit40, {{"foo", upper}}}, "invalid module commit"},
      {"trailing newline", {kCommit40 + "\n", {}}, "invalid engine commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.pins.Validate();
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(NotOfferedErrorTest, Texts) {
  struct Case {
    NotOfferedError e;
    std::string error;
    std::string requirement;
  };
  // After the name come the lower bound's major, minor and a flag that it is set, then the same
  // for the upper bound, and last a flag that the upper minor counts. Without that last flag the
  // upper end is a whole series, as in 3.5 to 4.x. From 3.0 to 3.x shrinks to "3.x only", but 3.1
  // to 3.x stays a range because it leaves out 3.0.
  const std::vector<Case> cases = {
      {{"foo", 0, 0, false, 0, 0, false, false},
       R"(module "foo" has no released version)",
       "has no released version"},
      {{"foo", 4, 2, true, 0, 0, false, false},
       R"(module "foo" needs Godot 4.2 or newer)",
       "needs 4.2 or newer"},
      {{"foo", 4, 2, true, 4, 2, true, true},
       R"(module "foo" supports Godot 4.2 only)",
       "supports 4.2 only"},
      {{"foo", 4, 1, true, 4, 3, true, true},
       R"(module "foo" supports Godot 4.1 to 4.3)",
       "supports 4.1 to 4.3"},
      {{"foo", 3, 0, true, 3, 0, true, false},
       R"(module "foo" supports Godot 3.x only)",
       "supports 3.x only"},
      {{"foo", 3, 5, true, 4, 0, true, false},
       R"(module "foo" supports Godot 3.5 to 4.x)",
       "supports 3.5 to 4.x"},
      {{"foo", 3, 1, true, 3, 0, true, false},
       R"(module "foo" supports Godot 3.1 to 3.x)",
       "supports 3.1 to 3.x"},
      {{"a\"b", 4, 2, true, 0, 0, false, false},
       R"(module "a\"b" needs Godot 4.2 or newer)",
       "needs 4.2 or newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.e.Error(), c.error);
    EXPECT_EQ(c.e.Requirement(), c.requirement);
  }
}

TEST(NotOfferedErrorTest, RecognisedThroughWrapping) {
  NotOfferedError e{"foo", 4, 2, true, 0, 0, false, false};
  EXPECT_TRUE(e.Is(ErrModuleNotOffered));
  EXPECT_FALSE(e.Is(ErrUnknownModule));

  // Wrapping puts the context and a colon before the text but keeps the inner error reachable, so
  // Is still matches the sentinel and As still finds the typed value.
  Error wrapped = Wrap(e.ToError(), "select modules");
  EXPECT_EQ(wrapped.Text(), R"(select modules: module "foo" needs Godot 4.2 or newer)");
  EXPECT_TRUE(Is(wrapped, ErrModuleNotOffered));
  EXPECT_FALSE(Is(wrapped, ErrUnknownModule));
  EXPECT_FALSE(Is(wrapped, ErrCatalogChanged));
  const NotOfferedError* got = As<NotOfferedError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Module, "foo");
  EXPECT_EQ(got->Requirement(), "needs 4.2 or newer");

  EXPECT_EQ(ErrUnknownModule.Text(), "unknown module");
  EXPECT_EQ(ErrModuleNotOffered.Text(), "module not offered");
  EXPECT_EQ(ErrCatalogChanged.Text(), "catalog changed; refresh and review your selections");
}

}  // namespace
}  // namespace cvn::catalog
