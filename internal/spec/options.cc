#include "internal/spec/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"

namespace cvn::spec {
namespace {

const std::vector<OptionDefinition>& Table() {
  static const std::vector<OptionDefinition> kTable = [] {
    const std::string kBoolean(kOptionKindBoolean);
    const std::string kEnum(kOptionKindEnum);
    const std::string kModuleDefault = "Default follows the module-default setting.";
    const std::vector<std::string> kModuleValues = {"default", "enabled", "disabled"};
    return std::vector<OptionDefinition>{
        {"optimize",
         "Optimization",
         "Size favors smaller downloads; speed favors runtime performance.",
         kEnum,
         "auto",
         {"auto", "none", "debug", "speed", "speed_trace", "size"}},
        {"lto",
         "Link-time optimization",
         "Full optimization increases build time and memory use.",
         kEnum,
         "none",
         {"none", "auto", "full"}},
        {"debug_symbols",
         "Debug symbols",
         "Include symbols for debugging; this increases the download size.",
         kBoolean,
         false,
         {}},
        {"enable_3d",
         "3D features",
         "Disable only for 2D export templates. Editors require 3D.",
         kBoolean,
         true,
         {}},
        {"vulkan",
         "Vulkan renderer",
         "Supports Forward+ and Mobile rendering.",
         kBoolean,
         true,
         {}},
        {"opengl3",
         "OpenGL renderer",
         "Supports Compatibility rendering on older hardware.",
         kBoolean,
         true,
         {}},
        {"module_gdscript_enabled", "GDScript", kModuleDefault, kEnum, "default", kModuleValues},
        {"module_regex_enabled", "Regular expressions", kModuleDefault, kEnum, "default",
         kModuleValues},
        {"module_zip_enabled", "ZIP support", kModuleDefault, kEnum, "default", kModuleValues},
    };
  }();
  return kTable;
}

const OptionDefinition* Definition(std::string_view key) {
  for (const OptionDefinition& d : Table()) {
    if (d.Key == key) return &d;
  }
  return nullptr;
}

}  // namespace

std::vector<OptionDefinition> PublicOptions() { return Table(); }

Result<Options> NormalizeOptions(const std::optional<Options>& requested) {
  Options merged;
  for (const OptionDefinition& d : Table()) merged.emplace(d.Key, d.Default);
  if (!requested) return merged;
  for (const auto& [key, value] : *requested) {
    const OptionDefinition* d = Definition(key);
    if (d == nullptr) return Error(fmt::format("unsupported option {}", Quote(key)));
    if (d->Kind == kOptionKindBoolean) {
      if (!value.is_boolean()) return Error(fmt::format("options.{} must be a boolean", key));
    } else if (!value.is_string() ||
               std::find(d->Values.begin(), d->Values.end(), value.get_ref<const std::string&>()) ==
                   d->Values.end()) {
      return Error(fmt::format("options.{} has an unsupported value", key));
    }
    merged[key] = value;
  }
  return merged;
}

Status validateOptions(const BuildSpec& spec) {
  if (!spec.Options) return OkStatus();
  CVN_ASSIGN_OR_RETURN(Options merged, NormalizeOptions(spec.Options));
  if (!spec.ExtraSCons.empty()) {
    return Error("typed options cannot be combined with extra_scons");
  }
  if (spec.Target == kTargetEditor && !merged.at("enable_3d").get<bool>()) {
    return Error("options.enable_3d must be enabled for Editor");
  }
  if (!merged.at("vulkan").get<bool>() && !merged.at("opengl3").get<bool>()) {
    return Error("options must enable at least one rendering backend");
  }
  for (const ModuleRef& m : spec.Modules) {
    auto it = merged.find("module_" + m.Name + "_enabled");
    if (it != merged.end() && it->second == "disabled") {
      return Error(fmt::format("options disable selected module {}", Quote(m.Name)));
    }
  }
  return OkStatus();
}

std::vector<std::string> OptionArgs(const BuildSpec& spec) {
  std::vector<std::string> args;
  if (!spec.Options) return args;
  Result<Options> merged = NormalizeOptions(spec.Options);
  if (!merged.has_value()) return args;
  for (const OptionDefinition& d : Table()) {
    const OptionValue& value = merged->at(d.Key);
    if (d.Key.starts_with("module_")) {
      const std::string& text = value.get_ref<const std::string&>();
      if (text == "default") continue;
      args.push_back(d.Key + "=" + (text == "enabled" ? "yes" : "no"));
    } else if (d.Key == "enable_3d") {
      args.push_back(std::string("disable_3d=") + (value.get<bool>() ? "no" : "yes"));
    } else if (value.is_boolean()) {
      args.push_back(d.Key + "=" + (value.get<bool>() ? "yes" : "no"));
    } else {
      args.push_back(d.Key + "=" + value.get<std::string>());
    }
  }
  return args;
}

void ToJson(JsonWriter& w, const OptionDefinition& option) {
  w.BeginObject();
  w.Key("key").String(option.Key);
  w.Key("label").String(option.Label);
  w.Key("description").String(option.Description);
  w.Key("kind").String(option.Kind);
  w.Key("default");
  WriteOptionValue(w, option.Default);
  w.OptStrings("values", option.Values);
  w.EndObject();
}

void FromJson(JsonReader& r, OptionDefinition* option) {
  r.Get("key", &option->Key)
      .Get("label", &option->Label)
      .Get("description", &option->Description)
      .Get("kind", &option->Kind)
      .Get("default", &option->Default)
      .Get("values", &option->Values);
}

}  // namespace cvn::spec
