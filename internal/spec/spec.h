// The build request: what a client posts to ask for one engine build.
//
// A `BuildSpec` is what the job record carries, what the store keeps as the job's JSON document
// and what the builder turns into SCons arguments. This unit defines the record and its JSON form,
// the vocabularies of its string kinds and the combinations allowed, the patterns refs, module
// names and extra arguments must match, `Validate` (the one check every entry point runs before a
// request is accepted or built) and `CacheKey`, which identifies a request independently of how it
// was spelled. The typed build options are in options.h.
//
// JSON form (also the member order of the cache-key text): "options" (left out when absent or
// empty), "godot_version_id" (left out when 0), "catalog_revision" (left out when empty),
// "godot_ref", "platform", "arch", "runtime" (left out when empty), "target", "precision" (left
// out when empty), "modules" (left out when empty), "disable_default_modules" (left out when
// false), "extra_scons" (left out when empty). A module is {"name", "version"?, "ref"?}.
// Decoding with a strict JsonReader refuses unknown members; "options": null counts as absent.
//
// Thread-safety: records are plain values; every function is pure and may run from any thread.
// The compiled patterns and tables are built once and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace cvn::spec {

// String kinds with closed vocabularies (the lists below). A request may hold any text; Validate
// decides.
using Platform = std::string;   // one of kPlatforms
using Arch = std::string;       // one of kArches
using Runtime = std::string;    // one of kRuntimes; empty in a request means standard
using Target = std::string;     // one of kTargets
using Precision = std::string;  // one of kPrecisions; empty in a request means single

inline constexpr std::string_view kPlatformLinuxBSD = "linuxbsd";
inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformMacOS = "macos";
inline constexpr std::string_view kArchX86_64 = "x86_64";
inline constexpr std::string_view kArchArm64 = "arm64";
inline constexpr std::string_view kArchUniversal = "universal";
inline constexpr std::string_view kRuntimeStandard = "standard";
inline constexpr std::string_view kRuntimeMono = "mono";
inline constexpr std::string_view kTargetEditor = "editor";
inline constexpr std::string_view kTargetTemplateDebug = "template_debug";
inline constexpr std::string_view kTargetTemplateRelease = "template_release";
inline constexpr std::string_view kPrecisionSingle = "single";
inline constexpr std::string_view kPrecisionDouble = "double";

// The vocabularies, in the order messages list them. These names, the lists and the table of
// what each platform builds (archesFor, runtimesFor) are the one place the service spells its
// platforms, arches and runtimes: every other package takes them from here, and the runner keeps
// its own table of what each platform needs in a builder container (scons.h, BuilderPlatforms).
inline constexpr std::array kPlatforms = {kPlatformLinuxBSD, kPlatformWindows, kPlatformMacOS};
inline constexpr std::array kArches = {kArchX86_64, kArchArm64, kArchUniversal};
// The arches one machine runs. A universal build joins all of them into one binary, so it needs
// each of them; a module version's catalog entry lists only these.
inline constexpr std::array kMachineArches = {kArchX86_64, kArchArm64};
inline constexpr std::array kRuntimes = {kRuntimeStandard, kRuntimeMono};
inline constexpr std::array kTargets = {kTargetEditor, kTargetTemplateDebug,
                                        kTargetTemplateRelease};
inline constexpr std::array kPrecisions = {kPrecisionSingle, kPrecisionDouble};

// The arches and runtimes a platform builds, in the order of kArches and kRuntimes; empty for a
// platform outside kPlatforms. linuxbsd: x86_64, arm64; windows: x86_64; macos: x86_64, arm64,
// universal. Every platform builds both runtimes.
const std::vector<std::string>& archesFor(std::string_view platform);
const std::vector<std::string>& runtimesFor(std::string_view platform);

// One value of a request's "options" object. Valid requests hold a boolean (boolean options) or
// a text (enum options); a decoded request may hold any JSON value, which NormalizeOptions then
// refuses with a precise message.
using OptionValue = nlohmann::json;
// Requested options by key; std::map keeps the keys in byte order, as the JSON form needs.
using Options = std::map<std::string, OptionValue>;

// One requested module.
struct ModuleRef {
  std::string Name;     // module name as in the catalog
  std::string Version;  // a version label the catalog offers; empty: the catalog's default
  std::string Ref;      // a git ref to build instead of a catalog version

  friend bool operator==(const ModuleRef&, const ModuleRef&) = default;
};

struct BuildSpec {
  // Absent (nullopt) and present-but-empty behave differently: only a present object is checked
  // against the option rules and turned into SCons arguments. Both are left out of the JSON form.
  std::optional<spec::Options> Options;
  // Non-zero marks a build made from a frozen catalog snapshot. Not checked by Validate.
  std::int64_t GodotVersionID = 0;
  // Revision of the catalog snapshot the client reviewed. Not checked by Validate.
  std::string CatalogRevision;
  std::string GodotRef;
  spec::Platform Platform;
  spec::Arch Arch;
  spec::Runtime Runtime;
  spec::Target Target;
  spec::Precision Precision;
  std::vector<ModuleRef> Modules;
  bool DisableDefaultModules = false;
  std::vector<std::string> ExtraSCons;  // SCons key=value arguments, in order

  friend bool operator==(const BuildSpec&, const BuildSpec&) = default;
};

// The parts of an engine version label such as "4.3.1-rc2".
struct EngineVersion {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  std::string Status;  // the text after "-"; empty when absent

  friend bool operator==(const EngineVersion&, const EngineVersion&) = default;
};

// Checks a request; the first failing rule gives the error, whose text is the exact message shown
// to clients. Option rules first (see options.h), then: engine ref, platform, arch, the
// platform/arch pair, runtime, the platform/runtime pair, target, precision, each module in order,
// each extra argument in order.
Status Validate(const BuildSpec& spec);

// The request's cache key: 64 lower-case hexadecimal digits of SHA-256 over the compact JSON form
// of normalized(spec). Equal for requests that differ only in spelling (runtime and precision left
// out or written at their defaults, modules in another order, options absent or empty); different
// when options are written out at their defaults or extra arguments are reordered.
std::string CacheKey(const BuildSpec& spec);

// Whether `ref` is a git ref or version label this service accepts: 1 to 128 characters, a letter
// or digit first, then letters, digits, ".", "_", "/" or "-".
bool ValidGitRef(std::string_view ref);
// Whether `name` is a module name: 1 to 64 characters, a lower-case letter first, then lower-case
// letters, digits or "_".
bool ValidModuleName(std::string_view name);

// Parses an engine version label: "4.3", "v4.3.1", "4.3-stable". Only a lower-case "v" may lead;
// the minor is required; the status after "-" holds letters and digits only. A number too large
// for an int makes the text not an engine version. Returns nullopt when it is not one.
std::optional<EngineVersion> ParseEngineVersion(std::string_view text);

// Checks a module's donation link. Empty is accepted (no link). Otherwise the text must parse as
// a URL with scheme https (in any case), a non-empty host name, no user information (not even an
// empty one, as in "https://@host") and no space, tab, carriage return or line feed; else the
// error "donation_url must be an absolute HTTPS URL without credentials".
Status ValidateDonationURL(std::string_view url);

// The JSON form (see the file comment), written as one object.
void ToJson(JsonWriter& w, const BuildSpec& spec);
void ToJson(JsonWriter& w, const ModuleRef& module);
std::string ToJsonString(const BuildSpec& spec);
// Reading by JsonReader/DecodeJson (found by argument-dependent lookup).
void FromJson(JsonReader& r, BuildSpec* spec);
void FromJson(JsonReader& r, ModuleRef* module);

// Writes one option value in its canonical JSON form: every number as a double in its shortest
// form (1.0 and 1e0 are both 1), objects with keys in byte order.
void WriteOptionValue(JsonWriter& w, const OptionValue& value);

// Internal steps of CacheKey, exposed for tests.
//
// The copy that CacheKey hashes: empty precision becomes single, empty runtime standard, modules
// sortedModules; everything else, options included, exactly as requested.
BuildSpec normalized(const BuildSpec& spec);
// A copy of `modules` in ascending byte order of Name; the caller's list is never reordered.
std::vector<ModuleRef> sortedModules(const std::vector<ModuleRef>& modules);

}  // namespace cvn::spec
