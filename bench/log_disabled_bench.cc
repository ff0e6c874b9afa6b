// The cost of a log record below the logger's level: a DEBUG record with five attributes (two
// strings, an integer, a duration and an error) on a logger at INFO, against the same loop with
// no log call. The ratio of the two times is what a disabled record adds to a loop iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/logging/logger.h"

namespace {

using namespace std::chrono_literals;

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledDebugRecord(benchmark::State& state) {
  auto level = std::make_shared<cvn::logging::LevelVar>(cvn::logging::kLevelInfo);
  // A sink that would count lines; it must stay at zero.
  int64_t lines = 0;
  cvn::logging::Logger log =
      cvn::logging::NewWithWriter(level, [&lines](std::string_view) { ++lines; });
  const std::string job = "0b7f3c9e-5d2a-4c1e-9a8b-2f6d1e0c4b3a";
  const std::string image = "registry.example.org/godot-builder/linux-x86_64:4.3-stable";
  const int attempt = 3;
  const std::chrono::nanoseconds elapsed = 1500ms;
  const cvn::Error err("pull image: connection reset by peer");
  for (auto _ : state) {
    log.Debug("build attempt failed", {{"job", job},
                                       {"image", image},
                                       {"attempt", attempt},
                                       {"elapsed", elapsed},
                                       {"error", err}});
    benchmark::ClobberMemory();
  }
  if (lines != 0) state.SkipWithError("a disabled record was written");
}
BENCHMARK(BM_DisabledDebugRecord);

}  // namespace
