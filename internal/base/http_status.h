// The reason phrases of HTTP status codes: the HTTP server's status lines and the errors of the
// peers the HTTP client speaks to both name a status with them.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace cvn {

// The standard reason phrase of `status` ("OK", "Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace cvn
