// Streamed uploads to S3 with bounded memory.
//
// The body is read once, in parts of `part_size` bytes. A body that fits in one part goes up in
// one PutObject; a larger one as a multipart upload whose parts are sent by up to `concurrency`
// workers while the caller's thread reads the next part. At most `concurrency` part buffers exist
// at once (the one being filled included), so memory stays at concurrency x part_size whatever
// the body's size. Every request carries the SHA-256 of its body (x-amz-checksum-sha256 and the
// signed payload hash); a multipart upload asks for SHA-256 part checksums, so the object's
// checksum is the composite one.
//
// A multipart upload that fails in any way (the reader, a part, the completion, the context) is
// aborted, so that no object and no stray parts remain; an earlier object under the key stays as
// it was. After a failure no further part is sent, but parts already in flight finish first (a
// part cut off mid-request could land after the abort and keep storage alive); then the abort
// runs, even when the context has ended, bounded by its own time-out.
//
// Thread-safety: an Uploader is immutable; Upload may run on any number of threads at once. The
// reader is read only on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/artifact/s3_client.h"
#include "internal/base/context.h"
#include "internal/base/io.h"

namespace cvn::artifact {

inline constexpr std::int64_t kDefaultPartSize = 8 << 20;
inline constexpr int kDefaultConcurrency = 2;
inline constexpr int kMaxUploadParts = 10000;

class Uploader {
 public:
  // `part_size` and `concurrency` above 0 replace the defaults.
  Uploader(std::shared_ptr<const S3Client> client, std::int64_t part_size,
           std::int64_t concurrency);

  // Uploads everything `body` yields to bucket/key with `headers` (content type, metadata).
  // A reader error is returned unchanged; S3 errors as the client gives them.
  Status Upload(const Context& ctx, std::string_view bucket, std::string_view key,
                const HttpHeaders& headers, Reader& body) const;

  std::int64_t part_size() const { return part_size_; }
  int concurrency() const { return concurrency_; }

 private:
  // A body of one part: one PutObject.
  Status PutWhole(const Context& ctx, std::string_view bucket, std::string_view key,
                  const HttpHeaders& headers, std::string_view data) const;

  const std::shared_ptr<const S3Client> client_;
  const std::int64_t part_size_;
  const int concurrency_;
};

}  // namespace cvn::artifact
