/*
 * Turns the bytes of a module's manifest into a Manifest, and turns its loose text fields into
 * engine bounds and target lists. Decoding checks only YAML shape: a version or platform that
 * makes no sense still decodes, and is judged later by minimumFromManifest, maximumFromManifest
 * and normaliseTarget. ReadManifestAt joins the steps for one revision: it reads the blob through
 * ReadObjectCapped, parses it, and turns each failure into an absent manifest, with or without a
 * note. The functions share no mutable state.
 */
#include "internal/discover/manifest.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/format.h"
#include "internal/discover/text.h"
#include "internal/spec/spec.h"

namespace cvn::discover {

// These three vectors are filled during static initialisation, so the initialiser of a static
// object in another source file must not rely on them.
const std::vector<std::string_view> knownPlatforms(spec::kPlatforms.begin(),
                                                   spec::kPlatforms.end());
const std::vector<std::string_view> knownArches(spec::kMachineArches.begin(),
                                                spec::kMachineArches.end());
const std::vector<std::string_view> knownRuntimes(spec::kRuntimes.begin(), spec::kRuntimes.end());

namespace {

Error YamlError(const YAML::Mark& mark, std::string_view what) {
  return Error(fmt::format("yaml: line {}: {}", mark.line + 1, what));
}

// A text value: any scalar as written; null is empty.
Result<std::string> Text(const YAML::Node& key, const YAML::Node& value) {
  // Null is a node type of its own in yaml-cpp, so without this test an empty value would fail the
  // scalar check below. A quoted '~' is a scalar and stays text.
  if (value.IsNull()) return std::string();
  if (!value.IsScalar()) {
    return YamlError(value.Mark(), fmt::format("{} must be a single value", key.Scalar()));
  }
  return value.Scalar();
}

// A list of text values; null is an empty list, and so is a null element's text.
Result<std::vector<std::string>> List(const YAML::Node& key, const YAML::Node& value) {
  std::vector<std::string> out;
  if (value.IsNull()) return out;
  if (!value.IsSequence()) {
    return YamlError(value.Mark(), fmt::format("{} must be a list", key.Scalar()));
  }
  for (const YAML::Node& item : value) {
    if (item.IsNull()) {
      // A null item keeps its place as an empty string; normaliseTarget skips it later without a
      // note.
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return YamlError(item.Mark(),
                       fmt::format("the items of {} must be single values", key.Scalar()));
    }
  }
  return out;
}

Result<Manifest> Decode(const YAML::Node& root) {
  Manifest m;
  // Must come before the mapping check, which would refuse an empty or comment-only document.
  if (root.IsNull()) return m;
  if (!root.IsMap()) return YamlError(root.Mark(), "the manifest must be a mapping");
  // Holds unknown names too, so repeating a key that is otherwise ignored is still an error.
  std::set<std::string> seen;
  for (const auto& entry : root) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    if (!key.IsScalar()) continue;  // not a key this manifest knows
    const std::string& name = key.Scalar();
    if (!seen.insert(name).second) {
      return YamlError(key.Mark(), fmt::format("mapping key {} already defined", Quote(name)));
    }
    if (name == "min_godot") {
      // A value of the wrong shape leaves Decode here, and the fields filled so far are dropped
      // with m.
      CVN_ASSIGN_OR_RETURN(m.MinGodot, Text(key, value));
    } else if (name == "max_godot") {
      CVN_ASSIGN_OR_RETURN(m.MaxGodot, Text(key, value));
    } else if (name == "platforms") {
      CVN_ASSIGN_OR_RETURN(m.Platforms, List(key, value));
    } else if (name == "arches") {
      CVN_ASSIGN_OR_RETURN(m.Arches, List(key, value));
    } else if (name == "runtimes") {
      CVN_ASSIGN_OR_RETURN(m.Runtimes, List(key, value));
    }
  }
  return m;
}

// Accepts the text only when the whole of it is one number: empty text, trailing characters and
// overflow all give nothing. A leading minus is accepted and blanks are not, so callers trim first
// and check the sign where it matters.
std::optional<std::int64_t> Int64(std::string_view digits) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view bytes) {
  try {
    // Load reads the first document only.
    return Decode(YAML::Load(std::string(bytes)));
  } catch (const YAML::Exception& e) {
    // This handler must stay ahead of the std::exception one, since YAML::Exception derives from
    // it and the line would be lost. e.msg is used because e.what() already carries a position.
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

std::optional<EngineMinimum> minimumFromManifest(const Manifest& m) {
  const std::string_view text = TrimUnicodeSpace(m.MinGodot);
  if (text.empty()) return std::nullopt;
  const std::optional<spec::EngineVersion> v = spec::ParseEngineVersion(text);
  // Blank and unparsable texts give the same empty result; FindingsOf looks at MinGodot again to
  // word its note.
  if (!v) return std::nullopt;
  return EngineMinimum{v->Major, v->Minor};
}

std::optional<EngineMaximum> maximumFromManifest(const Manifest& m) {
  // Compiled once, on the first call, and not destroyed, so it stays usable while static objects
  // are torn down at exit.
  static const RE2* const series = new RE2(R"((?i)^v?(\d+)\.x$)");
  const std::string_view text = TrimUnicodeSpace(m.MaxGodot);
  if (text.empty()) return std::nullopt;
  re2::StringPiece digits;
  // The series form is tried first because ParseEngineVersion does not take it: "V4.X" captures
  // "4" and gives major 4 with no minor. The captured digits point into m.MaxGodot, so nothing is
  // copied.
  if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *series, &digits)) {
    const std::optional<std::int64_t> major = Int64(std::string_view(digits.data(), digits.size()));
    if (!major) return std::nullopt;
    return EngineMaximum{*major, std::nullopt};
  }
  const std::optional<spec::EngineVersion> v = spec::ParseEngineVersion(text);
  if (!v) return std::nullopt;
  return EngineMaximum{v->Major, v->Minor};
}

std::vector<std::string> normaliseTarget(const std::vector<std::string>& values,
                                         const std::vector<std::string_view>& known,
                                         std::string_view kind, std::vector<std::string>& notes) {
  // The set does both the sorting and the removal of duplicates: "Windows", " windows " and
  // "linuxbsd" come out as linuxbsd, windows.
  std::set<std::string> kept;
  for (const std::string& value : values) {
    const std::string v = AsciiLower(TrimUnicodeSpace(value));
    if (v.empty()) continue;
    if (std::find(known.begin(), known.end(), v) == known.end()) {
      // Quotes the value as written, not the lower-cased v, so that the module's author can find
      // it in the file.
      notes.push_back(fmt::format("{} {}, which this service does not build", kind, Quote(value)));
      continue;
    }
    kept.insert(v);
  }
  return {kept.begin(), kept.end()};
}

ManifestTargets targetsFromManifest(const Manifest& m) {
  ManifestTargets t;
  // The three calls append to the same t.Notes, so notes come out in the order platforms, arches,
  // runtimes. A list with only unknown values ends up empty, which means no restriction.
  t.Targets.Platforms = normaliseTarget(m.Platforms, knownPlatforms, "platform", t.Notes);
  t.Targets.Arches = normaliseTarget(m.Arches, knownArches, "arch", t.Notes);
  t.Targets.Runtimes = normaliseTarget(m.Runtimes, knownRuntimes, "runtime", t.Notes);
  return t;
}

std::optional<EngineMinimum> MinimumFromRefName(std::string_view name) {
  // The version must follow "godot" directly, after at most one separator and a "v":
  // "godot-cpp-4.2" gives nothing. A third number is left unread, so "godot-4.2.1" captures 4 and
  // 2.
  static const RE2* const ref_name = new RE2(R"((?i)godot[-_. ]?v?(\d+)\.(\d+))");
  re2::StringPiece major, minor;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *ref_name, &major, &minor)) {
    return std::nullopt;
  }
  // Goes through the same parser as min_godot, so the same limits hold: "godot-99999999999.1"
  // matches the pattern but gives none. No later match in the name is tried then.
  const std::optional<spec::EngineVersion> v = spec::ParseEngineVersion(
      std::string(major.data(), major.size()) + "." + std::string(minor.data(), minor.size()));
  if (!v) return std::nullopt;
  return EngineMinimum{v->Major, v->Minor};
}

Result<CappedObject> ReadObjectCapped(const Context& ctx, const GitRunner& git,
                                      const std::string& mirror, std::string_view type,
                                      const std::string& object, std::int64_t max_bytes) {
  // --end-of-options keeps an object name that begins with "-" from being read as an option.
  CVN_ASSIGN_OR_RETURN(std::string size_text,
                       git.Run(ctx, {"-C", mirror, "cat-file", "-s", "--end-of-options", object}));
  const std::optional<std::int64_t> size = Int64(TrimUnicodeSpace(size_text));
  if (!size || *size < 0) {
    return Error(fmt::format("git cat-file -s {}: unexpected size {}", object, Quote(size_text)));
  }
  CappedObject out;
  out.Size = *size;
  // The cap is inclusive: with the default, 262144 bytes are read, while 262145 return the size
  // with Content left empty. That is a success, so callers must test Content before using it.
  if (*size > max_bytes) return out;
  // The size query takes an object of any type; naming the type here makes git refuse, say, a
  // directory where a blob is wanted.
  CVN_ASSIGN_OR_RETURN(
      std::string content,
      git.Run(ctx, {"-C", mirror, "cat-file", std::string(type), "--end-of-options", object}));
  out.Content = std::move(content);
  return out;
}

ManifestRead ReadManifestAt(const Context& ctx, const GitRunner& git, const std::string& mirror,
                            std::string_view rev, std::string_view ref_name) {
  ManifestRead read;
  Result<CappedObject> obj = ReadObjectCapped(ctx, git, mirror, "blob",
                                              std::string(rev) + ":" + std::string(kManifestFile));
  // Every read error counts as no manifest, even one caused by the context ending, which is why
  // ModuleVersions checks the context again after its loop.
  if (!obj) return read;
  read.Found = true;
  if (!obj->Content) {
    read.Note = fmt::format("{} at {} is larger than {} bytes and was not read", kManifestFile,
                            ref_name, kMaxObjectBytes);
    return read;
  }
  Result<Manifest> m = ParseManifest(*obj->Content);
  if (!m) {
    // Covers everything ParseManifest refuses, including repeated keys and wrong shapes; its
    // detailed message is dropped. ManifestFromObject builds the same two notes for prefetched
    // objects, so change them together.
    read.Note = fmt::format("{} at {} is not valid YAML", kManifestFile, ref_name);
    return read;
  }
  read.Manifest = std::move(*m);
  return read;
}

}  // namespace cvn::discover
