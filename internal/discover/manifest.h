// The module manifest "cvn.yaml" at the root of a module repository, and the engine bounds and
// build targets read from it and from ref names.
//
// The manifest is a YAML document; every key is optional and unknown keys are ignored. Values
// are taken as the text they are written as (min_godot: 4.10 reads "4.10", not 4.1); a null
// value ("~", "null" or nothing) is an empty text or list. A YAML syntax error, a repeated key,
// a document that is not a mapping, or a value of the wrong shape (a single value where a list
// is expected, a list or mapping where a text is) makes the whole file unreadable. Only the first
// document of the file is read. Merge keys ("<<") are not supported.
//
// Manifests, like every file read from a module repository, come from third parties: they are
// read through ReadObjectCapped, which looks at an object's size before reading it, so an
// oversized file is skipped (with a note) and never held in memory whole.
//
// Thread-safety: pure functions, except the readers, which run git through the given runner;
// call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/candidate.h"
#include "internal/discover/discoverer.h"

namespace cvn::discover {

inline constexpr std::string_view kManifestFile = "cvn.yaml";

// The most bytes read of one file, tag message or other object of a module repository.
inline constexpr std::int64_t kMaxObjectBytes = 262144;

struct Manifest {
  std::string MinGodot;                // min_godot: lowest engine major.minor
  std::string MaxGodot;                // max_godot: highest engine major.minor, or N.x
  std::vector<std::string> Platforms;  // platforms
  std::vector<std::string> Arches;     // arches
  std::vector<std::string> Runtimes;   // runtimes

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Decodes the manifest. An empty document is a manifest without keys. Errors start "yaml: ".
Result<Manifest> ParseManifest(std::string_view bytes);

struct EngineMinimum {
  int Major = 0;
  int Minor = 0;
  friend bool operator==(const EngineMinimum&, const EngineMinimum&) = default;
};
struct EngineMaximum {
  std::int64_t Major = 0;
  std::optional<std::int64_t> Minor;  // absent: the whole series Major
  friend bool operator==(const EngineMaximum&, const EngineMaximum&) = default;
};

// min_godot trimmed, when it parses as an engine version: its major and minor (a patch and a
// status are dropped: "4.2.1" and "v4.2" both give 4.2). "4.x" gives none.
std::optional<EngineMinimum> minimumFromManifest(const Manifest& m);
// max_godot trimmed: "N.x" (any case, optional "v") the whole series N (none when N does not fit
// a 64-bit number); otherwise an engine version's major and minor; "4" alone gives none.
std::optional<EngineMaximum> maximumFromManifest(const Manifest& m);

// The known target values that manifest lists are compared against, those of the build model:
// spec::kPlatforms, spec::kMachineArches (a module builds for machines; universal is a build that
// joins them) and spec::kRuntimes.
extern const std::vector<std::string_view> knownPlatforms;
extern const std::vector<std::string_view> knownArches;
extern const std::vector<std::string_view> knownRuntimes;

// Normalises one target list: values trimmed and lower-cased, empties skipped, unknown values
// dropped with the note "<kind> \"<value as written>\", which this service does not build"
// appended to `notes`, the rest once each, sorted. An empty result means no restriction.
std::vector<std::string> normaliseTarget(const std::vector<std::string>& values,
                                         const std::vector<std::string_view>& known,
                                         std::string_view kind, std::vector<std::string>& notes);

// The platforms, arches and runtimes of the manifest (normaliseTarget with the kind words
// "platform", "arch" and "runtime") and the notes about the values that were dropped.
struct ManifestTargets {
  discover::Targets Targets;
  std::vector<std::string> Notes;
};
ManifestTargets targetsFromManifest(const Manifest& m);

// The engine floor a tag or branch name states: the leftmost "godot" followed by an optional
// "-", "_", "." or blank, an optional "v" and major.minor ("godot-4.2", "Godot_v4.1",
// "v1.3-godot4.3"). None for names such as "1.0.0", "4.x" or "main".
std::optional<EngineMinimum> MinimumFromRefName(std::string_view name);

// An object read through ReadObjectCapped: its content, or nothing when it is larger than the
// cap; and its size as git reports it.
struct CappedObject {
  std::optional<std::string> Content;
  std::int64_t Size = 0;
};

// Reads the object `object` ("<rev>:<path>", a tag name, an object id) of type `type` ("blob",
// "tag") from the repository at `mirror`: "git cat-file -s" first, and "git cat-file <type>"
// only when the size is at most `max_bytes`. Errors: git's (no such object, not of that type).
// The content is what the runner returns, so surrounding white space is trimmed.
Result<CappedObject> ReadObjectCapped(const Context& ctx, const GitRunner& git,
                                      const std::string& mirror, std::string_view type,
                                      const std::string& object,
                                      std::int64_t max_bytes = kMaxObjectBytes);

// The manifest at a revision, as module discovery reads it for every ref.
struct ManifestRead {
  bool Found = false;                          // the revision has a cvn.yaml
  std::optional<discover::Manifest> Manifest;  // present when it was read and decoded
  std::string Note;                            // why it could not be used, when so
};
// Reads "<rev>:cvn.yaml" from the mirror. No file (or no such revision): not found, no note.
// Larger than kMaxObjectBytes: found, no manifest, the note "cvn.yaml at <ref name> is larger
// than 262144 bytes and was not read". Not decodable: the note "cvn.yaml at <ref name> is not
// valid YAML".
ManifestRead ReadManifestAt(const Context& ctx, const GitRunner& git, const std::string& mirror,
                            std::string_view rev, std::string_view ref_name);

}  // namespace cvn::discover
