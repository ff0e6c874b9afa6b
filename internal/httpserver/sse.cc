/*
 * Frames server-sent events over a ResponseWriter: sseHeaders goes first, then sseLine for each
 * line, then sseEnd. Only sseEnd flushes, so a caller that wants a line delivered at once must
 * flush the writer itself.
 */
#include "internal/httpserver/sse.h"

namespace cvn::httpserver {

void sseHeaders(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

void AppendSSELine(std::string& out, std::string_view line) {
  out.append("data: ");
  if (line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos) {
    // Most lines hold neither byte and are copied as they came.
    out.append(line).append("\n\n");
    return;
  }
  // A line "a\r\nb" leaves here as "data: a b".
  for (const char c : line) {
    if (c == '\n') {
      out.push_back(' ');
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  out.append("\n\n");
}

Status sseLine(ResponseWriter& w, std::string_view line) {
  std::string event;
  // The 8 extra bytes are "data: " (6) and the two line feeds, so framing does not reallocate.
  event.reserve(line.size() + 8);
  AppendSSELine(event, line);
  return w.Write(event);
}

Status sseEnd(ResponseWriter& w) {
  if (Status st = w.Write(kSSEEnd); !st) return st;
  return w.Flush();
}

}  // namespace cvn::httpserver
