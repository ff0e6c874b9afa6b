// URLs from configuration and clients: parsing, printing, redaction, query strings and escapes.
//
// Properties: a parsed URL prints as text that parses again and prints the same (with two
// exceptions, below); the redacted form reads back with the password masked; escaping and
// unescaping round-trip, and a parsed query encodes into a query that parses to the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/base/url.h"

using cvn::fuzz::Check;
using cvn::fuzz::Exercise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (cvn::Result<cvn::URL> u = cvn::URL::Parse(text); u.has_value()) {
    // Two known exceptions, both kept because the printing rules followed here have them: a zone
    // takes non-ASCII bytes as written but prints them %-escaped, and reading refuses escapes in
    // a zone that stand for bytes a host may not hold; and a path that starts with "//" in a URL
    // without a host prints right after the scheme's ":", where it reads back as an authority.
    const bool raw_zone_bytes =
        u->Host.find('%') != std::string::npos &&
        std::any_of(u->Host.begin(), u->Host.end(), [](char c) { return (c & 0x80) != 0; });
    const bool path_as_authority =
        u->Host.empty() && !u->User && u->Opaque.empty() && u->Path.starts_with("//");
    if (!raw_zone_bytes && !path_as_authority) {
      const std::string printed = u->String();
      cvn::Result<cvn::URL> again = cvn::URL::Parse(printed);
      Check(again.has_value(), "a printed URL does not parse");
      Check(again->String() == printed, "a printed URL prints differently once parsed again");
    }
    Exercise(u->Hostname());
    Exercise(u->Port());
    Exercise(u->Query());
    Exercise(u->EscapedPath());
    Exercise(u->EscapedFragment());
    if (u->User && u->User->HasPassword() && !u->User->Password().empty()) {
      cvn::Result<cvn::URL> redacted = cvn::URL::Parse(u->Redacted());
      Check(redacted.has_value() && redacted->User && redacted->User->Password() == "xxxxx" &&
                redacted->User->Username() == u->User->Username(),
            "the redacted URL keeps the password");
    }
  }

  if (cvn::Result<cvn::Values> q = cvn::ParseQuery(text); q.has_value()) {
    cvn::Result<cvn::Values> again = cvn::ParseQuery(q->Encode());
    Check(again.has_value() && *again == *q, "an encoded query reads back differently");
  }

  cvn::Result<std::string> query_unescaped = cvn::QueryUnescape(cvn::QueryEscape(text));
  Check(query_unescaped.has_value() && *query_unescaped == text,
        "query escape does not round-trip");
  cvn::Result<std::string> path_unescaped = cvn::PathUnescape(cvn::PathEscape(text));
  Check(path_unescaped.has_value() && *path_unescaped == text, "path escape does not round-trip");
  cvn::IgnoreError(cvn::QueryUnescape(text),
                   "arbitrary text may fail to unescape, which is a fine answer here");
  cvn::IgnoreError(cvn::PathUnescape(text),
                   "arbitrary text may fail to unescape, which is a fine answer here");
  return 0;
}
