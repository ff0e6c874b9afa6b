/*
 * Joins the words of a text with single blanks, walking it rune by rune and copying each word as
 * an unchanged slice of bytes once the white space after it is reached.
 */
#include "internal/discover/text.h"

namespace cvn::discover {

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_word = false;
  std::size_t word_start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune r = DecodeRune(s.substr(i));
    const std::size_t n = r.width;
    const bool space = IsUnicodeSpace(r.rune);
    if (space && in_word) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(word_start, i - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = i;
      in_word = true;
    }
    i += n;
  }
  // A text that does not end in white space still has its last word pending here.
  if (in_word) {
    if (!out.empty()) out += ' ';
    out.append(s.substr(word_start));
  }
  return out;
}

}  // namespace cvn::discover
