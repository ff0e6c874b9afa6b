// Typed build options: the fixed table of nine options offered to users, the merge of requested
// values over their defaults, the option rules of Validate, and the SCons arguments they produce.
//
// The table (its order is the order of the published list, of a snapshot's options and of
// OptionArgs): optimize, lto, debug_symbols, enable_3d, vulkan, opengl3, module_gdscript_enabled,
// module_regex_enabled, module_zip_enabled. Boolean options take JSON booleans; enum options take
// one of their listed texts.
//
// A request either carries an "options" object (possibly empty) or none, and the two differ: a
// present object is checked and produces arguments for every option (defaults included); an
// absent one passes no arguments, so the engine's own defaults apply.
//
// Thread-safety: pure functions over a table built once; PublicOptions gives each caller its own
// copy.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/spec/spec.h"

namespace cvn::spec {

inline constexpr std::string_view kOptionKindBoolean = "boolean";
inline constexpr std::string_view kOptionKindEnum = "enum";

// One offered option. JSON: {"key", "label", "description", "kind", "default", "values"?}.
struct OptionDefinition {
  std::string Key;          // also the key in a request's options object
  std::string Label;        // short name shown to users
  std::string Description;  // one sentence shown to users
  std::string Kind;         // "boolean" or "enum"
  OptionValue Default;      // a boolean or a text, used when the request does not set the option
  std::vector<std::string> Values;  // the allowed values of an enum option, in display order

  friend bool operator==(const OptionDefinition&, const OptionDefinition&) = default;
};

// A fresh copy of the nine definitions, in table order; callers may keep or change it.
std::vector<OptionDefinition> PublicOptions();

// All nine options: the defaults with the requested values laid over them. An absent map counts
// as empty. Errors: "unsupported option "<option>"" (a key outside the table), "options.<key> must
// be a boolean", "options.<key> has an unsupported value" (an enum value that is not one of its
// texts). When several keys are wrong, the first in byte order is reported.
Result<Options> NormalizeOptions(const std::optional<Options>& requested);

// The SCons arguments ("key=value") of the request's options, in table order: nothing for a
// request without an options object or whose options do not normalise (callers validate first).
// Booleans are written yes/no; enable_3d is written as disable_3d with the negated value; a
// module_* option adds nothing at "default", "yes" at "enabled" and "no" otherwise.
std::vector<std::string> OptionArgs(const BuildSpec& spec);

// The option rules that Validate runs first, only when the request carries an options object:
// the NormalizeOptions error; "typed options cannot be combined with extra_scons"; "options.
// enable_3d must be enabled for Editor"; "options must enable at least one rendering backend";
// "options disable selected module "<module>"".
Status validateOptions(const BuildSpec& spec);

void ToJson(JsonWriter& w, const OptionDefinition& option);
void FromJson(JsonReader& r, OptionDefinition* option);

}  // namespace cvn::spec
