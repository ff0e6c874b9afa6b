// The public catalog reads a build form needs before it submits.
#include "internal/httpapi/catalog_reads.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <span>

#include "internal/base/format.h"
#include "internal/httpapi/server.h"
#include "internal/spec/spec.h"
#include "internal/store/errors.h"

namespace cvn::httpapi {
namespace {

// Answers three JSON reads: the engine versions, the modules on offer for an engine ref, and the
// catalog snapshot of one engine version. The handlers turn bad input into 400, read through
// Catalog, and start the 200 body only once the read has succeeded, so a failure can still choose
// its own status. Optional abilities of Catalog are found by dynamic_cast: module reads fall back
// to the plain look-up, while a missing snapshot ability becomes an error. The live and snapshot
// answers share the module writers, and a flag decides whether refs and paths appear.
constexpr std::string_view kNoCatalog = "no module catalog is configured";
constexpr std::string_view kCatalogReadFailed = "could not read the catalog";

// Returned by readSnapshot when Catalog cannot give snapshots, and matched with Is() in
// handleCatalogSnapshot to tell that case from a failed read.
const Error ErrSnapshotsUnavailable = Error::Sentinel("catalog snapshots unavailable");

// The target object: each member present only when the query gave it; keys sorted.
void WriteTarget(JsonWriter& j, const store::Target& t) {
  j.BeginObject();
  j.OptString("arch", t.Arch);
  j.OptString("platform", t.Platform);
  j.OptString("runtime", t.Runtime);
  j.EndObject();
}

// One offered module version. `with_ref` is false in the snapshot answer.
void WriteOffer(JsonWriter& j, const catalog::Offer& o, bool with_ref) {
  j.BeginObject();
  j.Key("version").String(o.Version);
  // The Opt calls leave a member out when its value is empty or false, so a client must read a
  // missing `pinned` or `moving` as false.
  if (with_ref) j.OptString("ref", o.Ref);
  j.OptStrings("requires", o.Requires);
  j.OptBool("pinned", o.Pinned);
  j.OptBool("moving", o.Moving);
  j.EndObject();
}

// One module on offer. The snapshot answer (`live` false) has an empty ref, no path and offers
// without refs.
void writeModule(JsonWriter& j, const catalog::Entry& e, bool live) {
  j.BeginObject();
  j.Key("name").String(e.Name);
  j.Key("version").String(e.Version);
  // Both keys carry the same value, the version chosen for this engine and target. It is empty for
  // a module that exists only as a moving branch.
  j.Key("default_version").String(e.Version);
  // The key is written in both answers and is merely empty in a snapshot, unlike `path`, which is
  // left out.
  j.Key("ref").String(live ? e.Ref : std::string());
  if (live) j.OptString("path", e.Path);
  j.OptString("description", e.Description);
  j.OptString("donation_url", e.DonationURL);
  j.OptStrings("requires", e.Requires);
  j.OptArray("versions", e.Offers,
             [live](JsonWriter& out, const catalog::Offer& o) { WriteOffer(out, o, live); });
  j.EndObject();
}

void WriteModules(JsonWriter& j, const std::vector<catalog::Entry>& entries, bool live) {
  // An empty list is written as [], not null.
  j.Array(entries, [live](JsonWriter& out, const catalog::Entry& e) { writeModule(out, e, live); });
}

// A store read failed: the client may try again shortly.
void CatalogUnavailable(ResponseWriter& w, std::string_view message) {
  ServiceUnavailable(w, message);
}

}  // namespace

Result<store::Target> targetFromQuery(const Request& r) {
  const Values q = r.Query();
  // Filled by position in the order platform, arch, runtime. All three are strings, so a swap
  // would still compile and check values against the wrong lists.
  store::Target t{q.Get("platform"), q.Get("arch"), q.Get("runtime")};
  auto check = [](std::string_view param, const std::string& value,
                  std::span<const std::string_view> allowed) -> Status {
    // An empty value means the query did not narrow by this member, so it passes and is later left
    // out of the echoed target.
    if (value.empty()) return OkStatus();
    for (std::string_view a : allowed) {
      if (value == a) return OkStatus();
    }
    return Error(fmt::format("unknown {} {}; this service builds {}", param, Quote(value),
                             fmt::join(allowed, ", ")));
  };
  // The first failure returns at once: with platform=android and arch=x86 only the platform is
  // reported.
  CVN_RETURN_IF_ERROR(check("platform", t.Platform, spec::kPlatforms));
  CVN_RETURN_IF_ERROR(check("arch", t.Arch, spec::kArches));
  CVN_RETURN_IF_ERROR(check("runtime", t.Runtime, spec::kRuntimes));
  return t;
}

const store::GodotVersion* VersionBuiltFor(std::span<const store::GodotVersion> versions,
                                           std::string_view ref) {
  const store::GodotVersion* built = nullptr;
  for (const store::GodotVersion& v : versions) {
    // Compares IDs rather than trusting list order. For IDs 7 and 3 with the same ref, 7 is taken
    // first and then replaced by 3. The strict comparison keeps the earlier entry on a tie.
    if (v.Ref == ref && (built == nullptr || v.ID < built->ID)) built = &v;
  }
  return built;
}

std::vector<store::GodotVersion> VersionsByRef(const std::vector<store::GodotVersion>& versions) {
  std::vector<store::GodotVersion> out;
  for (const store::GodotVersion& v : versions) {
    const store::GodotVersion* built = VersionBuiltFor(versions, v.Ref);
    // Compares addresses, not values: `built` points into `versions`, and `v` must stay a
    // reference to the same vector for one entry per ref to match. `built` is not null here, since
    // `v` itself carries the ref.
    if (built == &v) out.push_back(v);
  }
  // Needs a second pass, because a default may stand before the version kept for its ref. If ID 9
  // is the default and ID 2 has the same ref, the first pass keeps 2 and this one sets the flag on
  // it.
  for (const store::GodotVersion& v : versions) {
    if (!v.IsDefault) continue;
    for (store::GodotVersion& kept : out) {
      if (kept.Ref == v.Ref) kept.IsDefault = true;
    }
  }
  return out;
}

// Narrows by target only if the catalog supports it; otherwise the target is ignored and the whole
// list for that engine minor comes back. Catalog must not be null, as the fallback dereferences
// it.
Result<std::vector<catalog::Entry>> Server::modulesForTarget(const Context& ctx, int major,
                                                             int minor,
                                                             const store::Target& target) const {
  if (auto* lister = dynamic_cast<targetLister*>(Catalog)) {
    return lister->ModulesForTarget(ctx, major, minor, target);
  }
  return Catalog->ModulesFor(ctx, major, minor);
}

// Works like modulesForTarget for a single named module, with the same fallback that ignores the
// target and the same need for a non-null Catalog.
Result<catalog::Entry> Server::moduleForTarget(const Context& ctx, int major, int minor,
                                               std::string_view name,
                                               const store::Target& target) const {
  if (auto* lister = dynamic_cast<targetModuleLister*>(Catalog)) {
    return lister->ModuleOffersFor(ctx, major, minor, name, target);
  }
  return Catalog->ModuleFor(ctx, major, minor, name);
}

Result<catalog::Snapshot> Server::readSnapshot(const Context& ctx, std::int64_t id,
                                               const store::Target& target) const {
  // A dynamic_cast of a null pointer gives nullptr, so an unset Catalog ends here too. That is why
  // handleCatalogSnapshot has no null check of its own.
  auto* reader = dynamic_cast<snapshotReader*>(Catalog);
  if (reader == nullptr) return ErrSnapshotsUnavailable;
  return reader->CatalogSnapshot(ctx, id, DefaultGodotRepo, target);
}

void Server::handleListVersions(ResponseWriter& w, Request& r) const {
  if (Catalog == nullptr) return writeError(w, 503, kNoCatalog);
  auto versions = Catalog->GodotVersions(r.ctx);
  if (!versions) {
    logger().Error("list godot versions", {{"error", versions.error()}});
    return CatalogUnavailable(w, kCatalogReadFailed);
  }
  // A token deployment's requests name the engine by ref alone, so its form offers each ref
  // once, as the version such a request builds; an anonymous one picks versions by id.
  const bool with_id = IsAnonymous();
  // Runs before writing because this answer has no ids, so two entries with the same ref could not
  // be told apart.
  if (!with_id) *versions = VersionsByRef(*versions);
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("versions");
    j.Array(*versions, [with_id](JsonWriter& out, const store::GodotVersion& v) {
      out.BeginObject();
      if (with_id) out.OptInt("id", v.ID);
      out.Key("name").String(v.Name);
      out.Key("ref").String(v.Ref);
      out.Key("major").Int(v.Major);
      out.Key("minor").Int(v.Minor);
      out.OptBool("default", v.IsDefault);
      out.EndObject();
    });
    j.EndObject();
  });
}

void Server::handleListModules(ResponseWriter& w, Request& r) const {
  if (Catalog == nullptr) return writeError(w, 503, kNoCatalog);
  const std::string ref = r.Query().Get("godot_ref");
  if (ref.empty()) {
    return writeError(w, 400,
                      "godot_ref is required: the modules on offer depend on the Godot version");
  }
  // The ref is resolved before the target is checked, so a request with both wrong hears about the
  // ref.
  auto version = Catalog->GodotVersionByRef(r.ctx, ref);
  if (!version) {
    // An unknown ref is the client's mistake and gives 400; any other error is logged and answered
    // as a temporary failure.
    if (Is(version.error(), store::ErrNotFound)) {
      return writeError(w, 400, "unknown godot_ref " + ref);
    }
    logger().Error("look up godot ref", {{"ref", ref}, {"error", version.error()}});
    return CatalogUnavailable(w, kCatalogReadFailed);
  }
  auto target = targetFromQuery(r);
  if (!target) return writeError(w, 400, target.error().Text());
  // Looks up by major and minor, not by ref, so two refs of the same minor get the same offers.
  auto entries = modulesForTarget(r.ctx, version->Major, version->Minor, *target);
  if (!entries) {
    logger().Error("read module list", {{"ref", ref}, {"error", entries.error()}});
    return CatalogUnavailable(w, kCatalogReadFailed);
  }
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("godot").BeginObject();
    j.Key("major").Int(version->Major);
    j.Key("minor").Int(version->Minor);
    j.Key("ref").String(version->Ref);
    j.EndObject();
    j.Key("modules");
    WriteModules(j, *entries, /*live=*/true);
    j.Key("target");
    WriteTarget(j, *target);
    j.EndObject();
  });
}

void Server::handleCatalogSnapshot(ResponseWriter& w, Request& r) const {
  // Set before any check, so the refusals below carry it too.
  w.Headers().Set("Cache-Control", "no-store");
  // Tests for the key first, because operator[] would insert an empty entry for a missing one.
  std::string_view text = r.PathValues.count("id") ? std::string_view(r.PathValues["id"]) : "";
  // std::from_chars accepts a minus but not a plus. A lone "+" becomes empty and is refused below.
  if (text.starts_with('+')) text.remove_prefix(1);  // a sign is allowed, as in "+7"
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Each condition stops a different input: `ec` catches "abc" and numbers too large for 64 bits,
  // the end check catches "7abc", and `id < 1` catches 0 and -3.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id < 1) {
    return writeError(w, 400, "invalid godot_version_id");
  }
  auto target = targetFromQuery(r);
  if (!target) return writeError(w, 400, target.error().Text());
  auto snapshot = readSnapshot(r.ctx, id, *target);
  if (!snapshot) {
    if (Is(snapshot.error(), store::ErrNotFound)) {
      return writeError(w, 404, "unknown Godot version");
    }
    // This is a lasting lack of the ability, so it bypasses CatalogUnavailable, which invites a
    // retry. The message is the same in both cases.
    if (Is(snapshot.error(), ErrSnapshotsUnavailable)) {
      return writeError(w, 503, "catalog unavailable");
    }
    return CatalogUnavailable(w, "catalog unavailable");
  }
  const std::string revision = snapshot->Revision();
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("godot").BeginObject();
    j.Key("id").Int(id);
    j.Key("major").Int(snapshot->Major);
    j.Key("minor").Int(snapshot->Minor);
    j.Key("ref").String(snapshot->Ref);
    j.EndObject();
    j.Key("modules");
    WriteModules(j, snapshot->Entries, /*live=*/false);
    j.Key("options");
    // No options gives null, whereas an empty module list gives [].
    if (snapshot->Options.empty()) {
      j.Null();
    } else {
      j.Array(snapshot->Options,
              [](JsonWriter& out, const spec::OptionDefinition& o) { spec::ToJson(out, o); });
    }
    j.Key("revision").String(revision);
    j.Key("target");
    WriteTarget(j, *target);
    j.EndObject();
  });
}

}  // namespace cvn::httpapi
