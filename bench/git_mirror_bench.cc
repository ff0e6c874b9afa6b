// Mirror synchronisation: the first sync of a module mirror (a clone) against a second sync of
// the unchanged mirror (one "remote update" round, no clone), in the same run, over git's own
// transport (a file:// URL, so git speaks the pack protocol rather than copying files).
//
// Counters: "git_commands" and "clones" per sync, from the git operation handed to the mirror sync,
// show that the second sync is exactly one command and no clone. The ratio of
// BM_SecondSyncUnchanged to BM_FirstSyncClone is the cost of keeping a mirror fresh relative to
// making it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_git.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/runner.h"
#include "internal/registry/registry.h"

namespace {

namespace fs = std::filesystem;
using cvn::gitcmd::RunFunc;
using cvn::registry::Registry;

// An upstream repository with a few hundred files over several commits, made once.
struct Upstream {
  std::string dir;
  std::string url;

  Upstream() {
    dir = cvn::bench::GitHome("/tmp/cvn-bench-mirror-XXXXXX");
    const std::string repo = dir + "/up";
    Git({"init", "-q", "-b", "main", repo});
    for (int c = 0; c < 5; ++c) {
      for (int f = 0; f < 60; ++f) {
        fs::create_directories(repo + "/src" + std::to_string(f % 6));
        std::ofstream(repo + "/src" + std::to_string(f % 6) + "/f" + std::to_string(f) + ".cpp")
            << "// revision " << c << "\n"
            << std::string(2000, 'a' + (f + c) % 26) << "\n";
      }
      Git({"-C", repo, "add", "-A"});
      Git({"-C", repo, "commit", "-q", "-m", "commit " + std::to_string(c)});
      Git({"-C", repo, "tag", "v" + std::to_string(c)});
    }
    url = "file://" + repo;
  }
  ~Upstream() { fs::remove_all(dir); }

  void Git(const std::vector<std::string>& args) { cvn::bench::MustGit(dir, args); }
};

Upstream& Up() {
  static Upstream up;
  return up;
}

// The runner's git, counting commands and clones.
struct Counting {
  int commands = 0;
  int clones = 0;
  RunFunc Func() {
    return [this](const cvn::Context& ctx, const std::vector<std::string>& args) {
      ++commands;
      if (args[0] == "clone") ++clones;
      return cvn::gitcmd::Runner{}.Run(ctx, args);
    };
  }
};

void BM_FirstSyncClone(benchmark::State& state) {
  Upstream& up = Up();
  const std::string cache = up.dir + "/cache-first";
  Registry reg = Registry::New(nullptr, {}, cache);
  const std::string mirror = cvn::gitcmd::MirrorPath(cache, "module", up.url);
  Counting git;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(cache);
    state.ResumeTiming();
    if (!cvn::gitcmd::SyncMirror(cvn::Context(), up.url, mirror,
                                 cvn::registry::ModuleMirrorWording("m", up.url), {}, git.Func(),
                                 reg.Log)
             .has_value()) {
      state.SkipWithError("clone failed");
      break;
    }
  }
  state.counters["git_commands"] =
      benchmark::Counter(git.commands, benchmark::Counter::kAvgIterations);
  state.counters["clones"] = benchmark::Counter(git.clones, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FirstSyncClone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_SecondSyncUnchanged(benchmark::State& state) {
  Upstream& up = Up();
  const std::string cache = up.dir + "/cache-second";
  Registry reg = Registry::New(nullptr, {}, cache);
  const std::string mirror = cvn::gitcmd::MirrorPath(cache, "module", up.url);
  fs::remove_all(cache);
  Counting setup;
  if (!cvn::gitcmd::SyncMirror(cvn::Context(), up.url, mirror,
                               cvn::registry::ModuleMirrorWording("m", up.url), {}, setup.Func(),
                               reg.Log)
           .has_value()) {
    state.SkipWithError("clone failed");
    return;
  }
  Counting git;
  for (auto _ : state) {
    if (!cvn::gitcmd::SyncMirror(cvn::Context(), up.url, mirror,
                                 cvn::registry::ModuleMirrorWording("m", up.url), {}, git.Func(),
                                 reg.Log)
             .has_value()) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.counters["git_commands"] =
      benchmark::Counter(git.commands, benchmark::Counter::kAvgIterations);
  state.counters["clones"] = benchmark::Counter(git.clones, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SecondSyncUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
