// The small XML documents of the S3 protocol: parsed into a tree, and text escaped for writing.
//
// Element names are taken as written, namespace attributes ignored (S3 puts its namespace on the
// root only). Each element keeps the character data directly inside it, entities decoded.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cvn::artifact {

struct XmlElement {
  std::string name;
  std::string text;  // character data directly inside this element
  std::vector<XmlElement> children;

  // The first child named `name`, or null.
  const XmlElement* Child(std::string_view name) const;
  // The text of the first child named `name`, or "".
  std::string ChildText(std::string_view name) const;
};

// Parses one document; errors read "parse xml: <reason> at line <n>".
Result<XmlElement> ParseXml(std::string_view text);

// `s` with &, <, >, " and ' as entities.
std::string XmlEscape(std::string_view s);

}  // namespace cvn::artifact
