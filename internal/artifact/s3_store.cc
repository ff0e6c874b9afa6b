/*
 * Keeps artifacts as S3 objects, one key per job and name, and turns S3 answers into Ref records.
 * NewS3Store resolves credentials and TLS settings and builds the client that the store and its
 * uploader use. Put uploads through a hashing reader, then records the digest with a copy, then
 * reads the object's head back to compare, and that order is needed. List finds a job's objects by
 * key prefix, and Delete works from its result. The store's own state is just the client,
 * uploader, bucket and prefix.
 */
#include "internal/artifact/s3_store.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "internal/artifact/s3_tls.h"
#include "internal/base/crypto.h"
#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/logging/logger.h"

namespace cvn::artifact {

namespace {

// Strips all outer slashes and keeps inner ones: "/a/b/" gives "a/b", and "/" gives "".
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Feeds every byte read into a digest and counts them.
class HashingReader final : public Reader {
 public:
  // Holds a reference, so the wrapped reader must outlive this one. The digest and count cover the
  // whole body only after the consumer has read to its end.
  explicit HashingReader(Reader& r) : r_(r) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    CVN_ASSIGN_OR_RETURN(std::size_t read, r_.Read(buf));
    // Only the bytes just read are hashed; the rest of buf may hold old data.
    digest.Update(std::string_view(buf.data(), read));
    n += static_cast<std::int64_t>(read);
    return read;
  }

  Sha256 digest;
  std::int64_t n = 0;

 private:
  Reader& r_;
};

// A header that is missing or does not parse leaves the field at its default instead of failing
// the call.
Ref RefFromHead(std::string_view job_id, std::string_view name, const HttpResponse& head) {
  Ref ref;
  ref.JobID = std::string(job_id);
  ref.Name = std::string(name);
  if (const std::string* len = head.Header("content-length")) {
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
    // The whole value must be a number: "12x" stops at the 'x', so p is not the end and the size
    // is ignored.
    if (ec == std::errc() && p == len->data() + len->size()) ref.Size = v;
  }
  ref.SHA256 = sha256FromMeta(head);
  if (const std::string* lm = head.Header("last-modified")) {
    if (Result<Time> t = ParseHTTPDate(*lm)) ref.CreatedAt = *t;
  }
  return ref;
}

}  // namespace

bool isNotFound(const Error& err) {
  if (const S3Error* e = As<S3Error>(err)) {
    if (e->StatusCode == 404 || e->Code == "NoSuchKey" || e->Code == "NotFound") return true;
  }
  // Covers errors that carry no S3Error payload but still show the status in their text.
  return err.Text().find("StatusCode: 404") != std::string::npos;
}

// Returns the digest in hex, preferring the store's own checksum over the metadata that
// recordDigest writes. A checksum with a '-' (such as a "-3" suffix) belongs to a multipart upload
// and hashes the parts' hashes, not the content, so it is passed over. Standard base64 has no '-',
// so a plain checksum is not caught by this test.
std::string sha256FromMeta(const HttpResponse& head) {
  if (const std::string* sum = head.Header("x-amz-checksum-sha256");
      sum != nullptr && !sum->empty() && sum->find('-') == std::string::npos) {
    if (std::optional<std::string> raw = Base64Decode(*sum)) return HexEncode(*raw);
  }
  if (const std::string* meta = head.Header("x-amz-meta-sha256")) return *meta;
  return "";
}

Result<std::shared_ptr<S3Store>> NewS3Store(const Context& ctx, const S3Config& cfg) {
  return NewS3Store(ctx, cfg, ProcessEnv);
}

Result<std::shared_ptr<S3Store>> NewS3Store(const Context& /*ctx*/, const S3Config& cfg,
                                            const EnvLookup& env) {
  if (cfg.Bucket.empty()) return Error("artifact: s3 bucket is required");
  const std::string region = cfg.Region.empty() ? "us-east-1" : cfg.Region;
  Result<std::optional<sigv4::Credentials>> creds = ResolveCredentials(cfg, env);
  if (!creds) return Wrap(creds.error(), "load aws config");
  CVN_ASSIGN_OR_RETURN(std::optional<TLSSettings> tls, tlsConfig(cfg.TLS));

  S3ClientOptions opts;
  opts.Endpoint = cfg.Endpoint;
  // The signing region wins over the region, which falls back to us-east-1.
  opts.Region = cfg.SigningRegion.empty() ? region : cfg.SigningRegion;
  opts.UsePathStyle = cfg.UsePathStyle;
  opts.TLS = std::move(tls);
  // May be nullopt: the store is still built, and its calls fail later.
  opts.Credentials = std::move(*creds);
  CVN_ASSIGN_OR_RETURN(std::shared_ptr<S3Client> client, S3Client::New(std::move(opts)));
  // Must come before the next statement, which moves client away.
  Uploader uploader(client, cfg.PartSize, cfg.Concurrency);
  return std::shared_ptr<S3Store>(
      new S3Store(std::move(client), std::move(uploader), cfg.Bucket, TrimSlashes(cfg.Prefix)));
}

S3Store::S3Store(std::shared_ptr<const S3Client> client, Uploader uploader, std::string bucket,
                 std::string prefix)
    : client_(std::move(client)),
      uploader_(std::move(uploader)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)) {}

// List builds the same prefix and job part by itself, so a change of layout has to be made in
// both. Prefix "artifacts", job "j1" and name "game.zip" give "artifacts/j1/game.zip".
std::string S3Store::key(std::string_view job_id, std::string_view name) const {
  return JoinPath(prefix_, job_id, name);
}

Status S3Store::Check(const Context& ctx) {
  if (Status st = client_->HeadBucket(ctx, bucket_); !st) {
    return Wrap(st.error(), "head bucket " + Quote(bucket_));
  }
  return OkStatus();
}

Result<Ref> S3Store::Put(const Context& ctx, std::string_view job_id, std::string_view name,
                         Reader& r) {
  CVN_RETURN_IF_ERROR(validate(job_id, name));
  // One timestamp serves the upload, the copy and the returned Ref, so all three agree.
  const Time started = std::chrono::system_clock::now();
  const std::string k = key(job_id, name);

  HashingReader hashed(r);
  const HttpHeaders headers = {{"Content-Type", "application/octet-stream"},
                               {"x-amz-meta-job-id", std::string(job_id)},
                               {"x-amz-meta-created-at", FormatRFC3339(started)}};
  if (Status st = uploader_.Upload(ctx, bucket_, k, headers, hashed); !st) {
    return Wrap(st.error(), "upload artifact " + k);
  }
  // Complete only now that the upload has consumed the stream, which is why the digest cannot be
  // among the upload's headers.
  const std::string sum = hashed.digest.HexSum();

  // Failure is only logged, since the object is already stored and the caller gets the digest in
  // the Ref.
  if (Status st = recordDigest(ctx, k, job_id, sum, started); !st) {
    logging::Logger().Warn(
        "could not record an artifact's digest as object metadata; the job record still "
        "carries it",
        {{"key", k}, {"error", st.error()}});
  }

  CVN_ASSIGN_OR_RETURN(Ref ref, Stat(ctx, job_id, name));
  // An empty digest is accepted: the copy may have failed and the store may report no checksum.
  if (!ref.SHA256.empty() && ref.SHA256 != sum) {
    return Error(
        fmt::format("artifact {}: the store reports sha256:{} for what was uploaded as "
                    "sha256:{}",
                    k, ref.SHA256, sum));
  }
  ref.SHA256 = sum;
  // Zero means an unreported size or an empty artifact; for the latter the count is zero too.
  if (ref.Size == 0) ref.Size = hashed.n;
  ref.CreatedAt = started;
  return ref;
}

// Copies the object onto itself, the way to change metadata of a stored S3 object. REPLACE
// discards the old metadata, so the content type, job id and creation time must be sent again with
// the digest.
Status S3Store::recordDigest(const Context& ctx, const std::string& k, std::string_view job_id,
                             const std::string& digest, Time t) const {
  return client_->CopyObject(ctx, bucket_, k, bucket_ + "/" + k,
                             {{"x-amz-metadata-directive", "REPLACE"},
                              {"Content-Type", "application/octet-stream"},
                              {"x-amz-meta-sha256", digest},
                              {"x-amz-meta-job-id", std::string(job_id)},
                              {"x-amz-meta-created-at", FormatRFC3339(t)}});
}

Result<Ref> S3Store::Stat(const Context& ctx, std::string_view job_id, std::string_view name) {
  CVN_RETURN_IF_ERROR(validate(job_id, name));
  const std::string k = key(job_id, name);
  Result<HttpResponse> head = client_->HeadObject(ctx, bucket_, k);
  if (!head) {
    // Callers can tell absence from other failures by this one error; the rest keep their cause.
    if (isNotFound(head.error())) return ErrArtifactNotFound;
    return Wrap(head.error(), "head artifact " + k);
  }
  return RefFromHead(job_id, name, *head);
}

Result<Opened> S3Store::Open(const Context& ctx, std::string_view job_id, std::string_view name) {
  CVN_RETURN_IF_ERROR(validate(job_id, name));
  const std::string k = key(job_id, name);
  HttpResponse head;
  Result<std::unique_ptr<ReadCloser>> body = client_->GetObject(ctx, bucket_, k, &head);
  if (!body) {
    if (isNotFound(body.error())) return ErrArtifactNotFound;
    return Wrap(body.error(), "get artifact " + k);
  }
  // The Ref comes from the same response as the body, so no second request is needed. Reading
  // stays bound to ctx, which must not end before the caller is done.
  return Opened{std::move(*body), RefFromHead(job_id, name, head)};
}

Result<std::vector<Ref>> S3Store::List(const Context& ctx, std::string_view job_id) {
  // There is no artifact name here, so the job id fills both places.
  CVN_RETURN_IF_ERROR(validate(job_id, job_id));
  // The final slash keeps job "j1" from matching the keys of "j10".
  const std::string prefix = JoinPath(prefix_, job_id) + "/";
  std::vector<Ref> refs;
  std::string token;
  for (;;) {
    Result<ListPage> page = client_->ListObjectsV2(ctx, bucket_, prefix, token);
    if (!page) {
      return Wrap(page.error(), "list artifacts for " + std::string(job_id));
    }
    for (const ListedObject& o : page->Objects) {
      if (o.Key.empty() || !o.Key.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(o.Key).substr(prefix.size());
      // Takes direct children only: "artifacts/j1/" leaves "" and "artifacts/j1/a/b" leaves "a/b",
      // and both are skipped. The resulting Refs have no SHA256, as a listing entry does not carry
      // one.
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      Ref ref;
      ref.JobID = std::string(job_id);
      ref.Name = std::string(rest);
      if (o.Size) ref.Size = *o.Size;
      if (o.LastModified) ref.CreatedAt = *o.LastModified;
      refs.push_back(std::move(ref));
    }
    // Stop at the last page, and at a token that repeats (a store that would loop forever).
    if (page->NextContinuationToken.empty() || page->NextContinuationToken == token) break;
    token = std::move(page->NextContinuationToken);
  }
  return refs;
}

// Collects all names before the first removal, so deleting does not disturb the paging. The first
// failure stops the loop with earlier objects already gone; another call lists and deletes what
// remains. A job without objects succeeds.
Status S3Store::Delete(const Context& ctx, std::string_view job_id) {
  CVN_ASSIGN_OR_RETURN(std::vector<Ref> refs, List(ctx, job_id));
  for (const Ref& ref : refs) {
    const std::string k = key(job_id, ref.Name);
    if (Status st = client_->DeleteObject(ctx, bucket_, k); !st) {
      return Wrap(st.error(), "delete artifact " + k);
    }
  }
  return OkStatus();
}

Result<std::string> S3Store::PresignGet(const Context& /*ctx*/, std::string_view job_id,
                                        std::string_view name, std::chrono::nanoseconds lifetime) {
  CVN_RETURN_IF_ERROR(validate(job_id, name));
  const std::string k = key(job_id, name);
  // Rounds down to whole seconds, the unit that is signed, before the range check: 1.9s becomes
  // 1s, while 999ms becomes 0 and is refused.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  if (seconds < std::chrono::seconds(1) || seconds > kMaxPresignLifetime) {
    return Error(fmt::format("presign artifact {}: lifetime {} is not between 1s and {}", k,
                             FormatDuration(lifetime), FormatDuration(kMaxPresignLifetime)));
  }
  // The disposition is part of the signed query and makes a browser save the file under the
  // artifact's name. Nothing here checks that the object exists.
  Result<std::string> url = client_->PresignGetObject(
      bucket_, k,
      {{"response-content-disposition", "attachment; filename=\"" + std::string(name) + "\""}},
      seconds.count(), std::chrono::system_clock::now());
  if (!url) return Wrap(url.error(), "presign artifact " + k);
  return *url;
}

}  // namespace cvn::artifact
