// The embedded single-page front end.
//
// `StaticHandler` (server.h) serves the tree built into the program; `StaticHandlerFor` serves
// any tree given as file name -> bytes (names relative to the root, "/" between parts, such as
// "index.html" or "_app/start.js"). The tree lives in memory: nothing is ever read from disk, so a
// path such as "/../x" can only name a missing file.
//
// When the tree holds "index.html": the request path less one leading "/" names a file (an empty
// name is "index.html"); an existing file is served with the content type of its extension and
// single byte ranges honoured; anything else (client-side routes, directories, unknown API paths)
// gets index.html with 200, whatever the method. Without "index.html" every request gets a fixed
// page saying the front end was not built, with 200.
//
// Caching: files under "_app/immutable/" have content-hashed names and are sent with
// "Cache-Control: public, max-age=31536000, immutable"; every other answer with "no-cache" and an
// ETag (a digest of the bytes), and a matching If-None-Match answers 304 without a body. A file
// with a sibling "<name>.gz" (the gzip copy the front-end build writes) is sent as that copy with
// "Content-Encoding: gzip" to a client whose Accept-Encoding admits gzip, unless a Range is asked
// for; such answers carry "Vary: Accept-Encoding".
//
// Thread-safety: the returned handler is read-only and may serve any number of requests at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/httpapi/transport.h"

namespace cvn::httpapi {

// The bytes `files` names must outlive the handler.
HandlerFunc StaticHandlerFor(std::map<std::string, std::string_view, std::less<>> files);

// The content type of a file name by its extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace cvn::httpapi
