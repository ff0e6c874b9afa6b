// What the administration routes share: path values, and the JSON views of the catalog records
// they answer with. The handlers themselves and the body decoding and store-error answers are
// members of Server (server.h).
//
// Views write every time in RFC 3339 with the fraction it has, and every list as a list (an
// empty one when there is nothing), except where a view says null stands for "no restriction".
//
// Thread-safety: pure functions of their arguments and the writer they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/json.h"
#include "internal/httpapi/step.h"
#include "internal/httpapi/transport.h"
#include "internal/store/catalog_records.h"

namespace cvn::httpapi {

// The 503 answer of every administration route when no catalog administration is configured.
inline constexpr std::string_view kNoCatalogAdmin = "no module catalog is configured";

// A base-10 signed 64-bit integer (an optional "+" or "-", then digits, nothing else).
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// A path id: a base-10 signed 64-bit integer, or 400 answered: the text as Quote
// (base/format.h) puts it, in double quotes with backslash escapes, then " is not an id".
Step<std::int64_t> parseID(ResponseWriter& w, std::string_view text);

struct EngineMinor {
  int major = 0;
  int minor = 0;
};
// An engine major.minor such as "4.4": split at the first ".", each side a base-10 integer with
// an optional sign ("04.4" is 4.4). Otherwise 400 is answered: the text as
// Quote puts it, then " is not a Godot major.minor, e.g. 4.4" ("4", "4.x" and "4.4.1" all fail).
Step<EngineMinor> parseMinor(ResponseWriter& w, std::string_view text);

// One module: id, name, endpoint, path, description and donation_url (the last three left out
// when empty), dest_path, created_at, updated_at.
void WriteAdminModuleView(JsonWriter& j, const store::Module& m);
// One module version: id, version, ref, the four engine bounds (null when absent), platforms,
// arches and runtimes (null for no restriction), sv_valid (null when not known), requires (left
// out when empty), created_at.
void WriteModuleVersionView(JsonWriter& j, const store::ModuleVersion& v);
// One engine version: id, name, ref, repo (left out when empty), major, minor, is_default,
// created_at.
void WriteAdminGodotVersionView(JsonWriter& j, const store::GodotVersion& g);

}  // namespace cvn::httpapi
