// Small pieces the benchmarks share: settings from the environment and the median of rounds.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace cvn::bench {

// The positive whole number in environment variable `name`, else `fallback`.
inline int EnvCount(const char* name, int fallback) {
  const char* s = std::getenv(name);
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : fallback;
}

// The median of a non-empty set of figures (the upper one of an even count).
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace cvn::bench
