/*
 * Copies YAML text onto a Config that may already hold values, refusing keys and values it cannot
 * place. decodeStrict parses the text, turns yaml-cpp exceptions into errors and hands the root
 * mapping to Decoder. There the C++ type of each field picks a Decode overload, and records, lists
 * and maps recurse into further overloads. The key path grows on the way down so that an error can
 * say where it arose, and the first error ends the walk.
 */
#include "internal/config/decode.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/config/fields.h"
#include "internal/config/numbers.h"

namespace cvn::config {
namespace {

// yaml-cpp marks a scalar that was quoted or written as a block with the non-specific tag "!",
// and a plain one with "?". Only plain scalars resolve to numbers, booleans and null.
bool IsTextScalar(const YAML::Node& n) {
  // An explicit !!str tag resolves to the long form, so `!!str 5` counts as text just as a quoted
  // "5" does.
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

// A number too large for 64 bits still counts: ParseInteger answers kOutOfRange for it, not
// kNotANumber. The Duration overload can thus call it a number in its message.
bool IsPlainNumber(const YAML::Node& n) {
  if (IsTextScalar(n)) return false;
  std::int64_t ignored = 0;
  const std::string& s = n.Scalar();
  return ParseInteger(s, true, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(),
                      &ignored) != NumberParse::kNotANumber ||
         ParseDecimalFloat(s).has_value();
}

std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

// yaml-cpp lines count from 0; messages count from 1.
int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Join("", "database") gives "database" and Join("database", "port") gives "database.port", so
// top-level keys get no leading dot.
std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// Holds no state; it is a class so that the overloads can call one another whatever their order. A
// field type that is neither a record nor covered by an overload does not compile.
class Decoder {
 public:
  // Records: a mapping whose keys must each be declared by the record.
  template <Record T>
  Status Decode(const YAML::Node& n, T& out, const std::string& path) {
    if (n.IsNull()) return OkStatus();
    if (!n.IsMap()) return Problem(n, path, fmt::format("want a mapping, found {}", KindName(n)));
    // Each mapping has its own `seen`, so the same key may appear in two different sections.
    std::map<std::string, int> seen;
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      const YAML::Node& value = kv.second;
      // Keys such as `[a, b]` or `~` end here, before Scalar() is used to look them up.
      if (!key.IsScalar()) {
        return Error(fmt::format("yaml: line {}: {} is not a valid key{}", LineOf(key),
                                 KindName(key), In(path)));
      }
      CVN_RETURN_IF_ERROR(CheckDuplicate(seen, key));
      bool found = false;
      Status status;
      // Fields offers no early exit, so `found` turns the remaining calls into no-ops. The lambda
      // cannot return from Decode either, so the outcome is kept in `status` and checked after the
      // walk.
      Fields(out, [&](std::string_view name, auto& field) {
        if (found || name != key.Scalar()) return;
        found = true;
        status = Decode(value, field, Join(path, name));
      });
      if (!found) {
        return Error(fmt::format("yaml: line {}: unknown key {}{}", LineOf(key),
                                 Quote(key.Scalar()), In(path)));
      }
      CVN_RETURN_IF_ERROR(status);
    }
    return OkStatus();
  }

  Status Decode(const YAML::Node& n, std::string& out, const std::string& path) {
    if (n.IsNull()) return OkStatus();
    if (!n.IsScalar()) return Problem(n, path, fmt::format("want a string, found {}", KindName(n)));
    // The text is taken without resolving its type, so a plain 012 stays "012" and a plain true
    // becomes "true".
    out = n.Scalar();
    return OkStatus();
  }

  Status Decode(const YAML::Node& n, bool& out, const std::string& path) {
    if (n.IsNull()) return OkStatus();
    if (!n.IsScalar())
      return Problem(n, path, fmt::format("want a boolean, found {}", KindName(n)));
    // Matching is by exact spelling, so "tRUE" is refused, and so are 1 and 0, which envBool
    // accepts. Quoting makes no difference here, unlike for numbers.
    static constexpr std::array<std::string_view, 11> kTrue = {
        "true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::array<std::string_view, 11> kFalse = {
        "false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    const std::string& s = n.Scalar();
    for (std::string_view w : kTrue) {
      if (s == w) {
        out = true;
        return OkStatus();
      }
    }
    for (std::string_view w : kFalse) {
      if (s == w) {
        out = false;
        return OkStatus();
      }
    }
    return Problem(n, path,
                   fmt::format("cannot use {} as a boolean (want true or false)", Quote(s)));
  }

  Status Decode(const YAML::Node& n, std::int64_t& out, const std::string& path) {
    return DecodeInteger(n, out, path);
  }
  Status Decode(const YAML::Node& n, std::int32_t& out, const std::string& path) {
    return DecodeInteger(n, out, path);
  }

  Status Decode(const YAML::Node& n, double& out, const std::string& path) {
    if (n.IsNull()) return OkStatus();
    if (!n.IsScalar()) return Problem(n, path, fmt::format("want a number, found {}", KindName(n)));
    // Quoted text is never parsed, so "1.5" in quotes leaves `v` empty and gets the same error as
    // a word.
    std::optional<double> v;
    if (!IsTextScalar(n)) v = ParseDecimalFloat(n.Scalar());
    if (!v) return Problem(n, path, fmt::format("cannot use {} as a number", Quote(n.Scalar())));
    out = *v;
    return OkStatus();
  }

  Status Decode(const YAML::Node& n, Duration& out, const std::string& path) {
    if (n.IsNull()) return OkStatus();
    if (!n.IsScalar()) {
      return Problem(n, path, fmt::format("want a duration, found {}", KindName(n)));
    }
    // This has to come before ParseDuration, which would accept a plain 0.
    if (IsPlainNumber(n)) {
      return Problem(n, path,
                     fmt::format("cannot use the number {} as a duration (write it with a unit, "
                                 "such as 90s or 0s)",
                                 n.Scalar()));
    }
    auto d = ParseDuration(n.Scalar());
    if (!d) return Problem(n, path, d.error().Text());
    out = *d;
    return OkStatus();
  }

  Status Decode(const YAML::Node& n, std::vector<std::string>& out, const std::string& path) {
    if (n.IsNull()) {
      out.clear();
      return OkStatus();
    }
    if (!n.IsSequence()) {
      return Problem(n, path, fmt::format("want a sequence of strings, found {}", KindName(n)));
    }
    // Items are gathered apart and moved in at the end, so a bad item leaves `out` as it was, and
    // a good list replaces the old one instead of extending it. A null item becomes an empty
    // string.
    std::vector<std::string> items;
    for (std::size_t i = 0; i < n.size(); ++i) {
      std::string item;
      CVN_RETURN_IF_ERROR(Decode(n[i], item, fmt::format("{}[{}]", path, i)));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return OkStatus();
  }

  Status Decode(const YAML::Node& n, std::map<std::string, std::string>& out,
                const std::string& path) {
    if (n.IsNull()) {
      out.clear();
      return OkStatus();
    }
    if (!n.IsMap()) {
      return Problem(n, path, fmt::format("want a mapping of strings, found {}", KindName(n)));
    }
    // Unlike a record, a map is replaced whole: {a: 1, b: 2} overlaid with {b: 3} ends as {b: 3}.
    std::map<std::string, std::string> entries;
    std::map<std::string, int> seen;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) {
        return Error(fmt::format("yaml: line {}: {} is not a valid key{}", LineOf(kv.first),
                                 KindName(kv.first), In(path)));
      }
      // Without this check the assignment below would let the last of two equal keys win silently.
      CVN_RETURN_IF_ERROR(CheckDuplicate(seen, kv.first));
      std::string value;
      CVN_RETURN_IF_ERROR(Decode(kv.second, value, Join(path, kv.first.Scalar())));
      entries[kv.first.Scalar()] = std::move(value);
    }
    out = std::move(entries);
    return OkStatus();
  }

  Status Decode(const YAML::Node& n, std::vector<ForgeConfig>& out, const std::string& path) {
    if (n.IsNull()) {
      out.clear();
      return OkStatus();
    }
    if (!n.IsSequence()) {
      return Problem(n, path, fmt::format("want a sequence of mappings, found {}", KindName(n)));
    }
    std::vector<ForgeConfig> items;
    for (std::size_t i = 0; i < n.size(); ++i) {
      // Each item starts as a fresh ForgeConfig, so keys it leaves out take that type's initial
      // values, not those of the entry that stood at the same index before.
      ForgeConfig item;
      CVN_RETURN_IF_ERROR(Decode(n[i], item, fmt::format("{}[{}]", path, i)));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return OkStatus();
  }

 private:
  // Parses into 64 bits but with the limits of Int, so the cast on success cannot lose anything.
  // For a 32-bit field 3000000000 is kOutOfRange, and the message gives -2147483648 to 2147483647.
  template <typename Int>
  Status DecodeInteger(const YAML::Node& n, Int& out, const std::string& path) {
    if (n.IsNull()) return OkStatus();
    if (!n.IsScalar()) {
      return Problem(n, path, fmt::format("want an integer, found {}", KindName(n)));
    }
    std::int64_t v = 0;
    // Stays as it is for quoted text, which so falls through to the final error.
    NumberParse r = NumberParse::kNotANumber;
    if (!IsTextScalar(n)) {
      r = ParseInteger(n.Scalar(), true, std::numeric_limits<Int>::min(),
                       std::numeric_limits<Int>::max(), &v);
    }
    switch (r) {
      case NumberParse::kOk:
        out = static_cast<Int>(v);
        return OkStatus();
      case NumberParse::kOutOfRange:
        return Problem(
            n, path,
            fmt::format("{} is out of range (want {} to {})", n.Scalar(),
                        std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
      case NumberParse::kNotANumber:
        break;
    }
    return Problem(n, path, fmt::format("cannot use {} as an integer", Quote(n.Scalar())));
  }

  static std::string In(const std::string& path) {
    return path.empty() ? std::string() : fmt::format(" in {}", path);
  }

  static Error Problem(const YAML::Node& n, const std::string& path, std::string_view what) {
    return Error(fmt::format("yaml: line {}: {}: {}", LineOf(n), path, what));
  }

  // emplace leaves an existing entry alone, so it->second is still the line of the first use. Keys
  // are compared by their text, so a and "a" count as the same key.
  static Status CheckDuplicate(std::map<std::string, int>& seen, const YAML::Node& key) {
    auto [it, inserted] = seen.emplace(key.Scalar(), LineOf(key));
    if (inserted) return OkStatus();
    return Error(fmt::format("yaml: line {}: mapping key {} already defined at line {}",
                             LineOf(key), Quote(key.Scalar()), it->second));
  }
};

}  // namespace

Status decodeStrict(std::string_view data, Config& cfg) {
  YAML::Node root;
  try {
    // Load parses the first document only; what follows it is never read.
    root = YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error(fmt::format("yaml: {}", e.msg));
    return Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
  if (!root.IsDefined() || root.IsNull()) return OkStatus();
  if (!root.IsMap()) {
    return Error(fmt::format("yaml: line {}: the configuration must be a mapping, found {}",
                             LineOf(root), KindName(root)));
  }
  // yaml-cpp can also throw while nodes are being read, so the walk needs its own handler to keep
  // reporting failures as a Status.
  try {
    return Decoder().Decode(root, cfg, "");
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("yaml: {}", e.msg));
  }
}

}  // namespace cvn::config
