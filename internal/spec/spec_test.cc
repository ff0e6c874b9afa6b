/*
 * Pins the observable rules of a build request: which ones are refused and with what exact
 * message, what text and hash identify a build, and how JSON, engine versions and donation links
 * are read. The larger tests are tables: a row takes a fresh valid request, edits it, and the loop
 * compares the result under a trace that names the row. Validation, normalising and hashing are
 * called separately, so a request that validation would refuse can still be hashed here. The last
 * tests tie the platform, arch and runtime lists to the per-platform tables that the combination
 * rules depend on.
 */
#include "internal/spec/spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/spec/build_spec_test.h"
#include "internal/spec/options.h"

namespace cvn::spec {
namespace {

// Rows that leave a member alone depend on this request's values, which the "minimal" golden text
// shows once normalised: 4.3-stable, linuxbsd, x86_64, standard, editor, single. For example, the
// "linuxbsd universal" row sets only Arch.
BuildSpec Base() { return ValidBuildSpec(); }

// One row per rule, in the order Validate applies them. Where a row breaks two rules, the earlier
// one must be reported.
TEST(ValidateTest, RulesInOrder) {
  // The edit gets its own copy of the base request, so rows cannot affect each other. The wanted
  // text is compared whole, which makes the wording and quoting of a message part of what is
  // tested.
  struct Case {
    std::string name;
    std::function<void(BuildSpec&)> edit;
    std::string want;  // empty: valid
  };
  // One character over the limit: a later valid row accepts a version label of 128. It must
  // outlive the table, because one row's lambda captures it by reference.
  const std::string long_label(129, 'a');
  const std::vector<Case> cases = {
      // Option rules come first, even before a missing engine ref.
      {"unknown option",
       [](BuildSpec& s) {
         s.Options = Options{{"bogus", true}};
         s.GodotRef.clear();
       },
       R"(unsupported option "bogus")"},
      {"boolean option given a text",
       [](BuildSpec& s) {
         s.Options = Options{{"debug_symbols", "yes"}};
       },
       "options.debug_symbols must be a boolean"},
      {"boolean option given a number",
       [](BuildSpec& s) {
         // A number is not converted, so 1 does not pass for true.
         s.Options = Options{{"vulkan", 1}};
       },
       "options.vulkan must be a boolean"},
      {"enum option given another text",
       [](BuildSpec& s) {
         s.Options = Options{{"optimize", "fast"}};
       },
       "options.optimize has an unsupported value"},
      {"enum option given a boolean",
       [](BuildSpec& s) {
         // An enum option has one message for a wrong type and for an unknown text, unlike a
         // boolean option, whose message names the type it needs.
         s.Options = Options{{"lto", true}};
       },
       "options.lto has an unsupported value"},
      {"empty options with extra_scons",
       [](BuildSpec& s) {
         // An options object that is present but empty still counts as typed options. What
         // conflicts with extra_scons is its presence, not its content; the valid row with
         // extra_scons alone leaves Options unset.
         s.Options = Options{};
         s.ExtraSCons = {"use_llvm=yes"};
       },
       "typed options cannot be combined with extra_scons"},
      {"editor without 3D",
       [](BuildSpec& s) {
         // With both backends off as well, this also breaks the backend rule, so the row shows
         // that the 3D rule is tested first. It applies because the base target is the editor.
         s.Options = Options{{"enable_3d", false}, {"vulkan", false}, {"opengl3", false}};
       },
       "options.enable_3d must be enabled for Editor"},
      {"no rendering backend",
       [](BuildSpec& s) {
         // Both backends must be turned off by name to get here. The valid row "vulkan off alone"
         // shows that an opengl3 left unwritten counts as enabled.
         s.Options = Options{{"vulkan", false}, {"opengl3", false}};
       },
       "options must enable at least one rendering backend"},
      {"option disables a requested module",
       [](BuildSpec& s) {
         s.Options = Options{{"module_regex_enabled", "disabled"}};
         // The request for regex is what makes the disabled option an error; the same option
         // without this line is a valid row further down.
         s.Modules = {{"regex", "", ""}};
       },
       R"(options disable selected module "regex")"},
      {"missing engine ref",
       [](BuildSpec& s) {
         // Clearing the ref and naming an unknown platform shows that the ref is tested before the
         // platform.
         s.GodotRef.clear();
         s.Platform = "android";
       },
       "godot_ref is required"},
      {"bad engine ref", [](BuildSpec& s) { s.GodotRef = "-main"; },
       R"(godot_ref "-main" is not a valid git ref)"},
      {"engine ref quoted with escapes", [](BuildSpec& s) { s.GodotRef = "a\"b\x01"; },
       R"(godot_ref "a\"b\x01" is not a valid git ref)"},
      {"unknown platform",
       [](BuildSpec& s) {
         s.Platform = "android";
         s.Arch = "riscv";
       },
       R"(unsupported platform "android")"},
      {"unknown arch", [](BuildSpec& s) { s.Arch = "riscv"; }, R"(unsupported arch "riscv")"},
      {"windows arm64",
       [](BuildSpec& s) {
         // Platform and arch are each known, but the pair is not built. The unknown runtime shows
         // that the pair is tested before the runtime.
         s.Platform = "windows";
         s.Arch = "arm64";
         s.Runtime = "dotnet";
       },
       R"(platform "windows" does not support arch "arm64")"},
      {"linuxbsd universal", [](BuildSpec& s) { s.Arch = "universal"; },
       R"(platform "linuxbsd" does not support arch "universal")"},
      {"unknown runtime",
       [](BuildSpec& s) {
         // Runtime, target, precision and modules are tested in that order; this row and the next
         // two each break two neighbours to prove it.
         s.Runtime = "dotnet";
         s.Target = "game";
       },
       R"(unsupported runtime "dotnet")"},
      // "platform <quoted platform> does not support runtime <quoted runtime>" cannot be reached:
      // every platform builds both runtimes.
      {"unknown target",
       [](BuildSpec& s) {
         s.Target = "game";
         s.Precision = "half";
       },
       R"(unsupported target "game")"},
      {"unknown precision",
       [](BuildSpec& s) {
         s.Precision = "half";
         s.Modules = {{"Foo", "", ""}};
       },
       R"(unsupported precision "half")"},
      {"bad module name",
       [](BuildSpec& s) {
         s.Modules = {{"Foo", "", ""}};
       },
       R"(module name "Foo" is not a valid module identifier)"},
      {"module listed twice",
       [](BuildSpec& s) {
         // Duplicates are found by name alone: the two foo entries differ in version and have
         // another module between them.
         s.Modules = {{"foo", "", ""}, {"bar", "", ""}, {"foo", "1.0", ""}};
       },
       R"(module "foo" listed more than once)"},
      {"module version too long",
       [&](BuildSpec& s) {
         // Three rules are broken at once: the label is too long, both version and ref are given,
         // and the ref holds a space. The label is tested first, so its message wins.
         s.Modules = {{"foo", long_label, "x y"}};
       },
       R"(module "foo": version ")" + long_label + R"(" is not a valid version label)"},
      {"module version and ref",
       [](BuildSpec& s) {
         // Both values are well formed by themselves, so only the rule against giving the two
         // together can refuse this.
         s.Modules = {{"foo", "1.0", "main"}};
       },
       R"(module "foo": give either a version or a ref, not both)"},
      {"bad module ref",
       [](BuildSpec& s) {
         // The bad extra argument is there to show that module rules run before the extra_scons
         // rules.
         s.Modules = {{"foo", "", "bad ref"}};
         s.ExtraSCons = {"CFLAGS=-O2"};
       },
       R"(module "foo": ref "bad ref" is not a valid git ref)"},
      {"extra argument with upper-case key", [](BuildSpec& s) { s.ExtraSCons = {"CFLAGS=-O2"}; },
       R"(extra_scons "CFLAGS=-O2" must be a plain key=value argument)"},
      {"extra argument without a value", [](BuildSpec& s) { s.ExtraSCons = {"use_llvm="}; },
       R"(extra_scons "use_llvm=" must be a plain key=value argument)"},
      {"extra argument repeated",
       [](BuildSpec& s) {
         // A repeat is judged by the key, so a=1 and a=2 clash even though their values differ and
         // b=x stands between them.
         s.ExtraSCons = {"a=1", "b=x", "a=2"};
       },
       R"(extra_scons repeats setting "a")"},
      {"extra argument disables a requested module",
       [](BuildSpec& s) {
         s.Modules = {{"foo", "", ""}};
         // The argument is well formed and is refused only because foo is requested. With the
         // value yes, or without the request, the valid rows below accept the same key.
         s.ExtraSCons = {"module_foo_enabled=no"};
       },
       R"(extra_scons disables selected module "foo")"},
      {"extra argument sets a pipeline key",
       [](BuildSpec& s) { s.ExtraSCons = {"platform=windows"}; },
       R"(extra_scons "platform" overrides a pipeline-managed setting)"},
      {"extra argument sets the mono switch",
       [](BuildSpec& s) { s.ExtraSCons = {"module_mono_enabled=yes"}; },
       R"(extra_scons "module_mono_enabled" overrides a pipeline-managed setting)"},

      // Valid requests.
      {"minimal", [](BuildSpec&) {}, ""},
      {"runtime and precision written out",
       [](BuildSpec& s) {
         s.Runtime = "mono";
         s.Precision = "double";
       },
       ""},
      {"macos universal",
       [](BuildSpec& s) {
         s.Platform = "macos";
         // The same arch is refused for linuxbsd above; macos is the one platform whose table row
         // lists it.
         s.Arch = "universal";
       },
       ""},
      {"linuxbsd arm64", [](BuildSpec& s) { s.Arch = "arm64"; }, ""},
      {"module with neither version nor ref",
       [](BuildSpec& s) {
         // A module may be named without saying which version is wanted; the rule only forbids
         // giving both a version and a ref.
         s.Modules = {{"foo", "", ""}};
       },
       ""},
      {"module version of 128 characters",
       [](BuildSpec& s) {
         // The longest label accepted, paired with the refused one of 129 above.
         s.Modules = {{"foo", std::string(128, 'a'), ""}};
       },
       ""},
      {"module ref",
       [](BuildSpec& s) {
         s.Modules = {{"foo_2", "", "refs/heads/main"}};
       },
       ""},
      {"requested module enabled by an extra argument",
       [](BuildSpec& s) {
         s.Modules = {{"foo", "", ""}};
         s.ExtraSCons = {"module_foo_enabled=yes"};
       },
       ""},
      {"other module disabled by an extra argument",
       [](BuildSpec& s) {
         s.ExtraSCons = {"module_foo_enabled=no", "use_llvm=yes"};
       },
       ""},
      {"extra argument with a path value",
       [](BuildSpec& s) { s.ExtraSCons = {"build_profile=/tmp/a,b+c.d-e_f"}; }, ""},
      {"extra_scons without an options object",
       [](BuildSpec& s) { s.ExtraSCons = {"use_llvm=yes"}; }, ""},
      {"no 3D for a template",
       [](BuildSpec& s) {
         // Changing the target away from the editor is what makes 3D optional. The backends stay
         // unwritten and so count as enabled.
         s.Target = "template_debug";
         s.Options = Options{{"enable_3d", false}};
       },
       ""},
      {"vulkan off alone",
       [](BuildSpec& s) {
         s.Options = Options{{"vulkan", false}};
       },
       ""},
      {"option disables a module that is not requested",
       [](BuildSpec& s) {
         s.Options = Options{{"module_regex_enabled", "disabled"}};
       },
       ""},
      {"catalog fields are not checked",
       [](BuildSpec& s) {
         // Validate looks at the request alone. The revision is compared with the catalog snapshot
         // during admission, in CheckCatalogBuild.
         s.CatalogRevision = "<not a revision>";
         s.GodotVersionID = -5;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSpec s = Base();
    c.edit(s);
    // Copied after the edit, so the comparison at the end of the loop shows that Validate leaves
    // the request as it got it, for instance without writing defaults into it.
    const BuildSpec before = s;
    Status st = Validate(s);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // An assertion, not an expectation, because reading the error below needs one to exist. A
      // failure here ends the test, and later rows do not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.want);
    }
    EXPECT_EQ(s, before);
  }
}

TEST(PatternsTest, GitRefsAndModuleNames) {
  EXPECT_TRUE(ValidGitRef("v4.3-stable"));
  EXPECT_TRUE(ValidGitRef("refs/heads/feature_x"));
  // The length limit is 128 characters, tested on both sides.
  EXPECT_TRUE(ValidGitRef(std::string(128, '0')));
  EXPECT_FALSE(ValidGitRef(std::string(129, '0')));
  EXPECT_FALSE(ValidGitRef(""));
  EXPECT_FALSE(ValidGitRef(".hidden"));
  // A trailing newline must fail too; a pattern whose end anchor matches before a final newline
  // would let it through.
  EXPECT_FALSE(ValidGitRef("main\n"));
  EXPECT_FALSE(ValidGitRef("a b"));
  EXPECT_FALSE(ValidGitRef("a~1"));

  EXPECT_TRUE(ValidModuleName("a"));
  EXPECT_TRUE(ValidModuleName("spine_godot2"));
  // One letter and 63 underscores make 64 characters, the longest name accepted; the next line but
  // one has 65.
  EXPECT_TRUE(ValidModuleName("a" + std::string(63, '_')));
  EXPECT_FALSE(ValidModuleName("a" + std::string(64, '_')));
  EXPECT_FALSE(ValidModuleName(""));
  EXPECT_FALSE(ValidModuleName("_a"));
  EXPECT_FALSE(ValidModuleName("2a"));
  EXPECT_FALSE(ValidModuleName("a-b"));
  EXPECT_FALSE(ValidModuleName("Abc"));
}

TEST(CacheKeyTest, GoldenText) {
  // The text is kept beside its hash because a changed hash alone does not show what moved.
  // Admission stores the key as the request hash and compares it on a replay, so changing this
  // text would turn a replay of an earlier submission into a conflict.
  struct Case {
    std::string name;
    BuildSpec spec;
    std::string text;  // the normalised JSON text
    std::string key;   // its SHA-256, computed with sha256sum
  };
  BuildSpec full = Base();
  // Given out of order on purpose: the expected text has optimize before vulkan.
  full.Options = Options{{"vulkan", false}, {"optimize", "size"}};
  full.GodotVersionID = 42;
  full.CatalogRevision = "abc";
  full.GodotRef = "master";
  full.Platform = "windows";
  full.Runtime = "mono";
  full.Target = "template_release";
  full.Precision = "double";
  // Normalising sorts modules by name, so alpha comes out before zeta, and an empty version or ref
  // is left out of its object.
  full.Modules = {{"zeta", "1.0", ""}, {"alpha", "", "refs/heads/main"}};
  full.DisableDefaultModules = true;
  // Kept as given in the expected text, b=2 before a=1, unlike the modules.
  full.ExtraSCons = {"b=2", "a=1"};

  BuildSpec escapes = Base();
  // Fixes how numbers are spelled, 1.0 as 1 and 1e21 as 1e+21, and shows that keys are sorted
  // inside nested objects too while a null member stays.
  escapes.Options = Options{
      {"n", 1.0}, {"big", 1e21}, {"obj", nlohmann::json::parse(R"({"b":null,"a":[true,"<"]})")}};
  // Three cases in one string: an accented letter stays as raw UTF-8, the line separator U+2028
  // becomes an escape, and the invalid byte 0xff becomes the replacement character, so text that
  // is not valid UTF-8 still gets a key.
  escapes.CatalogRevision = "caf\xc3\xa9 \xe2\x80\xa8 \xff";
  escapes.GodotRef = "<a&b>";
  escapes.Platform = "macos";
  escapes.Arch = "universal";

  const std::vector<Case> cases = {
      {"minimal", Base(),
       R"({"godot_ref":"4.3-stable","platform":"linuxbsd","arch":"x86_64","runtime":"standard",)"
       R"("target":"editor","precision":"single"})",
       "50fe1630d3d3248f7d1fa7ab6e415ded5e23e93594766319af29b99d41c820a7"},
      {"every member", full,
       R"({"options":{"optimize":"size","vulkan":false},"godot_version_id":42,)"
       R"("catalog_revision":"abc","godot_ref":"master","platform":"windows","arch":"x86_64",)"
       R"("runtime":"mono","target":"template_release","precision":"double",)"
       R"("modules":[{"name":"alpha","ref":"refs/heads/main"},{"name":"zeta","version":"1.0"}],)"
       R"("disable_default_modules":true,"extra_scons":["b=2","a=1"]})",
       "17d2f11e75791347edcac191d70b6b29c40c0bbe03a90c77f7a49df834792be8"},
      {"escapes and numbers", escapes,
       R"({"options":{"big":1e+21,"n":1,"obj":{"a":[true,"\u003c"],"b":null}},)"
       "\"catalog_revision\":\"caf\xc3\xa9 \\u2028 \\ufffd\","
       R"("godot_ref":"\u003ca\u0026b\u003e","platform":"macos","arch":"universal",)"
       R"("runtime":"standard","target":"editor","precision":"single"})",
       "54ca8a8ad140524c5dec0d0e644d91f1af51fc97ce9a2159b068c42470b439c5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJsonString(normalized(c.spec)), c.text);
    EXPECT_EQ(CacheKey(c.spec), c.key);
  }
}

TEST(CacheKeyTest, SpellingAndContent) {
  const std::string base_key = CacheKey(Base());
  // The flag says whether the edited request must share the base key, so one loop covers both
  // spellings that must not matter and content that must.
  struct Case {
    std::string name;
    std::function<void(BuildSpec&)> edit;
    bool same;
  };
  const std::vector<Case> cases = {
      {"runtime and precision written at their defaults",
       [](BuildSpec& s) {
         s.Runtime = "standard";
         s.Precision = "single";
       },
       true},
      {"empty options object", [](BuildSpec& s) { s.Options = Options{}; }, true},
      {"empty lists",
       [](BuildSpec& s) {
         // Empty lists are left out of the normalised text, just like lists that were not set.
         s.Modules = {};
         s.ExtraSCons = {};
       },
       true},
      {"options written at their defaults",
       [](BuildSpec& s) { s.Options = NormalizeOptions(std::nullopt).value(); }, false},
      {"one option at its default",
       [](BuildSpec& s) {
         // The key covers the options as written and does not fill in or drop defaults. Callers
         // that want both spellings to share a key must run NormalizeOptions first, as
         // AdmitAnonymous does for catalog builds.
         s.Options = Options{{"lto", "none"}};
       },
       false},
      {"runtime", [](BuildSpec& s) { s.Runtime = "mono"; }, false},
      {"precision", [](BuildSpec& s) { s.Precision = "double"; }, false},
      {"godot_version_id", [](BuildSpec& s) { s.GodotVersionID = 1; }, false},
      {"catalog_revision", [](BuildSpec& s) { s.CatalogRevision = "r"; }, false},
      {"godot_ref", [](BuildSpec& s) { s.GodotRef = "4.3"; }, false},
      {"platform", [](BuildSpec& s) { s.Platform = "macos"; }, false},
      {"arch", [](BuildSpec& s) { s.Arch = "arm64"; }, false},
      {"target", [](BuildSpec& s) { s.Target = "template_debug"; }, false},
      {"modules",
       [](BuildSpec& s) {
         s.Modules = {{"foo", "", ""}};
       },
       false},
      {"disable_default_modules", [](BuildSpec& s) { s.DisableDefaultModules = true; }, false},
      {"extra_scons", [](BuildSpec& s) { s.ExtraSCons = {"a=1"}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSpec s = Base();
    c.edit(s);
    EXPECT_EQ(CacheKey(s) == base_key, c.same);
  }

  BuildSpec a = Base();
  // The same two modules in opposite order must give one key, since normalising sorts them.
  a.Modules = {{"foo", "1.0", ""}, {"bar", "", "main"}};
  BuildSpec b = Base();
  b.Modules = {{"bar", "", "main"}, {"foo", "1.0", ""}};
  EXPECT_EQ(CacheKey(a), CacheKey(b));
  // Index 1 of b is foo, so the two requests now differ only in 1.0 against 1.1, and sorting must
  // not hide that.
  b.Modules[1].Version = "1.1";
  EXPECT_NE(CacheKey(a), CacheKey(b));
  EXPECT_EQ(a.Modules[0].Name, "foo");  // the caller's order is kept

  a = Base();
  b = Base();
  // Order counts for extra arguments: the same two settings swapped make a different key.
  a.ExtraSCons = {"a=1", "b=2"};
  b.ExtraSCons = {"b=2", "a=1"};
  EXPECT_NE(CacheKey(a), CacheKey(b));
}

TEST(JsonTest, DecodeStrict) {
  const std::string body =
      R"({"options":{"lto":"full","debug_symbols":true},"godot_version_id":9,)"
      R"("catalog_revision":"rev","godot_ref":"4.3","platform":"macos","arch":"arm64",)"
      R"("runtime":"mono","target":"editor","precision":"double",)"
      R"("modules":[{"name":"b","version":"1.0"},{"name":"a","ref":"main"}],)"
      R"("disable_default_modules":true,"extra_scons":["x=1"]})";
  BuildSpec s;
  ASSERT_TRUE(DecodeJson(body, &s, /*strict=*/true).has_value());
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(s.Options, (Options{{"lto", "full"}, {"debug_symbols", true}}));
  EXPECT_EQ(s.GodotVersionID, 9);
  EXPECT_EQ(s.Runtime, "mono");
  // Decoding keeps the posted order, b before a; sorting belongs to normalising.
  EXPECT_EQ(s.Modules, (std::vector<ModuleRef>{{"b", "1.0", ""}, {"a", "", "main"}}));
  EXPECT_TRUE(s.DisableDefaultModules);
  EXPECT_EQ(s.ExtraSCons, std::vector<std::string>{"x=1"});
  // The JSON form writes the members back in their order: the posted text comes back as it was,
  // apart from the sorted option keys.
  EXPECT_EQ(ToJsonString(s),
            R"({"options":{"debug_symbols":true,"lto":"full"},"godot_version_id":9,)"
            R"("catalog_revision":"rev","godot_ref":"4.3","platform":"macos","arch":"arm64",)"
            R"("runtime":"mono","target":"editor","precision":"double",)"
            R"("modules":[{"name":"b","version":"1.0"},{"name":"a","ref":"main"}],)"
            R"("disable_default_modules":true,"extra_scons":["x=1"]})");

  // null and absent options are both absent; an empty object is present.
  BuildSpec null_options;
  ASSERT_TRUE(DecodeJson(R"({"options":null,"godot_ref":"x"})", &null_options, true).has_value());
  EXPECT_FALSE(null_options.Options.has_value());
  BuildSpec empty_options;
  ASSERT_TRUE(DecodeJson(R"({"options":{},"godot_ref":"x"})", &empty_options, true).has_value());
  ASSERT_TRUE(empty_options.Options.has_value());
  EXPECT_TRUE(empty_options.Options->empty());
  // Writing drops an empty options object, so the difference between empty and absent, which
  // Validate acts on when extra_scons is given, does not survive being written out.
  EXPECT_EQ(ToJsonString(empty_options), ToJsonString(null_options));

  // Option values of any kind decode; the option rules refuse them.
  BuildSpec odd;
  ASSERT_TRUE(DecodeJson(R"({"options":{"vulkan":[1]},"godot_ref":"x"})", &odd, true).has_value());
  // Platform and other members are missing as well, but the option rules run first, so the message
  // is about vulkan.
  EXPECT_EQ(Validate(odd).error().Text(), "options.vulkan must be a boolean");

  BuildSpec bad;
  // Strict decoding reaches into list elements, and the message gives the full path with its
  // index.
  Status unknown = DecodeJson(R"({"godot_ref":"x","modules":[{"name":"a","tag":"v1"}]})", &bad,
                              /*strict=*/true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), R"(json: unknown field "modules[0].tag")");
  Status wrong = DecodeJson(R"({"godot_version_id":"9"})", &bad, /*strict=*/true);
  ASSERT_FALSE(wrong.has_value());
  // Only the member's name is required in the message, so the rest of its wording is free to
  // change.
  EXPECT_NE(wrong.error().Text().find("godot_version_id"), std::string::npos);
}

TEST(ParseEngineVersionTest, Labels) {
  struct Case {
    std::string text;
    std::optional<EngineVersion> want;
  };
  // A lower-case v is optional, the minor number is required, and a missing patch reads as 0, so
  // 4.3 and 04.03.00 give the same value. 2147483647 is the largest number accepted and one more
  // is refused; the long run of nines would overflow even a signed 64-bit integer, so the parser
  // has to refuse it rather than wrap.
  const std::vector<Case> cases = {
      {"v4.3", EngineVersion{4, 3, 0, ""}},
      {"4.3", EngineVersion{4, 3, 0, ""}},
      {"4.3.1-rc2", EngineVersion{4, 3, 1, "rc2"}},
      {"4.3-stable", EngineVersion{4, 3, 0, "stable"}},
      {"04.03.00", EngineVersion{4, 3, 0, ""}},
      {"2147483647.0", EngineVersion{2147483647, 0, 0, ""}},
      {"4", std::nullopt},
      {"4.3-rc.1", std::nullopt},
      {"V4.3", std::nullopt},
      {"4.3-", std::nullopt},
      {"4.3.1.2", std::nullopt},
      {" 4.3", std::nullopt},
      {"4.3\n", std::nullopt},
      {"4.\xd9\xa3", std::nullopt},  // a non-ASCII digit
      {"2147483648.0", std::nullopt},
      {"4.99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseEngineVersion(c.text), c.want);
  }
}

TEST(ValidateDonationURLTest, Links) {
  struct Case {
    std::string url;
    bool ok;
  };
  // An empty link is accepted, so the field may be left blank. The scheme is matched without
  // regard to case, and a port, an IPv6 literal and raw UTF-8 in the path are allowed. Refused are
  // user information, even an empty one before the @, whitespace and line breaks, a missing host,
  // a port that is not a number and a malformed percent escape.
  const std::vector<Case> cases = {
      {"", true},
      {"https://example.com/donate", true},
      {"HTTPS://Example.com:8443/x?y=1#z", true},
      {"https://[::1]/x", true},
      {"https://example.com/caf\xc3\xa9", true},
      {"http://example.com/donate", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\r\n", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https:example.com", false},
      {"//example.com/", false},
      {"example.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com:port/", false},
      {"https://example.com/%zz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Status st = ValidateDonationURL(c.url);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st.has_value()) {
      // There is one message for all refusals, so it does not tell which rule failed.
      EXPECT_EQ(st.error().Text(),
                "donation_url must be an absolute HTTPS URL without credentials");
    }
  }
}

TEST(KindsTest, CombinationTables) {
  EXPECT_EQ(archesFor("linuxbsd"), (std::vector<std::string>{"x86_64", "arm64"}));
  EXPECT_EQ(archesFor("windows"), (std::vector<std::string>{"x86_64"}));
  EXPECT_EQ(archesFor("macos"), (std::vector<std::string>{"x86_64", "arm64", "universal"}));
  // An unknown platform gives an empty list rather than an error, so callers can treat it as
  // supporting nothing.
  EXPECT_TRUE(archesFor("android").empty());
  for (const char* platform : {"linuxbsd", "windows", "macos"}) {
    EXPECT_EQ(runtimesFor(platform), (std::vector<std::string>{"standard", "mono"}));
  }
  EXPECT_TRUE(runtimesFor("").empty());
}

// The lists and the per-platform table are one vocabulary: a platform added to the list without
// its row (or a row naming an arch or runtime outside the lists) would accept nothing, or
// something nothing else knows.
TEST(KindsTest, ListsAndTableAgree) {
  // Copied into a vector so that the comparison also fixes the order and works whatever container
  // the constant uses.
  EXPECT_EQ(std::vector<std::string_view>(kPlatforms.begin(), kPlatforms.end()),
            (std::vector<std::string_view>{"linuxbsd", "windows", "macos"}));
  EXPECT_EQ(std::vector<std::string_view>(kArches.begin(), kArches.end()),
            (std::vector<std::string_view>{"x86_64", "arm64", "universal"}));
  EXPECT_EQ(std::vector<std::string_view>(kMachineArches.begin(), kMachineArches.end()),
            (std::vector<std::string_view>{"x86_64", "arm64"}));
  EXPECT_EQ(std::vector<std::string_view>(kRuntimes.begin(), kRuntimes.end()),
            (std::vector<std::string_view>{"standard", "mono"}));
  // Generic over the list type, because it is used on several of the constant lists.
  const auto in = [](const auto& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  for (std::string_view platform : kPlatforms) {
    SCOPED_TRACE(platform);
    EXPECT_FALSE(archesFor(platform).empty());
    EXPECT_FALSE(runtimesFor(platform).empty());
    for (const std::string& arch : archesFor(platform)) EXPECT_TRUE(in(kArches, arch)) << arch;
    for (const std::string& runtime : runtimesFor(platform)) {
      EXPECT_TRUE(in(kRuntimes, runtime)) << runtime;
    }
  }
  // Machine arches must be a subset of the arches a request can name; universal is the one left
  // out.
  for (std::string_view arch : kMachineArches) EXPECT_TRUE(in(kArches, arch)) << arch;
  EXPECT_FALSE(in(kMachineArches, kArchUniversal));
}

}  // namespace
}  // namespace cvn::spec
