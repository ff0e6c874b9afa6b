// The compiler cache of the local builder image (scripts/builder-images.sh) through the Docker
// runner, on a real Docker Engine (CVN_TEST_DOCKER_HOST): jobs in different workspaces share one
// ccache volume, made fresh for each test, each job in the namespace of the code it runs. The
// stand-in tree testdata/cache_engine hands its compilers the caller's PATH and nothing else of
// the caller's environment, as the engine's own build does, prints the counters and size limit of
// the cache it sees when a build ends, and plants or looks for files in it on request, as module
// code running in the container could.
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
#include "internal/base/strings.h"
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
  std::string Planted;  // what the tree found of the file stand_in_look named: "present", "absent"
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
      .Planted = values["planted"],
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

  // Runs the builder image's ccache with `args` over the whole volume, as an operator would.
  void OperatorCCache(const std::vector<std::string>& args) {
    auto [ctx, cancel] = WithTimeout(Context(), 240s);
    DockerClient& client = DockerRunnerPeer::Client(Runner());
    const ContainerConfig config{.Image = "cvn/linux:latest",
                                 .Cmd = args,
                                 .Entrypoint = {"ccache"},
                                 .Env = {"CCACHE_DIR=/ccache"},
                                 .WorkingDir = "/"};
    const HostConfig host{
        .Mounts = {Mount{.Type = "volume", .Source = volume_, .Target = "/ccache"}},
        .NetworkMode = "none"};
    auto id = client.ContainerCreate(ctx, "cvn-test-operator-" + AsciiLower(stem_),
                                     CreateBody(config, host));
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    Status started = client.ContainerStart(ctx, *id);
    auto waited = started ? client.ContainerWait(ctx, *id) : Result<WaitResult>(started.error());
    EXPECT_TRUE(client.ContainerRemove(ctx, *id).has_value());
    ASSERT_TRUE(waited.has_value()) << waited.error().Text();
    ASSERT_EQ(waited->StatusCode, 0);
  }

  // A job in a workspace of its own (another directory each time) holding the stand-in tree, with
  // `modules` grafted into it as far as the workspace record tells.
  struct Job {
    std::string ID;
    job::Workspace Workspace;
  };
  Job NewJob(const std::string& name, std::vector<job::ModuleResolution> modules = {}) {
    Job j{.ID = stem_ + "-" + name, .Workspace = {}};
    j.Workspace.Modules = std::move(modules);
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
  OperatorCCache({"-M", "7G"});

  const Built warm = BuildJob(NewJob("warm"));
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

// Builds that run other code never read what a build with module A wrote: a build of the engine
// alone and a build with module B (or with A at another commit) miss every compile that A's
// results would have hit, and do not see the file A's build planted in its cache. A second build
// with A, in another workspace, hits and sees it.
TEST_F(CompilerCacheDockerTest, BuildsOfOtherCodeNeverReadAModulesCache) {
  const auto module = [](std::string name, char commit) {
    job::ModuleResolution m;
    m.Name = name;
    m.Endpoint = "https://example.com/" + name + ".git";
    m.Commit = std::string(40, commit);
    m.DestPath = "modules/" + name;
    return m;
  };
  const job::ModuleResolution a = module("a", 'a');
  const job::ModuleResolution a_later = module("a", 'c');
  const job::ModuleResolution b = module("b", 'b');

  const Built with_a = BuildJob(NewJob("a", {a}), {"stand_in_plant=hostile-marker"});
  ASSERT_FALSE(with_a.Artifact.empty());
  EXPECT_EQ(with_a.Cache.Misses, 5) << with_a.Log;

  const struct {
    const char* name;
    std::vector<job::ModuleResolution> modules;
  } others[] = {{"engine-alone", {}}, {"b", {b}}, {"a-and-b", {a, b}}, {"a-later", {a_later}}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const Built built =
        BuildJob(NewJob(other.name, other.modules), {"stand_in_look=hostile-marker"});
    EXPECT_EQ(built.Cache.Hits, 0) << built.Log;
    EXPECT_EQ(built.Cache.Misses, 5) << built.Log;
    EXPECT_EQ(built.Cache.Planted, "absent") << built.Log;
    EXPECT_TRUE(built.Artifact == with_a.Artifact) << "the same sources gave another program";
  }

  const Built again = BuildJob(NewJob("a-again", {a}), {"stand_in_look=hostile-marker"});
  EXPECT_EQ(again.Cache.Hits, 5) << again.Log;
  EXPECT_EQ(again.Cache.Misses, 5) << again.Log;
  EXPECT_EQ(again.Cache.Planted, "present") << again.Log;
  EXPECT_TRUE(again.Artifact == with_a.Artifact);
}

// With a container user, each namespace is made that user's, so its builds write the cache.
TEST_F(CompilerCacheDockerTest, ContainerUserWritesItsNamespace) {
  options_.ContainerUser = "65534:65534";
  const Job j = NewJob("nobody");
  // The workspace is the one thing the container's user must be able to write.
  for (const auto& entry : fs::recursive_directory_iterator(j.Workspace.Dir)) {
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(j.Workspace.Dir, fs::perms::all, fs::perm_options::add);
  const Built b = BuildJob(j);
  EXPECT_FALSE(b.Artifact.empty());
  EXPECT_THAT(b.Log, ::testing::Not(HasSubstr("not writable")));
  EXPECT_EQ(b.Cache.Misses, 5) << b.Log;
}

}  // namespace
}  // namespace cvn::runner
