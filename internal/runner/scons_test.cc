/*
 * Checks how a job's request and workspace become the module list, SCons arguments, image names,
 * artifact filter and mono version suffix for a builder container. Most tests walk a table of
 * cases whose specs start from one valid Linux editor request and differ in a few fields, with
 * workspaces put together in memory from hand-made module resolutions. Results are compared as
 * whole values: argument vectors with their order, error texts word for word, digests as fixed
 * strings. A change to any wording, order or hashed field therefore has to be made here as well.
 */
#include "internal/runner/scons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/catalog/catalog.h"
#include "internal/job/job.h"
#include "internal/job/workspace.h"
#include "internal/spec/build_spec_test.h"
#include "internal/spec/spec.h"

namespace cvn::runner {
namespace {

using Args = std::vector<std::string>;

// The expected suffixes in SuffixOfKnownInputs are hashes over a text that contains this value, so
// changing it invalidates all of them.
constexpr std::string_view kEngineCommit = "0123456789abcdef0123456789abcdef01234567";

// The starting point of the specs in these tests. Each call returns a fresh value, so a test can
// change its copy without affecting another.
spec::BuildSpec LinuxEditor() { return spec::ValidBuildSpec(); }

// Takes the spec by value, so the caller's copy keeps its runtime. Only the runtime changes;
// platform, target and the rest stay those of the argument.
spec::BuildSpec Mono(spec::BuildSpec s = LinuxEditor()) {
  s.Runtime = "mono";
  return s;
}

// A resolved module named `name` whose catalog path is `path` (empty: "modules/<name>").
job::ModuleResolution Module(std::string name, std::string path = "", std::string commit = "") {
  job::ModuleResolution r;
  // DestPath has to be filled first: it reads `name`, which the next statement moves away.
  r.DestPath = path.empty() ? "modules/" + name : std::move(path);
  r.Name = std::move(name);
  r.Commit = std::move(commit);
  return r;
}

// Passing an empty list gives a workspace that has an engine commit but no resolved modules, which
// the digest tests use for builds without modules.
job::Workspace WithModules(std::vector<job::ModuleResolution> modules) {
  job::Workspace ws;
  ws.Dir = "/data/workspaces/01JOB";
  ws.GodotCommit = std::string(kEngineCommit);
  ws.Modules = std::move(modules);
  return ws;
}

// The module names of `s` in their stored order, so callers can check order as well as content.
std::vector<std::string> Names(const spec::BuildSpec& s) {
  std::vector<std::string> names;
  for (const spec::ModuleRef& m : s.Modules) {
    // An entry rewritten from the workspace carries a directory name only. EXPECT records a
    // leftover version or ref and lets the loop go on, so the names are still collected.
    EXPECT_TRUE(m.Version.empty() && m.Ref.empty()) << m.Name;
    names.push_back(m.Name);
  }
  return names;
}

// --- workspaceSpec -------------------------------------------------------------------------

TEST(WorkspaceSpecTest, DestinationMustBeOneCleanElementUnderModules) {
  struct Case {
    std::string path;   // the catalog path of module "foo"
    std::string error;  // empty: accepted
    std::vector<std::string> enabled;
  };
  // The empty path falls back to "modules/foo" in Module(), so the first row covers the default
  // destination. "modules/." and "modules/.." have a single element after the prefix but no
  // directory of their own below modules, and "modules//a" or "modules/./a" would need cleaning
  // first; all are refused, not normalised.
  const std::vector<Case> cases = {
      {"", "", {"foo"}},
      {"modules/bar", "", {"bar"}},
      {"modules/", R"(module "foo" has unsupported build destination "modules/")", {}},
      {"modules/.", R"(module "foo" has unsupported build destination "modules/.")", {}},
      {"modules/..", R"(module "foo" has unsupported build destination "modules/..")", {}},
      {"modules/a/b", R"(module "foo" has unsupported build destination "modules/a/b")", {}},
      {"modules//a", R"(module "foo" has unsupported build destination "modules//a")", {}},
      {"modules/a/", R"(module "foo" has unsupported build destination "modules/a/")", {}},
      {"modules/./a", R"(module "foo" has unsupported build destination "modules/./a")", {}},
      {"modules", R"(module "foo" has unsupported build destination "modules")", {}},
      {"thirdparty/foo", R"(module "foo" has unsupported build destination "thirdparty/foo")", {}},
      {"/modules/foo", R"(module "foo" has unsupported build destination "/modules/foo")", {}},
      {"modules/../x", R"(module "foo" has unsupported build destination "modules/../x")", {}},
      // A clean destination whose directory is not a module identifier fails validation.
      {"modules/Foo", R"(module name "Foo" is not a valid module identifier)", {}},
  };
  // The module is called "foo" in every row, so an accepted "modules/bar" yielding "bar" proves
  // that the name comes from the directory, while the destination errors still quote the catalog
  // name.
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    Result<spec::BuildSpec> got =
        workspaceSpec(WithModules({Module("foo", c.path)}), LinuxEditor());
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so the value is not read from a result that holds an
      // error.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Names(*got), c.enabled);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(WorkspaceSpecTest, ReplacesModulesByWorkspaceDirectoriesKeepingTheRest) {
  spec::BuildSpec s = LinuxEditor();
  // The version is set on purpose: Names() then shows that the rewritten "foo" entry no longer
  // carries it.
  s.Modules = {{.Name = "foo", .Version = "1.2.0", .Ref = ""}};
  s.ExtraSCons = {"custom_flag=yes"};
  // Selection order: the requirement first; a second module in the same directory is dropped.
  const job::Workspace ws = WithModules(
      {Module("dep", "modules/dep_dir"), Module("foo"), Module("foo_fork", "modules/foo")});
  // The destinations are dep_dir, foo and foo again. The third repeats a directory already listed,
  // so two entries remain, in workspace order and not sorted.
  Result<spec::BuildSpec> got = workspaceSpec(ws, s);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"dep_dir", "foo"}));
  spec::BuildSpec rest = *got;
  // Putting the original list back lets one comparison cover all the remaining fields, including
  // the extra argument set above.
  rest.Modules = s.Modules;
  EXPECT_EQ(rest, s) << "only the module list changes";

  // The first offending module in workspace order is named.
  got = workspaceSpec(
      WithModules({Module("ok"), Module("deep", "modules/a/b"), Module("outside", "x/y")}), s);
  // Both "deep" and "outside" have a bad destination and "ok" a good one; only the first bad one
  // is reported.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(module "deep" has unsupported build destination "modules/a/b")");
}

TEST(WorkspaceSpecTest, ValidatesTheRewrittenRequest) {
  // Without resolved modules the request stays as it is but is still validated.
  spec::BuildSpec plain = LinuxEditor();
  plain.Modules = {{.Name = "foo", .Version = "", .Ref = ""}};
  // A default workspace has no resolved modules, so the request's own list is kept, unlike the
  // rewritten lists above.
  Result<spec::BuildSpec> got = workspaceSpec(job::Workspace{}, plain);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, plain);
  spec::BuildSpec no_ref = LinuxEditor();
  // Clearing a required field shows that validation also runs when there was nothing to rewrite.
  no_ref.GodotRef.clear();
  got = workspaceSpec(job::Workspace{}, no_ref);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "godot_ref is required");

  // A module that selection added as a requirement is now subject to the request's rules.
  spec::BuildSpec extra = LinuxEditor();
  extra.Modules = {{.Name = "foo", .Version = "", .Ref = ""}};
  // The request itself selects only "foo", so this argument conflicts with nothing in it. The
  // conflict appears once the workspace adds "bar" to the module list.
  extra.ExtraSCons = {"module_bar_enabled=no"};
  got = workspaceSpec(WithModules({Module("bar"), Module("foo")}), extra);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(extra_scons disables selected module "bar")");

  spec::BuildSpec options = LinuxEditor();
  options.Modules = {{.Name = "foo", .Version = "", .Ref = ""}};
  // The option names the directory "regex", not the catalog name "regex_tools". It conflicts only
  // because the rewritten list holds directory names.
  options.Options = spec::Options{{"module_regex_enabled", "disabled"}};
  got =
      workspaceSpec(WithModules({Module("regex_tools", "modules/regex"), Module("foo")}), options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(options disable selected module "regex")");
}

// --- SConsArgs ------------------------------------------------------------------------------

TEST(SConsArgsTest, ArgumentsInOrder) {
  struct Case {
    std::string name;
    int jobs;
    spec::BuildSpec spec;
    Args want;
  };
  spec::BuildSpec mono_foo = Mono();
  mono_foo.Modules = {{.Name = "foo", .Version = "", .Ref = ""}};

  // Sets every part that adds an argument except options, so the row shows how the optional groups
  // follow each other.
  spec::BuildSpec everything = Mono();
  everything.Platform = "windows";
  everything.Target = "template_release";
  everything.Precision = "double";
  everything.DisableDefaultModules = true;
  // Byte order puts upper case first ('B' is 66, 'a' is 97), so the expected order is Beta, alpha,
  // zeta. SConsArgs sorts without validating, which is why a name with a capital can be used here.
  everything.Modules = {{.Name = "zeta", .Version = "", .Ref = ""},
                        {.Name = "alpha", .Version = "2.0", .Ref = ""},
                        {.Name = "Beta", .Version = "", .Ref = ""}};
  // Given in reverse alphabetical order, so sorting them by mistake would fail the test.
  everything.ExtraSCons = {"z_last=1", "a_first=2"};

  spec::BuildSpec options = LinuxEditor();
  // Only two options are set, yet the expected list also holds optimize, debug_symbols and others:
  // once options are present, the ones not given are written with their defaults. The value
  // "disabled" becomes "no" in the argument.
  options.Options = spec::Options{{"lto", "full"}, {"module_regex_enabled", "disabled"}};

  const std::vector<Case> cases = {
      {"plain linux editor",
       8,
       LinuxEditor(),
       {"-j8", "platform=linuxbsd", "arch=x86_64", "target=editor", "precision=single"}},
      {"mono with one module",
       8,
       mono_foo,
       {"-j8", "platform=linuxbsd", "arch=x86_64", "target=editor", "precision=single",
        "module_mono_enabled=yes", "module_foo_enabled=yes"}},
      {"zero jobs",
       0,
       LinuxEditor(),
       {"-j1", "platform=linuxbsd", "arch=x86_64", "target=editor", "precision=single"}},
      {"negative jobs",
       -4,
       LinuxEditor(),
       {"-j1", "platform=linuxbsd", "arch=x86_64", "target=editor", "precision=single"}},
      {"modules by byte order, extra arguments as given",
       32,
       everything,
       {"-j32", "platform=windows", "arch=x86_64", "target=template_release", "precision=double",
        "module_mono_enabled=yes", "modules_enabled_by_default=no", "module_Beta_enabled=yes",
        "module_alpha_enabled=yes", "module_zeta_enabled=yes", "z_last=1", "a_first=2"}},
      {"option arguments in table order",
       2,
       options,
       {"-j2", "platform=linuxbsd", "arch=x86_64", "target=editor", "precision=single",
        "optimize=auto", "lto=full", "debug_symbols=no", "disable_3d=no", "vulkan=yes",
        "opengl3=yes", "module_regex_enabled=no"}},
  };
  // Comparing the whole vector also catches arguments that should be absent, such as
  // module_mono_enabled for a standard build.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SConsArgs(c.jobs, c.spec), c.want);
  }
  EXPECT_EQ(everything.Modules[0].Name, "zeta") << "the caller's module list is not reordered";
}

// --- images ---------------------------------------------------------------------------------

TEST(ImageTagTest, NamesAndRefusals) {
  // One row serves both outcomes: `ok` decides whether `want` is compared with the image name or
  // with the error text.
  struct Case {
    std::string prefix, tag, platform, runtime;
    std::string want;  // the image, or the error text
    bool ok;
  };
  // The prefix is joined as it is, so it has to bring its own separator: "reg/" + "windows" + ":"
  // + "v1" gives "reg/windows:v1". Runtime names are case-sensitive, so "Mono" is refused although
  // "mono" is accepted.
  const std::vector<Case> cases = {
      {"ghcr.io/acme/cvn-", "4.3", "linuxbsd", "", "ghcr.io/acme/cvn-linux:4.3", true},
      {"ghcr.io/acme/cvn-", "", "linuxbsd", "standard", "ghcr.io/acme/cvn-linux:latest", true},
      {"ghcr.io/acme/cvn-", "", "linuxbsd", "mono", "ghcr.io/acme/cvn-linux:latest", true},
      {"reg/", "v1", "windows", "mono", "reg/windows:v1", true},
      {"", "v1", "macos", "", "macos:v1", true},
      {"reg/", "v1", "android", "", R"(no build image for platform "android")", false},
      {"reg/", "v1", "", "", R"(no build image for platform "")", false},
      {"reg/", "v1", "linuxbsd", "Mono", R"(no build image for runtime "Mono")", false},
      // The runtime is checked before the platform.
      {"reg/", "v1", "android", "dotnet", R"(no build image for runtime "dotnet")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + "/" + c.runtime);
    Result<std::string> got = ImageTag(c.prefix, c.tag, c.platform, c.runtime);
    // Has to stop the test on a mismatch, because the next line reads the value or the error
    // according to `ok`, not according to the result itself.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
  // The glue image takes no platform: its name is fixed to the "linux-mono" one, apart from the
  // image that builds the engine.
  EXPECT_EQ(GlueImageTag("reg/cvn-", ""), "reg/cvn-linux-mono:latest");
  EXPECT_EQ(GlueImageTag("reg/cvn-", "4.3"), "reg/cvn-linux-mono:4.3");
}

// Every platform the build model accepts has its row, in the model's order, and nothing else
// does: a platform added to one list and not the other fails here rather than in a build.
TEST(BuilderPlatformsTest, OneRowPerPlatformOfTheBuildModel) {
  std::vector<std::string_view> rows;
  for (const BuilderPlatform& row : BuilderPlatforms()) {
    rows.push_back(row.Platform);
    // Compares addresses, so the lookup must return a pointer into the same table on every call,
    // not to a copy of the row.
    EXPECT_EQ(BuilderPlatformFor(row.Platform), &row);
    EXPECT_FALSE(row.Image.empty()) << row.Platform;
    EXPECT_FALSE(row.ArtifactGlobs.empty()) << row.Platform;
  }
  // Vector equality covers length and order at once, so a missing, extra, repeated or misplaced
  // row fails here.
  EXPECT_EQ(rows, std::vector<std::string_view>(spec::kPlatforms.begin(), spec::kPlatforms.end()));
  EXPECT_EQ(BuilderPlatformFor("android"), nullptr);
  EXPECT_EQ(BuilderPlatformFor(""), nullptr);
}

// --- artifact filter ------------------------------------------------------------------------

TEST(IsArtifactTest, ByPlatform) {
  // `name` is a base name without "bin/", as IsArtifact expects, though the patterns themselves
  // include that directory.
  struct Case {
    std::string platform;
    std::string name;
    bool want;
  };
  // "*" may match nothing, so "godot.macos." passes. "godot.windows.exe" does not: the pattern
  // needs "godot.windows." (14 characters) and then ".exe" (4), 18 in all, and the name has 17.
  // Patterns are anchored at the start, which refuses the "libgodot" name. The macos name ending
  // in ".a" matches its pattern but is refused by its extension.
  const std::vector<Case> cases = {
      {"macos", "godot.macos.editor.universal", true},
      {"macos", "godot.macos.editor.universal.a", false},
      {"macos", "godot.macos.", true},
      {"macos", "godot.linuxbsd.editor.x86_64", false},
      {"windows", "godot.windows.editor.x86_64.exe", true},
      {"windows", "godot.windows.editor.x86_64.console.exe", true},
      {"windows", "godot.windows.editor.x86_64.zip", true},
      {"windows", "godot.windows.editor.x86_64.pdb", false},
      {"windows", "godot.windows.editor.x86_64.lib", false},
      {"windows", "godot.windows.editor.x86_64.EXE", false},
      {"windows", "godot.windows.exe", false},
      {"linuxbsd", "godot.linuxbsd.editor.x86_64", true},
      {"linuxbsd", "godot.linuxbsd.editor.x86_64.mono", true},
      {"linuxbsd", "libgodot.linuxbsd.editor.x86_64.so", false},
      {"linuxbsd", "godot.linuxbsd.editor.x86_64.o", false},
      {"linuxbsd", "godot.linuxbsd.editor.x86_64.os", false},
      {"linuxbsd", "godot.linuxbsd.editor.x86_64.obj", false},
      {"linuxbsd", "godot.linuxbsd.editor.x86_64.dblite", false},
      {"linuxbsd", "godot.linuxbsd.editor.x86_64.nupkg", false},
      // The never-deliverable set is case-sensitive.
      {"linuxbsd", "godot.linuxbsd.editor.x86_64.O", true},
      // "*" does not cross a "/".
      {"linuxbsd", "godot.linuxbsd.a/b", false},
      // Platforms without patterns of their own use the linuxbsd one.
      {"android", "godot.linuxbsd.template_debug.arm64", true},
      {"", "godot.macos.editor.universal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.name);
    // The platform is set directly and not validated, so rows can use "android" or an empty string
    // to reach the linuxbsd fallback.
    spec::BuildSpec s = LinuxEditor();
    s.Platform = c.platform;
    EXPECT_EQ(IsArtifact(c.name, s), c.want);
  }
  // These are the full patterns relative to the engine tree, directory included, in the order the
  // table lists them.
  EXPECT_EQ(ArtifactGlobs("windows"), (Args{"bin/godot.windows.*.exe", "bin/godot.windows.*.zip"}));
  EXPECT_EQ(ArtifactGlobs("macos"), (Args{"bin/godot.macos.*"}));
  EXPECT_EQ(ArtifactGlobs("linuxbsd"), (Args{"bin/godot.linuxbsd.*"}));
}

// --- mono API digest ------------------------------------------------------------------------

TEST(MonoDigestTest, ApiArgsAndApiChanging) {
  spec::BuildSpec s = Mono();
  EXPECT_TRUE(apiArgs(s).empty());
  EXPECT_FALSE(apiChanging(s)) << "a default mono build keeps the default API";

  // The key must begin with "module_" or equal "deprecated". So "xmodule_a" and "deprecated_x" are
  // left out, while "deprecated" without "=" counts because the whole text is then the key. Those
  // kept stay in the given order.
  s.ExtraSCons = {"xmodule_a=1",    "module_text_server_fb_enabled=yes",
                  "deprecated=no",  "deprecated",
                  "deprecated_x=1", "optimize=size"};
  EXPECT_EQ(apiArgs(s), (Args{"module_text_server_fb_enabled=yes", "deprecated=no", "deprecated"}));
  EXPECT_TRUE(apiChanging(s));

  spec::BuildSpec opt = Mono();
  // The lto option also produces an argument, but its key does not qualify, so only the module
  // option is left in front of the extra argument.
  opt.Options = spec::Options{{"module_zip_enabled", "enabled"}, {"lto", "full"}};
  opt.ExtraSCons = {"deprecated=yes"};  // option arguments come first
  EXPECT_EQ(apiArgs(opt), (Args{"module_zip_enabled=yes", "deprecated=yes"}));

  struct Case {
    std::string name;
    spec::BuildSpec spec;
    bool want;
  };
  // From here each spec differs from the default mono build in one respect, so a row that fails
  // points to a single condition.
  spec::BuildSpec with_module = Mono();
  with_module.Modules = {{.Name = "foo", .Version = "", .Ref = ""}};
  spec::BuildSpec no_defaults = Mono();
  no_defaults.DisableDefaultModules = true;
  spec::BuildSpec dbl = Mono();
  dbl.Precision = "double";
  spec::BuildSpec single = Mono();
  single.Precision = "single";
  spec::BuildSpec deprecated = Mono();
  deprecated.ExtraSCons = {"deprecated=no"};
  spec::BuildSpec module_option = Mono();
  module_option.Options = spec::Options{{"module_gdscript_enabled", "disabled"}};
  spec::BuildSpec default_option = Mono();
  // An option left at "default" must yield no API-changing argument, or a build that equals the
  // default one would get a suffix.
  default_option.Options = spec::Options{{"module_gdscript_enabled", "default"}};
  // Combines a module, double precision and a deprecated argument, each of which is enough for a
  // mono build. The runtime alone makes the answer false.
  spec::BuildSpec standard = with_module;
  standard.Runtime = "";
  standard.Precision = "double";
  standard.ExtraSCons = {"deprecated=no"};
  const std::vector<Case> cases = {
      {"module", with_module, true},
      {"default modules disabled", no_defaults, true},
      {"double precision", dbl, true},
      {"explicit single precision", single, false},
      {"deprecated argument", deprecated, true},
      {"module option", module_option, true},
      {"module option at default", default_option, false},
      {"standard runtime", standard, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apiChanging(c.spec), c.want);
  }
}

TEST(MonoDigestTest, SuffixOfKnownInputs) {
  // Each expected suffix is the start of `sha256sum` over the JSON text in the comment, with C
  // the engine commit.
  struct Case {
    std::string name;
    job::Workspace workspace;
    spec::BuildSpec spec;
    std::string want;
  };
  // Double precision alone triggers the suffix here, so the hashed lists are empty: modules and
  // names become [], missing arguments become null.
  spec::BuildSpec dbl = Mono();
  dbl.Precision = "double";
  // {"godot_commit":C,"modules":[],"enabled":[],"precision":"double",
  //  "disable_default_modules":false,"args":null}
  const std::string want_double = "5b2a7747b946";

  // Names and arguments are given out of byte order, so the expected hash is reached only if both
  // are sorted first. "foo=bar" is not an API argument and stays out of the hashed text.
  spec::BuildSpec full = Mono();
  full.DisableDefaultModules = true;
  full.Modules = {{.Name = "foo", .Version = "", .Ref = ""},
                  {.Name = "bar", .Version = "", .Ref = ""}};
  full.ExtraSCons = {"module_text_server_fb_enabled=yes", "foo=bar", "deprecated=no"};
  // The catalog name "bar_module" differs from its directory and does not appear in the hashed
  // text: "dest" comes from the destination and "enabled" from the spec's names.
  const job::Workspace full_ws =
      WithModules({Module("foo", "", std::string(40, 'f')),
                   Module("bar_module", "modules/bar", std::string(40, 'b'))});
  // {"godot_commit":C,"modules":[{"dest":"modules/bar","commit":"b..."},
  //  {"dest":"modules/foo","commit":"f..."}],"enabled":["bar","foo"],"precision":"single",
  //  "disable_default_modules":true,
  //  "args":["deprecated=no","module_text_server_fb_enabled=yes"]}
  const std::string want_full = "e8e2b1632708";

  spec::BuildSpec option = Mono();
  option.Options = spec::Options{{"module_regex_enabled", "disabled"}};
  // {"godot_commit":C,"modules":[],"enabled":[],"precision":"single",
  //  "disable_default_modules":false,"args":["module_regex_enabled=no"]}
  const std::string want_option = "dd922458cbc2";

  // The same inputs as `full` with another runtime, so the empty result comes from the runtime
  // check alone.
  spec::BuildSpec standard = full;
  standard.Runtime = "standard";

  const std::vector<Case> cases = {
      {"double precision", WithModules({}), dbl, want_double},
      {"modules, names and arguments", full_ws, full, want_full},
      {"module option", WithModules({}), option, want_option},
      {"default mono build", WithModules({}), Mono(), ""},
      {"standard build", full_ws, standard, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `want` means that no suffix is added, as for the default mono build.
    EXPECT_EQ(monoVersionSuffix(c.workspace, c.spec), c.want);
  }

  // Neither the order of modules, names nor arguments changes the suffix.
  spec::BuildSpec reordered = full;
  // Swapping whole entries keeps each module's commit with its destination, so the sorted text,
  // and with it the hash, stays the same.
  reordered.Modules = {full.Modules[1], full.Modules[0]};
  reordered.ExtraSCons = {"deprecated=no", "foo=bar", "module_text_server_fb_enabled=yes"};
  const job::Workspace reordered_ws = WithModules({full_ws.Modules[1], full_ws.Modules[0]});
  EXPECT_EQ(monoVersionSuffix(reordered_ws, reordered), want_full);

  // Every input counts: another engine commit gives another suffix.
  job::Workspace other = full_ws;
  // Only the engine commit differs from `full_ws`; the spec is the one that gave `want_full`.
  other.GodotCommit = std::string(40, '9');
  EXPECT_NE(monoVersionSuffix(other, full), want_full);
}

}  // namespace
}  // namespace cvn::runner
