// The HTTP transport's names as the API's code uses them: the request and response types, the
// router and the event-stream framing live in the httpserver package, and the handlers, guards
// and middleware of this package name them without its qualifier.
#pragma once

#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/sse.h"

namespace cvn::httpapi {

using httpserver::AsyncStream;
using httpserver::HandlerFunc;
using httpserver::Header;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::Router;

using httpserver::ErrBodyTimeout;
using httpserver::ErrBodyTooLarge;
using httpserver::ErrConnectionClosed;

using httpserver::AppendSSELine;
using httpserver::kSSEEnd;
using httpserver::kSSEKeepAlive;
using httpserver::sseEnd;
using httpserver::sseHeaders;
using httpserver::sseLine;

}  // namespace cvn::httpapi
