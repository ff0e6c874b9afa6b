// Catalog administration: modules, their versions and engine versions. Creates are upserts keyed
// by name; every successful write is audited as "catalog.write" after the store took it.
//
// An engine version that is added, or whose ref or repository changes, has its ref looked up in
// the repository its builds fetch (Server::EngineRefs) before it is written: a ref the repository
// does not have is refused, and one that could not be checked is written with a "warning" in the
// answer saying so and why in a short phrase (discover::LookUpEngineRef: a repository that gave no
// answer within 20 s, answered with a redirect, could not be reached or has no repository there;
// a commit id, which no listing shows). Before that, a ref and repository that another version
// already records is refused in words, so that the repository is not asked on a write that cannot
// be stored. In a token deployment, where a request names the engine by ref alone, a version
// stored with a ref that others record too gets a "warning" naming the one such requests build.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/runner.h"
#include "internal/httpapi/admin.h"
#include "internal/httpapi/catalog_reads.h"
#include "internal/httpapi/discovery.h"
#include "internal/httpapi/server.h"
#include "internal/spec/spec.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kAuditAction = "catalog.write";

// A ref a build could never use is refused when it is written, with the rule a build request's
// ref follows, and so is a repository no mirror can be cloned from. Empty fields are left to the
// checks of required fields, and so is a ref of blanks only: it is a missing ref, which the
// catalog refuses with the record's own "ref is required" text before any rule on what a ref
// may hold. With `blank_repo_is_missing`, a repository of blanks is left to them too: a module's
// endpoint is required, and one of blanks is a missing one. An engine version's repository is
// optional, so blanks there are a value, and no repository URL. The message names the field;
// nullopt when both are fine.
std::optional<std::string> BadRefOrRepo(std::string_view ref, std::string_view repo_field,
                                        std::string_view repo, bool blank_repo_is_missing = false) {
  if (!ref.empty() && TrimAsciiSpace(ref).empty()) return std::nullopt;
  if (!ref.empty() && !spec::ValidGitRef(ref)) {
    return fmt::format("ref {} is not a valid git ref", Quote(ref));
  }
  if (blank_repo_is_missing && TrimAsciiSpace(repo).empty()) return std::nullopt;
  if (!repo.empty() && !gitcmd::IsRepositoryURL(repo)) {
    return gitcmd::NotARepositoryURL(repo_field, repo).Text();
  }
  return std::nullopt;
}

struct moduleRequest {
  std::string name;
  std::string endpoint;
  std::string path;
  std::string description;
  // Absent or null keeps the stored link; a text, even "", replaces it.
  std::optional<std::string> donation_url;
};
void FromJson(JsonReader& r, moduleRequest* m) {
  r.Get("name", &m->name)
      .Get("endpoint", &m->endpoint)
      .Get("path", &m->path)
      .Get("description", &m->description)
      .Get("donation_url", &m->donation_url);
}

struct moduleVersionRequest {
  std::string version;
  std::string ref;
  // The floor is required, and 0 is a value: absent and null are told apart from it.
  std::optional<int> min_godot_major;
  std::optional<int> min_godot_minor;
  std::optional<int> max_godot_major;
  std::optional<int> max_godot_minor;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::vector<std::string>> arches;
  std::optional<std::vector<std::string>> runtimes;
  std::vector<std::string> requires_;
};
void FromJson(JsonReader& r, moduleVersionRequest* v) {
  r.Get("version", &v->version)
      .Get("ref", &v->ref)
      .Get("min_godot_major", &v->min_godot_major)
      .Get("min_godot_minor", &v->min_godot_minor)
      .Get("max_godot_major", &v->max_godot_major)
      .Get("max_godot_minor", &v->max_godot_minor)
      .Get("platforms", &v->platforms)
      .Get("arches", &v->arches)
      .Get("runtimes", &v->runtimes)
      .Get("requires", &v->requires_);
}

struct godotVersionRequest {
  std::string name;
  std::string ref;
  std::string repo;
  std::optional<int> major;
  std::optional<int> minor;
  bool is_default = false;
};
void FromJson(JsonReader& r, godotVersionRequest* g) {
  r.Get("name", &g->name)
      .Get("ref", &g->ref)
      .Get("repo", &g->repo)
      .Get("major", &g->major)
      .Get("minor", &g->minor)
      .Get("is_default", &g->is_default);
}

// Writes a module the way both module routes do, and answers.
void writeModule(const Server& s, ResponseWriter& w, const Request& r, moduleRequest body) {
  // A module endpoint is cloned exactly like an engine version's repository, so it follows the
  // same rule; one of blanks is a missing endpoint, which the catalog refuses with the record's
  // own text ("module "<name>": endpoint is required").
  if (auto bad = BadRefOrRepo("", "endpoint", body.endpoint, /*blank_repo_is_missing=*/true)) {
    return writeError(w, 400, *bad);
  }
  // The optional fields are missing when blank, as the module forms send them: a path of blanks
  // grafts to the default place, a description of blanks is none, a donation link of blanks is
  // no link.
  if (TrimAsciiSpace(body.path).empty()) body.path.clear();
  if (TrimAsciiSpace(body.description).empty()) body.description.clear();
  if (body.donation_url && TrimAsciiSpace(*body.donation_url).empty()) body.donation_url = "";
  if (Status ok = spec::ValidateDonationURL(body.donation_url.value_or("")); !ok) {
    return writeError(w, 400, ok.error().Text());
  }
  store::Module m;
  m.Name = body.name;
  m.Endpoint = body.endpoint;
  m.Path = body.path;
  m.Description = body.description;
  m.DonationURL = body.donation_url.value_or("");
  m.DonationURLSet = body.donation_url.has_value();
  auto stored = s.Admin->UpsertModule(r.ctx, m);
  if (!stored) return s.writeStoreError(w, r, stored.error());
  s.audit(r, kAuditAction, "module/" + stored->Name,
          {{"endpoint", stored->Endpoint}, {"path", stored->Path}}, 200);
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("id").Int(stored->ID);
    j.Key("name").String(stored->Name);
    j.Key("endpoint").String(stored->Endpoint);
    j.Key("path").String(stored->Path);
    j.Key("description").String(stored->Description);
    j.Key("donation_url").String(stored->DonationURL);
    j.EndObject();
  });
}

bool EngineVersionComplete(const godotVersionRequest& g) {
  return !g.name.empty() && !g.ref.empty() && g.major && g.minor;
}

// Whether the catalog takes the record as such (a name and a ref that are not blank, major and
// minor not negative); the catalog refuses the others with its own texts.
bool CatalogTakes(const godotVersionRequest& g) {
  return !TrimAsciiSpace(g.name).empty() && !TrimAsciiSpace(g.ref).empty() && *g.major >= 0 &&
         *g.minor >= 0;
}

// The version that the write replaces: the one of that id for a change, else the one of that
// name. nullptr when the write adds one (or changes an unknown id, which the write answers 404).
const store::GodotVersion* replacedVersion(const std::vector<store::GodotVersion>& versions,
                                           std::optional<std::int64_t> id,
                                           const godotVersionRequest& body) {
  for (const store::GodotVersion& v : versions) {
    if (id ? v.ID == *id : v.Name == body.name) return &v;
  }
  return nullptr;
}

// The wrapper the catalog puts on a refusal of this write.
std::string writeContext(std::optional<std::int64_t> id, const godotVersionRequest& body) {
  return id ? fmt::format("update godot version {}", *id)
            : fmt::format("upsert godot version {}", Quote(body.name));
}

// Refuses, before the repository is asked anything, a write whose ref and repository another
// version than the one it replaces (`replaced`, replacedVersion) already records, with the
// catalog's own refusal of it (400): the pair is unique.
Step<> refRepoFree(const Server& s, ResponseWriter& w, const Request& r,
                   const std::vector<store::GodotVersion>& versions,
                   const store::GodotVersion* replaced, std::optional<std::int64_t> id,
                   const godotVersionRequest& body) {
  for (const store::GodotVersion& v : versions) {
    if (&v == replaced || v.Ref != body.ref || v.Repo != body.repo) continue;
    s.writeStoreError(w, r,
                      store::GodotRefRepoTaken(writeContext(id, body), v.Name, v.Ref, v.Repo));
    return kAnswered;
  }
  return kGoOn;
}

// Looks the ref up in the repository its builds fetch (the version's own, else the configured
// engine repository) when the write brings a new one: it adds a version or changes the ref or
// repository of the one it replaces (`replaced`, replacedVersion). A ref the repository does not
// have is answered 400. Otherwise the value is what the answer says of a ref that was not checked,
// and why; "" when it was checked or not looked up.
Step<std::string> checkGodotRef(const Server& s, ResponseWriter& w, const Request& r,
                                const store::GodotVersion* replaced, std::optional<std::int64_t> id,
                                const godotVersionRequest& body) {
  if (s.EngineRefs == nullptr) return std::string();
  if (replaced ? replaced->Ref == body.ref && replaced->Repo == body.repo : id.has_value()) {
    return std::string();
  }
  const std::string unchecked = fmt::format("godot ref {} was not checked: ", Quote(body.ref));
  const std::string repo = body.repo.empty() ? s.DefaultGodotRepo : body.repo;
  if (TrimAsciiSpace(repo).empty()) return unchecked + "no engine repository is configured";
  const std::string shown = gitcmd::RedactURLs(repo);

  Result<discover::EngineRefState> found = s.EngineRefs->EngineRef(r.ctx, repo, body.ref);
  if (!found) {
    s.logger().Warn("godot ref not checked", {{"ref", body.ref}, {"error", found.error().Text()}});
    return unchecked + found.error().Text();
  }
  switch (*found) {
    case discover::EngineRefState::kFound:
      return std::string();
    case discover::EngineRefState::kCommitID:
      return unchecked + "a commit id is found only when a build fetches " + shown;
    case discover::EngineRefState::kMissing:
      break;
  }
  writeError(w, 400, fmt::format("godot ref {} not found in {}", Quote(body.ref), shown));
  return kAnswered;
}

// In a token deployment a request names the engine by ref alone and builds the oldest version
// of that ref, so a version stored with a ref that other versions record too is told which one
// that is; "" when no other version records it (or in an anonymous deployment, whose requests
// pick versions by id). `before` is the catalog as read before the write.
std::string sharedRefWarning(const Server& s, const std::vector<store::GodotVersion>& before,
                             const store::GodotVersion& stored) {
  if (s.IsAnonymous()) return std::string();
  std::vector<store::GodotVersion> after{stored};
  std::vector<std::string> others;
  for (const store::GodotVersion& v : before) {
    if (v.ID == stored.ID || v.Ref != stored.Ref) continue;
    after.push_back(v);
    others.push_back(Quote(v.Name));
  }
  if (others.empty()) return std::string();
  return fmt::format("{} also {} ref {}; token requests for that ref build {}",
                     fmt::join(others, ", "), others.size() == 1 ? "uses" : "use", stored.Ref,
                     Quote(VersionBuiltFor(after, stored.Ref)->Name));
}

std::string JoinWarnings(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

void WriteGodotVersionAnswer(ResponseWriter& w, const store::GodotVersion& stored,
                             const std::string& warning) {
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("id").Int(stored.ID);
    j.Key("name").String(stored.Name);
    j.Key("ref").String(stored.Ref);
    j.Key("repo").String(stored.Repo);
    j.Key("major").Int(stored.Major);
    j.Key("minor").Int(stored.Minor);
    j.Key("is_default").Bool(stored.IsDefault);
    if (!warning.empty()) j.Key("warning").String(warning);
    j.EndObject();
  });
}

// Creates (no id: upsert by name) or changes (by id) an engine version, and answers. A record
// the catalog takes as such is first held against the catalog (its ref and repository free) and
// the repository (its ref there); the others go straight to the catalog, which refuses them
// with its own texts.
void writeGodotVersion(const Server& s, ResponseWriter& w, const Request& r,
                       std::optional<std::int64_t> id, const godotVersionRequest& body) {
  if (auto bad = BadRefOrRepo(body.ref, "repo", body.repo)) return writeError(w, 400, *bad);
  std::vector<store::GodotVersion> versions;
  std::string warning;
  if (CatalogTakes(body)) {
    auto listed = s.Admin->GodotVersions(r.ctx);
    if (!listed) return s.writeStoreError(w, r, listed.error());
    versions = std::move(*listed);
    const store::GodotVersion* replaced = replacedVersion(versions, id, body);
    // A change of an id no version has goes straight to the catalog, which answers 404 whatever
    // the body holds.
    if (replaced != nullptr || !id) {
      if (refRepoFree(s, w, r, versions, replaced, id, body).Answered()) return;
      Step<std::string> unchecked = checkGodotRef(s, w, r, replaced, id, body);
      if (unchecked.Answered()) return;
      warning = *unchecked;
    }
  }
  store::GodotVersion g;
  g.Name = body.name;
  g.Ref = body.ref;
  g.Repo = body.repo;
  g.Major = *body.major;
  g.Minor = *body.minor;
  g.IsDefault = body.is_default;
  auto stored =
      id ? s.Admin->UpdateGodotVersion(r.ctx, *id, g) : s.Admin->UpsertGodotVersion(r.ctx, g);
  if (!stored) return s.writeStoreError(w, r, stored.error());
  s.audit(r, kAuditAction, "godot-version/" + stored->Ref,
          {{"name", stored->Name},
           {"major", stored->Major},
           {"minor", stored->Minor},
           {"is_default", stored->IsDefault}},
          200);
  WriteGodotVersionAnswer(w, *stored,
                          JoinWarnings(warning, sharedRefWarning(s, versions, *stored)));
}

}  // namespace

void Server::handleAdminListModules(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  auto modules = Admin->Modules(r.ctx);
  if (!modules) return writeStoreError(w, r, modules.error());
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("modules").Array(*modules, WriteAdminModuleView).EndObject();
  });
}

void Server::handleAdminCreateModule(ResponseWriter& w, Request& r) const {
  moduleRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  if (body.name.empty() || body.endpoint.empty()) {
    return writeError(w, 400, "name and endpoint are required");
  }
  writeModule(*this, w, r, body);
}

void Server::handleAdminUpdateModule(ResponseWriter& w, Request& r) const {
  moduleRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  body.name = r.PathValue("name");
  if (body.endpoint.empty()) return writeError(w, 400, "endpoint is required");
  writeModule(*this, w, r, body);
}

void Server::handleAdminDeleteModule(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const std::string name = r.PathValue("name");
  if (Status st = Admin->DeleteModule(r.ctx, name); !st) {
    return writeStoreError(w, r, st.error());
  }
  audit(r, kAuditAction, "module/" + name, {{"deleted", true}}, 204);
  w.WriteHeader(204);
}

void Server::handleAdminListModuleVersions(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const std::string name = r.PathValue("name");
  auto versions = Admin->ModuleVersions(r.ctx, name);
  if (!versions) return writeStoreError(w, r, versions.error());
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("module").String(name);
    j.Key("versions").Array(*versions, WriteModuleVersionView).EndObject();
  });
}

void Server::handleAdminAddModuleVersion(ResponseWriter& w, Request& r) const {
  moduleVersionRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  if (body.version.empty() || body.ref.empty() || !body.min_godot_major || !body.min_godot_minor) {
    return writeError(w, 400, "version, ref, min_godot_major, and min_godot_minor are required");
  }
  if (auto bad = BadRefOrRepo(body.ref, "", "")) return writeError(w, 400, *bad);
  const std::string module = r.PathValue("name");
  store::ModuleVersion v;
  v.Version = body.version;
  v.Ref = body.ref;
  v.MinGodotMajor = body.min_godot_major;
  v.MinGodotMinor = body.min_godot_minor;
  v.MaxGodotMajor = body.max_godot_major;
  v.MaxGodotMinor = body.max_godot_minor;
  v.Requires = body.requires_;
  v.Platforms = body.platforms;
  v.Arches = body.arches;
  v.Runtimes = body.runtimes;
  auto stored = Admin->AddModuleVersion(r.ctx, module, v);
  if (!stored) return writeStoreError(w, r, stored.error());
  nlohmann::json requires_ = nullptr;
  if (!stored->Requires.empty()) requires_ = stored->Requires;
  audit(r, kAuditAction, "module/" + module + "@" + stored->Version,
        {{"ref", stored->Ref}, {"requires", requires_}}, 200);
  writeJSON(w, 200, [&](JsonWriter& j) { WriteModuleVersionView(j, *stored); });
}

void Server::handleAdminDeleteModuleVersion(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const std::string module = r.PathValue("name");
  const std::string version = r.PathValue("version");
  if (Status st = Admin->DeleteModuleVersion(r.ctx, module, version); !st) {
    return writeStoreError(w, r, st.error());
  }
  audit(r, kAuditAction, "module/" + module + "@" + version, {{"deleted", true}}, 204);
  w.WriteHeader(204);
}

void Server::handleAdminListGodotVersions(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  auto versions = Admin->GodotVersions(r.ctx);
  if (!versions) return writeStoreError(w, r, versions.error());
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("versions").Array(*versions, WriteAdminGodotVersionView).EndObject();
  });
}

void Server::handleAdminCreateGodotVersion(ResponseWriter& w, Request& r) const {
  godotVersionRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  if (!EngineVersionComplete(body)) {
    return writeError(w, 400, "name, ref, major, and minor are required");
  }
  writeGodotVersion(*this, w, r, std::nullopt, body);
}

// The id names the row that changes, its name included; an unknown id is 404 and nothing is
// created.
void Server::handleAdminUpdateGodotVersion(ResponseWriter& w, Request& r) const {
  const auto id = parseID(w, r.PathValue("id"));
  if (id.Answered()) return;
  godotVersionRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  if (!EngineVersionComplete(body)) {
    return writeError(w, 400, "name, ref, major, and minor are required");
  }
  writeGodotVersion(*this, w, r, *id, body);
}

void Server::handleAdminDeleteGodotVersion(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  const auto id = parseID(w, r.PathValue("id"));
  if (id.Answered()) return;
  if (Status st = Admin->DeleteGodotVersion(r.ctx, *id); !st) {
    return writeStoreError(w, r, st.error());
  }
  audit(r, kAuditAction, fmt::format("godot-version/{}", *id), {{"deleted", true}}, 204);
  w.WriteHeader(204);
}

}  // namespace cvn::httpapi
