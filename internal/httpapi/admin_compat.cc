// Compatibility administration: the matrix of an engine minor for a target, and the pins that
// override which module version that minor offers.
#include <fmt/format.h>

#include "internal/httpapi/admin.h"
#include "internal/httpapi/catalog_reads.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// Turns requests on an engine minor into calls on the catalog behind Admin and writes the results
// back; nothing is kept here between requests. The handlers parse the minor from the path first,
// and a helper that has already answered ends the handler at once. The three that change the
// catalog audit only after the store succeeded and before they answer, so a refused write leaves
// no audit entry here. The matrix read writes no audit entry and passes its result through the
// JSON writers above it.
constexpr std::string_view kAuditAction = "catalog.write";

struct PinRequest {
  std::string version;
};
void FromJson(JsonReader& r, PinRequest* p) { r.Get("version", &p->version); }

// Keeps an absent list apart from an empty one: nullopt is written as null, which stands for no
// restriction, while a list with no elements stays a list.
void OptionalList(JsonWriter& j, std::string_view key,
                  const std::optional<std::vector<std::string>>& v) {
  j.Key(key);
  v ? j.Strings(*v) : j.Null();
}

// One version of the matrix, for the "versions" list or (with its reason) the "excluded" one.
void WriteMatrixVersion(JsonWriter& j, const store::MatrixVersion& v) {
  j.BeginObject();
  j.Key("version").String(v.Version);
  j.Key("ref").String(v.Ref);
  OptionalList(j, "platforms", v.Platforms);
  OptionalList(j, "arches", v.Arches);
  OptionalList(j, "runtimes", v.Runtimes);
  j.Key("sv_valid");
  v.SemverValid ? j.Bool(*v.SemverValid) : j.Null();
  j.OptBool("pinned", v.Pinned);
  j.OptBool("moving", v.Moving);
  // An empty Excluded text is what marks a version as offered, so an entry carries either the
  // default flag or a reason, not both.
  if (v.Excluded.empty()) {
    j.OptBool("is_default", v.Default);
  } else {
    j.Key("reason").String(v.Excluded);
  }
  j.EndObject();
}

void WriteMatrixEntry(JsonWriter& j, const store::MatrixEntry& e) {
  j.BeginObject();
  j.Key("name").String(e.Module);
  j.Key("default_version").String(e.Default);
  j.Key("origin").String(e.Origin);
  // The list is walked twice because the writer has to close one array before it opens the next.
  // With 1.0 offered and 1.1 excluded, "versions" holds 1.0 and "excluded" holds 1.1; each array
  // keeps the catalog's order and is written even when it has no entries.
  j.Key("versions").BeginArray();
  for (const store::MatrixVersion& v : e.Versions) {
    if (v.Excluded.empty()) WriteMatrixVersion(j, v);
  }
  j.EndArray();
  j.Key("excluded").BeginArray();
  for (const store::MatrixVersion& v : e.Versions) {
    if (!v.Excluded.empty()) WriteMatrixVersion(j, v);
  }
  j.EndArray();
  j.EndObject();
}

}  // namespace

void Server::handleAdminGetCompat(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const auto minor = parseMinor(w, r.PathValue("minor"));
  if (minor.Answered()) return;
  // The target is settled before the catalog is asked, so a bad query is answered 400 without
  // building a matrix.
  auto target = targetFromQuery(r);
  if (!target) return writeError(w, 400, target.error().Text());
  auto matrix = Admin->CompatMatrix(r.ctx, minor->major, minor->minor, *target);
  if (!matrix) return writeStoreError(w, r, matrix.error());
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("godot").BeginObject().Key("major").Int(minor->major);
    j.Key("minor").Int(minor->minor).EndObject();
    j.Key("target").BeginObject();
    j.OptString("arch", target->Arch);
    j.OptString("platform", target->Platform);
    j.OptString("runtime", target->Runtime);
    j.EndObject();
    j.Key("modules").Array(*matrix, WriteMatrixEntry);
    j.EndObject();
  });
}

void Server::handleAdminPinCompat(ResponseWriter& w, Request& r) const {
  const auto minor = parseMinor(w, r.PathValue("minor"));
  if (minor.Answered()) return;
  PinRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  if (body.version.empty()) return writeError(w, 400, "version is required");
  const std::string module = r.PathValue("name");
  if (Status st = Admin->PinCompat(r.ctx, minor->major, minor->minor, module, body.version); !st) {
    return writeStoreError(w, r, st.error());
  }
  // The audit name is built from the parsed numbers, not the path text: a request for "04.4" is
  // recorded under "compat/4.4/" and the module name.
  audit(r, kAuditAction, fmt::format("compat/{}.{}/{}", minor->major, minor->minor, module),
        {{"pinned", body.version}}, 204);
  w.WriteHeader(204);
}

void Server::handleAdminUnpinCompat(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const auto minor = parseMinor(w, r.PathValue("minor"));
  if (minor.Answered()) return;
  const std::string module = r.PathValue("name");
  if (Status st = Admin->UnpinCompat(r.ctx, minor->major, minor->minor, module); !st) {
    return writeStoreError(w, r, st.error());
  }
  audit(r, kAuditAction, fmt::format("compat/{}.{}/{}", minor->major, minor->minor, module),
        {{"unpinned", true}}, 204);
  w.WriteHeader(204);
}

void Server::handleAdminRegenerateCompat(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const auto minor = parseMinor(w, r.PathValue("minor"));
  if (minor.Answered()) return;
  auto changed = Admin->RefreshCompat(r.ctx, minor->major, minor->minor);
  if (!changed) return writeStoreError(w, r, changed.error());
  // A run that changes nothing is audited too, with a count of 0. The answer is 200, not the 204
  // of the pin routes, because it carries that count.
  audit(r, kAuditAction, fmt::format("compat/{}.{}", minor->major, minor->minor),
        {{"regenerated", true}, {"changed", *changed}}, 200);
  writeJSON(w, 200,
            [&](JsonWriter& j) { j.BeginObject().Key("changed").Int(*changed).EndObject(); });
}

}  // namespace cvn::httpapi
