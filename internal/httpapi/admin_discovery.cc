// Catalog autopopulation: engine versions from the engine repository's release tags, module
// versions from a module repository's tags and branches, as a dry run or for real. Each run
// answers with what was (or would be) created, what needs review and what was skipped, and is
// audited as "catalog.import". One version's failure never fails the run.
#include <fmt/format.h>

#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/storable.h"
#include "internal/gitcmd/runner.h"
#include "internal/httpapi/admin.h"
#include "internal/httpapi/discovery.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kImportAction = "catalog.import";
constexpr std::string_view kAlreadyRecorded = "already recorded; left exactly as it is";

struct autopopulateGodotRequest {
  std::optional<int> major;  // required: absent and null are refused
  std::string repo;
  bool dry_run = false;
};
void FromJson(JsonReader& r, autopopulateGodotRequest* v) {
  r.Get("major", &v->major).Get("repo", &v->repo).Get("dry_run", &v->dry_run);
}

struct autopopulateModuleRequest {
  bool dry_run = false;
};
void FromJson(JsonReader& r, autopopulateModuleRequest* v) { r.Get("dry_run", &v->dry_run); }

// One unapplied evidence record of a candidate.
struct suggestionItem {
  std::string min_godot, max_godot, source, confidence, location, excerpt, why;
};

// One discovered version; every member but version is left out when empty.
struct importedItem {
  std::string version, ref, kind, min_godot, max_godot, source, location, excerpt;
  std::vector<std::string> platforms, arches, runtimes;
  std::string reason;
  std::vector<suggestionItem> suggestions;
};

struct autopopulateResult {
  bool dry_run = false;
  std::vector<importedItem> created, needs_review, skipped;
  std::string message;
  std::vector<std::string> notes;
  std::string suggested_path;
};

void WriteSuggestionItem(JsonWriter& j, const suggestionItem& s) {
  j.BeginObject();
  j.OptString("min_godot", s.min_godot);
  j.OptString("max_godot", s.max_godot);
  j.Key("source").String(s.source);
  j.Key("confidence").String(s.confidence);
  j.OptString("location", s.location);
  j.OptString("excerpt", s.excerpt);
  j.OptString("why", s.why);
  j.EndObject();
}

void WriteImportedItem(JsonWriter& j, const importedItem& i) {
  j.BeginObject();
  j.Key("version").String(i.version);
  j.OptString("ref", i.ref);
  j.OptString("kind", i.kind);
  j.OptString("min_godot", i.min_godot);
  j.OptString("max_godot", i.max_godot);
  j.OptString("source", i.source);
  j.OptString("location", i.location);
  j.OptString("excerpt", i.excerpt);
  j.OptStrings("platforms", i.platforms);
  j.OptStrings("arches", i.arches);
  j.OptStrings("runtimes", i.runtimes);
  j.OptString("reason", i.reason);
  j.OptArray("suggestions", i.suggestions, WriteSuggestionItem);
  j.EndObject();
}

void WriteResult(ResponseWriter& w, const autopopulateResult& res) {
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("dry_run").Bool(res.dry_run);
    j.Key("created").Array(res.created, WriteImportedItem);
    j.Key("needs_review").Array(res.needs_review, WriteImportedItem);
    j.Key("skipped").Array(res.skipped, WriteImportedItem);
    j.OptString("message", res.message);
    j.OptStrings("notes", res.notes);
    j.OptString("suggested_path", res.suggested_path);
    j.EndObject();
  });
}

// The run's audit event: the flag and the three counts, then the extra detail.
void auditImport(const Server& s, const Request& r, std::string_view subject,
                 std::map<std::string, nlohmann::json> extra, const autopopulateResult& res) {
  extra["dry_run"] = res.dry_run;
  extra["created"] = res.created.size();
  extra["needs_review"] = res.needs_review.size();
  extra["skipped"] = res.skipped.size();
  s.audit(r, kImportAction, subject, std::move(extra), 200);
}

// How long one autopopulation run may take.
Duration DiscoveryLimit(const Server& s) {
  return s.DiscoveryTimeout > Duration::zero() ? s.DiscoveryTimeout : Duration(kDiscoveryTimeout);
}

// 502 with the discovery error's text. A run that its own deadline stopped (`run`, given `limit`)
// says so in words instead of the bare "context deadline exceeded": "<what> was stopped after
// <limit>, the time one discovery request may take".
void writeDiscoveryError(ResponseWriter& w, const Context& run, Duration limit,
                         std::string_view what, const Error& err) {
  if (Is(err, ErrDeadlineExceeded) && run.Done() && Is(run.Err().error(), ErrDeadlineExceeded)) {
    return writeError(
        w, 502,
        fmt::format("{} was stopped after {}, the time one discovery request may take", what,
                    FormatDuration(limit)));
  }
  writeError(w, 502, err.Text());
}

std::string Number(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string("?");
}

// A bound as the store holds it; a number that does not fit is absent (the store then refuses
// an incomplete floor with its own text).
std::optional<int> StoreInt(const std::optional<std::int64_t>& v) {
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<std::vector<std::string>> Restriction(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  return values;
}

std::vector<suggestionItem> suggestionItems(const discover::ModuleCandidate& c) {
  std::vector<suggestionItem> out;
  if (!c.Suggestions) return out;
  for (const discover::Evidence& e : *c.Suggestions) {
    out.push_back(suggestionItem{minGodotOf(e.Bounds), maxGodotOf(e.Bounds), e.Source,
                                 std::string(discover::String(e.Confidence)), e.Location, e.Excerpt,
                                 e.Why});
  }
  return out;
}

importedItem ItemOf(const discover::ModuleCandidate& c) {
  importedItem i;
  i.version = c.Version;
  i.ref = c.Ref;
  i.kind = c.Kind;
  i.min_godot = minGodotOf(c.Bounds);
  i.max_godot = maxGodotOf(c.Bounds);
  i.source = c.Source;
  if (c.Evidence) {
    i.location = c.Evidence->Location;
    i.excerpt = c.Evidence->Excerpt;
  }
  i.platforms = c.Targets.Platforms;
  i.arches = c.Targets.Arches;
  i.runtimes = c.Targets.Runtimes;
  i.reason = c.Note;
  i.suggestions = suggestionItems(c);
  return i;
}

// The last element of a destination path, trailing slashes ignored.
std::string_view LastElement(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A note, and the path to set, when the module's sources name a directory other than the one
// its destination grafts it to.
void SuggestModulePath(const discover::ModuleCandidate& first, const std::string& dest,
                       autopopulateResult* res) {
  if (first.ModuleDir.empty() || first.ModuleDir == LastElement(dest)) return;
  res->suggested_path = "modules/" + first.ModuleDir;
  res->notes.push_back(fmt::format(
      "this module is grafted to {}, but its register_types.h declares initialize_{}_module; "
      "godot generates the module registration from the directory name, so a build would "
      "fail. set its path to {}",
      dest, first.ModuleDir, res->suggested_path));
}

// A discovered module version as the store records it.
store::ModuleVersion StoredVersionOf(const discover::ModuleCandidate& c) {
  store::ModuleVersion v;
  v.Version = c.Version;
  v.Ref = c.Ref;
  v.MinGodotMajor = StoreInt(c.Bounds.MinMajor);
  v.MinGodotMinor = StoreInt(c.Bounds.MinMinor);
  v.MaxGodotMajor = StoreInt(c.Bounds.MaxMajor);
  v.MaxGodotMinor = StoreInt(c.Bounds.MaxMinor);
  v.Platforms = Restriction(c.Targets.Platforms);
  v.Arches = Restriction(c.Targets.Arches);
  v.Runtimes = Restriction(c.Targets.Runtimes);
  return v;
}

// Imports one candidate of module `name` for real and records what its documentation
// suggested; the number of suggestions newly recorded. A failure skips the candidate or adds
// a note; it never fails the run.
int ImportModuleCandidate(const Server& s, const Context& ctx, const std::string& name,
                          const discover::ModuleCandidate& c, importedItem item,
                          autopopulateResult* res) {
  auto imported = s.Admin->ImportModuleVersion(ctx, name, StoredVersionOf(c));
  if (!imported) {
    item.reason = imported.error().Text();
    res->skipped.push_back(std::move(item));
    return 0;
  }
  if (imported->second) {
    if (c.NeedsReview()) res->needs_review.push_back(item);
    res->created.push_back(std::move(item));
  } else {
    item.reason = std::string(kAlreadyRecorded);
    res->skipped.push_back(std::move(item));
  }
  Result<int> recorded = s.recordSuggestions(ctx, name, c);
  if (!recorded) {
    res->notes.push_back(fmt::format("could not record what the documentation said about {}: {}",
                                     c.Version, recorded.error().Text()));
    return 0;
  }
  return *recorded;
}

// Takes each candidate in turn: a label an earlier candidate took, or one already recorded
// (`known`), is skipped; a dry run only lists what it would create; otherwise the candidate is
// imported. The number of suggestions newly recorded.
int ImportModuleCandidates(const Server& s, const Context& ctx, const std::string& name,
                           const std::vector<discover::ModuleCandidate>& found,
                           const std::set<std::string>& known, autopopulateResult* res) {
  std::map<std::string, std::string> seen;  // label -> kind of the candidate that took it
  int suggested = 0;
  for (const discover::ModuleCandidate& c : found) {
    res->notes.insert(res->notes.end(), c.Notes.begin(), c.Notes.end());
    res->notes.insert(res->notes.end(), c.TargetNotes.begin(), c.TargetNotes.end());
    importedItem item = ItemOf(c);
    if (auto earlier = seen.find(c.Version); earlier != seen.end()) {
      item.reason = fmt::format(
          "a {} of the same name was imported instead; register this branch by hand as {} if you "
          "want both",
          earlier->second, c.Ref);
      res->skipped.push_back(std::move(item));
      continue;
    }
    seen.emplace(c.Version, c.Kind);
    if (known.contains(c.Version)) {
      item.reason = std::string(kAlreadyRecorded);
      res->skipped.push_back(std::move(item));
      continue;
    }
    if (res->dry_run) {
      if (c.NeedsReview()) res->needs_review.push_back(item);
      res->created.push_back(std::move(item));
      continue;
    }
    suggested += ImportModuleCandidate(s, ctx, name, c, std::move(item), res);
  }
  return suggested;
}

}  // namespace

std::string minGodotOf(const discover::Bounds& b) {
  if (!b.MinMajor) return "";
  return fmt::format("{}.{}", *b.MinMajor, Number(b.MinMinor));
}

std::string maxGodotOf(const discover::Bounds& b) {
  if (!b.MaxMajor) return "";
  if (!b.MaxMinor) return fmt::format("{}.x", *b.MaxMajor);
  return fmt::format("{}.{}", *b.MaxMajor, *b.MaxMinor);
}

Step<> Server::adminDiscovery(ResponseWriter& w) const {
  if (AdminConfigured(w).Answered()) return kAnswered;
  if (Discover == nullptr) {
    writeError(w, 503, "version discovery is not configured");
    return kAnswered;
  }
  return kGoOn;
}

Result<int> Server::recordSuggestions(const Context& ctx, std::string_view module,
                                      const discover::ModuleCandidate& c) const {
  if (!c.Suggestions || c.Suggestions->empty()) return 0;
  std::vector<store::Suggestion> list;
  for (const discover::Evidence& e : *c.Suggestions) {
    store::Suggestion s;
    s.Bounds = store::SuggestedBounds{StoreInt(e.Bounds.MinMajor), StoreInt(e.Bounds.MinMinor),
                                      StoreInt(e.Bounds.MaxMajor), StoreInt(e.Bounds.MaxMinor)};
    // "exact" is kept as discovery names it; the store records it as "strong", the strongest
    // level it knows, so one exact finding never costs the version its whole list.
    s.Confidence = std::string(discover::String(e.Confidence));
    s.Source = e.Source;
    // Read from the module's own documents: kept whatever bytes they hold.
    s.Location = StorableText(e.Location);
    s.Excerpt = StorableText(e.Excerpt);
    list.push_back(std::move(s));
  }
  return Admin->RecordSuggestions(ctx, module, c.Version, list);
}

void Server::handleAdminAutopopulateGodotVersions(ResponseWriter& w, Request& r) const {
  if (adminDiscovery(w).Answered()) return;
  autopopulateGodotRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  if (!body.major) return writeError(w, 400, "major is required");
  if (*body.major < 0) return writeError(w, 400, "major must not be negative");
  const Duration limit = DiscoveryLimit(*this);
  auto [ctx, cancel] = WithTimeout(r.ctx, limit);

  auto found = Discover->EngineVersions(ctx, body.repo, *body.major);
  if (!found) {
    std::string what = fmt::format("discovering the Godot {} releases", *body.major);
    if (discover::NamesEngineRepository(body.repo)) what += " of " + gitcmd::RedactURLs(body.repo);
    return writeDiscoveryError(w, ctx, limit, what, found.error());
  }
  autopopulateResult res;
  res.dry_run = body.dry_run;
  if (found->empty()) {
    res.message = fmt::format("no stable tags for Godot {} were found", *body.major);
  }
  for (const discover::EngineCandidate& c : *found) {
    importedItem item;
    item.version = c.Name;
    item.ref = c.Ref;
    if (body.dry_run) {
      res.created.push_back(std::move(item));
      continue;
    }
    store::GodotVersion g;
    g.Name = c.Name;
    g.Ref = c.Ref;
    // The repository listed: a blank one stands for the configured repository, recorded as "".
    g.Repo = discover::NamesEngineRepository(body.repo) ? body.repo : std::string();
    g.Major = c.Major;
    g.Minor = c.Minor;
    auto imported = Admin->ImportGodotVersion(ctx, g);
    if (!imported) {
      item.reason = imported.error().Text();
      res.skipped.push_back(std::move(item));
    } else if (imported->second) {
      res.created.push_back(std::move(item));
    } else {
      item.reason =
          "already recorded; its ref was refreshed and the preselected version left alone";
      res.skipped.push_back(std::move(item));
    }
  }
  auditImport(*this, r, "godot-versions", {{"major", *body.major}}, res);
  WriteResult(w, res);
}

void Server::handleAdminAutopopulateModuleVersions(ResponseWriter& w, Request& r) const {
  if (adminDiscovery(w).Answered()) return;
  autopopulateModuleRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  const std::string name = r.PathValue("name");
  const Duration limit = DiscoveryLimit(*this);
  auto [ctx, cancel] = WithTimeout(r.ctx, limit);

  auto module = Admin->ModuleByName(ctx, name);
  if (!module) return writeStoreError(w, r, module.error());
  if (module->Endpoint.empty()) {
    return writeError(w, 400,
                      fmt::format("module {} has no endpoint to discover from", Quote(name)));
  }
  auto stored = Admin->ModuleVersions(ctx, name);
  if (!stored) return writeStoreError(w, r, stored.error());
  discover::ModuleOptions opts;
  for (const store::ModuleVersion& v : *stored) opts.Known.insert(v.Version);
  opts.Deep = opts.Wiki = opts.Directory = true;
  auto found = Discover->ModuleVersions(ctx, module->Endpoint, opts);
  if (!found) {
    return writeDiscoveryError(w, ctx, limit, "discovering the versions of module " + name,
                               found.error());
  }

  autopopulateResult res;
  res.dry_run = body.dry_run;
  const std::string subject = "module/" + name;
  if (found->empty()) {
    res.message =
        fmt::format("no tags were found in {}, and no branch there says which Godot it targets",
                    module->Endpoint);
    auditImport(*this, r, subject, {}, res);
    return WriteResult(w, res);
  }

  SuggestModulePath(found->front(), module->DestPath(), &res);
  const int suggested = ImportModuleCandidates(*this, ctx, name, *found, opts.Known, &res);
  auditImport(*this, r, subject, {{"suggested", suggested}}, res);
  WriteResult(w, res);
}

}  // namespace cvn::httpapi
