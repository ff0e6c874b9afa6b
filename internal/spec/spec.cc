/*
 * Validates, normalises, hashes and serialises a build request. Validate applies its rules in a
 * fixed order and returns the first failure, and later rules lean on earlier ones: extra arguments
 * are compared with module names that have already passed. CacheKey chains normalized, ToJson and
 * SHA-256, so the member order and omissions in ToJson shape the key as well as the JSON document.
 * Patterns and tables are function-local statics, built on first use and read-only afterwards.
 * Version parsing and the donation link check work on plain text and need no request.
 */
#include "internal/spec/spec.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/spec/options.h"

namespace cvn::spec {
namespace {

// Patterns, each matched against the whole text. RE2's \d is ASCII digits only.
const RE2& GitRefPattern() {
  // One leading character plus at most 127 more gives the limit of 128. The first class has no
  // "-", so a ref cannot look like a command-line option to git.
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9._/-]{0,127}");
  return re;
}
const RE2& ModuleNamePattern() {
  static const RE2 re("[a-z][a-z0-9_]{0,63}");
  return re;
}
const RE2& ExtraArgPattern() {
  // The value class has no "=", space or quote, so a match holds exactly one "=" and can be split
  // at the first. "a=b" passes; "a=" and "a=b=c" do not.
  static const RE2 re("[a-z_][a-z0-9_]*=[A-Za-z0-9._,/+-]+");
  return re;
}
const RE2& EngineVersionPattern() {
  // Patch and status are optional groups and come back empty when absent: "v4.3-rc2" yields "4",
  // "3", "" and "rc2".
  static const RE2 re(R"(v?(\d+)\.(\d+)(?:\.(\d+))?(?:-([A-Za-z0-9]+))?)");
  return re;
}

bool FullMatch(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// SCons settings the build pipeline sets itself; an extra argument may not override them.
bool IsPipelineManaged(std::string_view key) {
  // The array size is written out, so adding a name means raising 12 as well; otherwise the
  // initialiser does not compile.
  static constexpr std::array<std::string_view, 12> kKeys = {
      "platform",
      "arch",
      "target",
      "precision",
      "custom_modules",
      "modules_enabled_by_default",
      "module_mono_enabled",
      "osxcross_sdk",
      "vulkan_sdk_path",
      "mingw_prefix",
      "generate_bundle",
      "bundle_sign_identity",
  };
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

template <typename List>
bool Contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// What each platform builds: one row per entry of kPlatforms, arches and runtimes in the order of
// kArches and kRuntimes.
struct PlatformTargets {
  std::string_view platform;
  std::vector<std::string> arches;
  std::vector<std::string> runtimes;
};

// The table lives until the program ends, which lets TargetsOf hand out row pointers and archesFor
// and runtimesFor return references into it.
const std::vector<PlatformTargets>& PlatformTable() {
  using S = std::string;
  static const std::vector<PlatformTargets> kTable = {
      {kPlatformLinuxBSD, {S(kArchX86_64), S(kArchArm64)}, {S(kRuntimeStandard), S(kRuntimeMono)}},
      {kPlatformWindows, {S(kArchX86_64)}, {S(kRuntimeStandard), S(kRuntimeMono)}},
      {kPlatformMacOS,
       {S(kArchX86_64), S(kArchArm64), S(kArchUniversal)},
       {S(kRuntimeStandard), S(kRuntimeMono)}},
  };
  return kTable;
}

const PlatformTargets* TargetsOf(std::string_view platform) {
  for (const PlatformTargets& row : PlatformTable()) {
    if (row.platform == platform) return &row;
  }
  return nullptr;
}

Error Refuse(std::string text) { return Error(std::move(text)); }

Status ValidateModules(const BuildSpec& spec) {
  // The views borrow the names held by the spec, which outlives this set.
  std::set<std::string_view> seen;
  for (const ModuleRef& m : spec.Modules) {
    if (!ValidModuleName(m.Name)) {
      return Refuse(fmt::format("module name {} is not a valid module identifier", Quote(m.Name)));
    }
    // The name alone decides, so one module listed twice is refused even with two different
    // versions.
    if (!seen.insert(m.Name).second) {
      return Refuse(fmt::format("module {} listed more than once", Quote(m.Name)));
    }
    if (!m.Version.empty() && !ValidGitRef(m.Version)) {
      return Refuse(fmt::format("module {}: version {} is not a valid version label", Quote(m.Name),
                                Quote(m.Version)));
    }
    // This comes before the ref's own pattern check, so a valid version together with a malformed
    // ref reports the conflict, not the bad ref.
    if (!m.Version.empty() && !m.Ref.empty()) {
      return Refuse(
          fmt::format("module {}: give either a version or a ref, not both", Quote(m.Name)));
    }
    if (!m.Ref.empty() && !ValidGitRef(m.Ref)) {
      return Refuse(
          fmt::format("module {}: ref {} is not a valid git ref", Quote(m.Name), Quote(m.Ref)));
    }
  }
  return OkStatus();
}

Status ValidateExtraSCons(const BuildSpec& spec) {
  std::set<std::string_view> keys;
  for (const std::string& arg : spec.ExtraSCons) {
    if (!FullMatch(arg, ExtraArgPattern())) {
      return Refuse(fmt::format("extra_scons {} must be a plain key=value argument", Quote(arg)));
    }
    // The pattern above guarantees an "=", so find cannot return npos. The view points into the
    // spec's own string and stays valid in the set across iterations.
    std::string_view key = std::string_view(arg).substr(0, arg.find('='));
    if (!keys.insert(key).second) {
      return Refuse(fmt::format("extra_scons repeats setting {}", Quote(key)));
    }
    for (const ModuleRef& m : spec.Modules) {
      std::string enabled = "module_" + m.Name + "_enabled";
      // Only the literal "yes" is accepted for a selected module: with regex selected,
      // "module_regex_enabled=yes" passes as redundant, while "=no" and "=true" are both refused.
      if (key == enabled && arg != enabled + "=yes") {
        return Refuse(fmt::format("extra_scons disables selected module {}", Quote(m.Name)));
      }
    }
    // Checked after the module loop, which affects the message: with a module named mono selected,
    // "module_mono_enabled=no" is reported as disabling it, while "=yes" gets through the loop and
    // is refused here.
    if (IsPipelineManaged(key)) {
      return Refuse(fmt::format("extra_scons {} overrides a pipeline-managed setting", Quote(key)));
    }
  }
  return OkStatus();
}

// A decimal group of the engine version pattern as an int; nothing when it does not fit.
std::optional<int> ParseInt(std::string_view digits) {
  int v = 0;
  // from_chars reports overflow through ec instead of wrapping, so "2147483648" gives nothing with
  // a 32-bit int. The ptr test requires every character to be consumed.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

const std::vector<std::string>& archesFor(std::string_view platform) {
  // Static because the function returns a reference; a local vector would be gone by the time the
  // caller read it.
  static const std::vector<std::string> kNone;
  const PlatformTargets* row = TargetsOf(platform);
  return row != nullptr ? row->arches : kNone;
}

const std::vector<std::string>& runtimesFor(std::string_view platform) {
  static const std::vector<std::string> kNone;
  const PlatformTargets* row = TargetsOf(platform);
  return row != nullptr ? row->runtimes : kNone;
}

bool ValidGitRef(std::string_view ref) { return FullMatch(ref, GitRefPattern()); }

bool ValidModuleName(std::string_view name) { return FullMatch(name, ModuleNamePattern()); }

Status Validate(const BuildSpec& spec) {
  // Option rules run even before the required ref is checked, so a request wrong in both reports
  // the option error.
  CVN_RETURN_IF_ERROR(validateOptions(spec));

  if (spec.GodotRef.empty()) return Refuse("godot_ref is required");
  if (!ValidGitRef(spec.GodotRef)) {
    return Refuse(fmt::format("godot_ref {} is not a valid git ref", Quote(spec.GodotRef)));
  }

  if (!Contains(kPlatforms, spec.Platform)) {
    return Refuse(fmt::format("unsupported platform {}", Quote(spec.Platform)));
  }
  if (!Contains(kArches, spec.Arch)) {
    return Refuse(fmt::format("unsupported arch {}", Quote(spec.Arch)));
  }
  // Both words are known by now, so this separates a bad pair from a bad word: windows with arm64
  // fails here, while an arch outside kArches has already failed above.
  if (!Contains(archesFor(spec.Platform), spec.Arch)) {
    return Refuse(fmt::format("platform {} does not support arch {}", Quote(spec.Platform),
                              Quote(spec.Arch)));
  }

  // The default is applied to a local view only; the spec keeps its empty runtime, and normalized
  // fills it in separately for the cache key.
  std::string_view runtime = spec.Runtime.empty() ? kRuntimeStandard : spec.Runtime;
  if (!Contains(kRuntimes, runtime)) {
    return Refuse(fmt::format("unsupported runtime {}", Quote(spec.Runtime)));
  }
  // Every row of the current table lists both runtimes, so this rule takes effect only once a
  // platform offers fewer.
  if (!Contains(runtimesFor(spec.Platform), runtime)) {
    return Refuse(fmt::format("platform {} does not support runtime {}", Quote(spec.Platform),
                              Quote(runtime)));
  }

  // Target has no default, so an empty one is refused, whereas an empty precision skips its check.
  if (!Contains(kTargets, spec.Target)) {
    return Refuse(fmt::format("unsupported target {}", Quote(spec.Target)));
  }
  if (!spec.Precision.empty() && !Contains(kPrecisions, spec.Precision)) {
    return Refuse(fmt::format("unsupported precision {}", Quote(spec.Precision)));
  }

  CVN_RETURN_IF_ERROR(ValidateModules(spec));
  return ValidateExtraSCons(spec);
}

std::vector<ModuleRef> sortedModules(const std::vector<ModuleRef>& modules) {
  std::vector<ModuleRef> out = modules;
  // std::string compares bytes as unsigned char: ascending byte order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ModuleRef& a, const ModuleRef& b) { return a.Name < b.Name; });
  return out;
}

BuildSpec normalized(const BuildSpec& spec) {
  BuildSpec out = spec;
  // ToJson leaves out empty texts, so without these defaults a request that omits precision and
  // one that says "single" would hash differently. Absent and empty options need no step here
  // because ToJson already drops both.
  if (out.Precision.empty()) out.Precision = kPrecisionSingle;
  if (out.Runtime.empty()) out.Runtime = kRuntimeStandard;
  out.Modules = sortedModules(spec.Modules);
  return out;
}

std::string CacheKey(const BuildSpec& spec) {
  Sha256 hash;
  {
    // The writer feeds the hash directly, and its scope closes before the digest is read. Changing
    // a member's name, order or omission rule in ToJson changes the keys of requests it affects.
    JsonWriter w(&hash);
    ToJson(w, normalized(spec));
    IgnoreError(w.Finish(),
                "only NaN or infinities fail, and the null written in their place still identifies "
                "the request");
  }
  return hash.HexSum();
}

std::optional<EngineVersion> ParseEngineVersion(std::string_view text) {
  // These pieces point into the caller's text; only the status is copied, at the end, so the
  // result does not depend on that text.
  re2::StringPiece major, minor, patch, status;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), EngineVersionPattern(), &major,
                      &minor, &patch, &status)) {
    return std::nullopt;
  }
  EngineVersion v;
  std::optional<int> n = ParseInt(std::string_view(major.data(), major.size()));
  if (!n) return std::nullopt;
  v.Major = *n;
  n = ParseInt(std::string_view(minor.data(), minor.size()));
  if (!n) return std::nullopt;
  v.Minor = *n;
  // A missing patch stays 0, so "4.3" and "4.3.0" parse to equal versions.
  if (!patch.empty()) {
    n = ParseInt(std::string_view(patch.data(), patch.size()));
    if (!n) return std::nullopt;
    v.Patch = *n;
  }
  v.Status = std::string(status.data(), status.size());
  return v;
}

Status ValidateDonationURL(std::string_view url) {
  if (url.empty()) return OkStatus();
  Result<URL> parsed = URL::Parse(url);
  // has_value must come first, since the tests after it dereference the result. The whitespace
  // search runs on the original text, not on the parsed parts.
  if (parsed.has_value() && parsed->Scheme == "https" && !parsed->Hostname().empty() &&
      !parsed->User.has_value() && url.find_first_of(" \t\r\n") == std::string_view::npos) {
    return OkStatus();
  }
  return Refuse("donation_url must be an absolute HTTPS URL without credentials");
}

// Arrays and objects recurse, so nested numbers and keys get the same canonical form as top-level
// ones.
void WriteOptionValue(JsonWriter& w, const OptionValue& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      w.Bool(value.get<bool>());
      break;
    case nlohmann::json::value_t::string:
      w.String(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every JSON number is a double in the canonical form: 1.0 and 1e0 are written as 1.
      w.Double(value.get<double>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const OptionValue& item : value) WriteOptionValue(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann's object is a std::map: keys in byte order.
      w.BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        w.Key(it.key());
        WriteOptionValue(w, it.value());
      }
      w.EndObject();
      break;
    default:  // null, discarded, binary
      w.Null();
      break;
  }
}

void ToJson(JsonWriter& w, const ModuleRef& module) {
  w.BeginObject();
  w.Key("name").String(module.Name);
  w.OptString("version", module.Version);
  w.OptString("ref", module.Ref);
  w.EndObject();
}

void ToJson(JsonWriter& w, const BuildSpec& spec) {
  w.BeginObject();
  // Absent and empty options produce identical text, so the difference between them is lost once a
  // spec is stored and decoded.
  if (spec.Options && !spec.Options->empty()) {
    w.Key("options").BeginObject();
    // Iteration follows the map's byte order, so the order in which a client wrote its options
    // does not reach the text.
    for (const auto& [key, value] : *spec.Options) {
      w.Key(key);
      WriteOptionValue(w, value);
    }
    w.EndObject();
  }
  w.OptInt("godot_version_id", spec.GodotVersionID);
  w.OptString("catalog_revision", spec.CatalogRevision);
  w.Key("godot_ref").String(spec.GodotRef);
  w.Key("platform").String(spec.Platform);
  w.Key("arch").String(spec.Arch);
  w.OptString("runtime", spec.Runtime);
  w.Key("target").String(spec.Target);
  w.OptString("precision", spec.Precision);
  // Modules are written in the order given; it is CacheKey that passes a sorted copy. Extra
  // arguments are never sorted, so their order counts in the key.
  w.OptArray("modules", spec.Modules, [](JsonWriter& out, const ModuleRef& m) { ToJson(out, m); });
  w.OptBool("disable_default_modules", spec.DisableDefaultModules);
  w.OptStrings("extra_scons", spec.ExtraSCons);
  w.EndObject();
}

std::string ToJsonString(const BuildSpec& spec) {
  std::string out;
  {
    JsonWriter w(&out);
    // The spec is written without normalising, so an omitted runtime or precision stays omitted in
    // the document.
    ToJson(w, spec);
    IgnoreError(
        w.Finish(),
        "only NaN or infinities fail, and JSON could carry neither; null stands in their place");
  }
  return out;
}

void FromJson(JsonReader& r, ModuleRef* module) {
  r.Get("name", &module->Name).Get("version", &module->Version).Get("ref", &module->Ref);
}

void FromJson(JsonReader& r, BuildSpec* spec) {
  // These names must match those in ToJson: a member written there but not read here would make a
  // strict reader refuse the service's own output. Values are taken as they come, and Validate
  // judges them later.
  r.Get("options", &spec->Options)
      .Get("godot_version_id", &spec->GodotVersionID)
      .Get("catalog_revision", &spec->CatalogRevision)
      .Get("godot_ref", &spec->GodotRef)
      .Get("platform", &spec->Platform)
      .Get("arch", &spec->Arch)
      .Get("runtime", &spec->Runtime)
      .Get("target", &spec->Target)
      .Get("precision", &spec->Precision)
      .Get("modules", &spec->Modules)
      .Get("disable_default_modules", &spec->DisableDefaultModules)
      .Get("extra_scons", &spec->ExtraSCons);
}

}  // namespace cvn::spec
