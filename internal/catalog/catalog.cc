#include "internal/catalog/catalog.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/format.h"

namespace cvn::catalog {

const Error ErrUnknownModule = Error::Sentinel("unknown module");
const Error ErrModuleNotOffered = Error::Sentinel("module not offered");
const Error ErrCatalogChanged =
    Error::Sentinel("catalog changed; refresh and review your selections");

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";

// A SHA-1 or SHA-256 commit id, lower case only.
bool ValidCommit(std::string_view commit) {
  static const RE2 re("[a-f0-9]{40}([a-f0-9]{24})?");
  return RE2::FullMatch(re2::StringPiece(commit.data(), commit.size()), re);
}

Offer FromEntry(const Entry& e) {
  return Offer{e.Version, e.Ref, e.Requires, false, IsMovingRef(e.Ref)};
}

// A list of names; null when there are none, as the revision text requires.
void WriteRequires(JsonWriter& w, const std::vector<std::string>& requires_) {
  w.Key("Requires");
  if (requires_.empty()) {
    w.Null();
  } else {
    w.Strings(requires_);
  }
}

}  // namespace

bool IsMovingRef(std::string_view ref) { return ref.starts_with(kBranchPrefix); }

std::string ShortRef(std::string_view ref) {
  if (IsMovingRef(ref)) ref.remove_prefix(kBranchPrefix.size());
  return std::string(ref);
}

std::optional<Offer> Entry::Offer(std::string_view label) const {
  if (label.empty()) {
    if (Ref.empty()) return std::nullopt;
    return FromEntry(*this);
  }
  for (const catalog::Offer& o : Offers) {
    if (o.Version == label) return o;
  }
  if (Offers.empty() && Version == label) return FromEntry(*this);
  return std::nullopt;
}

std::string Entry::DestPath() const {
  if (!Path.empty()) return Path;
  return "modules/" + Name;
}

std::vector<std::string> Entry::OfferVersions() const {
  std::vector<std::string> out;
  if (Offers.empty()) {
    if (!Version.empty()) out.push_back(Version);
    return out;
  }
  out.reserve(Offers.size());
  for (const catalog::Offer& o : Offers) out.push_back(o.Version);
  return out;
}

Status SourcePins::Validate() const {
  if (!ValidCommit(Engine)) return cvn::Error("invalid engine commit");
  for (const auto& [name, commit] : Modules) {
    if (name.empty() || !ValidCommit(commit)) return cvn::Error("invalid module commit");
  }
  return OkStatus();
}

Result<std::vector<Entry>> Snapshot::ModulesFor(const Context& /*ctx*/, int major,
                                                int minor) const {
  if (major != Major || minor != Minor) return ErrModuleNotOffered;
  return Entries;
}

Result<Entry> Snapshot::ModuleFor(const Context& /*ctx*/, int major, int minor,
                                  std::string_view name) const {
  if (major != Major || minor != Minor) return ErrModuleNotOffered;
  for (const Entry& e : Entries) {
    if (e.Name == name) return e;
  }
  return ErrModuleNotOffered;
}

std::string Snapshot::Revision() const {
  Sha256 hash;
  {
    JsonWriter w(&hash);
    ToJson(w, *this);
    IgnoreError(w.Finish(),
                "only NaN or an infinity in an option default fails, and none is ever stored");
  }
  return hash.HexSum();
}

Snapshot Snapshot::Pinned(const SourcePins& pins) const {
  Snapshot out = *this;  // copies the entry list too
  out.Ref = pins.Engine;
  for (Entry& e : out.Entries) {
    auto it = pins.Modules.find(e.Name);
    if (it == pins.Modules.end()) continue;
    e.Ref = it->second;
    e.PinnedCommit = it->second;
  }
  return out;
}

std::string NotOfferedError::requirement(std::string_view prefix) const {
  if (!HasMinimum) return "has no released version";
  if (!HasMaximum) return fmt::format("needs {}{}.{} or newer", prefix, MinMajor, MinMinor);
  if (HasMaxMinor) {
    if (MaxMajor == MinMajor && MaxMinor == MinMinor) {
      return fmt::format("supports {}{}.{} only", prefix, MinMajor, MinMinor);
    }
    return fmt::format("supports {}{}.{} to {}.{}", prefix, MinMajor, MinMinor, MaxMajor, MaxMinor);
  }
  if (MinMajor == MaxMajor && MinMinor == 0) {
    return fmt::format("supports {}{}.x only", prefix, MaxMajor);
  }
  return fmt::format("supports {}{}.{} to {}.x", prefix, MinMajor, MinMinor, MaxMajor);
}

std::string NotOfferedError::Error() const {
  return "module " + Quote(Module) + " " + requirement("Godot ");
}

std::string NotOfferedError::Requirement() const { return requirement(""); }

bool NotOfferedError::Is(const cvn::Error& target) const {
  return target.SameAs(ErrModuleNotOffered);
}

cvn::Error NotOfferedError::ToError() const {
  return cvn::Error::WithPayload(*this, Error(), &ErrModuleNotOffered);
}

void ToJson(JsonWriter& w, const Offer& offer) {
  w.BeginObject();
  w.Key("Version").String(offer.Version);
  w.Key("Ref").String(offer.Ref);
  WriteRequires(w, offer.Requires);
  w.OptBool("Pinned", offer.Pinned);
  w.OptBool("Moving", offer.Moving);
  w.EndObject();
}

void ToJson(JsonWriter& w, const Entry& entry) {
  w.BeginObject();
  w.Key("Name").String(entry.Name);
  w.Key("Endpoint").String(entry.Endpoint);
  w.Key("Path").String(entry.Path);
  w.Key("Description").String(entry.Description);
  // DonationURL is never written.
  w.Key("Version").String(entry.Version);
  w.Key("Ref").String(entry.Ref);
  WriteRequires(w, entry.Requires);
  w.OptArray("Offers", entry.Offers, [](JsonWriter& out, const Offer& o) { ToJson(out, o); });
  w.OptString("PinnedCommit", entry.PinnedCommit);
  w.EndObject();
}

void ToJson(JsonWriter& w, const Snapshot& snapshot) {
  w.BeginObject();
  w.Key("VersionID").Int(snapshot.VersionID);
  w.Key("Name").String(snapshot.Name);
  w.Key("Repo").String(snapshot.Repo);
  w.Key("Ref").String(snapshot.Ref);
  w.Key("Major").Int(snapshot.Major);
  w.Key("Minor").Int(snapshot.Minor);
  w.Key("Options");
  if (snapshot.Options.empty()) {
    w.Null();
  } else {
    w.Array(snapshot.Options,
            [](JsonWriter& out, const spec::OptionDefinition& o) { spec::ToJson(out, o); });
  }
  w.Key("SchemaVersion").Int(snapshot.SchemaVersion);
  w.Key("Entries").Array(snapshot.Entries, [](JsonWriter& out, const Entry& e) { ToJson(out, e); });
  w.OptString("Platform", snapshot.Platform);
  w.OptString("Arch", snapshot.Arch);
  w.OptString("Runtime", snapshot.Runtime);
  w.EndObject();
}

void ToJson(JsonWriter& w, const SourcePins& pins) {
  w.BeginObject();
  w.Key("engine").String(pins.Engine);
  w.Key("modules").StringMap(pins.Modules);
  w.EndObject();
}

std::string ToJsonString(const Snapshot& snapshot) {
  std::string out;
  {
    JsonWriter w(&out);
    ToJson(w, snapshot);
    IgnoreError(w.Finish(),
                "only NaN or an infinity in an option default fails, and none is ever stored");
  }
  return out;
}

std::string ToJsonString(const SourcePins& pins) {
  std::string out;
  {
    JsonWriter w(&out);
    ToJson(w, pins);
    IgnoreError(w.Finish(), "pins are texts only, so nothing can fail");
  }
  return out;
}

void FromJson(JsonReader& r, Offer* offer) {
  r.Get("Version", &offer->Version)
      .Get("Ref", &offer->Ref)
      .Get("Requires", &offer->Requires)
      .Get("Pinned", &offer->Pinned)
      .Get("Moving", &offer->Moving);
}

void FromJson(JsonReader& r, Entry* entry) {
  r.Get("Name", &entry->Name)
      .Get("Endpoint", &entry->Endpoint)
      .Get("Path", &entry->Path)
      .Get("Description", &entry->Description)
      .Get("Version", &entry->Version)
      .Get("Ref", &entry->Ref)
      .Get("Requires", &entry->Requires)
      .Get("Offers", &entry->Offers)
      .Get("PinnedCommit", &entry->PinnedCommit);
}

void FromJson(JsonReader& r, Snapshot* snapshot) {
  r.Get("VersionID", &snapshot->VersionID)
      .Get("Name", &snapshot->Name)
      .Get("Repo", &snapshot->Repo)
      .Get("Ref", &snapshot->Ref)
      .Get("Major", &snapshot->Major)
      .Get("Minor", &snapshot->Minor)
      .Get("Options", &snapshot->Options)
      .Get("SchemaVersion", &snapshot->SchemaVersion)
      .Get("Entries", &snapshot->Entries)
      .Get("Platform", &snapshot->Platform)
      .Get("Arch", &snapshot->Arch)
      .Get("Runtime", &snapshot->Runtime);
}

void FromJson(JsonReader& r, SourcePins* pins) {
  r.Get("engine", &pins->Engine).Get("modules", &pins->Modules);
}

}  // namespace cvn::catalog
