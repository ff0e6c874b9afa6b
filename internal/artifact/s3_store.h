// The S3 artifact store: artifacts as objects in one bucket of an S3-compatible object store.
//
// Objects are keyed <prefix>/<job id>/<name> (a path join: an empty prefix gives <job id>/<name>,
// the prefix "/builds/" gives builds/<job id>/<name>). Every object carries the content type
// "application/octet-stream", the metadata "job-id" and "created-at" (the time its Put began,
// RFC 3339 in whole seconds), the SHA-256 checksum of its upload (whole-object for a single
// request, composite "<base64>-<parts>" after a multipart upload), and, once Put has copied the
// object onto itself with replaced metadata, "sha256": the hex digest of the content, which is
// what Stat reports when the store sends no whole-object checksum.
//
// Besides Store, the store is a Presigner (download links straight from the bucket) and a
// Checker (a HEAD on the bucket). Credentials: see s3_credentials.h. TLS: see s3_tls.h.
//
// Errors: invalid ids and names and missing objects are ErrArtifactNotFound; other failures read
// "upload artifact <key>: ...", "head artifact <key>: ...", "get artifact <key>: ...",
// "list artifacts for <job id>: ...", "delete artifact <key>: ...", "presign artifact <key>: ...",
// "head bucket \"<bucket>\": ...", each wrapping the S3 client's error. The store logs one thing:
// a WARN when Put cannot record the digest as metadata (the returned record still carries it).
//
// Thread-safety: immutable after NewS3Store; one store serves all workers and requests at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/artifact.h"
#include "internal/artifact/s3_client.h"
#include "internal/artifact/s3_config.h"
#include "internal/artifact/s3_credentials.h"
#include "internal/artifact/s3_upload.h"

namespace cvn::artifact {

// SigV4 links live at most a week.
inline constexpr std::chrono::seconds kMaxPresignLifetime{7 * 24 * 3600};

class S3Store final : public Store, public Presigner, public Checker {
 public:
  // The bucket's name.
  const std::string& Bucket() const { return bucket_; }
  // The object key of an artifact (job id and name are not checked here).
  std::string key(std::string_view job_id, std::string_view name) const;

  // Checker: a HEAD request on the bucket; "head bucket "<bucket>": <cause>".
  Status Check(const Context& ctx) override;

  // Store:
  // Lists the job's objects and deletes them one at a time, in list order; the first failure
  // ends the call ("delete artifact <artifact>: <cause>") and leaves the rest.
  Status Delete(const Context& ctx, std::string_view job_id) override;
  // Objects directly under <prefix>/<job id>/, in the order the store lists them (S3: by key);
  // SHA256 stays empty, CreatedAt is the last-modified time.
  Result<std::vector<Ref>> List(const Context& ctx, std::string_view job_id) override;
  Result<Opened> Open(const Context& ctx, std::string_view job_id, std::string_view name) override;
  // Uploads, records the digest as metadata, and checks it against what the store reports; a
  // mismatch fails ("artifact <artifact>: the store reports sha256:<stored> for what was uploaded
  // as sha256:<computed>") and leaves the object in place.
  Result<Ref> Put(const Context& ctx, std::string_view job_id, std::string_view name,
                  Reader& r) override;
  Result<Ref> Stat(const Context& ctx, std::string_view job_id, std::string_view name) override;

  // Presigner: a GET link with the content disposition `attachment; filename="<name>"`. The
  // lifetime is cut to whole seconds and must be between 1s and 7 days.
  Result<std::string> PresignGet(const Context& ctx, std::string_view job_id, std::string_view name,
                                 std::chrono::nanoseconds lifetime) override;

 private:
  friend class S3StorePeer;  // tests and benchmarks
  friend Result<std::shared_ptr<S3Store>> NewS3Store(const Context& ctx, const S3Config& cfg,
                                                     const EnvLookup& env);
  S3Store(std::shared_ptr<const S3Client> client, Uploader uploader, std::string bucket,
          std::string prefix);

  Status recordDigest(const Context& ctx, const std::string& key, std::string_view job_id,
                      const std::string& digest, Time t) const;

  // Constant after construction.
  const std::shared_ptr<const S3Client> client_;  // also signs presigned links
  const Uploader uploader_;
  const std::string bucket_;
  const std::string prefix_;  // the configured prefix without leading and trailing "/"
};

// Builds the store from its settings. Errors: "artifact: s3 bucket is required", the TLS
// errors of tlsConfig, "load aws config: <cause>" for credentials that cannot be loaded, an
// endpoint that is not an http or https URL. Sends nothing; call Check to prove the bucket
// reachable.
Result<std::shared_ptr<S3Store>> NewS3Store(const Context& ctx, const S3Config& cfg);
// The same, with the environment looked up through `env`.
Result<std::shared_ptr<S3Store>> NewS3Store(const Context& ctx, const S3Config& cfg,
                                            const EnvLookup& env);

// Whether `err` means "no such object": an S3 error with status 404 or the code NoSuchKey or
// NotFound, or a text holding "StatusCode: 404".
bool isNotFound(const Error& err);

// The digest S3 reports for an object: a whole-object SHA-256 checksum (base64, no "-") as hex,
// else the "sha256" metadata, else "".
std::string sha256FromMeta(const HttpResponse& head);

}  // namespace cvn::artifact
