// The compiler cache of the local builder image (scripts/builder-images.sh) through the Docker
// runner, on a real Docker Engine (CVN_TEST_DOCKER_HOST): jobs in different workspaces share one
// ccache volume, made fresh for each test. The stand-in tree testdata/cache_engine hands its
// compilers the caller's PATH and nothing else of the caller's environment, as the engine's own
// build does, and prints the cache's counters and size limit when a build ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/artifact/fs_store.h"
#include "internal/runner/docker_runner_peer_test.h"
#include "internal/runner/fake_engine_test.h"
#include "internal/runner/runner.h"
#include "internal/spec/build_spec_test.h"
#include "internal/testsupport/service_env_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::runner {
namespace {

using ::testing::HasSubstr;
using testing::StringOutput;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cache's state as a build's last "compiler cache: <name> <value>" lines give it.
struct CacheReport {
  long Hits = 0;    // direct and preprocessed hits, since the cache was made
  long Misses = 0;  // compiles that found nothing, since the cache was made
  std::string MaxSize;
};

CacheReport ReadCacheReport(const std::string& log) {
  std::map<std::string, std::string> values;
  std::istringstream lines(log);
  const std::string prefix = "compiler cache: ";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    const std::string rest = line.substr(prefix.size());
    const auto blank = rest.find(' ');
    if (blank != std::string::npos) values[rest.substr(0, blank)] = rest.substr(blank + 1);
  }
  const auto number = [&](const char* name) {
    auto it = values.find(name);
    return it == values.end() ? -1L : std::stol(it->second);
  };
  return CacheReport{
      .Hits = number("direct_cache_hit") + number("preprocessed_cache_hit"),
      .Misses = number("cache_miss"),
      .MaxSize = values["max_size"],
  };
}

class CompilerCacheDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string host;
    CVN_SERVICE_ENV_OR_SKIP("CVN_TEST_DOCKER_HOST", host);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    stem_ = fmt::format("T{}{}", getpid(), info->name());
    volume_ = "cvn-test-ccache-" + stem_;
    fs::create_directories(root_.path() + "/artifacts");
    store_ = artifact::NewFSStore(root_.path() + "/artifacts");

    Options o;
    o.Host = host;
    o.ImagePrefix = "cvn/";
    o.ImageTag = "latest";
    o.Jobs = 2;
    o.Store = store_;
    o.WorkspaceMount = "bind";
    o.CCacheVolume = volume_;
    options_ = o;
  }

  void TearDown() override {
    if (runner_ == nullptr) return;
    for (const std::string& job : jobs_) {
      EXPECT_EQ(WaitContainerGone(*runner_, containerName(job)), "");
    }
    auto [ctx, cancel] = WithTimeout(Context(), 60s);
    auto removed = DockerRunnerPeer::Client(*runner_).Do(
        ctx, DockerClient::Call{
                 .Method = "DELETE", .Path = "/volumes/" + volume_, .Query = {{"force", "1"}}});
    EXPECT_TRUE(removed.has_value()) << removed.error().Text();
  }

  DockerRunner& Runner() {
    if (runner_ == nullptr) {
      auto r = NewDockerRunner(Context(), options_);
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      if (r) runner_ = *r;
    }
    return *runner_;
  }

  // A job in a workspace of its own (another directory each time) holding the stand-in tree.
  struct Job {
    std::string ID;
    job::Workspace Workspace;
  };
  Job NewJob(const std::string& name) {
    Job j{.ID = stem_ + "-" + name, .Workspace = {}};
    j.Workspace.Dir = root_.path() + "/work-" + name + "/" + j.ID;
    fs::create_directories(j.Workspace.Dir);
    fs::copy(CVN_TESTDATA_DIR "/cache_engine", j.Workspace.Dir, fs::copy_options::recursive);
    jobs_.push_back(j.ID);
    return j;
  }

  // Builds `j` and returns its one artifact's bytes and the cache's state after the build.
  struct Built {
    std::string Artifact;
    CacheReport Cache;
    std::string Log;
  };
  Built BuildJob(const Job& j, std::vector<std::string> extra = {}) {
    spec::BuildSpec s = spec::ValidBuildSpec();
    s.Platform = "linuxbsd";
    s.ExtraSCons = std::move(extra);
    StringOutput out;
    auto refs = Runner().Build(Context(), j.ID, j.Workspace, s, out);
    Built b{.Artifact = {}, .Cache = ReadCacheReport(out.Text()), .Log = out.Text()};
    EXPECT_TRUE(refs.has_value()) << refs.error().Text() << "\n" << out.Text();
    if (!refs || refs->size() != 1) {
      ADD_FAILURE() << "expected one artifact\n" << out.Text();
      return b;
    }
    auto opened = store_->Open(Context(), j.ID, (*refs)[0].Name);
    EXPECT_TRUE(opened.has_value());
    if (opened) b.Artifact = ReadAll(*opened->body).value_or("");
    return b;
  }

  testsupport::TempDir root_{"cvn-ccache-docker"};
  std::string stem_;
  std::string volume_;
  std::shared_ptr<artifact::FSStore> store_;
  Options options_;
  std::shared_ptr<DockerRunner> runner_;
  std::vector<std::string> jobs_;
};

// The second job of the same request, in another workspace, compiles nothing: every object comes
// from the cache, and the program is the same, byte for byte. A change to one header then
// recompiles exactly the two units that include it. The first build gives the new volume the
// default size limit; a limit set on the volume afterwards, as an operator would, stays.
TEST_F(CompilerCacheDockerTest, JobsInOtherWorkspacesShareTheCache) {
  const Built cold = BuildJob(NewJob("cold"));
  ASSERT_FALSE(cold.Artifact.empty());
  EXPECT_EQ(cold.Cache.Hits, 0) << cold.Log;
  EXPECT_EQ(cold.Cache.Misses, 5) << cold.Log;
  EXPECT_EQ(cold.Cache.MaxSize, "20.0G") << cold.Log;

  const Built warm = BuildJob(NewJob("warm"), {"stand_in_ccache_max_size=7G"});
  EXPECT_EQ(warm.Cache.Hits, 5) << warm.Log;
  EXPECT_EQ(warm.Cache.Misses, 5) << warm.Log;
  EXPECT_TRUE(warm.Artifact == cold.Artifact) << "the warm build's program differs from the cold";

  const Job changed = NewJob("changed");
  std::ofstream(fs::path(changed.Workspace.Dir) / "core" / "shared.h", std::ios::app)
      << "inline int SharedRevision() { return 2; }\n";
  const Built rebuilt = BuildJob(changed);
  EXPECT_EQ(rebuilt.Cache.Hits, 5 + 3) << rebuilt.Log;
  EXPECT_EQ(rebuilt.Cache.Misses, 5 + 2) << rebuilt.Log;
  EXPECT_EQ(rebuilt.Cache.MaxSize, "7.0G") << rebuilt.Log;
}

// A cache volume that the container's user cannot write does not fail the build: it compiles
// without the cache and says so.
TEST_F(CompilerCacheDockerTest, UnwritableCacheBuildsWithoutIt) {
  options_.ContainerUser = "65534:65534";
  const Job j = NewJob("nobody");
  // The workspace is the one thing the container's user must be able to write.
  for (const auto& entry : fs::recursive_directory_iterator(j.Workspace.Dir)) {
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(j.Workspace.Dir, fs::perms::all, fs::perm_options::add);
  const Built b = BuildJob(j);
  EXPECT_FALSE(b.Artifact.empty());
  EXPECT_THAT(b.Log,
              HasSubstr("cvn: the compiler cache /ccache is not writable; compiling without it\n"));
  EXPECT_THAT(b.Log, HasSubstr("g++ -o bin/obj/core/one.o"));
}

}  // namespace
}  // namespace cvn::runner
