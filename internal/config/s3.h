// S3 settings of the artifact store (`artifacts.s3` in the configuration file).
//
// The records belong to the artifact store (internal/artifact/s3_config.h); the configuration
// names them here so that loading (file keys, `CVN_S3_*` variables, secret files) and validation
// read as part of the configuration record.
//
// Thread-safety: plain values; copy freely.
#pragma once

#include "internal/artifact/s3_config.h"

namespace cvn::config {

using S3TLSConfig = artifact::S3TLSConfig;
using S3Config = artifact::S3Config;

}  // namespace cvn::config
