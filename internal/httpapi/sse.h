// Server-sent event framing shared by the event streams of the API, and the intervals those
// streams run on.
//
// A log line becomes one "data:" event: every carriage return in it is removed and every line
// feed turned into a blank, so no text of a build can end an event early or forge a field. The
// keep-alive is a comment line; the end of a stream is the event "end" with empty data.
//
// Thread-safety: pure functions on the caller's writer or string.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpapi/http.h"

namespace cvn::httpapi {

inline constexpr std::string_view kSSEKeepAlive = ": keepalive\n\n";
inline constexpr std::string_view kSSEEnd = "event: end\ndata: \n\n";

// The intervals of the event streams; tests shorten them.
struct StreamTimings {
  // Log streams: a keep-alive comment after this long without a write.
  Duration KeepAlive = std::chrono::seconds(20);
  // Waiting log streams and public progress streams look again this often.
  Duration Poll = std::chrono::milliseconds(500);
  // Public progress streams renew their lease and check for a ban this often.
  Duration Renew = std::chrono::seconds(10);
  // Every write of a stream must be done within this; a client that reads nothing for longer
  // loses its stream.
  Duration WriteTimeout = std::chrono::seconds(10);
  // Each store, lease and ban call of a public progress stream.
  Duration CallTimeout = std::chrono::seconds(3);
};

// The headers of the full log stream and status 200 (not flushed).
void sseHeaders(ResponseWriter& w);
// Appends the event "data: <line>\n\n" for `line` to `out`.
void appendSSELine(std::string& out, std::string_view line);
// Writes the event of `line` (not flushed).
Status sseLine(ResponseWriter& w, std::string_view line);
// Writes the end event and flushes.
Status sseEnd(ResponseWriter& w);

}  // namespace cvn::httpapi
