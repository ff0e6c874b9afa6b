// The reason phrases of HTTP status codes, for the server's status lines and for the errors of
// the peers the client speaks to.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace cvn::httpclient {

// The standard reason phrase of `status` ("OK", "Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace cvn::httpclient
