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

#include <algorithm>
#include <filesystem>
#include <string>

#include "bench/artifact_bench.h"
#include "internal/artifact/fs_store.h"
#include "internal/base/process.h"

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

// The scratch directory and the source file, made on first use and removed at exit.
cvn::bench::Scratch& Files() {
  static cvn::bench::Scratch s("cvn-artifact-bench", kSize, 42);
  return s;
}

void Warm(const std::string& path) {
  cvn::ProcessOptions opts;
  opts.argv = {"cat", path};
  opts.env = {"PATH=/usr/bin:/bin"};
  opts.max_output = 0;
  cvn::IgnoreError(cvn::RunProcess(cvn::Context(), std::move(opts)),
                   "this only warms the page cache; a cold file makes a run slower, not wrong");
}

void BM_FSPut1GiB(benchmark::State& state) {
  cvn::bench::Scratch& s = Files();
  Warm(s.source);
  auto store = cvn::artifact::NewFSStore(s.dir + "/store");
  cvn::bench::PutEachIteration(state, *store, s.source, kSize);
}

void BM_CpThenSha256sum1GiB(benchmark::State& state) {
  cvn::bench::Scratch& s = Files();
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
