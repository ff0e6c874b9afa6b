// Build submission: one build request checked against the build model and the catalog, admitted
// (a token's quota, or the anonymous admission rules with an idempotency key and a frozen
// catalog), queued, audited and answered 202 with the queued job.
//
// The checks run in a fixed order and the first that answers ends the request; clients and the
// tests rely on which refusal wins when a request is wrong in several ways.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/catalog/catalog.h"
#include "internal/httpapi/server.h"
#include "internal/human/hash.h"
#include "internal/registry/catalog.h"
#include "internal/store/admission.h"
#include "internal/store/errors.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kCatalogChangedText =
    "catalog changed; refresh and review your selections";

// The live check refused modules. Error text: "Godot <ref> does not offer:" and, per offender,
// one blank and the offender.
struct selectionRejected {
  std::string Ref;
  std::vector<std::string> Offenders;

  std::string Error() const {
    std::string text = "Godot " + Ref + " does not offer:";
    for (const std::string& o : Offenders) text += " " + o;
    return text;
  }
  cvn::Error ToError() const { return cvn::Error::WithPayload(*this, Error()); }
};

// The caller's identity for anonymous admission: the administrator pseudo-device for an
// administrator, else the device cookie's id; "" when there is neither.
std::string SubmitterDevice(const Server& s, const Request& r) {
  if (Server::isAdministrator(r)) return Server::administratorDevice(r);
  return s.deviceID(r).first;
}

// The answer to an admitted build: its audit event, then 202 with the queued job.
void AnswerQueued(const Server& server, ResponseWriter& w, const Request& r,
                  const spec::BuildSpec& s, const job::Job& queued) {
  nlohmann::json modules = nlohmann::json::array();
  for (const spec::ModuleRef& m : s.Modules) modules.push_back(m.Name);
  server.audit(r, "build.submit", queued.ID,
               {{"godot_ref", s.GodotRef},
                {"platform", s.Platform},
                {"arch", s.Arch},
                {"runtime", s.Runtime},
                {"target", s.Target},
                {"modules", std::move(modules)}},
               202);
  const VersionNames names = server.versionNamesFor(r.ctx, std::span(&queued, 1));
  writeJSON(w, 202, [&](JsonWriter& j) { server.WriteBuildView(j, &r, queued, names); });
}

}  // namespace

Result<store::GodotVersion> Server::checkSelection(const Context& ctx, std::string_view ref,
                                                   const std::vector<spec::ModuleRef>& modules,
                                                   const store::Target& target) const {
  CVN_ASSIGN_OR_RETURN(store::GodotVersion version, Catalog->GodotVersionByRef(ctx, ref));
  selectionRejected rejected{std::string(ref), {}};
  for (const spec::ModuleRef& m : modules) {
    auto entry = moduleForTarget(ctx, version.Major, version.Minor, m.Name, target);
    if (!entry) {
      if (const auto* not_offered = As<catalog::NotOfferedError>(entry.error())) {
        rejected.Offenders.push_back(fmt::format("{} ({})", m.Name, not_offered->Requirement()));
        continue;
      }
      if (Is(entry.error(), catalog::ErrUnknownModule)) {
        rejected.Offenders.push_back(m.Name + " (unknown module)");
        continue;
      }
      return entry.error();
    }
    if (!m.Ref.empty()) continue;  // an explicit ref is built as asked
    if (entry->Offer(m.Version)) continue;
    if (!m.Version.empty()) {
      rejected.Offenders.push_back(fmt::format("{} (no version {}; offers {})", m.Name, m.Version,
                                               fmt::join(entry->OfferVersions(), ", ")));
    } else {
      rejected.Offenders.push_back(
          fmt::format("{} (published only as a moving branch; choose a version)", m.Name));
    }
  }
  if (rejected.Offenders.empty()) return version;
  return rejected.ToError();
}

Step<> Server::withinQuota(ResponseWriter& w, const Request& r, std::int64_t token_id) const {
  if (Quota == nullptr) return kGoOn;
  const Time now = std::chrono::system_clock::now();
  auto quota = Quota->BuildQuota(r.ctx, token_id, now);
  if (!quota) {
    logger().Error("could not read a build quota",
                   {{"token_id", token_id}, {"error", quota.error()}});
    ServiceUnavailable(w, "build allowance is temporarily unavailable; retry shortly");
    return kAnswered;
  }
  if (!quota->Exhausted()) return kGoOn;
  // A limit of zero is no rate: waiting never helps, so there is nothing to retry after.
  if (quota->Limit == 0) {
    writeError(w, 403, "this token may not start builds");
    return kAnswered;
  }
  const Duration delay = quota->RetryAfter(now);
  // The header rounds up, so a client that waits that long is admitted; the text rounds to the
  // nearest second, which reads better.
  const auto header_seconds =
      std::chrono::ceil<std::chrono::seconds>(std::max<Duration>(delay, std::chrono::seconds(1)));
  w.Headers().Set("Retry-After", std::to_string(header_seconds.count()));
  writeError(w, 429,
             fmt::format("build quota reached: {} builds in {}. Try again in {}", quota->Limit,
                         FormatDuration(quota->Window),
                         FormatDuration(RoundDuration(delay, std::chrono::seconds(1)))));
  return kAnswered;
}

// A repeated anonymous submission is answered: with the job its key admitted when the request
// asks for the same build, 409 when it asks for another, 503 when the admission state cannot be
// read. It goes on, with nothing written, when the key admitted nothing yet or the job reader
// cannot replay.
Step<> Server::ReplayEarlierSubmission(ResponseWriter& w, const Request& r,
                                       const spec::BuildSpec& s, const std::string& owner_hash,
                                       const std::string& key) const {
  auto* replayer = dynamic_cast<AnonymousReplayer*>(Jobs);
  if (replayer == nullptr) return kGoOn;
  auto stored = replayer->AnonymousReplay(r.ctx, owner_hash, key);
  if (!stored) {
    if (Is(stored.error(), job::ErrJobNotFound)) return kGoOn;
    writeError(w, 503, "admission state unavailable");
    return kAnswered;
  }
  // The request is compared as it would have been stored: options normalized when the stored
  // ones were, and the engine ref the pinned version resolved to.
  spec::BuildSpec candidate = s;
  if (stored->Spec.Options) {
    auto normalized = spec::NormalizeOptions(candidate.Options);
    if (!normalized) {
      writeError(w, 400, normalized.error().Text());
      return kAnswered;
    }
    candidate.Options = std::move(*normalized);
  }
  if (candidate.GodotVersionID != 0 && candidate.GodotRef.empty()) {
    candidate.GodotRef = stored->Spec.GodotRef;
  }
  if (spec::CacheKey(candidate) != spec::CacheKey(stored->Spec)) {
    writeError(w, 409, job::ErrIdempotencyConflict.Text());
    return kAnswered;
  }
  const VersionNames names = versionNamesFor(r.ctx, std::span(&*stored, 1));
  writeJSON(w, 202, [&](JsonWriter& j) { WriteBuildView(j, &r, *stored, names); });
  return kAnswered;
}

Step<> Server::CheckPinnedSelection(ResponseWriter& w, const Request& r, spec::BuildSpec& s) const {
  if (Sessions == nullptr) {
    writeError(w, 400, "version ID submission requires anonymous admission");
    return kAnswered;
  }
  auto snapshot = readSnapshot(r.ctx, s.GodotVersionID, store::TargetOf(s));
  if (!snapshot) {
    if (Is(snapshot.error(), store::ErrNotFound)) {
      writeError(w, 400, "unknown godot_version_id");
    } else {
      writeError(w, 503, "catalog unavailable");
    }
    return kAnswered;
  }
  if (s.CatalogRevision.empty() || snapshot->Revision() != s.CatalogRevision) {
    writeError(w, 409, kCatalogChangedText);
    return kAnswered;
  }
  if (!s.GodotRef.empty() && s.GodotRef != snapshot->Ref) {
    writeError(w, 400, "godot_ref conflicts with selected version");
    return kAnswered;
  }
  s.GodotRef = snapshot->Ref;
  auto options = spec::NormalizeOptions(s.Options);
  if (!options) {
    writeError(w, 400, options.error().Text());
    return kAnswered;
  }
  s.Options = std::move(*options);
  if (!s.ExtraSCons.empty()) {
    writeError(w, 400, "raw SCons arguments are not public inputs");
    return kAnswered;
  }
  for (const spec::ModuleRef& m : s.Modules) {
    if (!m.Ref.empty()) {
      writeError(w, 400, "module ref overrides are not public inputs");
      return kAnswered;
    }
  }
  registry::Registry selection;
  selection.Catalog = std::make_shared<registry::SnapshotCatalog>(*snapshot);
  if (!selection.SelectPublic(r.ctx, snapshot->Major, snapshot->Minor, s)) {
    writeError(w, 400, "invalid module selection");
    return kAnswered;
  }
  return kGoOn;
}

Step<> Server::CheckLiveSelection(ResponseWriter& w, const Request& r, const spec::BuildSpec& s,
                                  std::optional<std::int64_t>* version_id) const {
  if (Catalog == nullptr && !s.Modules.empty()) {
    writeError(w, 503,
               "no module catalog is configured, so a build selecting modules cannot be checked");
    return kAnswered;
  }
  if (Catalog == nullptr || s.GodotVersionID != 0) return kGoOn;
  auto st = checkSelection(r.ctx, s.GodotRef, s.Modules, store::TargetOf(s));
  if (st) {
    *version_id = st->ID;
    return kGoOn;
  }
  if (const auto* rejected = As<selectionRejected>(st.error())) {
    writeError(w, 400, rejected->Error());
  } else if (Is(st.error(), store::ErrNotFound)) {
    writeError(w, 400, "unknown godot_ref " + s.GodotRef);
  } else {
    logger().Error("check build selection", {{"error", st.error()}});
    writeError(w, 500, "could not read the catalog");
  }
  return kAnswered;
}

Step<> Server::SubmissionOptions(ResponseWriter& w, const Request& r, const std::string& owner_hash,
                                 const std::string& key, bool key_ok,
                                 job::SubmitOptions* out) const {
  // Who submits an anonymous build, and under which key.
  if (Sessions != nullptr) {
    if (owner_hash.empty() || !key_ok) {
      writeError(w, 400, "valid browser cookie and Idempotency-Key required");
      return kAnswered;
    }
    out->Anonymous =
        job::AnonymousSubmission{owner_hash, humanIP(r), key, DefaultGodotRepo, isAdministrator(r)};
  }
  // A token's rolling quota; admin tokens have none.
  if (const auto token = TokenFrom(r.ctx)) {
    out->TokenID = token->ID;
    if (!token->IsAdmin && withinQuota(w, r, token->ID).Answered()) return kAnswered;
  }
  return kGoOn;
}

Step<job::Job> Server::AdmitBuild(ResponseWriter& w, const Request& r, const spec::BuildSpec& s,
                                  const job::SubmitOptions& options) const {
  auto submitted = Queue->Submit(r.ctx, s, options);
  if (submitted) return std::move(*submitted);
  const Error& err = submitted.error();
  if (const auto* limit = As<job::AdmissionLimit>(err)) {
    if (!limit->Outstanding) {
      tooManyRequests(w, limit->Retry);
      return kAnswered;
    }
    // Refused for a build of the address that has not finished: the answer says so, so that a
    // client waits for that build rather than for Retry-After, and names the build when it is
    // the submitting browser's own (another browser's build on the address is not this caller's
    // to see).
    const std::string owner = options.Anonymous ? options.Anonymous->OwnerHash : std::string();
    const std::string own = unfinishedBuildOf(r.ctx, owner);
    tooManyRequests(w, limit->Retry, [&](JsonWriter& j) {
      j.Key("outstanding").Bool(true);
      if (!own.empty()) j.Key("outstanding_build").String(own);
    });
  } else if (Is(err, catalog::ErrCatalogChanged)) {
    writeError(w, 409, kCatalogChangedText);
  } else if (Is(err, job::ErrIdempotencyConflict)) {
    writeError(w, 409, err.Text());
  } else if (Is(err, job::ErrQueueFull)) {
    writeError(w, 503, err.Text());
  } else {
    logger().Error("submit build", {{"error", err}});
    ServiceUnavailable(w, "could not queue the build");
  }
  return kAnswered;
}

std::string Server::unfinishedBuildOf(const Context& ctx, const std::string& owner_hash) const {
  if (Jobs == nullptr || owner_hash.empty()) return "";
  job::ListFilter f;
  f.OwnerHash = owner_hash;
  f.Status = {job::kStatusQueued, job::kStatusPreparing, job::kStatusBuilding,
              job::kStatusPackaging};
  f.Limit = 1;
  auto found = Jobs->List(ctx, f);
  if (!found) {
    logger().Warn("could not look up the submitter's unfinished build", {{"error", found.error()}});
    return "";
  }
  return found->empty() ? std::string() : found->front().ID;
}

void Server::handleCreateBuild(ResponseWriter& w, Request& r) const {
  // A server without a queue takes no builds.
  if (Queue == nullptr) return writeError(w, 503, "this server does not run builds");

  // Exactly one build spec.
  spec::BuildSpec s;
  bool trailing = false;
  if (Status st = DecodeBody(r, kFirstValueBody, &s, &trailing); !st) {
    return writeError(w, 400, "invalid build spec: " + st.error().Text());
  }
  if (trailing) return writeError(w, 400, "expected one build spec");

  const std::string key = r.Headers.Get("Idempotency-Key");
  const bool key_ok = ValidIdempotencyKey(key);
  const std::string device = IsAnonymous() ? SubmitterDevice(*this, r) : std::string();
  const std::string owner_hash = device.empty() ? std::string() : human::Hash(device);

  // A repeated anonymous submission gives back the job its key admitted, before any check:
  // the catalog may have moved on since, and the client must still learn its job.
  if (IsAnonymous() && !device.empty() && key_ok &&
      ReplayEarlierSubmission(w, r, s, owner_hash, key).Answered()) {
    return;
  }

  // Anonymous builds are made from the catalog the client reviewed.
  if (!AdminGroup.empty() && s.GodotVersionID <= 0) {
    return writeError(w, 400, "godot_version_id and catalog_revision are required");
  }

  // The pinned path: the request may only choose among what the frozen catalog offers.
  if (s.GodotVersionID != 0 && CheckPinnedSelection(w, r, s).Answered()) return;

  // The build model.
  if (Status st = spec::Validate(s); !st) return writeError(w, 400, st.error().Text());

  // The live catalog must offer what a token deployment's request names; the version its ref
  // resolves to is the one the build is made from, recorded beside the job (outside the spec,
  // so that the cache key stays the request's own).
  std::optional<std::int64_t> version_id;
  if (CheckLiveSelection(w, r, s, &version_id).Answered()) return;

  // The submitter and its allowance.
  job::SubmitOptions options;
  options.GodotVersionID = version_id;
  if (SubmissionOptions(w, r, owner_hash, key, key_ok, &options).Answered()) return;

  // Admission.
  const Step<job::Job> submitted = AdmitBuild(w, r, s, options);
  if (submitted.Answered()) return;

  // Audit, then the queued job (an earlier one when admission recognised a replay).
  AnswerQueued(*this, w, r, s, *submitted);
}

}  // namespace cvn::httpapi
