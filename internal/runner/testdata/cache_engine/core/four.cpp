/*
 * Sorts two words and joins them, returning "four part".
 */
#include <algorithm>
#include <vector>

#include "parts.h"

std::string PartFour() {
  std::vector<std::string> words{"four", "part"};
  std::sort(words.begin(), words.end());
  return words.front() + " " + words.back();
}
