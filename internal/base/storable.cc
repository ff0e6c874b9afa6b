/*
 * Both functions walk the text one UTF-8 sequence at a time through Utf8SequenceLength, one to
 * check it, the other to copy it with replacements.
 */
#include "internal/base/storable.h"

#include "internal/base/strings.h"

namespace cvn {

bool IsStorableText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0 || s[i] == '\0') return false;
    i += n;
  }
  return true;
}

std::string StorableText(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0 || s[i] == '\0') {
      out += kReplacement;
      // Stepping one byte, not a whole sequence, makes a cut-off "\xE2\x82" yield two
      // replacements.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace cvn
