// The values in which the module catalog travels between the store, module selection, the HTTP
// API and the build queue.
//
// `Entry` is one module as the catalog offers it for one engine minor, `Offer` one offered version
// of it, `Snapshot` the whole catalog for one engine version and build target, frozen on a job so
// that the job is built from exactly what its user reviewed. `SourcePins` are the engine and
// module commits a job was first built from; `Pinned` applies them to a snapshot. A snapshot's
// `Revision` is the SHA-256 of its exact JSON text, so admission can tell whether the catalog a
// user reviewed is still the live one.
//
// JSON form: member names are the field names ("VersionID", "Name", "PinnedCommit", ...); the
// nested option definitions use their own lower-case keys. `Offers`, `PinnedCommit`, `Pinned`,
// `Moving`, `Platform`, `Arch`, `Runtime` and an option's "values" are left out when empty or
// false; `Requires` with no names is written null; `Entries` is always an array, [] when empty;
// `Path`, `Description`, `Version` and `Ref` are always written; `DonationURL` never is, so a
// donation link cannot change a revision. An empty `Options` list is written null.
//
// Errors: the three fixed values below are recognised with Is() through any wrapping. A
// `NotOfferedError` travels as an Error payload (As<NotOfferedError>) that Is() also recognises
// as ErrModuleNotOffered.
//
// Thread-safety: all of these are plain values; nothing changes them after they are made, so any
// number of tasks may read them. Functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/spec/options.h"

namespace cvn::catalog {

extern const Error ErrUnknownModule;     // "unknown module"
extern const Error ErrModuleNotOffered;  // "module not offered"
// "catalog changed; refresh and review your selections": the revision a user reviewed no longer
// matches the live catalog.
extern const Error ErrCatalogChanged;

// The form snapshots are written in.
inline constexpr int kSnapshotSchemaVersion = 2;

// Whether `ref` names a branch (begins with "refs/heads/"), which moves over time.
bool IsMovingRef(std::string_view ref);
// `ref` without a leading "refs/heads/".
std::string ShortRef(std::string_view ref);

// One offered version of a module.
struct Offer {
  std::string Version;
  std::string Ref;                    // tag, branch or commit
  std::vector<std::string> Requires;  // required module names, in the store's name order
  bool Pinned = false;                // an administrator pinned this version for the engine minor
  bool Moving = false;                // Ref is a branch (IsMovingRef)

  friend bool operator==(const Offer&, const Offer&) = default;
};

// One module as the catalog offers it for one engine minor.
struct Entry {
  std::string Name;
  std::string Endpoint;     // git URL the build host clones
  std::string Path;         // directory in the engine tree; empty: "modules/" + Name
  std::string Description;  // shown to users
  std::string DonationURL;  // shown to users; never part of the JSON form
  std::string Version;      // label of the default version; empty when there is no default
  std::string Ref;          // ref of the default version; after pinning, the pinned commit
  std::vector<std::string> Requires;   // of the default version, in the store's name order
  std::vector<catalog::Offer> Offers;  // every offered version, best first
  std::string PinnedCommit;            // commit fixed by the job's source pins

  // The offer for a requested version label, or nothing:
  //  - "" (the default): built from the entry itself when Ref is set (Pinned false, Moving from
  //    the ref); nothing when the entry has no default;
  //  - otherwise the first offer with exactly that label, whatever its Moving flag;
  //  - otherwise, for an entry without offers whose own Version is the label, built from the
  //    entry.
  std::optional<catalog::Offer> Offer(std::string_view label) const;
  // Path, or "modules/" + Name when Path is empty.
  std::string DestPath() const;
  // The label of each offer in order; without offers, {Version} when it is set, else nothing.
  std::vector<std::string> OfferVersions() const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The sources a job was first built from.
struct SourcePins {
  std::string Engine;                          // engine commit
  std::map<std::string, std::string> Modules;  // module name -> commit

  // A commit is 40 or 64 lower-case hexadecimal digits. Errors: "invalid engine commit",
  // "invalid module commit" (also for an empty module name). An empty module map is valid.
  Status Validate() const;

  friend bool operator==(const SourcePins&, const SourcePins&) = default;
};

// The catalog for one engine version and build target, frozen.
struct Snapshot {
  std::int64_t VersionID = 0;  // id of the engine version in the catalog
  std::string Name;            // engine version name
  std::string Repo;            // engine git repository
  std::string Ref;             // engine ref; after pinning, the engine commit
  int Major = 0;
  int Minor = 0;
  std::vector<spec::OptionDefinition> Options;  // the option table when the snapshot was taken
  int SchemaVersion = 0;                        // kSnapshotSchemaVersion for snapshots made now
  std::vector<Entry> Entries;                   // every module offered, in the store's name order
  std::string Platform;                         // the target the offers were filtered for, when any
  std::string Arch;
  std::string Runtime;

  // The entries when major.minor is the snapshot's own (possibly none); otherwise
  // ErrModuleNotOffered. The context is not used: a snapshot reads nothing.
  Result<std::vector<Entry>> ModulesFor(const Context& ctx, int major, int minor) const;
  // The first entry named `name` when major.minor is the snapshot's own; ErrModuleNotOffered for
  // another minor and for a name the snapshot does not hold (never ErrUnknownModule).
  Result<Entry> ModuleFor(const Context& ctx, int major, int minor, std::string_view name) const;

  // 64 lower-case hexadecimal digits of SHA-256 over the JSON form, streamed into the hash.
  std::string Revision() const;

  // A copy with the pins applied: Ref becomes the engine commit; each entry with a module pin
  // gets that commit as Ref and PinnedCommit. Offers and unpinned entries stay as they are; this
  // snapshot is not changed.
  Snapshot Pinned(const SourcePins& pins) const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Why a module is not offered for an engine version, from the bounds its reviewed versions state.
// Filled by the store; never serialised.
struct NotOfferedError {
  std::string Module;
  int MinMajor = 0;  // lowest stated engine floor
  int MinMinor = 0;
  bool HasMinimum = false;
  int MaxMajor = 0;  // highest stated engine ceiling
  int MaxMinor = 0;
  bool HasMaximum = false;
  bool HasMaxMinor = false;  // whether the ceiling names a minor or the whole major

  // `module "<name>" ` followed by requirement("Godot "), as in
  // `module "foo" needs Godot 4.2 or newer`.
  std::string Error() const;
  // requirement(""), as in "needs 4.2 or newer".
  std::string Requirement() const;
  // True exactly for ErrModuleNotOffered.
  bool Is(const cvn::Error& target) const;
  // This value as an Error: text Error(), payload *this, recognised as ErrModuleNotOffered.
  cvn::Error ToError() const;

  // The requirement text with `prefix` before the first version number (internal).
  std::string requirement(std::string_view prefix) const;
};

void ToJson(JsonWriter& w, const Offer& offer);
void ToJson(JsonWriter& w, const Entry& entry);
void ToJson(JsonWriter& w, const Snapshot& snapshot);
void ToJson(JsonWriter& w, const SourcePins& pins);
std::string ToJsonString(const Snapshot& snapshot);
std::string ToJsonString(const SourcePins& pins);
void FromJson(JsonReader& r, Offer* offer);
void FromJson(JsonReader& r, Entry* entry);
void FromJson(JsonReader& r, Snapshot* snapshot);
void FromJson(JsonReader& r, SourcePins* pins);

}  // namespace cvn::catalog
