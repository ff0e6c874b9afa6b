// What discovery proposes: a module version with `Resolve`, which decides which of the evidence
// gathered about it is applied, and an engine release line.
//
// The rule: only exact evidence about this very version is applied. A statement about the
// module in general is never exact about a version (Resolve lowers it to strong); everything
// that is not applied becomes at most five suggestions for an administrator to accept or
// dismiss. Evidence from the manifest or the ref name wins outright; other exact evidence is
// applied only while it all agrees, and a disagreement is explained in the note.
//
// Thread-safety: values and pure functions; use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discover/evidence.h"

namespace cvn::discover {

// The kind of ref a candidate was read from.
using RefKind = std::string;
inline constexpr std::string_view kRefTag = "tag";
inline constexpr std::string_view kRefBranch = "branch";

// The build targets a module version names; an empty list means no restriction.
struct Targets {
  std::vector<std::string> Platforms;
  std::vector<std::string> Arches;
  std::vector<std::string> Runtimes;

  friend bool operator==(const Targets&, const Targets&) = default;
};

// One proposed module version.
struct ModuleCandidate {
  std::string Version;             // the ref name, proposed as the version label
  std::string Ref;                 // the tag name, or "refs/heads/" + the branch name
  RefKind Kind;                    // "tag" or "branch"
  discover::Bounds Bounds;         // the engine bounds applied; no minimum means it needs review
  std::string Source;              // source of the applied evidence
  std::string Note;                // why nothing was applied, when so
  std::vector<std::string> Notes;  // further notes
  std::string ModuleDir;           // module directory from register_types.h
  discover::Targets Targets;       // from the manifest at the ref
  std::vector<std::string> TargetNotes;        // manifest target values that were ignored
  std::optional<discover::Evidence> Evidence;  // the evidence applied, when any
  // At most five records for review; absent (not an empty list) when there are none.
  std::optional<std::vector<discover::Evidence>> Suggestions;

  // True exactly when the candidate has no minimum engine version (no MinMajor).
  bool NeedsReview() const { return !Bounds.MinMajor.has_value(); }
  // The text of its bounds.
  std::string String() const { return Bounds.String(); }
};

// One discovered engine release line.
struct EngineCandidate {
  std::string Name;  // "<major>.<minor> stable", for example "4.3 stable"
  std::string Ref;   // the tag name as listed, without "refs/tags/"
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  friend bool operator==(const EngineCandidate&, const EngineCandidate&) = default;
};

// Resolves the evidence about the version `name` of ref kind `kind` ("tag" or "branch"):
//  1. Version and Kind are set; Ref is the name, or "refs/heads/" + name for a branch.
//  2. Records with empty bounds are dropped; exact records with module scope become strong.
//  3. The rest is sorted stably: confidence highest first, version scope before module scope,
//     source rank lowest first.
//  4. The first exact record from "manifest" or "tag" is applied (bounds, source, Evidence), with
//     no note and no suggestions.
//  5. Otherwise, when every other exact record has the same bounds as the first, the first is
//     applied; when any differs, nothing is applied, the note is "<a> and <b> disagree about
//     which Godot <name> needs" (the sources of the first two exact records), and the
//     suggestions are set.
//  6. Without exact records nothing is applied; the suggestions are set, and when there is one,
//     the note is "<source> says <bounds> (<location>), which describes the module rather than
//     naming <name>; accept it to apply" for the first.
// Suggestions are the kept records in sorted order without repeats (dedupe), at most five.
ModuleCandidate Resolve(std::string_view name, std::string_view kind,
                        const std::vector<Evidence>& evidence);

// The evidence in Resolve's order (step 3), for callers that show it. Stable.
void sortEvidence(std::vector<Evidence>& list);

}  // namespace cvn::discover
