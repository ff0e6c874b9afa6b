/*
 * Renders where the store is, as a line of text and as a log group; only the group carries the
 * region.
 */
#include "internal/artifact/s3_config.h"

namespace cvn::artifact {

std::string S3Config::String() const {
  return "s3 " + (Endpoint.empty() ? std::string("aws") : Endpoint) + "/" + Bucket +
         " prefix=" + Prefix;
}

logging::Value S3Config::LogValue() const {
  return logging::Value(
      {{"endpoint", Endpoint}, {"bucket", Bucket}, {"region", Region}, {"prefix", Prefix}});
}

}  // namespace cvn::artifact
