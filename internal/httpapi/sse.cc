/*
 * Frames text in memory before writing it: sseLine hands a complete event from appendSSELine to
 * the writer in one call, after sseHeaders has opened the stream and before sseEnd closes it.
 */
#include "internal/httpapi/sse.h"

namespace cvn::httpapi {

void sseHeaders(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

void appendSSELine(std::string& out, std::string_view line) {
  out.append("data: ");
  // Taken after the prefix, so events already in the buffer keep their line feeds.
  std::size_t at = out.size();
  out.append(line);
  // Rewritten in place: most lines hold neither byte, and those are left as they came.
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\n') {
      out[i] = ' ';
    } else if (out[i] == '\r') {
      std::size_t keep = i;
      // Compacts the rest in one pass, since keep never overtakes j: "a\r\nb" becomes "a b".
      for (std::size_t j = i; j < out.size(); ++j) {
        if (out[j] == '\r') continue;
        out[keep++] = out[j] == '\n' ? ' ' : out[j];
      }
      out.resize(keep);
      break;
    }
  }
  out.append("\n\n");
}

Status sseLine(ResponseWriter& w, std::string_view line) {
  std::string event;
  // Eight covers "data: " (6) and the closing line feeds (2).
  event.reserve(line.size() + 8);
  appendSSELine(event, line);
  return w.Write(event);
}

Status sseEnd(ResponseWriter& w) {
  if (Status st = w.Write(kSSEEnd); !st) return st;
  return w.Flush();
}

}  // namespace cvn::httpapi
