// The read side of builds: the two views of a job, the build list with its visibility rule, the
// lookup of finished builds by cache key, one build, and the caller's admission allowance.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <span>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/httpapi/server.h"
#include "internal/human/hash.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kNoJobStore = "no job store is configured";
// The client gets only this fixed text when the store fails. The list, lookup and get handlers
// write the underlying error to the log instead.
constexpr std::string_view kJobStoreFailed = "could not read the job store";
constexpr std::string_view kAdmissionUnavailable = "admission status unavailable";

// A repository URL as it may be shown: user information (a name, a password or a token) is
// replaced by "xxxxx". Text that does not parse as a URL is shown as it is.
std::string RedactedURL(const std::string& raw) {
  // User information in a URL needs an "@", so text without one is returned unparsed and byte for
  // byte. Only a URL that carries user information is rebuilt from its parts.
  if (raw.find('@') == std::string::npos) return raw;
  auto u = URL::Parse(raw);
  if (!u || !u->User) return raw;
  u->User = Userinfo::User("xxxxx");
  return u->String();
}

// The key is written even when the time is unset, with null as its value, so a reader finds the
// same members in every state of a build.
void WriteTime(JsonWriter& j, std::string_view key, const std::optional<Time>& t) {
  j.Key(key);
  if (t) {
    j.String(FormatRFC3339Nano(*t));
  } else {
    j.Null();
  }
}

// The engine version a build was made from: the one its request named, else the one its ref
// resolved to when it was accepted; absent for a build accepted before that was recorded.
std::optional<std::int64_t> BuiltVersionOf(const job::Job& job) {
  // Zero or less means the request named no version. With 0 in the spec and 12 recorded on the
  // job, the result is 12; with 9 in the spec it is 9, whatever was recorded.
  if (job.Spec.GodotVersionID > 0) return job.Spec.GodotVersionID;
  return job.GodotVersionID;
}

// "godot_version": {"id", "name"} of the version the build was made from, the name only while
// that version exists (a build is never named after another version of its ref); null when the
// version is unknown.
void WriteBuiltVersion(JsonWriter& j, const job::Job& job, const VersionNames& names) {
  j.Key("godot_version");
  const std::optional<std::int64_t> id = BuiltVersionOf(job);
  if (!id) {
    j.Null();
    return;
  }
  j.BeginObject().Key("id").Int(*id);
  // `names` may lack the id, or be empty because the catalog could not be read. The object is then
  // just the id, such as {"id":12}, and the response still succeeds.
  if (auto it = names.find(*id); it != names.end()) j.Key("name").String(it->second);
  j.EndObject();
}

// The first value of an enumerated parameter, trimmed; "" or one of `allowed`.
Result<std::string> enumParam(const Values& q, std::string_view name,
                              std::span<const std::string_view> allowed) {
  const std::string value(TrimAsciiSpace(q.Get(name)));
  if (value.empty()) return value;
  for (std::string_view a : allowed) {
    if (value == a) return value;
  }
  return Error(
      fmt::format("unknown {} {} (want one of {})", name, Quote(value), fmt::join(allowed, ", ")));
}

// Every piece of every occurrence of `name`, split at "," and trimmed, empty pieces skipped.
std::vector<std::string> ListParam(const Values& q, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : q.All(name)) {
    for (std::string_view piece : SplitCommaList(v)) {
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

// The scope is kept apart from the filter because it is not a store condition: visibleFilter turns
// it into an owner or token restriction.
struct ListQuery {
  job::ListFilter filter;
  std::string scope;
};

// Turns the query string into a store filter and stops at the first bad value, whose message
// becomes the 400 answer. The result holds only what the caller asked for. It must pass through
// visibleFilter before it reaches the store, since no visibility rule is applied here.
Result<ListQuery> buildListFilter(const Request& r) {
  static constexpr std::array<std::string_view, 2> kScopes = {"all", "mine"};
  const Values q = r.Query();
  ListQuery out;
  job::ListFilter& f = out.filter;
  // Several statuses may be given, repeated or comma-separated:
  // "status=queued,failed&status=succeeded" yields three entries. One unknown piece refuses the
  // whole request rather than being dropped, which would silently change the meaning of the
  // filter.
  for (const std::string& piece : ListParam(q, "status")) {
    bool known = false;
    for (const job::Status& s : job::AllStatuses()) known = known || s.Text() == piece;
    if (!known) {
      std::vector<std::string_view> all;
      for (const job::Status& s : job::AllStatuses()) all.push_back(s.Text());
      return Error(
          fmt::format("unknown status {} (want one of {})", Quote(piece), fmt::join(all, ", ")));
    }
    f.Status.emplace_back(piece);
  }
  // One row per parameter that takes a single value from a fixed list. `out` points into the
  // result being built, so that object must stay in place until the loop below is done.
  struct EnumField {
    std::string_view name;
    std::span<const std::string_view> allowed;
    std::string* out;
  };
  const std::array<EnumField, 6> enums = {{{"platform", spec::kPlatforms, &f.Platform},
                                           {"arch", spec::kArches, &f.Arch},
                                           {"target", spec::kTargets, &f.Target},
                                           {"runtime", spec::kRuntimes, &f.Runtime},
                                           {"precision", spec::kPrecisions, &f.Precision},
                                           {"scope", kScopes, &out.scope}}};
  for (const EnumField& e : enums) {
    auto v = enumParam(q, e.name, e.allowed);
    if (!v) return v.error();
    *e.out = std::move(*v);
  }
  // enumParam gives "" for a missing or blank parameter, so the default is filled in after the
  // loop. From here on the scope is either "all" or "mine".
  if (out.scope.empty()) out.scope = "all";
  f.GodotRef = std::string(TrimAsciiSpace(q.Get("godot_ref")));
  if (!f.GodotRef.empty() && !spec::ValidGitRef(f.GodotRef)) {
    return Error(fmt::format("invalid godot_ref {}", Quote(f.GodotRef)));
  }
  if (const std::string id = q.Get("godot_version_id"); !id.empty()) {
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // The whole text must be a number of at least 1. from_chars stops at the first character it
    // can't use and takes no leading "+" or space, so "7x", "+7" and " 7" are all refused, as is a
    // number too large for 64 bits.
    if (ec != std::errc() || ptr != id.data() + id.size() || n < 1) {
      return Error(fmt::format("invalid godot_version_id {}", Quote(id)));
    }
    f.GodotVersionID = n;
  }
  for (std::string& m : ListParam(q, "module")) {
    // The name is checked before it is moved into the filter, because the error message still
    // needs its text.
    if (!spec::ValidModuleName(m)) return Error(fmt::format("invalid module name {}", Quote(m)));
    f.Modules.push_back(std::move(m));
  }
  f.CacheKey = std::string(TrimAsciiSpace(q.Get("cache_key")));
  if (!f.CacheKey.empty() && !ValidCacheKey(f.CacheKey)) {
    return Error(fmt::format("invalid cache_key {}", Quote(f.CacheKey)));
  }
  const std::string limit = q.Get("limit");
  if (!limit.empty()) {
    std::int64_t n = 0;
    const char* end = limit.data() + limit.size();
    // from_chars does not accept a plus sign, so one is skipped by hand: "+5" gives 5. "+-5" then
    // parses as -5 and is refused by the n < 1 test, and a lone "+" fails to parse.
    const auto [ptr, ec] = std::from_chars(limit.data() + (limit[0] == '+' ? 1 : 0), end, n);
    if (ec != std::errc() || ptr != end || n < 1) {
      return Error(fmt::format("limit must be a positive integer, got {}", Quote(limit)));
    }
    // Large limits are lowered, not refused: 201 and 5000 both become 200. Clamping before the
    // cast also keeps the value within int. A number that overflows 64 bits has already been
    // refused above, and without a limit the filter keeps its default.
    f.Limit = n > 200 ? 200 : static_cast<int>(n);
  }
  // The cursor is taken unchecked here; handleListBuilds tests it before the store sees it.
  f.Before = q.Get("before");
  return out;
}

}  // namespace

// Records an administrator in the request context when one is recognised, and refuses nobody
// otherwise. It has to run before isAdministrator, visibleFilter or WriteBuildView, which read the
// actor from that context; the handlers therefore call it first.
void Server::withOptionalAdmin(Request& r) const {
  if (AdminGroup.empty()) return;
  std::string actor = autheliaActor(r);
  if (!actor.empty()) r.ctx = WithAdminActor(r.ctx, std::move(actor));
}

// There are two ways to be an administrator: an actor placed in the context, or a token marked as
// admin. Either is enough.
bool Server::isAdministrator(const Request& r) {
  if (!AdminActor(r.ctx).empty()) return true;
  const auto token = TokenFrom(r.ctx);
  return token && token->IsAdmin;
}

std::string Server::administratorDevice(const Request& r) {
  const std::string actor = AdminActor(r.ctx);
  // The different prefixes keep the two kinds of identity apart before hashing, so an actor named
  // "7" ("admin:7") can't share a hash with token 7 ("admin-token:7").
  if (!actor.empty()) return human::Hash("admin:" + actor);
  const auto token = TokenFrom(r.ctx);
  return human::Hash(fmt::format("admin-token:{}", token ? token->ID : 0));
}

bool Server::owns(const Request& r, const job::Job& j) const {
  const std::string device = deviceID(r).first;
  // A caller without a device, or a build without a recorded owner, never counts as a match. Two
  // missing identities must not be taken for the same one.
  if (device.empty() || j.OwnerHash.empty()) return false;
  const std::string hash = human::Hash(device);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  return hash.size() == j.OwnerHash.size() &&
         CRYPTO_memcmp(hash.data(), j.OwnerHash.data(), hash.size()) == 0;
}

// Reads the catalog at most once for a whole list, and not at all when no job has a known version.
// A failed read is only logged: names are an extra, and builds are then shown with the version id
// alone.
VersionNames Server::versionNamesFor(const Context& ctx, std::span<const job::Job> jobs) const {
  VersionNames names;
  if (Catalog == nullptr) return names;
  if (std::none_of(jobs.begin(), jobs.end(),
                   [](const job::Job& jb) { return BuiltVersionOf(jb).has_value(); })) {
    return names;
  }
  auto versions = Catalog->GodotVersions(ctx);
  if (!versions) {
    logger().Warn("could not read the engine versions that name builds",
                  {{"error", versions.error()}});
    return names;
  }
  for (const store::GodotVersion& v : *versions) names.emplace(v.ID, v.Name);
  return names;
}

// Writes one of two shapes. A token deployment gets the full job record; an anonymous one gets the
// hand-picked members below, so a field added to the job stays out of the anonymous view until it
// is written here. `r` may be null, which leaves out "can_cancel".
void Server::WriteBuildView(JsonWriter& j, const Request* r, const job::Job& job,
                            const VersionNames& names) const {
  if (!IsAnonymous()) {
    // The job record, with credentials kept out of the module endpoints it shows.
    job::Job shown = job;
    // The endpoints are changed in a copy, as the caller's job is const and must keep its real
    // values.
    for (job::ModuleResolution& m : shown.ResolvedModules) m.Endpoint = RedactedURL(m.Endpoint);
    j.BeginObject();
    job::ToJsonMembers(j, shown);
    WriteBuiltVersion(j, job, names);
    j.EndObject();
    return;
  }
  const spec::BuildSpec& s = job.Spec;
  j.BeginObject();
  j.Key("id").String(job.ID);
  j.Key("status").String(job.Status.Text());
  j.Key("cache_key").String(job.CacheKey);
  j.Key("created_at").String(FormatRFC3339Nano(job.CreatedAt));
  WriteTime(j, "started_at", job.StartedAt);
  WriteTime(j, "finished_at", job.FinishedAt);
  WriteTime(j, "expires_at", job.ExpiresAt);
  j.Key("artifacts").Array(job.Artifacts, [](JsonWriter& a, const artifact::Ref& ref) {
    a.BeginObject();
    a.Key("job_id").String(ref.JobID);
    a.Key("name").String(ref.Name);
    a.Key("size").Int(ref.Size);
    a.Key("sha256").String(ref.SHA256);
    a.Key("created_at").String(FormatRFC3339Nano(ref.CreatedAt));
    a.EndObject();
  });
  if (r != nullptr) {
    const bool active = job.Status == job::kStatusQueued || job.Status == job::kStatusPreparing ||
                        job.Status == job::kStatusBuilding;
    // The cheap state test comes first, so the caller's device is not hashed for a finished build,
    // nor for an administrator.
    j.Key("can_cancel").Bool(active && (isAdministrator(*r) || owns(*r, job)));
  }
  j.Key("logs_available").Bool(PublicLogs != nullptr && LogLeases != nullptr);
  j.Key("logs_sanitized").Bool(true);
  WriteBuiltVersion(j, job, names);
  j.Key("spec").BeginObject();
  j.Key("options");
  // Absent options are written as null and present but empty ones as {}, so a reader can tell the
  // two apart.
  if (s.Options) {
    j.BeginObject();
    for (const auto& [key, value] : *s.Options) {
      j.Key(key);
      spec::WriteOptionValue(j, value);
    }
    j.EndObject();
  } else {
    j.Null();
  }
  j.Key("godot_version_id").Int(s.GodotVersionID);
  j.Key("catalog_revision").String(s.CatalogRevision);
  j.Key("godot_ref").String(s.GodotRef);
  j.Key("platform").String(s.Platform);
  j.Key("arch").String(s.Arch);
  j.Key("runtime").String(s.Runtime);
  j.Key("target").String(s.Target);
  j.Key("precision").String(s.Precision);
  // Only the names of modules are shown in this view.
  j.Key("modules").Array(s.Modules, [](JsonWriter& m, const spec::ModuleRef& ref) {
    m.BeginObject().Key("name").String(ref.Name).EndObject();
  });
  j.Key("disable_default_modules").Bool(s.DisableDefaultModules);
  j.EndObject();
  j.EndObject();
}

// Narrows `f` to what the caller may see. False means that nothing can match, and the caller must
// then answer with an empty list instead of asking the store: the filter may be left without the
// restriction that was needed.
bool Server::visibleFilter(const Request& r, std::string_view scope, job::ListFilter* f) const {
  // A token deployment sets no device cookie: there a caller's own builds are those submitted
  // with the caller's token, administrators' included.
  if (scope == "mine" && !IsAnonymous()) {
    const std::optional<store::Token> token = TokenFrom(r.ctx);
    // With no token there is no owner to filter by. Going on would list builds that are not the
    // caller's.
    if (!token) return false;
    f->TokenID = token->ID;
    return true;
  }
  if (isAdministrator(r)) return true;
  if (scope == "mine") {
    const std::string device = deviceID(r).first;
    if (device.empty()) return false;
    f->OwnerHash = human::Hash(device);
    return true;
  }
  // For other callers the "all" scope covers succeeded builds only. An empty status list sets no
  // restriction in the request, so it has to be replaced explicitly.
  if (f->Status.empty()) {
    f->Status = {job::kStatusSucceeded};
    return true;
  }
  std::erase_if(f->Status, [](const job::Status& s) { return s != job::kStatusSucceeded; });
  // Asking for succeeded and failed leaves succeeded. Asking for failed alone leaves an empty
  // list, which must be reported as "nothing visible" and not passed on as "any status".
  return !f->Status.empty();
}

// An unset `cache_key` leaves the member out, as for the plain list, while an empty string is
// still written, as for a lookup whose spec is not valid.
void Server::WriteBuildList(ResponseWriter& w, const Request& r, const std::vector<job::Job>& jobs,
                            const std::optional<std::string>& cache_key) const {
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    if (cache_key) j.Key("cache_key").String(*cache_key);
    const VersionNames names = versionNamesFor(r.ctx, jobs);
    j.Key("builds").Array(
        jobs, [&](JsonWriter& b, const job::Job& job) { WriteBuildView(b, &r, job, names); });
    j.EndObject();
  });
}

void Server::handleListBuilds(ResponseWriter& w, Request& r) const {
  withOptionalAdmin(r);
  if (IsAnonymous()) w.Headers().Set("Cache-Control", "no-store");
  if (Jobs == nullptr) return writeError(w, 503, kNoJobStore);
  auto query = buildListFilter(r);
  if (!query) return writeError(w, 400, query.error().Text());
  // A filter that can match nothing visible is a normal 200 with no builds, not an error.
  if (!visibleFilter(r, query->scope, &query->filter)) return WriteBuildList(w, r, {}, {});
  // A cursor no build id can equal is answered as past the end: nothing sorts before it that
  // this caller could page to.
  if (!StorableJobID(query->filter.Before)) return WriteBuildList(w, r, {}, {});
  auto jobs = Jobs->List(r.ctx, query->filter);
  if (!jobs) {
    logger().Error("list builds", {{"error", jobs.error()}});
    return writeError(w, 500, kJobStoreFailed);
  }
  WriteBuildList(w, r, *jobs, {});
}

void Server::handleBuildLookup(ResponseWriter& w, Request& r) const {
  withOptionalAdmin(r);
  if (IsAnonymous()) w.Headers().Set("Cache-Control", "no-store");
  if (Jobs == nullptr) return writeError(w, 503, kNoJobStore);
  // Only the first value is read; whatever follows it is not looked at.
  spec::BuildSpec s;
  if (Status st = DecodeBody(r, kFirstValueBody, &s); !st) {
    return writeError(w, 400, "invalid build spec: " + st.error().Text());
  }
  // A spec that decodes but fails validation has no cache key to look up, so the answer is an
  // empty list with "cache_key" set to "". Only a body that can't be decoded gives 400.
  if (!spec::Validate(s)) return WriteBuildList(w, r, {}, std::string());
  const std::string key = spec::CacheKey(s);
  job::ListFilter f;
  f.CacheKey = key;
  // Set before visibleFilter runs, which leaves a succeeded-only filter unchanged. Administrators,
  // whose filter is not narrowed there, thus also get finished builds only.
  f.Status = {job::kStatusSucceeded};
  f.Limit = 5;
  if (!visibleFilter(r, "all", &f)) return WriteBuildList(w, r, {}, key);
  auto jobs = Jobs->List(r.ctx, f);
  if (!jobs) {
    logger().Error("lookup builds", {{"error", jobs.error()}});
    return writeError(w, 500, kJobStoreFailed);
  }
  WriteBuildList(w, r, *jobs, key);
}

void Server::handleGetBuild(ResponseWriter& w, Request& r) const {
  withOptionalAdmin(r);
  if (IsAnonymous()) w.Headers().Set("Cache-Control", "no-store");
  if (Jobs == nullptr) return writeError(w, 503, kNoJobStore);
  const std::string id = r.PathValue("id");
  if (!StorableJobID(id)) return writeError(w, 404, "no such build");
  auto job = Jobs->Get(r.ctx, id);
  if (!job) {
    // Only the not-found error becomes 404. Any other store error is logged and answered with 500,
    // so an outage is not mistaken for a missing build.
    if (Is(job.error(), job::ErrJobNotFound)) return writeError(w, 404, "no such build");
    logger().Error("get build", {{"job", id}, {"error", job.error()}});
    return writeError(w, 500, kJobStoreFailed);
  }
  // The single job is passed as a span of length one, to share the name lookup with the list.
  const VersionNames names = versionNamesFor(r.ctx, std::span(&*job, 1));
  writeJSON(w, 200, [&](JsonWriter& j) { WriteBuildView(j, &r, *job, names); });
}

void Server::handleAdmissionStatus(ResponseWriter& w, Request& r) const {
  w.Headers().Set("Cache-Control", "no-store");
  // The cast gives null both when there is no job store and when the store does not offer
  // admission data, so one test covers the two cases.
  auto* allowance = dynamic_cast<job::AdmissionReader*>(Jobs);
  if (allowance == nullptr || !IsAnonymous()) return writeError(w, 503, kAdmissionUnavailable);
  const std::string ip = humanIP(r);
  if (ip.empty()) return ServiceUnavailable(w, kAdmissionUnavailable);
  // Limits the allowance query to three seconds, within the request's own context. Running out of
  // time is answered like any other failure of the query, as unavailable.
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(3));
  auto status = allowance->AnonymousAllowance(ctx, ip);
  if (!status) return ServiceUnavailable(w, kAdmissionUnavailable);
  writeJSON(w, 200, [&](JsonWriter& j) { job::ToJson(j, *status); });
}

}  // namespace cvn::httpapi
