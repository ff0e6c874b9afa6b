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

// The artifact a request names: its build and name, and the digest the build recorded for it
// ("" when none).
struct ArtifactCall {
  const Server& s;
  ResponseWriter& w;
  const Request& r;
  const std::string& id;
  const std::string& name;
  const std::string& digest;
};

// An anonymous deployment publishes only the listed artifacts of a succeeded build; otherwise
// the refusal is answered.
Step<> Published(const Server& s, ResponseWriter& w, const Request& r, const std::string& id,
                 const std::string& name) {
  if (s.Jobs == nullptr) {
    writeError(w, 503, kPublicationUnavailable);
    return kAnswered;
  }
  auto job = s.Jobs->Get(r.ctx, id);
  if (!job) {
    if (Is(job.error(), job::ErrJobNotFound)) {
      writeError(w, 404, kArtifactNotFound);
    } else {
      writeError(w, 503, kPublicationUnavailable);
    }
    return kAnswered;
  }
  bool listed = false;
  for (const artifact::Ref& ref : job->Artifacts) listed = listed || ref.Name == name;
  if (job->Status != job::kStatusSucceeded || !listed) {
    writeError(w, 404, kArtifactNotFound);
    return kAnswered;
  }
  return kGoOn;
}

// The SHA-256 line of the artifact, from the digest its build recorded; a missing artifact is
// answered as a download of it would be, one without a recorded digest 404.
void AnswerChecksum(const ArtifactCall& c) {
  if (!c.digest.empty()) {
    c.w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    c.w.WriteHeader(200);
    IgnoreError(c.w.Write(fmt::format("{}  {}\n", c.digest, c.name)),
                "a client that went away is nobody's error");
    return;
  }
  auto stat = c.s.Artifacts->Stat(c.r.ctx, c.id, c.name);
  if (!stat) return c.s.writeArtifactErrorFor(c.r.ctx, c.w, c.id, stat.error());
  writeError(c.w, 404, "no digest is recorded for this artifact");
}

// Copies the artifact's bytes to the client, chunk by chunk; an interruption either way is
// logged and ends the answer.
void CopyArtifact(const ArtifactCall& c, ReadCloser& body) {
  std::string buf(kCopyChunk, '\0');
  while (true) {
    auto n = body.Read(std::span<char>(buf.data(), buf.size()));
    Status st = n ? OkStatus() : Status(n.error());
    if (n && *n == 0) return;
    if (st) st = c.w.Write(std::string_view(buf.data(), *n));
    if (!st) {
      c.s.logger().Warn("artifact download interrupted",
                        {{"job", c.id}, {"name", c.name}, {"error", st.error()}});
      return;
    }
  }
}

// The artifact's bytes through the server, with its name, size and digest in the headers.
void ProxyArtifact(const ArtifactCall& c) {
  auto opened = c.s.Artifacts->Open(c.r.ctx, c.id, c.name);
  if (!opened) return c.s.writeArtifactErrorFor(c.r.ctx, c.w, c.id, opened.error());
  CloseOnExit closer{opened->body.get()};
  const artifact::Ref& ref = opened->ref;
  c.w.Headers().Set("Content-Type", "application/octet-stream");
  c.w.Headers().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", ref.Name));
  if (ref.Size > 0) c.w.Headers().Set("Content-Length", std::to_string(ref.Size));
  const std::string& sha = c.digest.empty() ? ref.SHA256 : c.digest;
  if (!sha.empty()) c.w.Headers().Set("X-Artifact-SHA256", sha);
  c.s.audit(c.r, "artifact.download", c.id, {{"artifact", c.name}, {"delivery", "proxy"}}, 200);
  c.w.WriteHeader(200);
  CopyArtifact(c, *opened->body);
}

// A redirect to a presigned link of the artifact, once the store has it.
void RedirectToArtifact(const ArtifactCall& c, artifact::Presigner& presigner) {
  auto stat = c.s.Artifacts->Stat(c.r.ctx, c.id, c.name);
  if (!stat) return c.s.writeArtifactErrorFor(c.r.ctx, c.w, c.id, stat.error());
  auto link = presigner.PresignGet(c.r.ctx, c.id, c.name, c.s.DownloadTTL);
  if (!link) {
    c.s.logger().Error("presign artifact",
                       {{"job", c.id}, {"name", c.name}, {"error", link.error()}});
    return writeError(c.w, 500, "could not generate a download link");
  }
  if (!c.digest.empty()) c.w.Headers().Set("X-Artifact-SHA256", c.digest);
  c.s.audit(c.r, "artifact.download", c.id, {{"artifact", c.name}, {"delivery", "redirect"}}, 302);
  c.w.Headers().Set("Location", *link);
  c.w.WriteHeader(302);
}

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
    return ServiceUnavailable(w, "download gateway route unavailable");
  }
  if (Artifacts == nullptr) return writeError(w, 503, "no artifact store is configured");
  const std::string id = r.PathValue("id");
  const std::string name = r.PathValue("name");
  // Such an id names no build, and so no artifact: the job store is not asked.
  if (!StorableJobID(id)) return writeError(w, 404, kArtifactNotFound);
  if (IsAnonymous() && Published(*this, w, r, id, name).Answered()) return;

  const std::string digest = recordedDigest(r.ctx, id, name);
  const ArtifactCall call{*this, w, r, id, name, digest};
  if (!r.Query().Get("checksum").empty()) return AnswerChecksum(call);
  auto* presigner = dynamic_cast<artifact::Presigner*>(Artifacts);
  if (presigner == nullptr || ProxyDownloads || IsAnonymous()) return ProxyArtifact(call);
  RedirectToArtifact(call, *presigner);
}

}  // namespace cvn::httpapi
