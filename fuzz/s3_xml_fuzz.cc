// The XML replies of an S3 server: error documents, multipart upload ids and object listings.
//
// The harness reads a parsed document the way the S3 client does. Property: text escaped for a
// request body reads back unchanged, for every text the client puts there (printable ASCII,
// tabs and line feeds).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/artifact/s3_xml.h"
#include "internal/base/time.h"

using cvn::artifact::XmlElement;
using cvn::fuzz::Check;
using cvn::fuzz::Exercise;

namespace {

std::size_t Count(const XmlElement& e) {
  std::size_t n = 1;
  for (const XmlElement& c : e.children) n += Count(c);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (cvn::Result<XmlElement> doc = cvn::artifact::ParseXml(text); doc.has_value()) {
    Check(!doc->name.empty(), "an element without a name");
    Check(Count(*doc) <= size, "more elements than bytes");
    Exercise(doc->ChildText("Code"));
    Exercise(doc->ChildText("Message"));
    Exercise(doc->ChildText("UploadId"));
    for (const XmlElement& c : doc->children) {
      if (const XmlElement* s = c.Child("Size")) {
        std::int64_t v = 0;
        Exercise(std::from_chars(s->text.data(), s->text.data() + s->text.size(), v));
      }
      if (const XmlElement* lm = c.Child("LastModified")) {
        cvn::IgnoreError(cvn::ParseRFC3339(lm->text),
                         "a malformed time fails, which is a fine answer here");
      }
    }
  } else {
    Check(doc.error().Text().starts_with("parse xml: "), "an error without its prefix");
  }

  bool plain = true;
  for (unsigned char c : text) plain = plain && ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n');
  if (plain) {
    cvn::Result<XmlElement> doc =
        cvn::artifact::ParseXml("<Key>" + cvn::artifact::XmlEscape(text) + "</Key>");
    Check(doc.has_value() && doc->text == text, "escaped text reads back differently");
  }
  return 0;
}
