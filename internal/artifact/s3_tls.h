// TLS settings of the S3 store's connections, prepared once from S3TLSConfig.
//
// Thread-safety: a pure function; the prepared settings are immutable.
#pragma once

#include <optional>

#include "internal/artifact/s3_config.h"
#include "internal/base/error.h"
#include "internal/httpclient/tls.h"

namespace cvn::artifact {

using httpclient::TLSSettings;

// The settings for `c`, or nullopt when CABundlePath, ServerName and CertFile are all empty and
// InsecureSkipVerify is off (the transport's defaults apply; a KeyFile alone is ignored).
// Errors:
//   "artifact: read s3 tls ca bundle <path>: <cause>"
//   "artifact: s3 tls ca bundle <path> contains no certificates"
//   "artifact: load s3 client certificate: <cause>"
Result<std::optional<TLSSettings>> tlsConfig(const S3TLSConfig& c);

}  // namespace cvn::artifact
