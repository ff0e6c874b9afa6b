// The records that pass in and out of the store's catalog operations: engine versions, modules,
// module versions, compatibility rows, the compatibility matrix, the build target of an offer
// query, and `DependencyError`, the refusal to delete something an administrator pinned.
//
// Records are plain values: the store fills them and hands them out by copy; nothing shares them.
// Input-only fields are marked. Lists of names that are empty mean "none" (the store never tells
// an empty list from an absent one there); the target lists of a module version are optional
// because an absent list (no restriction) and an empty one (refused) differ.
//
// Errors: a `DependencyError` travels as an Error payload, found with As<DependencyError>(err)
// through any wrapping; the HTTP layer answers it with 409.
//
// Thread-safety: values; functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cvn::store {

// One engine version the service builds (a row of godot_versions).
struct GodotVersion {
  std::int64_t ID = 0;
  std::string Name;  // unique display name, such as "4.4 stable"
  std::string Ref;   // git ref built for this version: a release tag or a fork branch
  std::string Repo;  // engine repository; empty: the configured godot_repo. (Ref, Repo) is unique
  // The engine version this ref builds, as the administrator stated it (never parsed from Ref).
  // Every catalog question is asked by (Major, Minor).
  int Major = 0;
  int Minor = 0;
  bool IsDefault = false;  // the version user interfaces preselect; at most one row has it
  Time CreatedAt{};
};

// The refusal of an engine version write whose ref and repository version `holder` already
// records, in words: "<what>: "<holder>" already uses ref <ref> from this repository" (or "from the
// default engine repository" when `repo` is empty), recognisable as ErrInvalid. `what` is the
// write's own wrapper, such as `upsert godot version "4.3 LTS"`.
Error GodotRefRepoTaken(std::string_view what, std::string_view holder, std::string_view ref,
                        std::string_view repo);

// One catalog module (a row of modules).
struct Module {
  std::int64_t ID = 0;
  std::string Name;      // unique; also the default directory name in the engine tree
  std::string Endpoint;  // git URL the build host clones
  std::string Path;      // destination relative to the engine root; empty: "modules/<Name>"
  std::string Description;
  std::string DonationURL;  // empty: none
  // Input only: the caller supplied a donation link at all, so that an empty one clears the
  // stored link. Never set on records read back.
  bool DonationURLSet = false;
  Time CreatedAt{};
  Time UpdatedAt{};

  // Path when it is not empty, else "modules/" followed by Name.
  std::string DestPath() const;
};

// One release of a module (a row of module_versions with its requirement rows).
struct ModuleVersion {
  std::int64_t ID = 0;
  std::int64_t ModuleID = 0;
  std::string Version;  // administrator-facing label (0.3.1, 4.x), unique within the module
  std::string Ref;      // tag, branch or commit cloned for this version
  // Engine floor: both or neither. Without a floor the version is in review and no engine
  // offers it (unless an administrator pins it).
  std::optional<int> MinGodotMajor;
  std::optional<int> MinGodotMinor;
  // Engine ceiling: neither = none; major only = every minor of that major; both = up to and
  // including that minor.
  std::optional<int> MaxGodotMajor;
  std::optional<int> MaxGodotMinor;
  std::vector<std::string> Requires;  // required module names, in name order; empty: none
  // Build targets the version supports; absent: no restriction. Values come from the build
  // model's lists (spec::kPlatforms, spec::kMachineArches, spec::kRuntimes).
  std::optional<std::vector<std::string>> Platforms;
  std::optional<std::vector<std::string>> Arches;
  std::optional<std::vector<std::string>> Runtimes;
  // Whether the label parsed as a version; absent until the start-up backfill parsed it, and in
  // the results of writes.
  std::optional<bool> SemverValid;
  Time CreatedAt{};
};

// An engine minor, such as 4.3.
struct Minor {
  int Major = 0;
  int Minor = 0;

  // "4.3".
  std::string String() const;

  friend bool operator==(const struct Minor&, const struct Minor&) = default;
};

// The refusal to delete a module or module version that an administrator pinned.
struct DependencyError {
  // What was to be deleted, names already quoted: `module "foo"` or
  // `version "1.0" of module "foo"`.
  std::string What;
  std::vector<Minor> Minors;  // the pinned engine minors, ascending

  // `module "foo" is pinned on Godot 4.3, 4.4; remove those pins first`.
  std::string Error() const;
  // This value as an Error: text Error(), payload *this.
  cvn::Error ToError() const;
};

// The origin of a compatibility row: an administrator's pin, or a row derived automatically in
// the past (nothing writes those any more; RefreshCompat removes them). Only pins affect offers.
using CompatOrigin = std::string;
inline constexpr std::string_view kCompatAdmin = "admin";
inline constexpr std::string_view kCompatGenerated = "generated";

// One compatibility row of an engine minor.
struct CompatEntry {
  std::string Module;   // module name
  std::string Version;  // label of the version the row names
  CompatOrigin Origin;
  Time GeneratedAt{};
};

// The build target of an offer query; an empty field does not filter.
struct Target {
  std::string Platform;
  std::string Arch;  // "universal" is satisfied by versions that build every machine arch
  std::string Runtime;
};

// One version of a module in the compatibility matrix.
struct MatrixVersion {
  std::string Version;
  std::string Ref;
  bool Pinned = false;   // the administrator's pin for the engine minor
  bool Moving = false;   // the ref is a branch
  bool Default = false;  // the version a build gets by default
  std::string Excluded;  // why the version is not offered; empty when it is
  std::optional<std::vector<std::string>> Platforms;  // absent: any
  std::optional<std::vector<std::string>> Arches;
  std::optional<std::vector<std::string>> Runtimes;
  std::optional<bool> SemverValid;  // absent: not parsed yet
};

// One module in the compatibility matrix.
struct MatrixEntry {
  std::string Module;   // name
  std::string Default;  // label of the default version; empty when there is none
  std::string Origin;   // "admin" when the default is an administrator's pin, else "rule"
  std::vector<MatrixVersion> Versions;  // pinned first, then best first
};

}  // namespace cvn::store
