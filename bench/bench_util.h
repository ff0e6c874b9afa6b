// Small pieces the benchmarks share: settings from the environment, the median of rounds, the
// round loop that sets our code against a reference tool, and a write that must not fail.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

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

// Writes all `size` bytes at `data` to `fd`, going on after partial writes and interrupted calls.
// Any other failure ends the process with "write to fd <fd>: <reason>" on stderr: a bench whose
// processes lose a message would measure nothing.
inline void WriteAllOrDie(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = n < 0 ? ErrnoText(errno) : "nothing was written";
      std::fprintf(stderr, "write to fd %d: %s\n", fd, reason.c_str());
      std::abort();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// How one side of a comparison is named in the round lines: "<name> <rate><unit>", e.g.
// {"Claim", "/s"} or {"pgbench", " tps"}.
struct Side {
  const char* name;
  const char* unit;
};

// The medians of both sides' rates over all rounds.
struct Medians {
  double ours;
  double theirs;
};

// Runs `rounds` rounds in the benchmark's one iteration, each measuring our side and then the
// reference tool's side, and prints a line per round:
//   "round <n>: <ours.name> <rate><unit>, <theirs.name> <rate><unit>, ratio <ours/theirs>".
// `run_ours()` returns our rate as Result<double>; `run_theirs(our_rate)` the reference's rate.
// `iteration_time(ours, theirs)` gives the seconds a round counts for in the manual time. The
// first error marks the benchmark as skipped with that error's text and ends the rounds; the
// result is then empty, as it is when the rounds did not all complete.
template <typename RunOurs, typename RunTheirs, typename IterationTime>
std::optional<Medians> CompareRounds(benchmark::State& state, int rounds, Side ours, Side theirs,
                                     RunOurs run_ours, RunTheirs run_theirs,
                                     IterationTime iteration_time) {
  std::vector<double> a, b;
  for (auto _ : state) {
    double seconds = 0;
    for (int round = 0; round < rounds; ++round) {
      Result<double> mine = run_ours();
      if (!mine) {
        state.SkipWithError(mine.error().Text().c_str());
        break;
      }
      Result<double> reference = run_theirs(*mine);
      if (!reference) {
        state.SkipWithError(reference.error().Text().c_str());
        break;
      }
      a.push_back(*mine);
      b.push_back(*reference);
      seconds += iteration_time(*mine, *reference);
      std::fprintf(stderr, "round %d: %s %.0f%s, %s %.0f%s, ratio %.2f\n", round + 1, ours.name,
                   *mine, ours.unit, theirs.name, *reference, theirs.unit, *mine / *reference);
    }
    state.SetIterationTime(seconds);
  }
  if (a.size() != static_cast<std::size_t>(rounds)) return std::nullopt;
  return Medians{Median(a), Median(b)};
}

}  // namespace cvn::bench
