// Errors of the Docker Engine API, translated in one place.
//
// A daemon that answers with a status outside 2xx sends a JSON body {"message": "..."}; the
// client turns it into "Error response from daemon: <message>" (the wording users know from the
// Docker command line), with an `APIError` payload holding the status, so callers tell "not
// found" (404) and "conflict" (409) apart with IsNotFound / IsConflict through any wrapping.
// Transport failures (no connection, reset, TLS) carry curl's description and a
// `TransportFailure` payload; a daemon that cannot be reached at all reads "Cannot connect to
// the Docker daemon at <host>. Is the docker daemon running?".
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn::runner {

// The payload of an error response of the daemon.
struct APIError {
  long Status = 0;
  std::string Message;
};

// The payload of a failed transfer: curl's result code.
struct TransportFailure {
  int CurlCode = 0;
};

// "Error response from daemon: <message>" from a status and the response body. A body that is
// not the daemon's JSON error object is used as the message as it stands (trimmed); an empty one
// gives the status text, as in "Error response from daemon: 500 Internal Server Error".
Error DockerAPIError(long status, std::string_view body);

// A failed transfer: "<curl's text>: <curl's detail>" (the detail when there is one).
Error TransportError(int curl_code, std::string_view text, std::string_view detail);

// The daemon answered 404 / 409.
bool IsNotFound(const Error& err);
bool IsConflict(const Error& err);

}  // namespace cvn::runner
