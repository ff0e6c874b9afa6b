// Module version discovery of a module with 200 tags, as the autopopulate endpoint asks for it
// (deep scan, wiki, module directory; every tag unknown, so all 200 are deep-scanned), in the
// same run with two git runners:
//   - BM_DiscoverBatched: the server's runner, which reads the manifests and tag objects of all
//     refs in two "git cat-file --batch-check/--batch" processes and each revision's document
//     blobs in one;
//   - BM_DiscoverOneProcessPerRead: the same runner without standard input, so every object is
//     read by a git process of its own (the baseline).
// The counter "git" is the number of git processes one discovery starts. The mirror is a bare
// repository used in place (no synchronisation), so only discovery's own reads are counted.
//
// The fixture: 200 commits, each with a new cvn.yaml, a CHANGELOG.md that grows by a line, a
// README.md and docs/guide.md that stay the same, and register_types.h; an annotated tag on each
// with a message naming an engine version; tagger and committer dates one hour apart.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bench/bench_git.h"
#include "internal/base/process.h"
#include "internal/discover/discoverer.h"

namespace {

using namespace cvn;

constexpr int kTags = 200;

class CountingRunner : public discover::GitRunner {
 public:
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const override {
    ++processes;
    return inner.Run(ctx, args);
  }
  discover::GitCmdRunner inner{gitcmd::Runner{}};
  mutable std::atomic<int> processes{0};
};

class CountingBatchRunner : public CountingRunner, public discover::GitInputRunner {
 public:
  Result<std::string> RunInput(const Context& ctx, const std::vector<std::string>& args,
                               std::string input) const override {
    ++processes;
    return inner.RunInput(ctx, args, std::move(input));
  }
};

// The mirror is the repository itself; the module has no wiki.
class InPlace : public discover::Mirror {
 public:
  explicit InPlace(std::string path) : path_(std::move(path)) {}
  Status WithMirror(const Context&, std::string_view endpoint,
                    const std::function<Status(const std::string&)>& fn) const override {
    if (endpoint.ends_with(".wiki.git")) return Error("repository not found");
    return fn(path_);
  }

 private:
  std::string path_;
};

std::string Data(std::string_view content) {
  return fmt::format("data {}\n{}\n", content.size(), content);
}

// The fixture repository, made once by one "git fast-import".
const std::string& Fixture() {
  static const std::string repo = [] {
    const std::string home = bench::GitHome("/tmp/cvn-discover-bench-XXXXXX");
    const std::string path = home + "/mod.git";
    bench::MustGit(home, {"init", "-q", "--bare", path});
    std::string stream;
    std::string changelog = "# Changelog\n";
    const long base = 1700000000;
    for (int i = 0; i < kTags; ++i) {
      const long when = base + i * 3600L;
      const std::string version = fmt::format("1.{}.0", i);
      changelog += fmt::format("- {}: fixes\n", version);
      stream += "commit refs/heads/main\n";
      stream += fmt::format("mark :{}\n", i + 1);
      stream += fmt::format("committer b <b@example.com> {} +0000\n", when);
      stream += Data("release " + version);
      if (i > 0) stream += fmt::format("from :{}\n", i);
      stream += "M 100644 inline cvn.yaml\n" + Data(fmt::format("min_godot: 4.{}\n", i % 4));
      stream += "M 100644 inline CHANGELOG.md\n" + Data(changelog);
      if (i == 0) {
        stream += "M 100644 inline README.md\n" +
                  Data("# mod\n\nA module. Requires Godot 4.1 or later.\n");
        stream += "M 100644 inline docs/guide.md\n" + Data("# Guide\n\nBuild it.\n");
        stream += "M 100644 inline register_types.h\n" +
                  Data("void initialize_mod_module(ModuleInitializationLevel l);\n");
      }
      stream += fmt::format("tag {}\nfrom :{}\n", version, i + 1);
      stream += fmt::format("tagger b <b@example.com> {} +0000\n", when);
      stream += Data(fmt::format("Release {}\n\nRequires Godot 4.{}.", version, i % 4));
    }
    ProcessOptions opts;
    opts.argv = {"git", "-C", path, "fast-import", "--quiet"};
    opts.env = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home,
                "GIT_CONFIG_NOSYSTEM=1"};
    opts.stdin_data = stream;
    if (!RunProcess(Context(), std::move(opts))) std::abort();
    return path;
  }();
  return repo;
}

void Discover(benchmark::State& state, std::shared_ptr<CountingRunner> git) {
  discover::Discoverer d;
  d.Git = git;
  d.Mirrors = std::make_shared<InPlace>(Fixture());
  discover::ModuleOptions opts;
  opts.Deep = opts.Wiki = opts.Directory = true;
  std::size_t found = 0;
  for (auto _ : state) {
    auto got = d.ModuleVersions(Context(), "https://fixture.invalid/o/mod.git", opts);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    found = got->size();
  }
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["git"] =
      static_cast<double>(git->processes.load()) / static_cast<double>(state.iterations());
}

void BM_DiscoverBatched(benchmark::State& state) {
  Discover(state, std::make_shared<CountingBatchRunner>());
}
void BM_DiscoverOneProcessPerRead(benchmark::State& state) {
  Discover(state, std::make_shared<CountingRunner>());
}
BENCHMARK(BM_DiscoverBatched)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DiscoverOneProcessPerRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
