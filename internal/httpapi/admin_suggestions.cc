// Suggestions for review: the engine bounds discovery read in a module's documents but did not
// apply. Administrators list a module's pending suggestions, accept one (its bounds go onto the
// version and the version's pending suggestions are all dismissed) or dismiss one. Accepting and
// dismissing are audited as "catalog.write" once the store took them.
#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/httpapi/admin.h"
#include "internal/httpapi/discovery.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kAuditAction = "catalog.write";

// The {id} path value as a positive 64-bit integer; otherwise 404 "no such suggestion" is
// answered (an id that cannot exist is a missing suggestion, not a bad request).
Step<std::int64_t> suggestionID(ResponseWriter& w, const Request& r) {
  const std::optional<std::int64_t> id = ParseDecimal(r.PathValue("id"));
  if (!id || *id <= 0) {
    writeError(w, 404, "no such suggestion");
    return kAnswered;
  }
  return *id;
}

void suggestionViewOf(JsonWriter& j, const store::Suggestion& s) {
  j.BeginObject();
  j.Key("id").Int(s.ID);
  j.Key("version").String(s.Version);
  if (s.Bounds.MinMajor && s.Bounds.MinMinor) {
    j.Key("min_godot").String(fmt::format("{}.{}", *s.Bounds.MinMajor, *s.Bounds.MinMinor));
  }
  if (s.Bounds.MaxMajor) {
    j.Key("max_godot")
        .String(s.Bounds.MaxMinor ? fmt::format("{}.{}", *s.Bounds.MaxMajor, *s.Bounds.MaxMinor)
                                  : fmt::format("{}.x", *s.Bounds.MaxMajor));
  }
  j.Key("source").String(s.Source);
  j.Key("confidence").String(s.Confidence);
  j.OptString("location", s.Location);
  j.OptString("excerpt", s.Excerpt);
  j.Key("found_at").String(FormatRFC3339Nano(s.FoundAt));
  j.EndObject();
}

}  // namespace

void Server::handleAdminListSuggestions(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  auto list = Admin->ModuleSuggestions(r.ctx, r.PathValue("name"));
  if (!list) return writeStoreError(w, r, list.error());
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("suggestions").Array(*list, suggestionViewOf);
    j.EndObject();
  });
}

void Server::handleAdminAcceptSuggestion(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const auto id = suggestionID(w, r);
  if (id.Answered()) return;
  const std::string module = r.PathValue("name");
  auto version = Admin->AcceptSuggestion(r.ctx, module, *id);
  if (!version) return writeStoreError(w, r, version.error());
  audit(r, kAuditAction, "module/" + module,
        {{"accepted_suggestion", *id}, {"version", version->Version}}, 200);
  writeJSON(w, 200, [&](JsonWriter& j) { WriteModuleVersionView(j, *version); });
}

void Server::handleAdminDismissSuggestion(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const auto id = suggestionID(w, r);
  if (id.Answered()) return;
  const std::string module = r.PathValue("name");
  if (Status st = Admin->DismissSuggestion(r.ctx, module, *id); !st) {
    return writeStoreError(w, r, st.error());
  }
  audit(r, kAuditAction, "module/" + module, {{"dismissed_suggestion", *id}}, 204);
  w.WriteHeader(204);
}

}  // namespace cvn::httpapi
