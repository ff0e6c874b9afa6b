// Access to an S3Store's building blocks for tests and benchmarks: its client (to make and
// inspect buckets and objects directly) and its uploader.
#pragma once

#include "internal/artifact/s3_store.h"

namespace cvn::artifact {

class S3StorePeer {
 public:
  static const S3Client& ClientOf(const S3Store& s) { return *s.client_; }
  static const Uploader& UploaderOf(const S3Store& s) { return s.uploader_; }
};

}  // namespace cvn::artifact
