// Docker runner overhead: one build of the stand-in engine tree through DockerRunner::Build
// (image check, leftover check, create, start, log follow, wait, copy-out, store, remove) against
// `docker run --rm` of the same image, mounts and command with Debian's docker command line, in
// ten alternating runs. The counter ratio_median (runner time / CLI time, median of the ten
// pairs) should stay at most 1.15.
//
//   CVN_TEST_DOCKER_HOST=unix:///.../docker.sock build/<dir>/bench/runner_overhead_bench
//
// Needs the daemon of scripts/services.sh and the cvn/linux:latest image of
// scripts/builder-images.sh. Each run builds from a fresh copy of the tree, so SCons compiles
// every time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/artifact/fs_store.h"
#include "internal/base/process.h"
#include "internal/runner/runner.h"
#include "internal/runner/scons.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPairs = 10;

class NullOutput final : public cvn::job::Output {
 public:
  void Write(std::string_view) override {}
};

std::string DockerHost() {
  for (const char* name : {"CVN_BENCH_DOCKER_HOST", "CVN_TEST_DOCKER_HOST"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string DockerCLI() { return fs::exists("/usr/bin/docker") ? "/usr/bin/docker" : "docker"; }

void BM_RunnerVersusDockerRun(benchmark::State& state) {
  const std::string host = DockerHost();
  if (host.empty()) {
    state.SkipWithError("set CVN_TEST_DOCKER_HOST to the daemon of scripts/services.sh");
    return;
  }
  const fs::path engine = fs::path(__FILE__).parent_path() / "../internal/runner/testdata/engine";
  std::string tmpl = "/tmp/cvn-runner-bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const fs::path dir = tmpl;
  fs::create_directories(dir / "artifacts");

  cvn::runner::Options opts;
  opts.Host = host;
  opts.ImagePrefix = "cvn/";
  opts.ImageTag = "latest";
  opts.Jobs = 2;
  opts.Store = cvn::artifact::NewFSStore((dir / "artifacts").string());
  opts.WorkspaceMount = "bind";
  auto runner = cvn::runner::NewDockerRunner(cvn::Context(), opts);
  if (!runner) {
    state.SkipWithError(runner.error().Text().c_str());
    return;
  }
  cvn::spec::BuildSpec spec;
  spec.GodotRef = "4.3-stable";
  spec.Platform = "linuxbsd";
  spec.Arch = "x86_64";
  spec.Target = "editor";
  const std::vector<std::string> args = cvn::runner::SConsArgs(2, spec);

  int run = 0;
  auto fresh = [&](const std::string& job) {
    const fs::path ws = dir / "work" / job;
    fs::remove_all(ws);
    fs::create_directories(ws);
    fs::copy(engine, ws, fs::copy_options::recursive);
    return ws;
  };

  std::vector<double> ratios;
  double runner_total = 0, cli_total = 0;
  for (auto _ : state) {
    ratios.clear();
    for (int i = 0; i < kPairs; ++i) {
      const std::string job = "bench" + std::to_string(++run);
      cvn::job::Workspace ws;
      ws.Dir = fresh(job).string();
      NullOutput out;
      auto started = Clock::now();
      auto refs = (*runner)->Build(cvn::Context(), job, ws, spec, out);
      const double runner_s = std::chrono::duration<double>(Clock::now() - started).count();
      if (!refs) {
        state.SkipWithError(refs.error().Text().c_str());
        return;
      }

      const fs::path cli_ws = fresh(job + "cli");
      cvn::ProcessOptions p;
      p.argv = {DockerCLI(),
                "-H",
                host,
                "run",
                "--rm",
                "--network",
                "none",
                "-e",
                "NO_COLOR=1",
                "-w",
                "/src",
                "-v",
                cli_ws.string() + ":/src:z",
                "cvn/linux:latest"};
      p.argv.insert(p.argv.end(), args.begin(), args.end());
      p.env = {"PATH=/usr/bin:/bin"};
      started = Clock::now();
      auto res = cvn::RunProcess(cvn::Context(), std::move(p));
      const double cli_s = std::chrono::duration<double>(Clock::now() - started).count();
      if (!res) {
        state.SkipWithError(cvn::WrapProcessError(res.error(), "docker run").Text().c_str());
        return;
      }
      ratios.push_back(runner_s / cli_s);
      runner_total += runner_s;
      cli_total += cli_s;
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = (ratios[kPairs / 2 - 1] + ratios[kPairs / 2]) / 2;
  state.counters["ratio_median"] = median;
  state.counters["runner_s_mean"] =
      runner_total / (kPairs * static_cast<double>(state.iterations()));
  state.counters["cli_s_mean"] = cli_total / (kPairs * static_cast<double>(state.iterations()));
  (*runner)->Close();
  fs::remove_all(dir);
}

BENCHMARK(BM_RunnerVersusDockerRun)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
