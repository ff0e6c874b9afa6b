// File-system artifact store: Put of a 1 GiB file (read, SHA-256 and write in one pass, then
// fsync and the sidecar) against the two-pass baseline of `cp` followed by `sha256sum` of the same
// file, in the same run. Put should take less time than the baseline; its peak memory growth
// (the process's high-water mark, reset before each Put) stays under 16 MiB whatever the size.
//
//   build/<dir>/bench/artifact_fs_bench [--benchmark_repetitions=3]
//
// The source file and all copies live under a fresh directory in /tmp (CVN_BENCH_DIR overrides),
// removed at exit. The page cache is warm for every contender: the file is read once first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/artifact/fs_store.h"
#include "internal/base/process.h"

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

// The scratch directory and the source file, made on first use and removed at exit.
struct Scratch {
  std::string dir;
  std::string source;

  Scratch() {
    const char* base = std::getenv("CVN_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/cvn-artifact-bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    source = dir + "/source.bin";
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    std::ofstream out(source, std::ios::binary);
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

Scratch& Files() {
  static Scratch s;
  return s;
}

// The high-water mark of resident memory, in KiB; ResetPeak starts a new one.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long CurrentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void Warm(const std::string& path) {
  cvn::ProcessOptions opts;
  opts.argv = {"cat", path};
  opts.env = {"PATH=/usr/bin:/bin"};
  opts.max_output = 0;
  cvn::IgnoreError(cvn::RunProcess(cvn::Context(), std::move(opts)));
}

void BM_FSPut1GiB(benchmark::State& state) {
  Scratch& s = Files();
  Warm(s.source);
  auto store = cvn::artifact::NewFSStore(s.dir + "/store");
  long growth = 0;
  for (auto _ : state) {
    auto reader = cvn::artifact::FileReader::Open(s.source);
    if (!reader) state.SkipWithError(reader.error().Text().c_str());
    ResetPeak();
    const long before = CurrentKiB();
    auto ref = store->Put(cvn::Context(), "bench-job", "godot.bin", **reader);
    growth = std::max(growth, PeakKiB() - before);
    if (!ref) {
      state.SkipWithError(ref.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(ref->SHA256);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  cvn::IgnoreError(store->Delete(cvn::Context(), "bench-job"));
}

void BM_CpThenSha256sum1GiB(benchmark::State& state) {
  Scratch& s = Files();
  Warm(s.source);
  const std::string copy = s.dir + "/copy.bin";
  for (auto _ : state) {
    for (std::vector<std::string> argv : {std::vector<std::string>{"cp", s.source, copy},
                                          std::vector<std::string>{"sha256sum", s.source}}) {
      cvn::ProcessOptions opts;
      opts.argv = std::move(argv);
      opts.env = {"PATH=/usr/bin:/bin"};
      auto res = cvn::RunProcess(cvn::Context(), std::move(opts));
      if (!res) state.SkipWithError(res.error().Text().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove(copy);
}

BENCHMARK(BM_FSPut1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpThenSha256sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
