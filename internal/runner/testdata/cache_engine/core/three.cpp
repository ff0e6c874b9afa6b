/*
 * Sorting puts "part" first, so the result is "part three".
 */
#include <algorithm>
#include <vector>

#include "parts.h"

std::string PartThree() {
  std::vector<std::string> words{"three", "part"};
  std::sort(words.begin(), words.end());
  return words.front() + " " + words.back();
}
