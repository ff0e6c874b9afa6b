// The catalog's record checks, driven through the store's write operations on a store without a
// pool: a refusal with its exact message instead of "closed pool" proves the check ran before
// any database work. Also the refusal records and the matrix's exclusion reasons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/store/catalog_internal.h"
#include "internal/store/postgres.h"
#include "internal/store/postgres_peer_test.h"

namespace cvn::store {
namespace {

using ::testing::HasSubstr;

// Builds a version that passes each check as it stands, apart from whatever the caller varies. The
// bounds are optionals, so a row can give half a pair: Ver("1.0", 4) sets a floor major with no
// minor, and Ver("1.0", 4, 2, 4) a ceiling major with no minor.
ModuleVersion Ver(std::string label, std::optional<int> min_major = {},
                  std::optional<int> min_minor = {}, std::optional<int> max_major = {},
                  std::optional<int> max_minor = {}) {
  ModuleVersion v;
  v.Version = std::move(label);
  // A non-blank ref keeps the ref check quiet, so a row that expects another refusal cannot be
  // stopped by this one.
  v.Ref = "v1";
  v.MinGodotMajor = min_major;
  v.MinGodotMinor = min_minor;
  v.MaxGodotMajor = max_major;
  v.MaxGodotMinor = max_minor;
  return v;
}

// The outcome of a write without its value.
template <typename T>
Status Outcome(const Result<T>& r) {
  // Dropping the value lets writes with different result types share the one Status() signature
  // that the case table stores.
  if (r) return OkStatus();
  return r.error();
}

// The default endpoint is acceptable, so rows about names and paths reach their own check. A row
// that wants the endpoint refused passes a blank one.
Module Mod(std::string name, std::string path = "", std::string endpoint = "https://h/x.git") {
  Module m;
  m.Name = std::move(name);
  m.Path = std::move(path);
  m.Endpoint = std::move(endpoint);
  return m;
}

// Holds the store and context that the write closures reach through the captured this, so a
// closure must run while the fixture is alive.
class RecordChecksTest : public ::testing::Test {
 protected:
  // No pool: any statement fails with "closed pool".
  std::unique_ptr<Postgres> pg_ = PostgresTestPeer::New(Pool());
  Context ctx_;
};

// Each row is one write and its expected refusal. Rows with two faults fix the order of the
// checks: a bad name is reported before a blank endpoint, version bounds before target lists, and
// platforms before arches. Reordering the checks in the store changes those messages and fails
// here.
TEST_F(RecordChecksTest, RefusedRecordsNeverReachTheDatabase) {
  // Exactly at the limit: 1 + 62 + 1 = 64 characters, ending in an underscore to show that one is
  // accepted in last place.
  const std::string name64 = "a" + std::string(62, 'b') + "_";
  // One over the limit: 1 + 64 = 65 characters, each of them allowed, so length is the only ground
  // for refusal.
  const std::string name65 = "a" + std::string(64, 'b');
  struct Case {
    std::string label;
    // Deferred so that the write runs inside the loop, under the trace that carries its label.
    std::function<Status()> write;
    std::string want;  // exact text; empty: the record passes its checks
  };
  // The inner closure copies the module because the parameter is gone once the outer lambda
  // returns, long before the loop calls the write.
  auto upsert = [&](Module m) { return [this, m] { return Outcome(pg_->UpsertModule(ctx_, m)); }; };
  auto add = [&](ModuleVersion v) {
    // The module "mod" is not created anywhere. The record checks need only its name, which they
    // quote in the message.
    return [this, v] { return Outcome(pg_->AddModuleVersion(ctx_, "mod", v)); };
  };
  auto godot = [&](std::string name, std::string ref, int major, int minor) {
    GodotVersion g{0, name, ref, "", major, minor, true, {}};
    return [this, g] { return Outcome(pg_->UpsertGodotVersion(ctx_, g)); };
  };
  // Starts with a space because it is appended straight after the quoted name. One leading letter
  // plus up to 63 more characters gives the 64-character limit that name64 and name65 straddle.
  const std::string name_rule =
      " must match ^[a-z][a-z0-9_]{0,63}$, the rule Godot applies to a module directory";
  ModuleVersion with_ref = Ver("1.0");
  // Whitespace alone counts as blank, so this is refused just like an empty ref.
  with_ref.Ref = " \t";
  ModuleVersion empty_arches = Ver("1.0");
  // A list that is set but empty differs from one left unset. Unset means every arch and passes,
  // as in the rows built from plain Ver; set and empty matches no build and is refused.
  empty_arches.Arches = std::vector<std::string>{};
  ModuleVersion amd64 = Ver("1.0");
  // The valid entry comes first, so the refusal of "amd64" shows that checking goes on past the
  // first element.
  amd64.Arches = std::vector<std::string>{"x86_64", "amd64"};
  ModuleVersion platform_case = Ver("1.0");
  // Names are compared exactly: "Windows" is not folded to "windows", and the leading space in the
  // next record is not trimmed.
  platform_case.Platforms = std::vector<std::string>{"Windows"};
  ModuleVersion platform_space = Ver("1.0");
  platform_space.Platforms = std::vector<std::string>{" linuxbsd"};
  ModuleVersion universal = Ver("1.0");
  // "universal" is valid as a build target, where it stands for x86_64 and arm64 together, but a
  // version must list the real arches. The exclusion test below covers the target side.
  universal.Arches = std::vector<std::string>{"universal"};
  ModuleVersion empty_runtimes = Ver("1.0");
  empty_runtimes.Runtimes = std::vector<std::string>{};
  ModuleVersion platforms_first = Ver("1.0");
  // Two faults at once, an unknown platform and an empty arch list; the platform is the one
  // reported.
  platforms_first.Platforms = std::vector<std::string>{"ios"};
  platforms_first.Arches = std::vector<std::string>{};
  ModuleVersion repeated = Ver("1.0");
  // Duplicates are accepted by the checks, so code that reads these lists must not assume unique
  // entries.
  repeated.Runtimes = std::vector<std::string>{"mono", "mono"};
  // A floor major without its minor, combined with an empty arch list below; the bounds message
  // must win.
  ModuleVersion bounds_first = Ver("1.0", 4);
  bounds_first.Arches = std::vector<std::string>{};
  Module bad_link = Mod("mod");
  bad_link.DonationURL = "http://example.com/give";

  // Paths are judged by where they lead and then by their parts. "a/../../x" goes into a, back to
  // the root and then above it, so it escapes; "a/../b" stays inside but is still refused for its
  // .. component. "..x" is an ordinary name and passes. For bounds, floor 4.2 with ceiling 4
  // passes because a bare major covers every minor of it, while ceiling 4.1 or 3 lies below the
  // floor. Negative numbers pass for a module version but not for an engine version.
  const std::vector<Case> cases = {
      {"capitalised name", upsert(Mod("Foo")), "module name \"Foo\"" + name_rule},
      {"digit first", upsert(Mod("1abc")), "module name \"1abc\"" + name_rule},
      {"65 characters", upsert(Mod(name65)), "module name \"" + name65 + "\"" + name_rule},
      {"name not trimmed", upsert(Mod(" x")), "module name \" x\"" + name_rule},
      {"one letter", upsert(Mod("x")), ""},
      {"64 characters", upsert(Mod(name64)), ""},
      {"name before endpoint", upsert(Mod("Foo", "", "")), "module name \"Foo\"" + name_rule},
      {"blank endpoint", upsert(Mod("mod", "", " \n")), "module \"mod\": endpoint is required"},
      {"plain-http donation link", upsert(bad_link),
       "donation_url must be an absolute HTTPS URL without credentials"},
      {"absolute path", upsert(Mod("mod", "/abs")),
       "module \"mod\": path \"/abs\" must be relative to the engine root"},
      {"path ..", upsert(Mod("mod", "..")), "module \"mod\": path \"..\" escapes the engine root"},
      {"path ../x", upsert(Mod("mod", "../x")),
       "module \"mod\": path \"../x\" escapes the engine root"},
      {"path a/../../x", upsert(Mod("mod", "a/../../x")),
       "module \"mod\": path \"a/../../x\" escapes the engine root"},
      {"inner .. component", upsert(Mod("mod", "a/../b")),
       "module \"mod\": path \"a/../b\" must not contain a .. component"},
      {"doubled slash", upsert(Mod("mod", "modules//mod")),
       "module \"mod\": path \"modules//mod\" must not contain an empty or . component"},
      {"one trailing slash", upsert(Mod("mod", "modules/mod/")), ""},
      {"two trailing slashes", upsert(Mod("mod", "modules/mod//")),
       "module \"mod\": path \"modules/mod//\" must not contain an empty or . component"},
      {"trailing slash alone", upsert(Mod("mod", "/")),
       "module \"mod\": path \"/\" must be relative to the engine root"},
      {". component", upsert(Mod("mod", "./modules/mod")),
       "module \"mod\": path \"./modules/mod\" must not contain an empty or . component"},
      {"nested relative path", upsert(Mod("mod", "thirdparty/..x/mod")), ""},
      {"blank label", add(Ver(" ")), "module \"mod\": version is required"},
      {"blank ref", add(with_ref),
       "module \"mod\" version \"1.0\": ref is required (pin it, do not track a moving branch "
       "implicitly)"},
      {"half a floor", add(Ver("1.0", 4)),
       "module \"mod\" version \"1.0\": the Godot minimum must be given as both major and minor, "
       "or neither"},
      {"floor minor alone", add(Ver("1.0", std::nullopt, 2)),
       "module \"mod\" version \"1.0\": the Godot minimum must be given as both major and minor, "
       "or neither"},
      {"ceiling minor below floor", add(Ver("1.0", 4, 2, 4, 1)),
       "module \"mod\" version \"1.0\": the Godot maximum is below the minimum, which no engine "
       "satisfies"},
      {"ceiling major below floor", add(Ver("1.0", 4, 2, 3)),
       "module \"mod\" version \"1.0\": the Godot maximum is below the minimum, which no engine "
       "satisfies"},
      {"ceiling minor alone", add(Ver("1.0", std::nullopt, std::nullopt, std::nullopt, 3)),
       "module \"mod\" version \"1.0\": a Godot maximum minor needs a major; give both, or give "
       "only the major to mean every minor of it"},
      {"ceiling minor alone with a floor", add(Ver("1.0", 4, 0, std::nullopt, 3)),
       "module \"mod\" version \"1.0\": a Godot maximum minor needs a major; give both, or give "
       "only the major to mean every minor of it"},
      {"whole-major ceiling at the floor", add(Ver("1.0", 4, 2, 4)), ""},
      {"equal floor and ceiling", add(Ver("1.0", 4, 2, 4, 2)), ""},
      {"ceiling without floor", add(Ver("1.0", std::nullopt, std::nullopt, 3)), ""},
      {"negative numbers", add(Ver("1.0", -1, -1)), ""},
      {"bounds before targets", add(bounds_first),
       "module \"mod\" version \"1.0\": the Godot minimum must be given as both major and minor, "
       "or neither"},
      {"empty arches", add(empty_arches),
       "module \"mod\" version \"1.0\": arches is empty, which no build satisfies; omit it to "
       "mean every arch"},
      {"empty runtimes", add(empty_runtimes),
       "module \"mod\" version \"1.0\": runtimes is empty, which no build satisfies; omit it to "
       "mean every runtime"},
      {"unknown arch", add(amd64),
       "module \"mod\" version \"1.0\": arches lists \"amd64\", which this service does not "
       "build; it builds x86_64, arm64"},
      {"universal is not stored", add(universal),
       "module \"mod\" version \"1.0\": arches lists \"universal\", which this service does not "
       "build; it builds x86_64, arm64"},
      {"platform case", add(platform_case),
       "module \"mod\" version \"1.0\": platforms lists \"Windows\", which this service does not "
       "build; it builds linuxbsd, windows, macos"},
      {"platform untrimmed", add(platform_space),
       "module \"mod\" version \"1.0\": platforms lists \" linuxbsd\", which this service does "
       "not build; it builds linuxbsd, windows, macos"},
      {"platforms before arches", add(platforms_first),
       "module \"mod\" version \"1.0\": platforms lists \"ios\", which this service does not "
       "build; it builds linuxbsd, windows, macos"},
      {"repeated runtime", add(repeated), ""},
      {"blank engine name", godot(" ", "4.4-stable", 4, 4), "godot version: name is required"},
      {"blank engine ref", godot("4.4", "", 4, 4), "godot version \"4.4\": ref is required"},
      {"negative minor", godot("4.4", "4.4-stable", 4, -1),
       "godot version \"4.4\": major and minor must not be negative"},
      {"negative major", godot("4.4", "4.4-stable", -4, 4),
       "godot version \"4.4\": major and minor must not be negative"},
      {"engine version passes", godot("4.4", "4.4-stable", 4, 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Status st = c.write();
    // Even a valid record must fail here, for want of a pool. ASSERT stops the test, since the
    // lines below read the error, which a success does not have.
    ASSERT_FALSE(st.has_value());
    if (c.want.empty()) {
      // Passed every check, so the write went on to the database, which is not there.
      EXPECT_TRUE(Is(st.error(), ErrPoolClosed)) << st.error().Text();
    } else {
      // The whole text is compared, so rewording a message in the store means updating its row
      // here.
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_FALSE(Is(st.error(), ErrPoolClosed));
    }
  }
}

TEST(DependencyErrorTest, NamesWhatAndTheMinorsAndSurvivesWrapping) {
  DependencyError d{"module \"foo\"", {{4, 3}, {4, 4}}};
  EXPECT_EQ(d.Error(), "module \"foo\" is pinned on Godot 4.3, 4.4; remove those pins first");
  // Adds context around the typed error, as a caller higher up might do.
  Error wrapped = Wrap(d.ToError(), "delete");
  // The record must still be found by type, so callers can read What and Minors as data instead of
  // parsing the message.
  const DependencyError* found = As<DependencyError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->What, "module \"foo\"");
  EXPECT_EQ(found->Minors, (std::vector<Minor>{{4, 3}, {4, 4}}));
  // Major and minor print as whole decimal numbers, so two-digit values stay intact.
  EXPECT_EQ(Minor({10, 12}).String(), "10.12");
}

// An empty reason means the version is offered. A pin lifts the engine bounds, including the
// demand for a stated floor, but not the target lists: a pinned version that lacks the platform is
// still excluded. When both kinds of reason apply, the engine one is reported.
TEST(ExclusionReasonTest, EngineBoundsThenTargets) {
  // Takes the version by value, changes the copy and returns it, so a row can set its lists
  // inline. The setter is auto because each lambda has its own type.
  auto with = [](ModuleVersion v, auto set) {
    set(v);
    return v;
  };
  // With no platform, arch or runtime named, only the engine bounds can exclude a version.
  const Target none;
  struct Case {
    std::string label;
    ModuleVersion v;
    bool pinned;
    Target target;
    std::string want;
  };
  // The engine is 4.3 throughout. Floor 4.4 is too new and ceiling 4.2 too old, while ceiling 4.3
  // is inclusive and a bare 4 admits every 4.x. A ceiling of 3 or 3.9 reads "3.x" in both cases,
  // because the major alone decides and the minor is left out.
  const std::vector<Case> cases = {
      {"no floor", Ver("a"), false, none,
       "no minimum Godot is stated, so no engine offers it; review it"},
      {"no floor, pinned", Ver("a"), true, none, ""},
      {"floor above", Ver("a", 4, 4), false, none, "needs Godot 4.4 or newer"},
      {"floor above, pinned", Ver("a", 4, 4), true, none, ""},
      {"whole-major ceiling", Ver("a", 4, 0, 4), false, none, ""},
      {"ceiling minor below", Ver("a", 4, 0, 4, 2), false, none, "supports Godot 4.2 at most"},
      {"ceiling at the minor", Ver("a", 4, 0, 4, 3), false, none, ""},
      {"ceiling major below", Ver("a", 3, 0, 3), false, none, "supports Godot 3.x at most"},
      {"ceiling major below with a minor", Ver("a", 3, 0, 3, 9), false, none,
       "supports Godot 3.x at most"},
      {"pinned outside its range", Ver("a", 4, 2, 4, 2), true, none, ""},
      {"platform missing, even pinned",
       with(Ver("a", 4, 0), [](auto& v) { v.Platforms = std::vector<std::string>{"windows"}; }),
       true, Target{"linuxbsd", "", ""}, "does not build for platform linuxbsd"},
      {"engine reason first",
       with(Ver("a", 4, 4), [](auto& v) { v.Platforms = std::vector<std::string>{"windows"}; }),
       false, Target{"linuxbsd", "", ""}, "needs Godot 4.4 or newer"},
      {"universal needs arm64",
       with(Ver("a", 4, 0), [](auto& v) { v.Arches = std::vector<std::string>{"x86_64"}; }), false,
       Target{"", "universal", ""}, "does not build for arch arm64, which a universal build needs"},
      {"universal needs x86_64 first",
       with(Ver("a", 4, 0), [](auto& v) { v.Arches = std::vector<std::string>{"arm64"}; }), false,
       Target{"", "universal", ""},
       "does not build for arch x86_64, which a universal build needs"},
      {"universal with both",
       with(Ver("a", 4, 0),
            [](auto& v) {
              // Both arches are present, in the reverse of the order the reasons check them, so
              // list order must not matter. With one absent, the reason names the missing one.
              v.Arches = std::vector<std::string>{"arm64", "x86_64"};
            }),
       false, Target{"", "universal", ""}, ""},
      {"universal, no arch list", Ver("a", 4, 0), false, Target{"", "universal", ""}, ""},
      {"arch missing",
       with(Ver("a", 4, 0), [](auto& v) { v.Arches = std::vector<std::string>{"x86_64"}; }), false,
       Target{"", "arm64", ""}, "does not build for arch arm64"},
      {"runtime missing",
       with(Ver("a", 4, 0), [](auto& v) { v.Runtimes = std::vector<std::string>{"standard"}; }),
       false, Target{"linuxbsd", "x86_64", "mono"}, "does not build for runtime mono"},
      {"empty target ignores the lists",
       with(Ver("a", 4, 0),
            [](auto& v) {
              // Each list is restrictive, yet none applies, because an empty target field skips
              // its list instead of failing to match it.
              v.Platforms = std::vector<std::string>{"windows"};
              v.Arches = std::vector<std::string>{"arm64"};
              v.Runtimes = std::vector<std::string>{"mono"};
            }),
       false, none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The arguments 4 and 3 are the engine's major and minor, against which the bounds of each row
    // are measured.
    EXPECT_EQ(exclusionReason(4, 3, c.target, c.v, c.pinned), c.want);
  }
}

}  // namespace
}  // namespace cvn::store
