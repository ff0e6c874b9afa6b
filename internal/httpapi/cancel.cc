// Cancelling builds and giving an anonymous address its daily allowance back, with the guard that
// lets the submitting browser cancel its own build in an anonymous deployment.
#include <chrono>
#include <optional>

#include "internal/httpapi/server.h"
#include "internal/store/errors.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kOwnershipUnavailable = "ownership state unavailable";
constexpr std::string_view kResetUnavailable = "usage reset unavailable";

}  // namespace

HandlerFunc Server::requireOwnerOrAdmin(HandlerFunc next) const {
  HandlerFunc as_admin = requireAdmin(next);
  return [this, next = std::move(next), as_admin = std::move(as_admin)](ResponseWriter& w,
                                                                        Request& r) {
    w.Headers().Set("Cache-Control", "no-store");
    // A cross-site form must not cancel anyone's build, an administrator's session included.
    if (!sameOrigin(r)) {
      logging::Trace(&Log, "refused: origin",
                     {{"path", r.Path}, {"want", PublicOrigin}, {"got", r.Headers.Get("Origin")}});
      return writeError(w, 403, "same-origin request required");
    }
    if (Jobs == nullptr) return writeError(w, 503, kOwnershipUnavailable);
    const std::string id = r.PathValue("id");
    if (!StorableJobID(id)) return writeError(w, 404, "no such build");
    auto job = Jobs->Get(r.ctx, id);
    if (!job) {
      if (Is(job.error(), job::ErrJobNotFound)) return writeError(w, 404, "no such build");
      return writeError(w, 503, kOwnershipUnavailable);
    }
    if (owns(r, *job)) {
      logging::Trace(&Log, "authorized as owner", {{"path", r.Path}, {"job", job->ID}});
      return next(w, r);
    }
    logging::Trace(&Log, "not the owner; falling back to admin",
                   {{"path", r.Path}, {"job", job->ID}});
    as_admin(w, r);
  };
}

void Server::handleCancelBuild(ResponseWriter& w, Request& r) const {
  if (Queue == nullptr) return writeError(w, 503, "this server does not run builds");
  const std::string id = r.PathValue("id");
  if (!StorableJobID(id)) return writeError(w, 404, "no such build");
  // A token deployment shares builds for reading, not for cancelling: a plain token cancels only
  // the builds it submitted, an admin token any build.
  if (!IsAnonymous()) {
    const std::optional<store::Token> token = TokenFrom(r.ctx);
    if (token && !token->IsAdmin) {
      if (Jobs == nullptr) return writeError(w, 503, kOwnershipUnavailable);
      auto job = Jobs->Get(r.ctx, id);
      if (!job) {
        if (Is(job.error(), job::ErrJobNotFound)) return writeError(w, 404, "no such build");
        return writeError(w, 503, kOwnershipUnavailable);
      }
      // The credential is good, so not 401: a client must not take this for a lapsed sign-in.
      if (job->TokenID != token->ID) {
        return writeError(w, 403,
                          "only the submitting token or an administrator may cancel this build");
      }
    }
  }
  const Status st = Queue->Cancel(r.ctx, id);
  if (!st) {
    const Error& err = st.error();
    if (Is(err, job::ErrJobNotFound)) return writeError(w, 404, "no such build");
    if (Is(err, job::ErrNotCancelable)) return writeError(w, 409, err.Text());
    logger().Error("cancel build", {{"job", id}, {"error", err}});
    return writeError(w, 500, "could not cancel the build");
  }
  audit(r, "build.cancel", id, {}, 204);
  w.WriteHeader(204);
}

void Server::handleResetBuildUsage(ResponseWriter& w, Request& r) const {
  auto* resetter = dynamic_cast<BuildUsageResetter*>(Jobs);
  if (resetter == nullptr) return writeError(w, 503, kResetUnavailable);
  const std::string id = r.PathValue("id");
  if (!StorableJobID(id)) return writeError(w, 404, "no retained public usage for this build");
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(5));
  const Status st = resetter->ResetBuildUsage(ctx, id);
  if (!st) {
    if (Is(st.error(), store::ErrNotFound)) {
      return writeError(w, 404, "no retained public usage for this build");
    }
    logger().Error("reset build usage", {{"job", id}, {"error", st.error()}});
    return writeError(w, 503, kResetUnavailable);
  }
  audit(r, "usage.reset", id, {}, 204);
  w.WriteHeader(204);
}

}  // namespace cvn::httpapi
