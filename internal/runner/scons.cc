/*
 * Turns a build spec into what a runner needs: SCons arguments, an image reference, a test for
 * which outputs to keep and a version suffix for mono builds. A static platform table is the
 * shared source for image names and artifact globs, both found through one lookup. A workspace's
 * resolved modules can first replace the spec's own list, and the resulting spec is validated
 * before it is returned. For mono, the options that affect the API are filtered out of the full
 * argument set, and they decide both whether a suffix exists and, in part, its hash.
 */
#include "internal/runner/scons.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/spec/options.h"

namespace cvn::runner {
namespace {

constexpr std::string_view kModulesPrefix = "modules/";

// The extension includes its dot and is compared case-sensitively. The transparent comparator lets
// a string_view be looked up without building a string.
bool IsNeverDeliverable(std::string_view ext) {
  static const std::set<std::string, std::less<>> kNever = {".o",   ".os",     ".obj",  ".a",
                                                            ".lib", ".dblite", ".nupkg"};
  return kNever.contains(ext);
}

// Without an '=', find gives npos and substr returns the whole argument. The result points into
// arg, so it must not outlive it.
std::string_view ArgKey(std::string_view arg) { return arg.substr(0, arg.find('=')); }

// The image that runs the glue phase of mono builds, whatever the build's platform.
constexpr std::string_view kGlueImage = "linux-mono";

}  // namespace

// The table is built once on first use and never changes, so pointers and references to its rows
// stay valid for callers.
const std::vector<BuilderPlatform>& BuilderPlatforms() {
  static const std::vector<BuilderPlatform> kTable = {
      {.Platform = spec::kPlatformLinuxBSD,
       .Image = "linux",
       .ArtifactGlobs = {"bin/godot.linuxbsd.*"},
       .Distcc = true,
       .PrivateImageHint = ""},
      {.Platform = spec::kPlatformWindows,
       .Image = "windows",
       .ArtifactGlobs = {"bin/godot.windows.*.exe", "bin/godot.windows.*.zip"},
       .Distcc = true,
       .PrivateImageHint = ""},
      {.Platform = spec::kPlatformMacOS,
       .Image = "macos",
       .ArtifactGlobs = {"bin/godot.macos.*"},
       .Distcc = false,
       .PrivateImageHint =
           "no release publishes the macOS image, because it contains the Apple SDK; push it for "
           "this version with scripts/push-macos-image.sh, and check build.macos_image_prefix, "
           "build.image_tag and build.registry -- see docs/macos-sdk.md"},
  };
  return kTable;
}

// Returns null for an unknown platform; each caller chooses whether that is an error or a
// fallback.
const BuilderPlatform* BuilderPlatformFor(std::string_view platform) {
  for (const BuilderPlatform& row : BuilderPlatforms()) {
    if (row.Platform == platform) return &row;
  }
  return nullptr;
}

// An empty workspace module list leaves the spec's own modules in place; otherwise they are
// replaced entirely, with names taken from the destination directories.
Result<spec::BuildSpec> workspaceSpec(const job::Workspace& workspace,
                                      const spec::BuildSpec& spec) {
  spec::BuildSpec out = spec;
  if (!workspace.Modules.empty()) {
    std::vector<spec::ModuleRef> modules;
    std::set<std::string, std::less<>> seen;
    for (const job::ModuleResolution& resolved : workspace.Modules) {
      const std::string& dest = resolved.DestPath;
      std::string_view dir = dest;
      const bool cut = dir.starts_with(kModulesPrefix);
      if (cut) dir.remove_prefix(kModulesPrefix.size());
      // Only a direct child of modules/ is accepted: "modules/foo" gives "foo", while
      // "modules/a/b" fails on the slash. Joining again must reproduce the text exactly, which
      // rejects any spelling JoinPath would rewrite.
      if (!cut || dir.find('/') != std::string_view::npos || JoinPath("modules", dir) != dest) {
        return cvn::Error(fmt::format("module {} has unsupported build destination {}",
                                      Quote(resolved.Name), Quote(dest)));
      }
      // For a repeated destination the first entry wins and later ones are skipped without an
      // error.
      if (!seen.insert(std::string(dir)).second) continue;
      modules.push_back({.Name = std::string(dir), .Version = "", .Ref = ""});
    }
    out.Modules = std::move(modules);
  }
  // Validates the copy rather than the input, so names derived from directories are checked too.
  CVN_RETURN_IF_ERROR(spec::Validate(out));
  return out;
}

std::vector<std::string> SConsArgs(int jobs, const spec::BuildSpec& spec) {
  std::vector<std::string> args;
  // Zero or negative job counts become -j1.
  args.push_back(fmt::format("-j{}", jobs <= 0 ? 1 : jobs));
  args.push_back("platform=" + spec.Platform);
  args.push_back("arch=" + spec.Arch);
  args.push_back("target=" + spec.Target);
  args.push_back("precision=" +
                 (spec.Precision.empty() ? std::string(spec::kPrecisionSingle) : spec.Precision));
  if (spec.Runtime == spec::kRuntimeMono) args.emplace_back("module_mono_enabled=yes");
  // Turns the default modules off as a group; the per-module arguments that follow switch the
  // listed ones back on.
  if (spec.DisableDefaultModules) args.emplace_back("modules_enabled_by_default=no");
  for (const spec::ModuleRef& m : spec::sortedModules(spec.Modules)) {
    args.push_back("module_" + m.Name + "_enabled=yes");
  }
  for (std::string& arg : spec::OptionArgs(spec)) args.push_back(std::move(arg));
  args.insert(args.end(), spec.ExtraSCons.begin(), spec.ExtraSCons.end());
  return args;
}

// The runtime is checked but does not alter the name, so standard and mono share an image. The
// prefix is joined without a separator: "p-" with an empty tag and the Windows row gives
// "p-windows:latest".
Result<std::string> ImageTag(std::string_view prefix, std::string_view tag,
                             std::string_view platform, std::string_view runtime) {
  if (runtime.empty()) runtime = spec::kRuntimeStandard;
  if (runtime != spec::kRuntimeStandard && runtime != spec::kRuntimeMono) {
    return cvn::Error(fmt::format("no build image for runtime {}", Quote(runtime)));
  }
  if (tag.empty()) tag = "latest";
  const BuilderPlatform* row = BuilderPlatformFor(platform);
  if (row == nullptr) {
    return cvn::Error(fmt::format("no build image for platform {}", Quote(platform)));
  }
  return fmt::format("{}{}:{}", prefix, row->Image, tag);
}

std::string GlueImageTag(std::string_view prefix, std::string_view tag) {
  return fmt::format("{}{}:{}", prefix, kGlueImage, tag.empty() ? std::string_view("latest") : tag);
}

const std::vector<std::string>& ArtifactGlobs(std::string_view platform) {
  const BuilderPlatform* row = BuilderPlatformFor(platform);
  // Unlike ImageTag, an unknown platform falls back to the Linux row here. That row must stay in
  // the table, because the pointer is dereferenced next.
  if (row == nullptr) row = BuilderPlatformFor(spec::kPlatformLinuxBSD);
  return row->ArtifactGlobs;
}

bool IsArtifact(std::string_view name, const spec::BuildSpec& spec) {
  // Must come before the globs, since a wide one such as "godot.linuxbsd.*" would also match an
  // object file.
  if (IsNeverDeliverable(PathExtension(name))) return false;
  for (const std::string& glob : ArtifactGlobs(spec.Platform)) {
    // Strips "bin/" from the glob, so name has to be a bare file name.
    if (MatchPattern(BasePath(glob), name)) return true;
  }
  return false;
}

// Keeps order and duplicates: "module_foo_enabled=no" stays, "lto=full" is dropped.
std::vector<std::string> apiArgs(const spec::BuildSpec& spec) {
  std::vector<std::string> out;
  const auto keep = [&out](const std::string& arg) {
    const std::string_view key = ArgKey(arg);
    if (key.starts_with("module_") || key == "deprecated") out.push_back(arg);
  };
  for (const std::string& arg : spec::OptionArgs(spec)) keep(arg);
  for (const std::string& arg : spec.ExtraSCons) keep(arg);
  return out;
}

bool apiChanging(const spec::BuildSpec& spec) {
  if (spec.Runtime != spec::kRuntimeMono) return false;
  return !spec.Modules.empty() || spec.DisableDefaultModules ||
         spec.Precision == spec::kPrecisionDouble || !apiArgs(spec).empty();
}

// An empty result means the API is unchanged. Platform, arch and target are not hashed, so builds
// differing only in those share a suffix.
std::string monoVersionSuffix(const job::Workspace& workspace, const spec::BuildSpec& spec) {
  if (!apiChanging(spec)) return "";

  // Sorted by destination; the commit only breaks ties, so that even two modules at one
  // destination give the same text whatever order they came in.
  std::vector<std::pair<std::string, std::string>> modules;
  for (const job::ModuleResolution& m : workspace.Modules) {
    modules.emplace_back(m.DestPath, m.Commit);
  }
  std::sort(modules.begin(), modules.end());
  std::vector<std::string> enabled;
  for (const spec::ModuleRef& m : spec.Modules) enabled.push_back(m.Name);
  std::sort(enabled.begin(), enabled.end());
  std::vector<std::string> args = apiArgs(spec);
  std::sort(args.begin(), args.end());

  Sha256 hash;
  {
    // The JSON bytes are the hash input, so renaming or reordering a key changes every suffix.
    JsonWriter w(&hash);
    w.BeginObject().Key("godot_commit").String(workspace.GodotCommit).Key("modules");
    w.Array(modules, [](JsonWriter& a, const std::pair<std::string, std::string>& m) {
      a.BeginObject().Key("dest").String(m.first).Key("commit").String(m.second).EndObject();
    });
    w.Key("enabled").Strings(enabled);
    // Hashes an unset precision as single, so leaving it out and spelling it out give the same
    // suffix.
    w.Key("precision")
        .String(spec.Precision.empty() ? spec::kPrecisionSingle : std::string_view(spec.Precision));
    w.Key("disable_default_modules").Bool(spec.DisableDefaultModules);
    w.Key("args");
    // No arguments are written as null, not as an empty array; merging the branches would change
    // existing suffixes.
    if (args.empty()) {
      w.Null();
    } else {
      w.Strings(args);
    }
    w.EndObject();
    IgnoreError(w.Finish(), "only NaN or infinities fail, and there are no numbers here");
  }
  // Keeps 12 of the 64 hex digits, which is 48 bits.
  return hash.HexSum().substr(0, 12);
}

}  // namespace cvn::runner
