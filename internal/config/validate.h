// Validation of the S3 settings, shared with the artifact store's record.
//
// Internal to package config.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/config/s3.h"

namespace cvn::config {

// Problems of the S3 settings, messages prefixed with `prefix` ("artifacts.s3"). Validate calls
// it only for the "s3" back-end and only once the bucket is set.
Status validateS3(std::string_view prefix, const S3Config& c);

}  // namespace cvn::config
