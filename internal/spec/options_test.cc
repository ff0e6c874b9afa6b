/*
 * Pins the option table, the merge over defaults and the resulting SCons arguments to literal
 * values, so a change in any of them fails a comparison. The table tests serialise the definitions
 * and read them back, the merge tests compare whole option maps or exact error texts, and the
 * argument tests pass a BuildSpec straight to OptionArgs without running Validate. The last test
 * also sends the spec through its own JSON form. The literals overlap: a changed default has to be
 * edited in the table text, the default map and the expected arguments together.
 */
#include "internal/spec/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace cvn::spec {
namespace {

using Args = std::vector<std::string>;

// The published table, byte for byte: it is frozen into every catalog snapshot and so into its
// revision.
TEST(PublicOptionsTest, Table) {
  std::string text;
  {
    JsonWriter w(&text);
    w.Array(PublicOptions(), [](JsonWriter& out, const OptionDefinition& d) { ToJson(out, d); });
    ASSERT_TRUE(w.Finish().has_value());
  }
  // Adjacent raw literals join into one string, so the line breaks here add no characters. The
  // four boolean options carry no "values" member; the five enum options list theirs with the
  // default among them.
  EXPECT_EQ(
      text,
      R"([{"key":"optimize","label":"Optimization","description":"Size favors smaller downloads; )"
      R"(speed favors runtime performance.","kind":"enum","default":"auto","values":["auto",)"
      R"("none","debug","speed","speed_trace","size"]},)"
      R"({"key":"lto","label":"Link-time optimization","description":"Full optimization )"
      R"(increases build time and memory use.","kind":"enum","default":"none","values":["none",)"
      R"("auto","full"]},)"
      R"({"key":"debug_symbols","label":"Debug symbols","description":"Include symbols for )"
      R"(debugging; this increases the download size.","kind":"boolean","default":false},)"
      R"({"key":"enable_3d","label":"3D features","description":"Disable only for 2D export )"
      R"(templates. Editors require 3D.","kind":"boolean","default":true},)"
      R"({"key":"vulkan","label":"Vulkan renderer","description":"Supports Forward+ and Mobile )"
      R"(rendering.","kind":"boolean","default":true},)"
      R"({"key":"opengl3","label":"OpenGL renderer","description":"Supports Compatibility )"
      R"(rendering on older hardware.","kind":"boolean","default":true},)"
      R"({"key":"module_gdscript_enabled","label":"GDScript","description":"Default follows the )"
      R"(module-default setting.","kind":"enum","default":"default","values":["default",)"
      R"("enabled","disabled"]},)"
      R"({"key":"module_regex_enabled","label":"Regular expressions","description":"Default )"
      R"(follows the module-default setting.","kind":"enum","default":"default","values":[)"
      R"("default","enabled","disabled"]},)"
      R"({"key":"module_zip_enabled","label":"ZIP support","description":"Default follows the )"
      R"(module-default setting.","kind":"enum","default":"default","values":["default",)"
      R"("enabled","disabled"]}])");

  // Each call is a fresh copy.
  std::vector<OptionDefinition> mine = PublicOptions();
  mine[0].Label = "changed";
  mine.pop_back();
  EXPECT_EQ(PublicOptions().size(), 9u);
  EXPECT_EQ(PublicOptions()[0].Label, "Optimization");
}

TEST(PublicOptionsTest, JsonRoundTrip) {
  std::vector<OptionDefinition> back;
  std::string text;
  {
    JsonWriter w(&text);
    w.Array(PublicOptions(), [](JsonWriter& out, const OptionDefinition& d) { ToJson(out, d); });
  }
  // Strict decoding refuses unknown members, so a member that ToJson writes and FromJson does not
  // read fails here. The comparison below also covers the JSON type of Default: false and the text
  // "false" would differ.
  ASSERT_TRUE(DecodeJson(text, &back, /*strict=*/true).has_value());
  EXPECT_EQ(back, PublicOptions());
}

TEST(NormalizeOptionsTest, MergesOverDefaults) {
  const Options defaults = {
      {"optimize", "auto"},
      {"lto", "none"},
      {"debug_symbols", false},
      {"enable_3d", true},
      {"vulkan", true},
      {"opengl3", true},
      {"module_gdscript_enabled", "default"},
      {"module_regex_enabled", "default"},
      {"module_zip_enabled", "default"},
  };
  // Absent and empty merge to the same nine values; the two cases part only in OptionArgs.
  EXPECT_EQ(NormalizeOptions(std::nullopt).value(), defaults);
  EXPECT_EQ(NormalizeOptions(Options{}).value(), defaults);

  const Options requested = {{"lto", "full"}, {"vulkan", false}};
  Options want = defaults;
  want["lto"] = "full";
  want["vulkan"] = false;
  EXPECT_EQ(NormalizeOptions(requested).value(), want);
  // The merge fills a map of its own, so the request still holds just the two keys that were set.
  EXPECT_EQ(requested.size(), 2u);

  // Several bad keys: the first in key order is reported.
  Result<Options> bad = NormalizeOptions(Options{{"zzz", 1}, {"lto", 3}});
  // "lto" sorts before "zzz", so its bad value is reported and the unknown key is not mentioned.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "options.lto has an unsupported value");
  // A JSON null is a value of the wrong type, not a way of leaving the option out.
  bad = NormalizeOptions(Options{{"enable_3d", nullptr}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "options.enable_3d must be a boolean");
  // Enum texts are compared case-sensitively: "enabled" is listed, "Enabled" is not. The next case
  // shows the same for keys.
  bad = NormalizeOptions(Options{{"module_zip_enabled", "Enabled"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "options.module_zip_enabled has an unsupported value");
  bad = NormalizeOptions(Options{{"Optimize", "auto"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(unsupported option "Optimize")");
}

TEST(OptionArgsTest, Arguments) {
  // Nine options give six arguments here, since the three module options add nothing at "default".
  // The 3D option appears negated: enable_3d is true, so disable_3d is "no".
  const Args defaults = {"optimize=auto", "lto=none",   "debug_symbols=no",
                         "disable_3d=no", "vulkan=yes", "opengl3=yes"};
  struct Case {
    std::string name;
    std::optional<Options> options;
    Args want;
  };
  const std::vector<Case> cases = {
      {"no options object", std::nullopt, {}},
      {"empty options object", Options{}, defaults},
      {"everything set",
       Options{{"optimize", "speed_trace"},
               {"lto", "full"},
               {"debug_symbols", true},
               {"enable_3d", false},
               {"vulkan", false},
               {"opengl3", true},
               {"module_gdscript_enabled", "enabled"},
               {"module_regex_enabled", "disabled"},
               {"module_zip_enabled", "default"}},
       {"optimize=speed_trace", "lto=full", "debug_symbols=yes", "disable_3d=yes", "vulkan=no",
        "opengl3=yes", "module_gdscript_enabled=yes", "module_regex_enabled=no"}},
      {"module enabled",
       Options{{"module_regex_enabled", "enabled"}},
       {"optimize=auto", "lto=none", "debug_symbols=no", "disable_3d=no", "vulkan=yes",
        "opengl3=yes", "module_regex_enabled=yes"}},
      {"options that do not normalise", Options{{"bogus", true}}, {}},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop continue after a mismatch, so the trace is what ties a failure to
    // its row.
    SCOPED_TRACE(c.name);
    BuildSpec s;
    s.Target = "template_release";
    s.Options = c.options;
    // The row with an unknown key gets as far as OptionArgs because nothing validates it first;
    // the outcome is an empty list, not an error.
    EXPECT_EQ(OptionArgs(s), c.want);
  }
}

// An empty options object is left out of the JSON form, so after a store round trip it is absent
// and passes no arguments.
TEST(OptionArgsTest, EmptyObjectDoesNotSurviveRoundTrip) {
  BuildSpec s;
  s.Options = Options{};
  // Before the round trip the object is present, so the six default arguments appear.
  EXPECT_EQ(OptionArgs(s).size(), 6u);
  BuildSpec back;
  // Decoding does not validate, which is why a spec with an empty ref, platform and target can
  // make this trip.
  ASSERT_TRUE(DecodeJson(ToJsonString(s), &back, /*strict=*/true).has_value());
  EXPECT_FALSE(back.Options.has_value());
  EXPECT_TRUE(OptionArgs(back).empty());
}

}  // namespace
}  // namespace cvn::spec
