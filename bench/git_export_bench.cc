// Tree export: a generated 10,000-file tree exported from its mirror through exportTree (git's
// archive stream into our checked extractor) against "git archive | tar -x" of the same commit,
// in the same run. Both start from a missing destination; removing it between iterations is not
// timed. The ratio of the BM_ExportTree median to the BM_GitArchiveTar median is the cost of the
// safety checks (target: at most 1.2). Run with --benchmark_enable_random_interleaving=true so
// that the repetitions of the two alternate and a change in machine load hits both alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_git.h"
#include "internal/registry/export.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;

// A mirror whose HEAD commit holds kFiles files in 100 directories, made once.
struct Fixture {
  std::string dir;
  std::string mirror;
  std::string commit;

  Fixture() {
    dir = cvn::bench::GitHome("/tmp/cvn-bench-export-XXXXXX");
    const std::string repo = dir + "/up";
    Git({"init", "-q", "-b", "main", repo});
    for (int i = 0; i < kFiles; ++i) {
      const std::string sub =
          repo + "/dir" + std::to_string(i % 100) + "/sub" + std::to_string(i % 7);
      fs::create_directories(sub);
      // Sizes between 200 bytes and 6 KB, like a source tree.
      std::ofstream(sub + "/file" + std::to_string(i) + ".cpp")
          << "// file " << i << "\n"
          << std::string(200 + (i * 7919) % 6000, 'a' + i % 26) << "\n";
    }
    Git({"-C", repo, "add", "-A"});
    Git({"-C", repo, "commit", "-q", "-m", "tree"});
    mirror = dir + "/mirror.git";
    Git({"clone", "-q", "--mirror", "--", repo, mirror});
    commit = Git({"-C", mirror, "rev-parse", "HEAD"});
  }
  ~Fixture() { fs::remove_all(dir); }

  std::string Git(const std::vector<std::string>& args) { return cvn::bench::MustGit(dir, args); }
};

Fixture& Fix() {
  static Fixture f;
  return f;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (std::string& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// "git -C mirror archive --format=tar commit | tar -x -C dest", spawned without a shell.
bool ArchiveIntoTar(const Fixture& f, const std::string& dest) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> git = {"git", "-C", f.mirror, "archive", "--format=tar", f.commit};
  std::vector<std::string> tar = {"tar", "-x", "-f", "-", "-C", dest};
  posix_spawn_file_actions_t git_fa, tar_fa;
  posix_spawn_file_actions_init(&git_fa);
  posix_spawn_file_actions_adddup2(&git_fa, fds[1], 1);
  posix_spawn_file_actions_init(&tar_fa);
  posix_spawn_file_actions_adddup2(&tar_fa, fds[0], 0);
  pid_t git_pid = -1, tar_pid = -1;
  auto git_argv = Argv(git);
  auto tar_argv = Argv(tar);
  bool ok = ::posix_spawnp(&git_pid, "git", &git_fa, nullptr, git_argv.data(), environ) == 0 &&
            ::posix_spawnp(&tar_pid, "tar", &tar_fa, nullptr, tar_argv.data(), environ) == 0;
  ::close(fds[0]);
  ::close(fds[1]);
  posix_spawn_file_actions_destroy(&git_fa);
  posix_spawn_file_actions_destroy(&tar_fa);
  int status = 0;
  if (git_pid > 0) ok = ::waitpid(git_pid, &status, 0) == git_pid && status == 0 && ok;
  if (tar_pid > 0) ok = ::waitpid(tar_pid, &status, 0) == tar_pid && status == 0 && ok;
  return ok;
}

void BM_ExportTree(benchmark::State& state) {
  Fixture& f = Fix();
  const std::string dest = f.dir + "/ours";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    if (!cvn::registry::exportTree(cvn::Context(), f.mirror, f.commit, dest, "bench").has_value()) {
      state.SkipWithError("export failed");
      break;
    }
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_ExportTree)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(9);

void BM_GitArchiveTar(benchmark::State& state) {
  Fixture& f = Fix();
  const std::string dest = f.dir + "/tar";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    if (!ArchiveIntoTar(f, dest)) {
      state.SkipWithError("git archive | tar -x failed");
      break;
    }
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_GitArchiveTar)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(9);

}  // namespace
