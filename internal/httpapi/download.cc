// Artifact download: the bytes through the server, a redirect to a presigned link, or the
// artifact's SHA-256 line.
#include <fmt/format.h>

#include <span>

#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

constexpr std::string_view kArtifactNotFound = "artifact not found";
constexpr std::string_view kPublicationUnavailable = "publication state unavailable";
constexpr std::size_t kCopyChunk = 256 * 1024;

// Closes the artifact on every way out of the handler.
struct CloseOnExit {
  ReadCloser* body;
  ~CloseOnExit() {
    if (body != nullptr) {
      IgnoreError(body->Close(), "the artifact was only read; closing it loses nothing");
    }
  }
};

}  // namespace

std::string Server::recordedDigest(const Context& ctx, std::string_view job_id,
                                   std::string_view name) const {
  if (Jobs == nullptr) return "";
  auto job = Jobs->Get(ctx, job_id);
  if (!job) return "";
  for (const artifact::Ref& ref : job->Artifacts) {
    if (ref.Name == name) return ref.SHA256;
  }
  return "";
}

void Server::writeArtifactErrorFor(const Context& ctx, ResponseWriter& w, std::string_view job_id,
                                   const Error& err) const {
  if (Is(err, artifact::ErrArtifactNotFound)) {
    if (!job_id.empty() && Jobs != nullptr) {
      auto job = Jobs->Get(ctx, job_id);
      if (job && job->Status == job::kStatusExpired) {
        return writeError(w, 410, "this build's artifacts have expired and been removed");
      }
    }
    return writeError(w, 404, kArtifactNotFound);
  }
  logger().Error("artifact lookup", {{"error", err}});
  writeError(w, 500, "artifact store error");
}

void Server::handleDownloadArtifact(ResponseWriter& w, Request& r) const {
  if (GatewayDownloads) {
    w.Headers().Set("Cache-Control", "no-store");
    return serviceUnavailable(w, "download gateway route unavailable");
  }
  if (Artifacts == nullptr) return writeError(w, 503, "no artifact store is configured");
  const std::string id = r.PathValue("id");
  const std::string name = r.PathValue("name");
  // Such an id names no build, and so no artifact: the job store is not asked.
  if (!storableJobID(id)) return writeError(w, 404, kArtifactNotFound);

  if (isAnonymous()) {
    if (Jobs == nullptr) return writeError(w, 503, kPublicationUnavailable);
    auto job = Jobs->Get(r.ctx, id);
    if (!job) {
      if (Is(job.error(), job::ErrJobNotFound)) return writeError(w, 404, kArtifactNotFound);
      return writeError(w, 503, kPublicationUnavailable);
    }
    bool listed = false;
    for (const artifact::Ref& ref : job->Artifacts) listed = listed || ref.Name == name;
    if (job->Status != job::kStatusSucceeded || !listed) {
      return writeError(w, 404, kArtifactNotFound);
    }
  }

  const std::string digest = recordedDigest(r.ctx, id, name);
  if (!r.Query().Get("checksum").empty()) {
    if (!digest.empty()) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      IgnoreError(w.Write(fmt::format("{}  {}\n", digest, name)),
                  "a client that went away is nobody's error");
      return;
    }
    auto stat = Artifacts->Stat(r.ctx, id, name);
    if (!stat) return writeArtifactErrorFor(r.ctx, w, id, stat.error());
    return writeError(w, 404, "no digest is recorded for this artifact");
  }

  auto* presigner = dynamic_cast<artifact::Presigner*>(Artifacts);
  if (presigner == nullptr || ProxyDownloads || isAnonymous()) {
    auto opened = Artifacts->Open(r.ctx, id, name);
    if (!opened) return writeArtifactErrorFor(r.ctx, w, id, opened.error());
    CloseOnExit closer{opened->body.get()};
    const artifact::Ref& ref = opened->ref;
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", ref.Name));
    if (ref.Size > 0) w.Headers().Set("Content-Length", std::to_string(ref.Size));
    const std::string& sha = digest.empty() ? ref.SHA256 : digest;
    if (!sha.empty()) w.Headers().Set("X-Artifact-SHA256", sha);
    audit(r, "artifact.download", id, {{"artifact", name}, {"delivery", "proxy"}}, 200);
    w.WriteHeader(200);
    std::string buf(kCopyChunk, '\0');
    while (true) {
      auto n = opened->body->Read(std::span<char>(buf.data(), buf.size()));
      Status st = n ? OkStatus() : Status(n.error());
      if (n && *n == 0) break;
      if (st) st = w.Write(std::string_view(buf.data(), *n));
      if (!st) {
        logger().Warn("artifact download interrupted",
                      {{"job", id}, {"name", name}, {"error", st.error()}});
        return;
      }
    }
    return;
  }

  auto stat = Artifacts->Stat(r.ctx, id, name);
  if (!stat) return writeArtifactErrorFor(r.ctx, w, id, stat.error());
  auto link = presigner->PresignGet(r.ctx, id, name, DownloadTTL);
  if (!link) {
    logger().Error("presign artifact", {{"job", id}, {"name", name}, {"error", link.error()}});
    return writeError(w, 500, "could not generate a download link");
  }
  if (!digest.empty()) w.Headers().Set("X-Artifact-SHA256", digest);
  audit(r, "artifact.download", id, {{"artifact", name}, {"delivery", "redirect"}}, 302);
  w.Headers().Set("Location", *link);
  w.WriteHeader(302);
}

}  // namespace cvn::httpapi
