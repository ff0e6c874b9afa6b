// What the builder containers receive for a job, computed from its request and workspace.
//
// Pure functions, no network, disk or clock:
//   - workspaceSpec: the request rewritten for the workspace, so that SCons sees the module
//     directory names and every module the workspace holds (required ones included) is enabled;
//   - SConsArgs: the SCons argument list;
//   - BuilderPlatforms: what each builder platform needs, the one table of the runner that names
//     platforms (the build model's lists in spec.h name them for everything else);
//   - ImageTag, GlueImageTag: the builder image names;
//   - IsArtifact, ArtifactGlobs: which output files are deliverables;
//   - monoVersionSuffix, apiChanging, apiArgs: the version suffix of a mono build's managed
//     assemblies, which must change whenever the build's managed API can differ from the default
//     one.
//
// The arguments travel to the container as an argument vector, never through a shell; the texts
// in them are limited by the request's validation (module names, extra argument pattern).
//
// Thread-safety: pure functions over tables built once; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/job/workspace.h"
#include "internal/spec/spec.h"

namespace cvn::runner {

// The request as the build runs it. Without resolved modules the module list stays as it is;
// otherwise it becomes one entry per distinct module directory of the workspace, in workspace
// order, each with the directory name only (no version, no ref). A module's destination (its
// entry's DestPath) must be "modules/" followed by exactly one clean path element, else
// "module "<module>" has unsupported build destination "<destination>"" (catalog name, destination)
// for the first such module. The result then goes through spec::Validate, whose error is returned
// unchanged; so the request's option and extra-argument rules now apply to required modules too.
Result<spec::BuildSpec> workspaceSpec(const job::Workspace& workspace, const spec::BuildSpec& spec);

// The SCons arguments, in order: "-j<jobs>" (1 when jobs <= 0); "platform=", "arch=",
// "target="; "precision=" ("single" when empty); "module_mono_enabled=yes" for mono;
// "modules_enabled_by_default=no" when default modules are disabled; "module_<name>_enabled=yes"
// per module, by name in byte order; spec::OptionArgs; the extra arguments unchanged.
std::vector<std::string> SConsArgs(int jobs, const spec::BuildSpec& spec);

// What the runner needs to know about one builder platform. A new platform adds one row to
// BuilderPlatforms (and its names to the build model, spec.h); see "Adding a builder platform"
// in docs/architecture.md.
struct BuilderPlatform {
  std::string_view Platform;  // the build model's name, one of spec::kPlatforms
  // The builder image's name between the image prefix and ":<tag>", shared by standard and mono
  // builds.
  std::string_view Image;
  // The deliverables, relative to the engine tree; a base name pattern's "*" matches any run of
  // characters but "/".
  std::vector<std::string> ArtifactGlobs;
  // Whether distcc compile servers carry a toolchain for the platform.
  bool Distcc = false;
  // Set for an image that no release publishes (it holds an SDK whose licence forbids that):
  // operators push it themselves, it is taken from build.macos_image_prefix when that is set,
  // and an image that cannot be pulled is answered with this hint instead of the general one.
  std::string_view PrivateImageHint;
};

// Every builder platform, one row per entry of spec::kPlatforms, in that order.
const std::vector<BuilderPlatform>& BuilderPlatforms();
// The row of `platform`; nullptr for a platform outside the table.
const BuilderPlatform* BuilderPlatformFor(std::string_view platform);

// The builder image for a platform: prefix + its row's Image + ":" + tag ("latest" when empty):
// "linux:", "windows:" or "macos:". Standard and mono builds share it. Errors, the runtime
// checked first: "no build image for runtime "<runtime>"" (anything but "", "standard" and
// "mono"), "no build image for platform "<platform>"".
Result<std::string> ImageTag(std::string_view prefix, std::string_view tag,
                             std::string_view platform, std::string_view runtime);

// The image that runs the glue phase of mono builds: prefix + "linux-mono:" + tag ("latest"
// when empty).
std::string GlueImageTag(std::string_view prefix, std::string_view tag);

// The deliverable patterns of a platform (its row's ArtifactGlobs): macos "bin/godot.macos.*";
// windows "bin/godot.windows.*.exe", "bin/godot.windows.*.zip"; linuxbsd, and any platform
// outside the table, "bin/godot.linuxbsd.*".
const std::vector<std::string>& ArtifactGlobs(std::string_view platform);

// Whether the output file with base name `name` is a deliverable of the build: never for the
// extensions .o .os .obj .a .lib .dblite .nupkg (case-sensitive); otherwise when it matches the
// base name of one of the platform's patterns ("*" matches any run of characters but "/").
bool IsArtifact(std::string_view name, const spec::BuildSpec& spec);

// The API-changing SCons arguments: of spec::OptionArgs followed by the extra arguments, those
// whose key (the text before the first "=") begins with "module_" or is "deprecated", in order.
// Empty when none qualifies.
std::vector<std::string> apiArgs(const spec::BuildSpec& spec);

// Whether a build's managed API can differ from the default one: a mono build with any module,
// default modules disabled, double precision or API-changing arguments.
bool apiChanging(const spec::BuildSpec& spec);

// Empty unless apiChanging. Otherwise the first 12 lower-case hex digits of the SHA-256 of the
// compact JSON
//   {"godot_commit":C,"modules":[{"dest":D,"commit":M},...],"enabled":[N,...],
//    "precision":P,"disable_default_modules":B,"args":[A,...]}
// with the workspace's modules by destination, the spec's module names and the API arguments
// each sorted in byte order, precision "single" when empty, [] for no modules or names and null
// for no arguments. So the suffix does not depend on the order anything was given in.
std::string monoVersionSuffix(const job::Workspace& workspace, const spec::BuildSpec& spec);

}  // namespace cvn::runner
