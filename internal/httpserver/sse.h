// Server-sent event framing shared by the event streams served over the HTTP server.
//
// A log line becomes one "data:" event: every carriage return in it is removed and every line
// feed turned into a blank, so no text of a build can end an event early or forge a field. The
// keep-alive is a comment line; the end of a stream is the event "end" with empty data.
//
// Thread-safety: pure functions on the caller's writer or string.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"

namespace cvn::httpserver {

inline constexpr std::string_view kSSEKeepAlive = ": keepalive\n\n";
inline constexpr std::string_view kSSEEnd = "event: end\ndata: \n\n";

// The headers of an event stream and status 200 (not flushed).
void sseHeaders(ResponseWriter& w);
// Appends the event "data: <line>\n\n" for `line` to `out`.
void AppendSSELine(std::string& out, std::string_view line);
// Writes the event of `line` (not flushed).
Status sseLine(ResponseWriter& w, std::string_view line);
// Writes the end event and flushes.
Status sseEnd(ResponseWriter& w);

}  // namespace cvn::httpserver
