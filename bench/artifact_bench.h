// What the artifact benchmarks (the stores' Put, the runner's copy-out) share: a large file of
// pseudo-random bytes, memory readings, and the timed Put of a source file.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/artifact/artifact.h"
#include "internal/base/context.h"
#include "internal/base/io.h"

namespace cvn::bench {

// Writes `size` pseudo-random bytes drawn from `seed` to `path` (the same bytes on every run;
// `size` a multiple of 1 MiB).
inline void WriteRandomFile(const std::string& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// A fresh directory `<name>.XXXXXX` under /tmp (CVN_BENCH_DIR overrides) holding `source`, a file
// written by WriteRandomFile. Made on construction, which aborts when it cannot; removed with
// everything in it on destruction. A benchmark keeps one in a function-local static.
struct Scratch {
  std::string dir;
  std::string source;

  Scratch(const std::string& name, std::size_t size, std::uint64_t seed) {
    const char* base = std::getenv("CVN_BENCH_DIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    source = dir + "/source.bin";
    WriteRandomFile(source, size, seed);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// The field of /proc/self/status named `field` ("VmRSS:", "VmHWM:"), in KiB; -1 when missing.
inline long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Starts a new high-water mark of resident memory (VmHWM).
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One Put of `source` (`size` bytes) into `store` as bench-job/godot.bin per iteration of
// `state`, then the job's artifacts deleted. Reports the bytes processed and "peak_growth_MiB",
// the largest rise of the process's high-water mark of resident memory during one Put (the mark
// is reset before each). A failed open or Put ends the run with the error.
inline void PutEachIteration(benchmark::State& state, artifact::Store& store,
                             const std::string& source, std::size_t size) {
  long growth = 0;
  for (auto _ : state) {
    auto reader = FileReader::Open(source);
    if (!reader) {
      state.SkipWithError(reader.error().Text().c_str());
      break;
    }
    ResetPeak();
    const long before = StatusKiB("VmRSS:");
    auto ref = store.Put(Context(), "bench-job", "godot.bin", **reader);
    growth = std::max(growth, StatusKiB("VmHWM:") - before);
    if (!ref) {
      state.SkipWithError(ref.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(ref->SHA256);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  IgnoreError(store.Delete(Context(), "bench-job"), "cleanup only; the figures are already taken");
}

}  // namespace cvn::bench
