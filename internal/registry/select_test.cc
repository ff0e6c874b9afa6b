// Module selection over a small in-memory catalog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "internal/catalog/catalog.h"
#include "internal/registry/registry.h"
#include "internal/spec/build_spec_test.h"

namespace cvn::registry {
namespace {

using catalog::Entry;
using catalog::Offer;
using spec::ModuleRef;

// A live-catalog stand-in: ModulesFor returns `entries`; ModuleFor answers from `why` (names the
// catalog knows but does not offer), else the entry, else ErrUnknownModule the way the store
// wraps it.
class FakeCatalog final : public Catalog {
 public:
  // Order matters to the tests: the pinned-commit test reaches c as entries[2]. The registry
  // shares this object through the shared pointer, so a test can change it after SetUp and the
  // next selection sees the change.
  std::vector<Entry> entries;
  // Looked up before `entries`, so a name present in both answers with its error.
  std::map<std::string, cvn::Error> why;
  // Counts calls of ModulesFor, not of ModuleFor, and counts failing ones too because it is raised
  // before `list_error` is looked at. Mutable because the catalog's methods are const.
  mutable std::atomic<int> reads{0};
  // When set, listing fails while ModuleFor still answers, which keeps the two failure paths
  // separate.
  std::optional<cvn::Error> list_error;

  // The context and the engine numbers are ignored: the same answer comes back for any minor.
  Result<Entry> ModuleFor(const Context&, int, int, std::string_view name) const override {
    auto it = why.find(std::string(name));
    if (it != why.end()) return it->second;
    for (const Entry& e : entries) {
      if (e.Name == name) return e;
    }
    return cvn::Error::WithCause("unknown module: " + std::string(name), catalog::ErrUnknownModule);
  }
  Result<std::vector<Entry>> ModulesFor(const Context&, int, int) const override {
    ++reads;
    if (list_error) return *list_error;
    return entries;
  }
};

// The trailing underscore is needed because `requires` is a keyword since C++20. With no offers
// given, the entry's own Version and Ref are all there is to choose from.
Entry Module(std::string name, std::string version, std::string ref,
             std::vector<std::string> requires_ = {}, std::vector<Offer> offers = {}) {
  Entry e;
  // Copied rather than moved, since the next line still builds the endpoint from `name`.
  e.Name = name;
  e.Endpoint = "https://example.com/" + name + ".git";
  e.Version = std::move(version);
  e.Ref = std::move(ref);
  e.Requires = std::move(requires_);
  e.Offers = std::move(offers);
  return e;
}

// Keeps order and repeats, so an ElementsAre check on the result proves both the build order and
// that no module appears twice.
std::vector<std::string> Names(const std::vector<Selection>& s) {
  std::vector<std::string> out;
  for (const Selection& x : s) out.push_back(x.Entry.Name);
  return out;
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cat_ = std::make_shared<FakeCatalog>();
    // The shapes the tests rely on: a chain a, b, c; multi, whose older offer needs c while its
    // default needs nothing; moving, which has no default Version or Ref and whose offers both set
    // the last flag; za needing z; and a two-module cycle.
    cat_->entries = {
        Module("a", "1.0", "v1.0", {"b"}),
        Module("b", "2.0", "v2.0", {"c"}),
        Module("c", "3.0", "v3.0"),
        Module("multi", "1.1", "v1.1", {},
               {Offer{"1.1", "v1.1", {}, false, false}, Offer{"1.0", "v1.0", {"c"}, false, false}}),
        Module("moving", "", "", {},
               {Offer{"dev", "refs/heads/dev", {}, false, true},
                Offer{"next", "refs/heads/next", {}, false, true}}),
        Module("z", "1.0", "v1.0"),
        Module("za", "1.0", "v1.0", {"z"}),
        Module("cyc1", "1", "r1", {"cyc2"}),
        Module("cyc2", "1", "r2", {"cyc1"}),
    };
    reg_ = Registry::New(cat_, gitcmd::Runner{}, "");
  }

  // Fixed to engine 4.3, which is why the expected messages below read "Godot 4.3".
  Result<std::vector<Selection>> Select(std::vector<ModuleRef> mods) {
    return reg_.Select(Context(), 4, 3, mods);
  }

  std::shared_ptr<FakeCatalog> cat_;
  // Default-constructed, and so without a catalog, until SetUp assigns the real one.
  Registry reg_;
};

TEST_F(SelectTest, NoCatalogFailsEvenForAnEmptyRequest) {
  // The missing catalog is reported before the request is looked at; otherwise an empty request
  // would succeed here as it does below.
  Registry none;
  auto got = none.Select(Context(), 4, 3, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "registry: no catalog is configured");

  auto empty = Select({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An empty request is answered without listing the catalog at all.
  EXPECT_EQ(cat_->reads, 0);
}

TEST_F(SelectTest, RequirementsComeFirstAndOnlyRequestedModulesAreExplicit) {
  // a requires b and b requires c, so c has to be built first: naming a alone gives c, b, a.
  auto got = Select({{"a", "", ""}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(Names(*got), ::testing::ElementsAre("c", "b", "a"));
  EXPECT_FALSE((*got)[0].Explicit);
  EXPECT_FALSE((*got)[1].Explicit);
  EXPECT_TRUE((*got)[2].Explicit);
  EXPECT_EQ((*got)[2].Ref, "v1.0");
  EXPECT_EQ((*got)[2].Entry.Requires, std::vector<std::string>{"b"});

  // z is named and also required by za: once, before za, both explicit.
  got = Select({{"za", "", ""}, {"z", "", ""}, {"za", "", ""}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(Names(*got), ::testing::ElementsAre("z", "za"));
  EXPECT_TRUE((*got)[0].Explicit);
  EXPECT_TRUE((*got)[1].Explicit);
}

// Requirements have to be followed from the chosen offer, not from the entry: if the default's
// empty list were used, c would be missing from the result.
TEST_F(SelectTest, ChosenOfferNarrowsTheEntryAndDrivesRequirements) {
  auto got = Select({{"multi", "1.0", ""}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Version 1.0 requires c; the entry's default (1.1) requires nothing.
  EXPECT_THAT(Names(*got), ::testing::ElementsAre("c", "multi"));
  // Refers into `got`, so it must not be used after `got` is assigned again below.
  const Entry& e = (*got)[1].Entry;
  EXPECT_EQ(e.Version, "1.0");
  EXPECT_EQ(e.Ref, "v1.0");
  EXPECT_EQ(e.Requires, std::vector<std::string>{"c"});
  EXPECT_TRUE(e.Offers.empty());
  EXPECT_EQ(e.Endpoint, "https://example.com/multi.git");

  // A required module takes the version the request gives for it.
  got = Select({{"b", "", ""}, {"c", "", "refs/heads/topic"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Index 0 is c, placed before b because b requires it. The request's ref shows up in
  // Selection::Ref alone; the entry keeps the ref from the catalog.
  EXPECT_EQ((*got)[0].Ref, "refs/heads/topic");
  EXPECT_EQ((*got)[0].Entry.Ref, "v3.0");
  // A later non-empty value replaces an earlier one; an empty one never clears it.
  got = Select({{"c", "", "r1"}, {"c", "", "r2"}, {"c", "", ""}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)[0].Ref, "r2");
}

TEST_F(SelectTest, PinnedCommitWinsOverTheOfferButNotOverARequestRef) {
  // Forty characters, the length of a full SHA-1 commit id in hex.
  const std::string pin(40, 'e');
  cat_->entries[2].PinnedCommit = pin;  // c
  auto got = Select({{"c", "", ""}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Ref, pin);
  EXPECT_EQ((*got)[0].Entry.Ref, pin);
  EXPECT_EQ((*got)[0].Entry.PinnedCommit, pin);

  got = Select({{"c", "", "v9"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Ref, "v9");
  // The request's ref decides what is built, yet the entry still records the pin.
  EXPECT_EQ((*got)[0].Entry.Ref, pin);
}

TEST_F(SelectTest, Failures) {
  // A minimum of 4.4 against the 4.3 request is what yields "needs 4.4 or newer" below.
  catalog::NotOfferedError needs;
  needs.Module = "old";
  needs.HasMinimum = true;
  needs.MinMajor = 4;
  needs.MinMinor = 4;
  // Neither name is in `entries`, so the list lacks them and the reason has to come from
  // ModuleFor.
  cat_->why.emplace("old", needs.ToError());
  // A plain error that wraps neither sentinel, so its case expects both flags false.
  cat_->why.emplace("broken", cvn::Error("connection reset"));

  // `unknown` and `not_offered` are independent: a request that mixes both kinds of failure must
  // match both sentinels, while a cycle or a catalog failure matches neither.
  struct Case {
    std::string label;
    std::vector<ModuleRef> request;
    std::string text;
    bool unknown;
    bool not_offered;
  } cases[] = {
      {"cycle is reported first, even with an unknown module",
       {{"cyc1", "", ""}, {"ghost", "", ""}},
       "modules form a requires cycle through cyc1",
       false,
       false},
      {"unknown hides version problems",
       {{"ghost", "", ""}, {"multi", "9.9", ""}},
       "Godot 4.3 does not offer every selected module:\n  ghost                  unknown module",
       true,
       false},
      {"unknown and merely unoffered",
       {{"old", "", ""}, {"ghost", "", ""}},
       "Godot 4.3 does not offer every selected module:\n"
       "  ghost                  unknown module\n"
       "  old                    needs 4.4 or newer",
       true,
       true},
      {"version not offered",
       {{"multi", "2.0", ""}},
       "Godot 4.3 does not offer every selected module:\n"
       "  multi                  is not offered at that version; this engine offers 1.1, 1.0",
       false,
       true},
      {"no version at all and moving only",
       {{"c", "9", ""}, {"moving", "", ""}},
       "Godot 4.3 does not offer every selected module:\n"
       "  c                      is not offered at that version; this engine offers 3.0\n"
       "  moving                 is published only as a moving branch (dev, next); choose a "
       "version explicitly",
       false,
       true},
      {"catalog fails while explaining",
       {{"broken", "", ""}},
       "check module \"broken\" against Godot 4.3: connection reset",
       false,
       false},
  };
  // The cases share one fixture and leave the catalog as it is, so their order does not matter. A
  // failed ASSERT ends the whole test, and the trace label tells which case it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Select(c.request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(Is(got.error(), catalog::ErrUnknownModule), c.unknown);
    EXPECT_EQ(Is(got.error(), catalog::ErrModuleNotOffered), c.not_offered);
  }
}

TEST_F(SelectTest, ModuleMissingFromTheListButOfferedAfterAll) {
  // ModulesFor did not return it, ModuleFor does: a race with an administrator.
  class Racy final : public Catalog {
   public:
    // Answers with "late" whatever name is asked, which is enough because the request names
    // nothing else.
    Result<Entry> ModuleFor(const Context&, int, int, std::string_view) const override {
      return Module("late", "1", "r");
    }
    Result<std::vector<Entry>> ModulesFor(const Context&, int, int) const override {
      return std::vector<Entry>{};
    }
  };
  auto got =
      Registry::New(std::make_shared<Racy>(), {}, "").Select(Context(), 4, 3, {{"late", "", ""}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "Godot 4.3 does not offer every selected module:\n"
            "  late                   was added to the list during this request; retry");
}

TEST_F(SelectTest, CatalogReadErrorIsReturnedUnchanged) {
  cvn::Error down("read the module offers for Godot 4.3: connection refused");
  cat_->list_error = down;
  auto got = Select({{"a", "", ""}});
  ASSERT_FALSE(got.has_value());
  // Compares the error itself, not just its text, so wrapping it on the way out would be noticed.
  EXPECT_TRUE(got.error().SameAs(down));
}

TEST(SelectionErrorTest, LongNamesAreNotCutAndRunesArePadded) {
  SelectionError err;
  err.Major = 4;
  err.Minor = 2;
  // The first name has 28 characters, so a single blank follows it. The second is 5 bytes but 3
  // characters: 19 blanks of padding plus the separator make 20, where counting bytes would give
  // 18. It has no Detail and so falls back to "not offered".
  err.Names = {"a_module_name_longer_than_22", "\xc3\xa9t\xc3\xa9"};
  err.Detail["a_module_name_longer_than_22"] = "unknown module";
  EXPECT_EQ(err.Error(),
            "Godot 4.2 does not offer every selected module:\n"
            "  a_module_name_longer_than_22 unknown module\n"
            "  \xc3\xa9t\xc3\xa9                    not offered");
}

TEST(SnapshotCatalogTest, SelectionAgainstAFrozenSnapshot) {
  catalog::Snapshot snap;
  snap.Major = 4;
  snap.Minor = 3;
  snap.Entries = {Module("a", "1.0", "v1.0")};
  Registry reg = Registry::New(std::make_shared<SnapshotCatalog>(snap), {}, "");

  auto ok = reg.Select(Context(), 4, 3, {{"a", "", ""}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_THAT(Names(*ok), ::testing::ElementsAre("a"));

  // A name the snapshot lacks (unknown, out of the engine's bounds, or restricted away from the
  // snapshot's target) is not "unknown": the explanation fails and still says "not offered".
  auto missing = reg.Select(Context(), 4, 3, {{"ghost", "", ""}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "check module \"ghost\" against Godot 4.3: module not offered");
  EXPECT_TRUE(Is(missing.error(), catalog::ErrModuleNotOffered));
  EXPECT_FALSE(Is(missing.error(), catalog::ErrUnknownModule));

  // Another engine minor: the snapshot's own error value, unchanged.
  auto other = reg.Select(Context(), 4, 4, {{"a", "", ""}});
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().SameAs(catalog::ErrModuleNotOffered));
}

class SelectPublicTest : public ::testing::Test {
 protected:
  // Starts from a valid build spec and replaces just its modules and options, so a failure comes
  // from those or from the entries. The snapshot and the call both use 4.3 and must stay in step.
  Result<std::vector<Selection>> Run(std::vector<Entry> entries, std::vector<ModuleRef> mods,
                                     std::optional<spec::Options> options = std::nullopt) {
    catalog::Snapshot snap;
    snap.Major = 4;
    snap.Minor = 3;
    snap.Entries = std::move(entries);
    spec::BuildSpec s = spec::ValidBuildSpec();
    s.Modules = std::move(mods);
    s.Options = std::move(options);
    return Registry::New(std::make_shared<SnapshotCatalog>(snap), {}, "")
        .SelectPublic(Context(), 4, 3, s);
  }
};

// An empty path is accepted, as are a trailing and a doubled slash. Nested directories, another
// root, "..", upper case and an absolute path are refused.
TEST_F(SelectPublicTest, Destinations) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"", true},
      {"modules/foo/", true},
      {"modules//foo", true},
      {"modules/a/b", false},
      {"thirdparty/foo", false},
      {"modules/../x", false},
      {"modules/Foo", false},
      {"foo", false},
      {"/modules/foo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Entry e = Module("foo", "1", "v1");
    e.Path = c.path;
    auto got = Run({e}, {{"foo", "", ""}});
    EXPECT_EQ(got.has_value(), c.ok);
    // The second condition keeps error() from being called on a success when the check above has
    // already failed.
    if (!c.ok && !got.has_value()) {
      EXPECT_EQ(got.error().Text(), "module \"foo\" has an unsupported destination");
    }
  }
}

TEST_F(SelectPublicTest, RefOverridesAndDisabledModules) {
  // Refused although foo is in the catalog and its own ref would do: the ref in the request is
  // enough.
  auto ref = Run({Module("foo", "1", "v1")}, {{"foo", "", "main"}});
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().Text(), "module ref overrides are not public inputs");

  // The option is keyed by the destination directory, also for a module added as a requirement.
  Entry lib = Module("lib_catalog_name", "1", "v1");
  // The name and the directory differ on purpose: the option key must follow "foo", while the
  // message must give the catalog name.
  lib.Path = "modules/foo";
  Entry app = Module("app", "1", "v1", {"lib_catalog_name"});
  auto disabled =
      Run({app, lib}, {{"app", "", ""}}, spec::Options{{"module_foo_enabled", "disabled"}});
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().Text(),
            "options disable selected module or dependency \"lib_catalog_name\"");

  // A boolean false is not the string "disabled".
  auto boolean = Run({app, lib}, {{"app", "", ""}}, spec::Options{{"module_foo_enabled", false}});
  EXPECT_TRUE(boolean.has_value());

  // Selection's own errors come back unchanged.
  auto unknown = Run({app, lib}, {{"nope", "", ""}});
  ASSERT_FALSE(unknown.has_value());
  // A snapshot cannot tell unknown from not offered, so "nope" matches ErrModuleNotOffered.
  EXPECT_TRUE(Is(unknown.error(), catalog::ErrModuleNotOffered));
}

}  // namespace
}  // namespace cvn::registry
