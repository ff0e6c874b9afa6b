// Reading whole files for the configuration: the configuration file and the files that hold
// secrets.
//
// Internal to package config. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn::config {

// The whole content of the file at `path` (used as given; a relative path is taken from the
// working directory). Errors are operating-system errors in the "open <path>: <reason>" or
// "read <path>: <reason>" form; a missing file is recognisable with Is(err, ErrNotExist).
Result<std::string> ReadFile(std::string_view path);

}  // namespace cvn::config
