// Copy-out of a 1 GiB build output: the runner's collection step streams /src/bin of a container
// as a tar from the Docker Engine into the file-system artifact store (hashing on the way),
// against `docker cp` of the same directory to disk with Debian's docker command line, in the
// same run. The counter peak_growth_MiB (the process's resident high-water mark during the
// collection, reset before it) must stay under 32 MiB.
//
//   CVN_TEST_DOCKER_HOST=unix:///.../docker.sock build/<dir>/bench/runner_copyout_bench
//
// The container is a stand-in image (scripts/builder-images.sh) created, not started, over a
// bind-mounted workspace whose bin holds one 1 GiB deliverable.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/artifact_bench.h"
#include "internal/artifact/fs_store.h"
#include "internal/base/process.h"
#include "internal/runner/docker_runner_peer_test.h"
#include "internal/runner/runner.h"

namespace {

namespace fs = std::filesystem;

// 2^30 = 1,073,741,824 bytes. It sizes the one file in bin and is also the byte count credited per
// iteration, so both rates hold only while that file is all that gets copied.
constexpr std::size_t kSize = std::size_t{1} << 30;

// Drops what the collection writes to it, so no kept log text can add to the measured memory peak.
class NullOutput final : public cvn::job::Output {
 public:
  void Write(std::string_view) override {}
};

// Setup shared by both benchmarks. A constructor step that fails leaves its message in `error` and
// the later members empty, so each benchmark checks `error` before it uses the rest.
struct Fixture {
  std::string host;
  fs::path dir;
  std::shared_ptr<cvn::runner::DockerRunner> runner;
  std::string container;
  std::string error;

  Fixture() {
    for (const char* name : {"CVN_BENCH_DOCKER_HOST", "CVN_TEST_DOCKER_HOST"}) {
      // A variable that is set but empty counts as unset.
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') host = v;
    }
    if (host.empty()) {
      error = "set CVN_TEST_DOCKER_HOST to the daemon of scripts/services.sh";
      return;
    }
    std::string tmpl = "/tmp/cvn-copyout-bench.XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable buffer. `dir` is assigned only
    // afterwards, so the destructor never removes a directory that was not made here.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    fs::create_directories(dir / "ws/bin");
    fs::create_directories(dir / "artifacts");
    cvn::bench::WriteRandomFile((dir / "ws/bin/godot.linuxbsd.editor.x86_64").string(), kSize, 7);

    cvn::runner::Options opts;
    opts.Host = host;
    opts.Store = cvn::artifact::NewFSStore((dir / "artifacts").string());
    opts.WorkspaceMount = "bind";
    auto r = cvn::runner::NewDockerRunner(cvn::Context(), opts);
    if (!r) {
      error = r.error().Text();
      return;
    }
    runner = *r;
    cvn::runner::ContainerConfig config;
    config.Image = "cvn/windows:latest";
    config.WorkingDir = "/src";
    cvn::runner::HostConfig hc;
    // The bind makes ws/bin on the host appear as /src/bin, the directory both sides copy. The
    // daemon resolves the host path, so it must see the same /tmp as this process.
    hc.Binds = {(dir / "ws").string() + ":/src:z"};
    hc.NetworkMode = "none";
    auto id = cvn::runner::DockerRunnerPeer::Client(*runner).ContainerCreate(
        cvn::Context(), "cvn-copyout-bench", cvn::runner::CreateBody(config, hc));
    if (!id) {
      error = id.error().Text();
      return;
    }
    container = *id;
  }
  // The container goes first, while the directory it binds still exists; then the workspace, the
  // stored artifacts and any copy left by an early return go together.
  ~Fixture() {
    if (runner && !container.empty()) {
      cvn::IgnoreError(
          cvn::runner::DockerRunnerPeer::Client(*runner).ContainerRemove(cvn::Context(), container),
          "cleanup on the way out; a leftover container changes no figure");
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
};

// Built on the first call, which both benchmarks make ahead of their timed loop, so writing the 1
// GiB file is not measured.
Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_CollectFromContainer1GiB(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  cvn::spec::BuildSpec spec;
  spec.Platform = "linuxbsd";
  long growth = 0;
  for (auto _ : state) {
    NullOutput out;
    cvn::bench::ResetPeak();
    const long before = cvn::bench::StatusKiB("VmRSS:");
    auto refs = cvn::runner::DockerRunnerPeer::Collect(*f.runner, cvn::Context(), "bench-job",
                                                       f.container, spec, out);
    // Keeps the worst iteration. With 50,000 KiB resident before and a high-water mark of 70,480
    // KiB, growth is 20,480 KiB, reported as 20 MiB.
    growth = std::max(growth, cvn::bench::StatusKiB("VmHWM:") - before);
    if (!refs) {
      state.SkipWithError(refs.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(refs->front().SHA256);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}

void BM_DockerCpCLI1GiB(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const fs::path target = f.dir / "cp";
  for (auto _ : state) {
    // `docker cp` into an existing directory would create target/bin inside it; with the target
    // gone, every iteration does the same copy.
    fs::remove_all(target);
    cvn::ProcessOptions p;
    p.argv = {fs::exists("/usr/bin/docker") ? "/usr/bin/docker" : "docker",
              "-H",
              f.host,
              "cp",
              f.container + ":/src/bin",
              target.string()};
    p.env = {"PATH=/usr/bin:/bin"};
    auto res = cvn::RunProcess(cvn::Context(), std::move(p));
    if (!res) {
      state.SkipWithError(cvn::WrapProcessError(res.error(), "docker cp").Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  fs::remove_all(target);
}

// Wall time is needed because much of the work runs in the daemon or a child process, outside this
// thread's CPU time.
BENCHMARK(BM_CollectFromContainer1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DockerCpCLI1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
