// The Docker runner against the scripted engine: what it sends, what it writes, and how it
// fails.
#include "internal/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/artifact/fs_store.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/base/url.h"
#include "internal/logging/logger.h"
#include "internal/runner/ccache.h"
#include "internal/runner/docker_runner_peer_test.h"
#include "internal/runner/fake_engine_test.h"
#include "internal/runner/instance.h"
#include "internal/spec/build_spec_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::runner {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;
using testing::Frame;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StringOutput;
using testing::TarBuilder;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Stands in for DNS: it hands back the scripted `answer` and records each name it was asked for.
// Tests read `asked` to tell a build that looked up its compile servers from one that had no need
// to.
class FakeResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> answer = std::vector<std::string>{};
  std::vector<std::string> asked;
  Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view name) override {
    asked.emplace_back(name);
    EXPECT_TRUE(ctx.Deadline().has_value());  // the lookup is bounded
    return answer;
  }
};

// Fixture with one scripted engine, artifact store and workspace below a temporary directory. A
// test adjusts `engine_`, then calls Runner(), whose construction already pings the engine, and
// then Build(). `tmp_dir_` is declared first, so it is destroyed last, after the store and the
// engine that came later.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Docker clients conventionally take an API version and TLS certificates from these variables.
    // Clearing them keeps the developer's own shell from changing the versions and connections the
    // tests assert.
    unsetenv("DOCKER_API_VERSION");
    unsetenv("DOCKER_CERT_PATH");
    root_ = tmp_dir_.path();
    // The last path element equals the job id that Build() passes. Bind mode mounts this directory
    // itself, while volume mode names only the job's part, which VolumeModeMountsTheJobSubpath
    // expects as Subpath "JOB1".
    ws_.Dir = root_ + "/work/JOB1";
    std::filesystem::create_directories(ws_.Dir);
    std::filesystem::create_directories(root_ + "/artifacts");
    store_ = artifact::NewFSStore(root_ + "/artifacts");
    // Stream 1 is stdout and stream 2 is stderr in Docker's multiplexed log format, used when the
    // container has no TTY. Both are expected in the same output, in the order they were framed.
    engine_.log_frames = Frame(1, "compiling\n") + Frame(2, "warning: careful\n");
    // The default archive holds one deliverable for linuxbsd, with a 7-byte content. A test that
    // builds for another platform successfully has to replace it, since the runner looks for names
    // of the platform it built.
    engine_.tar =
        TarBuilder().Dir("bin/").File("bin/godot.linuxbsd.editor.x86_64", "program").Build();
  }

  // Baseline options: no cache volumes, no distcc and no resource limits, so a plain build makes
  // exactly one container. Bind mode is chosen because the engine's usual API version here, 1.41,
  // has no volume sub-paths.
  Options Opts() {
    Options o;
    o.Host = engine_.Host();
    o.ImagePrefix = "cvn/";
    o.ImageTag = "latest";
    o.Jobs = 8;
    o.Store = store_;
    o.WorkspaceMount = "bind";
    o.Resolver = resolver_;
    o.Instance = "inst1";
    return o;
  }
  // Returns null after recording the failure instead of aborting, because a fatal assertion cannot
  // be used in a function that returns a value. Callers therefore check the pointer with
  // ASSERT_TRUE before they use it.
  std::shared_ptr<DockerRunner> Runner(Options o) {
    Result<std::shared_ptr<DockerRunner>> r = NewDockerRunner(Context(), std::move(o));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : nullptr;
  }
  // An empty runtime gives the plain build; "mono" makes the runner put its two sidecar
  // containers, priming and glue, before the build container.
  static spec::BuildSpec Spec(std::string platform = "linuxbsd", std::string runtime = "") {
    spec::BuildSpec s = spec::ValidBuildSpec();
    s.Platform = std::move(platform);
    s.Runtime = std::move(runtime);
    return s;
  }
  // Runs the build as JOB1. The id appears unchanged in labels and the artifact store but in lower
  // case in container names, so the assertions look for both "JOB1" and "cvn-build-job1".
  Result<std::vector<artifact::Ref>> Build(DockerRunner& r, const spec::BuildSpec& s,
                                           const Context& ctx = Context()) {
    return r.Build(ctx, "JOB1", ws_, s, out_);
  }
  // The create request of the container named `name`.
  Json CreateBody(const std::string& name) {
    // Compares the whole query, so "cvn-build-job1" does not also match "cvn-build-job1-glue". The
    // first match wins: a test that builds several times on one engine has to take the last
    // request itself.
    for (const auto& req : engine_.Find("POST", "/containers/create")) {
      if (req.query == "name=" + name) return Json::parse(req.body);
    }
    ADD_FAILURE() << "no create request for " << name;
    // Indexing a null value by key on a non-const Json yields null again, so the caller's
    // comparisons fail one by one after the recorded failure instead of crashing the test program.
    return Json();
  }

  testsupport::TempDir tmp_dir_{"cvn-runner-test"};
  std::string root_;
  job::Workspace ws_;
  std::shared_ptr<artifact::FSStore> store_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  FakeEngine engine_;
  StringOutput out_;
};

TEST_F(RunnerTest, BuildFollowsTheContainerContract) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  Result<std::vector<artifact::Ref>> refs = Build(*runner, Spec());
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();

  // The order matters. A leftover is looked for before the name is used again, logs are attached
  // before the wait so output arrives while the build runs, and the archive is read before the
  // removal because the files live in the container. The fake numbers containers c1, c2 and so on.
  EXPECT_THAT(engine_.Calls(), ElementsAre("GET /images/cvn/linux:latest/json",
                                           "GET /containers/cvn-build-job1/json",
                                           "POST /containers/create", "POST /containers/c1/start",
                                           "GET /containers/c1/logs", "POST /containers/c1/wait",
                                           "GET /containers/c1/archive", "DELETE /containers/c1"));
  for (const auto& req : engine_.Requests()) {
    // The ping is what the version is negotiated from, so it goes out before there is a version to
    // put in its path and is left out of this check.
    if (req.path != "/_ping") {
      EXPECT_EQ(req.version, "1.41") << req.Line();  // negotiated
    }
  }
  auto query = [&](const char* method, const char* path) {
    auto found = engine_.Find(method, path);
    return found.empty() ? std::string("<none>") : found.front().query;
  };
  EXPECT_EQ(query("POST", "/containers/create"), "name=cvn-build-job1");
  EXPECT_EQ(query("GET", "/containers/c1/logs"), "stdout=1&stderr=1&follow=1&tail=all");
  EXPECT_EQ(query("POST", "/containers/c1/wait"), "condition=not-running");
  EXPECT_EQ(query("GET", "/containers/c1/archive"), "path=%2Fsrc%2Fbin");
  EXPECT_EQ(query("DELETE", "/containers/c1"), "force=1");

  // Compared as text, not as parsed JSON, so it also pins the order of the keys and which ones are
  // left out. "Memory":0 is sent even without a limit, while NanoCpus, PidsLimit and Mounts are
  // absent when unset. The ":z" suffix asks for a shared SELinux label on the bind.
  EXPECT_EQ(engine_.Find("POST", "/containers/create").front().body,
            R"({"Image":"cvn/linux:latest","Cmd":["-j8","platform=linuxbsd","arch=x86_64",)"
            R"("target=editor","precision=single"],"Env":["NO_COLOR=1"],"WorkingDir":"/src",)"
            R"("Tty":false,"AttachStdout":true,"AttachStderr":true,)"
            R"("Labels":{"cvn.instance":"inst1","cvn.job":"JOB1"},"HostConfig":{"Binds":[")" +
                ws_.Dir + R"(:/src:z"],"NetworkMode":"none","Memory":0}})");

  const std::string sha = Sha256Hex("program");
  // The container's output comes first, then one line for each collected file. The size is that of
  // the content: "program" has 7 bytes.
  EXPECT_EQ(out_.Text(),
            "compiling\nwarning: careful\ncollected godot.linuxbsd.editor.x86_64 (7 "
            "bytes, sha256:" +
                sha + ")\n");
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Name, "godot.linuxbsd.editor.x86_64");
  EXPECT_EQ((*refs)[0].SHA256, sha);
  // The reference alone would not prove that the bytes arrived, so the artifact is read back from
  // the store. A read error becomes an empty string and fails the comparison.
  auto opened = store_->Open(Context(), "JOB1", "godot.linuxbsd.editor.x86_64");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ReadAll(*opened->body).value_or(""), "program");
}

TEST_F(RunnerTest, ContainerSettingsFollowTheOptions) {
  Options o = Opts();
  // Nothing exists at this path on the test machine, and the build still succeeds: the mirror's
  // location is only written into the create request, for the engine to resolve.
  ws_.Mirror = "/srv/mirrors/godot.git";
  // The build sees its own worktree record of the mirror, and nothing else of it.
  std::ofstream(ws_.Dir + "/.git") << "gitdir: /srv/mirrors/godot.git/worktrees/job1\n";
  o.CCacheVolume = "cvn-ccache";
  o.ContainerUser = "1000:1000";
  // 8 << 30 is 8589934592 bytes, the Memory value expected below. The CPU count is sent in
  // billionths: 1.5 becomes NanoCpus 1500000000.
  o.Memory = 8LL << 30;
  o.CPUs = 1.5;
  o.PidsLimit = 2048;
  // A static host list is only trimmed: "  a:3632/8 b  " becomes "a:3632/8 b", and `b` gets
  // neither Port nor SlotsPerHost added. With distcc on, its Jobs value of 64 replaces the 8 from
  // Opts() in "-j64", and the network changes from "none" to "bridge" so the servers can be
  // reached.
  o.Distcc = DistccOptions{
      .Enabled = true, .Hosts = "  a:3632/8 b  ", .Port = 1, .SlotsPerHost = 2, .Jobs = 64};
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(Build(*runner, Spec()).has_value());

  Json body = CreateBody("cvn-build-job1");
  EXPECT_EQ(body["User"], "1000:1000");
  EXPECT_EQ(body["Cmd"][0], "-j64");
  EXPECT_EQ(body["Env"], Json::parse(R"(["NO_COLOR=1","CCACHE_DIR=/ccache","CCACHE_BASEDIR=/src",
      "CCACHE_NOHASHDIR=1","CVN_DISTCC_HOSTS=a:3632/8 b"])"));
  // The engine (API 1.41) has no volume sub-paths: the build's namespace of the cache volume is
  // bound from the volume's directory.
  const std::string ns = CompilerCacheNamespace(ws_);
  // The worktree record is bound read-only and at the same path inside as outside, because the
  // workspace's .git file names it by that absolute path. The order of the binds is fixed too:
  // workspace, record, compiler cache.
  EXPECT_EQ(body["HostConfig"], Json::parse(R"({"Binds":[")" + ws_.Dir +
                                            R"(:/src:z","/srv/mirrors/godot.git/worktrees/job1:)"
                                            R"(/srv/mirrors/godot.git/worktrees/job1:z,ro",
        "/var/lib/docker/volumes/cvn-ccache/_data/ns/)" +
                                            ns + R"(:/ccache:z"],
      "NetworkMode":"bridge","Memory":8589934592,"NanoCpus":1500000000,"PidsLimit":2048})"));
  // Before it, the preparing container ran over the whole volume as root, without the
  // workspace or a network, with the namespace, the default limit and the container user.
  Json prepare = CreateBody("cvn-build-job1-ccache");
  EXPECT_EQ(prepare["Image"], "cvn/linux:latest");
  EXPECT_EQ(prepare["Cmd"], Json::parse(R"([")" + ns + R"(","20G","1000:1000"])"));
  EXPECT_EQ(prepare["User"], "0:0");
  // Of the three limits set above, only the process limit reaches the preparing container. Its
  // Memory stays 0 and NanoCpus is absent although the build container gets 8 GiB and 1.5 CPUs.
  EXPECT_EQ(prepare["HostConfig"], Json::parse(R"({
      "Mounts":[{"Type":"volume","Source":"cvn-ccache","Target":"/ccache"}],
      "NetworkMode":"none","Memory":0,"PidsLimit":2048})"));
  EXPECT_EQ(prepare["Labels"], Json::parse(R"({"cvn.instance":"inst1","cvn.job":"JOB1"})"));
  EXPECT_TRUE(resolver_->asked.empty());  // a static list needs no lookup
  // The runner writes a "distcc:" line after looking up a service or when it skips distcc for a
  // platform; neither happens with a static list on linuxbsd.
  EXPECT_EQ(out_.Text().find("distcc:"), std::string::npos);
}

// An engine with volume sub-paths mounts the build's namespace of the cache volume as one; the
// volume is then never looked up.
TEST_F(RunnerTest, CompilerCacheNamespaceIsAVolumeSubpathWhereTheEngineHasThem) {
  // Has to be set before Runner() is called, since the version is negotiated with the engine when
  // the runner is made.
  engine_.api_version = "1.45";
  Options o = Opts();
  o.CCacheVolume = "cvn-ccache";
  // Gives the workspace a module, so the namespace is computed for a workspace that has one. The
  // expectation calls the same function on the same workspace: the test pins where the namespace
  // goes in the request, not how it is derived.
  ws_.Modules.resize(1);
  ws_.Modules[0].Name = "a";
  ws_.Modules[0].Endpoint = "https://x/a.git";
  ws_.Modules[0].Commit = "aaa";
  ws_.Modules[0].DestPath = "modules/a";
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  auto built = Build(*runner, Spec());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // With an engine at 1.41 this request is how the runner learns the volume's directory on the
  // host; it is the first call in MonoBuildRunsBothSidecarsFirst. A sub-path mount names the
  // volume only, so the request is not needed.
  EXPECT_TRUE(engine_.Find("POST", "/volumes/create").empty());
  EXPECT_EQ(CreateBody("cvn-build-job1")["HostConfig"]["Mounts"],
            Json::parse(R"([{"Type":"volume","Source":"cvn-ccache","Target":"/ccache",
                "VolumeOptions":{"Subpath":"ns/)" +
                        CompilerCacheNamespace(ws_) + R"("}}])"));
}

TEST_F(RunnerTest, CollectsRegularDeliverablesByBaseName) {
  // Of these entries only regular files named like godot.linuxbsd.* count, without the .o object,
  // and the links and directories with matching names are skipped. Subdirectories are searched and
  // flattened. The last path is 149 bytes long, more than the 100-byte name field of a tar header,
  // so the reader must also cope with the format's long-name forms.
  engine_.tar = TarBuilder()
                    .Dir("bin/")
                    .File("bin/godot.linuxbsd.editor.x86_64", "first")
                    .File("bin/godot.linuxbsd.editor.x86_64.o", "object")
                    .File("bin/libother.so", "lib")
                    .Symlink("bin/godot.linuxbsd.link", "godot.linuxbsd.editor.x86_64")
                    .Hardlink("bin/godot.linuxbsd.hard", "bin/godot.linuxbsd.editor.x86_64")
                    .Dir("bin/godot.linuxbsd.dir/")
                    .Dir("bin/sub/")
                    .File("bin/sub/godot.linuxbsd.template_debug.x86_64", "debug")
                    .File("bin/sub/godot.linuxbsd.editor.x86_64", "second")
                    .File("bin/" + std::string(120, 'd') + "/godot.linuxbsd.long.name", "long")
                    .Build();
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  Result<std::vector<artifact::Ref>> refs = Build(*runner, Spec());
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();

  std::vector<std::string> names;
  for (const auto& r : *refs) names.push_back(r.Name);
  // The duplicate keeps one entry, describing the content stored last.
  EXPECT_THAT(names,
              ElementsAre("godot.linuxbsd.editor.x86_64", "godot.linuxbsd.template_debug.x86_64",
                          "godot.linuxbsd.long.name"));
  // The editor binary occurs twice, as bin/ with "first" and as bin/sub/ with "second". The entry
  // keeps its first place in the list but takes the later hash, so it agrees with what the store
  // holds under that name.
  EXPECT_EQ((*refs)[0].SHA256, Sha256Hex("second"));
  auto stored = store_->Stat(Context(), "JOB1", "godot.linuxbsd.editor.x86_64");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->SHA256, (*refs)[0].SHA256);
  // Both copies are reported as they are stored, so the output has two lines for one name, with 5
  // and then 6 bytes, while the returned list has a single entry.
  EXPECT_THAT(out_.Text(), HasSubstr("collected godot.linuxbsd.editor.x86_64 (5 bytes, sha256:" +
                                     Sha256Hex("first") + ")\n"));
  EXPECT_THAT(out_.Text(), HasSubstr("collected godot.linuxbsd.editor.x86_64 (6 bytes, sha256:" +
                                     Sha256Hex("second") + ")\n"));
}

// Each case starts from an engine on which the build would succeed and breaks one step of it. The
// error must say which step failed, and a container that was made must be removed however late the
// failure came.
TEST_F(RunnerTest, FailuresGiveTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(FakeEngine&)> script;
    std::string platform;
    // Matched as a prefix, since some messages, such as the one for the broken tar, end in detail
    // from a lower layer that the test does not fix.
    std::string want;
    bool created;  // a container was created (and must be removed)
  };
  // An archive that is readable and not empty but has no deliverable, which the runner must tell
  // apart from a missing bin/ and from a damaged stream. The lambdas below hold it by reference,
  // so it has to outlive the table.
  const std::string tar_empty = TarBuilder().Dir("bin/").File("bin/foo.o", "x").Build();
  const std::vector<Case> cases = {
      {"exit status", [](FakeEngine& e) { e.exit_code = 2; }, "linuxbsd",
       "scons exited with status 2", true},
      {"empty bin", [&](FakeEngine& e) { e.tar = tar_empty; }, "linuxbsd",
       "build succeeded but produced nothing matching bin/godot.linuxbsd.* in bin/", true},
      {"empty bin windows", [&](FakeEngine& e) { e.tar = tar_empty; }, "windows",
       "build succeeded but produced nothing matching bin/godot.windows.*.exe or "
       "bin/godot.windows.*.zip in bin/",
       true},
      {"no bin",
       [](FakeEngine& e) {
         e.Handle("GET", "/containers/*/archive", [](const FakeEngine::Request&) {
           return FakeEngine::Message(404, "Could not find the file /src/bin in container c1");
         });
       },
       "linuxbsd",
       "copy bin out of the build container: Error response from daemon: Could not find the "
       "file /src/bin in container c1",
       true},
      {"broken tar", [](FakeEngine& e) { e.tar = std::string(700, 'x'); }, "linuxbsd",
       "read build output: ", true},
      {"wait error",
       [](FakeEngine& e) {
         // The star in a path matches the container id, so the handler works without knowing which
         // id the fake gave out.
         e.Handle("POST", "/containers/*/wait",
                  [](const FakeEngine::Request&) { return FakeEngine::Message(500, "boom"); });
       },
       "linuxbsd", "wait for build container: Error response from daemon: boom", true},
      {"wait result error",
       [](FakeEngine& e) {
         // The HTTP status is 200 and StatusCode is 0, so only the Error object tells of the
         // failure. If the runner looked at the exit status alone, this would pass as a successful
         // build.
         e.Handle("POST", "/containers/*/wait", [](const FakeEngine::Request&) {
           return FakeEngine::Json(200, R"({"StatusCode":0,"Error":{"Message":"oom"}})");
         });
       },
       "linuxbsd", "build container failed: oom", true},
      {"create conflict",
       [](FakeEngine& e) {
         // The engine made nothing, and the name belongs to some other container. The runner must
         // not answer the conflict by removing anything, which `created` = false checks.
         e.Handle("POST", "/containers/create", [](const FakeEngine::Request&) {
           return FakeEngine::Message(409, "Conflict. The container name is already in use");
         });
       },
       "linuxbsd",
       "create build container: Error response from daemon: Conflict. The container name is "
       "already in use",
       false},
      {"start",
       [](FakeEngine& e) {
         // The container exists from the create on, even if it never ran, so a failed start still
         // has to end in its removal.
         e.Handle("POST", "/containers/*/start",
                  [](const FakeEngine::Request&) { return FakeEngine::Message(500, "no"); });
       },
       "linuxbsd", "start build container: Error response from daemon: no", true},
      {"attach",
       [](FakeEngine& e) {
         // An error answer to the logs request fails the build. That differs from a log stream
         // that breaks after it began, which only leaves a warning; see
         // CleanupProblemsLeaveWarningsOnly.
         e.Handle("GET", "/containers/*/logs",
                  [](const FakeEngine::Request&) { return FakeEngine::Message(500, "no logs"); });
       },
       "linuxbsd", "attach to build container: Error response from daemon: no logs", true},
      {"image inspect",
       [](FakeEngine& e) {
         // Only a 404 means that the image is absent and leads to a pull. Another error says
         // nothing about the image, so the build stops there.
         e.Handle("GET", "/images/*/json",
                  [](const FakeEngine::Request&) { return FakeEngine::Message(500, "disk"); });
       },
       "linuxbsd", "inspect build image cvn/linux:latest: Error response from daemon: disk", false},
      {"leftover lookup",
       [](FakeEngine& e) {
         // A 404 is the normal answer here and means that no leftover exists. A 500 leaves that
         // open, so the runner fails before it tries to create a container under the name.
         e.Handle("GET", "/containers/*/json",
                  [](const FakeEngine::Request&) { return FakeEngine::Message(500, "hm"); });
       },
       "linuxbsd", "look for a leftover build container: Error response from daemon: hm", false},
      {"leftover removal",
       [](FakeEngine& e) {
         // The lookup finds a container, and its removal, requested by name, fails. Going on would
         // only run into the name conflict. A 404 to the same removal is accepted, as
         // LeftoverContainerIsRemovedFirst shows.
         e.Handle("GET", "/containers/*/json",
                  [](const FakeEngine::Request&) { return FakeEngine::Json(200, "{}"); });
         e.Handle("DELETE", "/containers/cvn-build-job1",
                  [](const FakeEngine::Request&) { return FakeEngine::Message(500, "stuck"); });
       },
       "linuxbsd",
       "remove the build container left by an earlier attempt: Error response from daemon: stuck",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own engine, so handlers do not carry over from the case before and the
    // first container is c1 again. The store and the workspace are the fixture's and are shared.
    FakeEngine engine;
    engine.log_frames = Frame(1, "log\n");
    engine.tar = TarBuilder().File("bin/godot.linuxbsd.editor.x86_64", "x").Build();
    c.script(engine);
    Options o = Opts();
    o.Host = engine.Host();
    auto runner = Runner(o);
    ASSERT_TRUE(runner);
    StringOutput out;
    auto refs = runner->Build(Context(), "JOB1", ws_, Spec(c.platform), out);
    ASSERT_FALSE(refs.has_value());
    EXPECT_THAT(refs.error().Text(), StartsWith(c.want));
    EXPECT_EQ(engine.Removed("c1"), c.created);
    // The archive on offer does hold a matching file, so an empty store shows that a failed scons
    // run has nothing collected. This is the first case, so no earlier one could have stored a
    // file either.
    if (c.name == "exit status") {
      EXPECT_TRUE(store_->List(Context(), "JOB1").value().empty());
    }
  }
}

TEST_F(RunnerTest, CleanupProblemsLeaveWarningsOnly) {
  engine_.Handle("DELETE", "/containers/c1",
                 [](const FakeEngine::Request&) { return FakeEngine::Message(500, "busy"); });
  // The stream delivers an unfinished line and then the connection breaks. The wait request still
  // reports how the container ended, so the build result does not depend on the log.
  engine_.Handle("GET", "/containers/*/logs", [](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    r.stream = true;
    r.chunks = {Frame(1, "half a line")};
    r.cut = true;
    return r;
  });
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  auto refs = Build(*runner, Spec());
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();
  const std::string text = out_.Text();
  // The warning follows directly on the last output received, without a line break in between,
  // because the runner passes the log through as it comes.
  EXPECT_THAT(text, StartsWith("half a linewarning: build log stream ended early: "));
  EXPECT_THAT(text, HasSubstr("\ncollected godot.linuxbsd.editor.x86_64"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "warning: could not remove build container cvn-build-job1: Error response "
                        "from daemon: busy\n"));
}

TEST_F(RunnerTest, LeftoverContainerIsRemovedFirst) {
  engine_.Handle("GET", "/containers/cvn-build-job1/json",
                 [](const FakeEngine::Request&) { return FakeEngine::Json(200, "{}"); });
  engine_.Handle("DELETE", "/containers/cvn-build-job1", [](const FakeEngine::Request&) {
    return FakeEngine::Message(404, "No such container: cvn-build-job1");  // gone meanwhile
  });
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  ASSERT_TRUE(Build(*runner, Spec()).has_value());
  EXPECT_THAT(out_.Text(), StartsWith("removing a build container left by an earlier attempt: "
                                      "cvn-build-job1\n"));
  auto calls = engine_.Calls();
  // Guards the indexing below. Calls 0 and 1 are the lookups of the image and of the leftover; the
  // removal has to come directly after them and before the create that uses the same name.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[2], "DELETE /containers/cvn-build-job1");
  EXPECT_EQ(calls[3], "POST /containers/create");
}

TEST_F(RunnerTest, CancellationRemovesTheContainer) {
  // Atomic because the handlers run on the engine's side while the test waits in Build(). Both
  // held replies, the log stream and the wait, are released only by the removal of the container.
  std::atomic<bool> removed{false};
  engine_.Handle("GET", "/containers/*/logs", [&](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    r.stream = true;
    r.chunks = {Frame(1, "sleeping\n")};
    r.hold_until = [&] { return removed.load(); };
    return r;
  });
  // Once released, this answer would report exit status 137. The test expects "context canceled"
  // all the same: the cancellation takes precedence over the status of a container that was
  // stopped because of it.
  engine_.Handle("POST", "/containers/*/wait", [&](const FakeEngine::Request&) {
    FakeEngine::Reply r = FakeEngine::Json(200, R"({"StatusCode":137})");
    r.hold_until = [&] { return removed.load(); };
    return r;
  });
  engine_.Handle("DELETE", "/containers/*", [&](const FakeEngine::Request&) {
    removed = true;
    return FakeEngine::Json(204, "");
  });
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  auto [ctx, cancel] = WithCancel(Context());
  // Cancels only after the container's first output has reached `out_`, so the cancellation is
  // certain to hit a running container and not an earlier step. The thread has its own copy of the
  // cancel function, and jthread joins when the test's scope ends.
  std::jthread canceller([&, cancel = cancel] {
    while (out_.Text().find("sleeping") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto refs = Build(*runner, Spec(), ctx);
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().Text(), "context canceled");
  EXPECT_TRUE(Is(refs.error(), ErrCanceled));
  // The two held requests would never finish on their own. A short build time therefore shows that
  // cancelling interrupts them or removes the container promptly; 5 seconds only leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(engine_.Removed("c1"));
  const std::string after = out_.Text();
  // Leaves a thread that was still copying log output time to write something, which the
  // comparison with `after` would then reveal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(out_.Text(), after);  // nothing writes after Build returned
}

// Without an instance id of its own, a runner takes the one kept in the data directory, and
// without a data directory a random one; each is on every container it creates.
TEST_F(RunnerTest, InstanceIdComesFromTheDataDirectory) {
  Options o = Opts();
  // Opts() sets a fixed id, which would take precedence over the data directory, so it has to be
  // cleared first.
  o.Instance = "";
  o.DataDir = root_ + "/data";
  auto kept = Runner(o);
  ASSERT_TRUE(kept);
  // The runner's id must equal the one that LoadInstanceID() reads from the directory. If loading
  // fails, the "?" makes the comparison fail, because it cannot be an instance id.
  EXPECT_EQ(kept->Instance(), LoadInstanceID(root_ + "/data").value_or("?"));
  EXPECT_EQ(Runner(o)->Instance(), kept->Instance());
  ASSERT_TRUE(Build(*kept, Spec()).has_value());
  EXPECT_EQ(CreateBody("cvn-build-job1")["Labels"]["cvn.instance"], kept->Instance());

  o.DataDir = "";
  auto own = Runner(o);
  ASSERT_TRUE(own);
  EXPECT_THAT(own->Instance(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(own->Instance(), kept->Instance());
  // Two runners without a data directory must not share an id, whereas two with the same directory
  // did so above. The id is made for each runner, not once for the process.
  EXPECT_NE(Runner(o)->Instance(), own->Instance());
}

// A create is never cut short by the build's context: the engine goes on making the container
// whatever the client does, so the runner waits for the answer and removes what it names. When
// the answer is lost all the same, the container may exist under an id nobody knows: it is
// removed by name. An answer of the engine's own means nothing was made.
TEST_F(RunnerTest, ContainerCreatedAsTheBuildEndsIsRemoved) {
  struct Case {
    std::string name;
    bool cancel;              // the build is cancelled while the engine makes the container
    FakeEngine::Reply reply;  // the engine's answer to the create
    std::string want;         // the start of the error
    std::string removed;      // the container removed ("": none)
  };
  // A 201 status followed by a broken connection before any of the body arrived: the create has
  // probably worked, but the container's id never reaches the client.
  FakeEngine::Reply cut;
  cut.status = 201;
  cut.stream = true;
  cut.cut = true;
  // In the first case the answer still names c7, so the create succeeds, the start fails on the
  // cancelled context and c7 is removed by id. In the two with a broken connection only the name
  // is known, so the removal uses cvn-build-job1. A refusal made nothing, so nothing is removed.
  const std::vector<Case> cases = {
      {"the answer comes after the cancel", true,
       FakeEngine::Json(201, R"({"Id":"c7","Warnings":[]})"),
       "start build container: context canceled", "c7"},
      {"the connection breaks after the cancel", true, cut,
       "create build container: context canceled", "cvn-build-job1"},
      {"the connection breaks", false, cut, "create build container: ", "cvn-build-job1"},
      {"the engine refuses", true,
       FakeEngine::Message(409, "Conflict. The container name is already in use"),
       "create build container: context canceled", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    auto [ctx, cancel] = WithCancel(Context());
    // Cancelling inside the handler, before it returns its reply, fixes the order without timing:
    // the build's context has already ended when the engine's answer arrives.
    engine.Handle("POST", "/containers/create", [&, cancel = cancel](const FakeEngine::Request&) {
      if (c.cancel) cancel();
      return c.reply;
    });
    Options o = Opts();
    o.Host = engine.Host();
    auto runner = Runner(o);
    ASSERT_TRUE(runner);
    StringOutput out;
    auto refs = runner->Build(ctx, "JOB1", ws_, Spec(), out);
    ASSERT_FALSE(refs.has_value());
    EXPECT_THAT(refs.error().Text(), StartsWith(c.want));
    // The cancellation is reported even where the engine sent an error of its own, as with the
    // 409. Without a cancel, the broken connection must not be taken for one.
    EXPECT_EQ(Is(refs.error(), ErrCanceled), c.cancel);
    // Collects the path of each removal, so that a second one, or one by the wrong id or name,
    // would fail the test too.
    std::vector<std::string> removals;
    for (const auto& req : engine.Find("DELETE", "/containers/*")) removals.push_back(req.path);
    if (c.removed.empty()) {
      EXPECT_THAT(removals, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(removals, ElementsAre("/containers/" + c.removed));
    }
    EXPECT_EQ(out.Text(), "");
  }
}

TEST_F(RunnerTest, WorkspaceMountErrorsComeBeforeAnyContainer) {
  struct Case {
    std::string mount, volume, dir, api, want;
  };
  // Each case leaves a single thing wrong. The one without a volume name runs on 1.45, so the
  // missing sub-path support cannot be the reason; the one that does name a volume runs on 1.41,
  // where exactly that is the reason.
  const std::vector<Case> cases = {
      {"bind", "", "work/JOB1", "1.41",
       "workspace \"work/JOB1\" must be an absolute path to bind-mount"},
      {"volume", "", "/w/JOB1", "1.45",
       "no workspace volume configured (set build.workspace_volume, or build.workspace_mount to "
       "\"bind\")"},
      {"volume", "cvn-ws", "/w/JOB1", "1.41",
       "workspace mount \"volume\" needs Docker Engine API 1.45 or later for volume sub-paths, "
       "but the engine's API version in use is 1.41; set build.workspace_mount to \"bind\""},
      {"tmpfs", "", "/w/JOB1", "1.41", "unknown workspace mount \"tmpfs\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount + " " + c.api);
    FakeEngine engine;
    engine.api_version = c.api;
    Options o = Opts();
    o.Host = engine.Host();
    o.WorkspaceMount = c.mount;
    o.WorkspaceVolume = c.volume;
    auto runner = Runner(o);
    ASSERT_TRUE(runner);
    job::Workspace ws;
    ws.Dir = c.dir;
    StringOutput out;
    auto refs = runner->Build(Context(), "JOB1", ws, Spec(), out);
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().Text(), c.want);
    // The mount is checked before the image lookup, so a wrong setting costs no pull. The ping
    // made while creating the runner does not appear in Calls().
    EXPECT_TRUE(engine.Calls().empty());
  }
}

// A .git file that names anything but a record right below the mirror's worktrees/ mounts
// nothing of the mirror.
TEST_F(RunnerTest, OnlyTheJobsOwnWorktreeRecordIsMounted) {
  ws_.Mirror = "/srv/mirrors/godot.git";
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  // In order: the mirror itself, an empty record name, a ".." that climbs out, a path two levels
  // deep, a name with a colon, which would split the bind specification, a directory outside the
  // mirror, and a line without the "gitdir: " prefix. The build still succeeds each time, just
  // without the extra bind.
  for (const std::string gitfile :
       {"gitdir: /srv/mirrors/godot.git", "gitdir: /srv/mirrors/godot.git/worktrees/",
        "gitdir: /srv/mirrors/godot.git/worktrees/../config",
        "gitdir: /srv/mirrors/godot.git/worktrees/a/b",
        "gitdir: /srv/mirrors/godot.git/worktrees/x:/y", "gitdir: /etc/worktrees/JOB1",
        "/srv/mirrors/godot.git/worktrees/JOB1"}) {
    SCOPED_TRACE(gitfile);
    std::ofstream(ws_.Dir + "/.git") << gitfile << "\n";
    ASSERT_TRUE(Build(*runner, Spec()).has_value());
    // The same engine serves the whole loop and keeps its earlier requests, so the newest create
    // is the one that belongs to this .git file.
    std::vector<FakeEngine::Request> creates = engine_.Find("POST", "/containers/create");
    ASSERT_FALSE(creates.empty());
    EXPECT_EQ(Json::parse(creates.back().body)["HostConfig"]["Binds"],
              Json::array({ws_.Dir + ":/src:z"}));
  }
}

TEST_F(RunnerTest, VolumeModeMountsTheJobSubpath) {
  engine_.api_version = "1.47";  // negotiated down to the client's 1.45
  Options o = Opts();
  // Clears the "bind" that Opts() sets. An empty value falls back to "volume", which
  // DefaultsAreFilledIn checks on the settings themselves.
  o.WorkspaceMount = "";  // the default
  o.WorkspaceVolume = "cvn-workspaces";
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(Build(*runner, Spec()).has_value());
  Json body = CreateBody("cvn-build-job1");
  // Compares the whole HostConfig, so it also shows that no Binds entry remains: the workspace is
  // reached through the volume alone, limited to the job's own directory.
  EXPECT_EQ(body["HostConfig"], Json::parse(R"({"Mounts":[{"Type":"volume",
      "Source":"cvn-workspaces","Target":"/src","VolumeOptions":{"Subpath":"JOB1"}}],
      "NetworkMode":"none","Memory":0})"));
  EXPECT_EQ(engine_.Find("POST", "/containers/create").front().version, "1.45");
}

TEST_F(RunnerTest, AbsentImageIsPulled) {
  struct Case {
    std::string name;
    FakeEngine::Reply reply;
    std::string image_prefix;
    std::string want_error;  // empty: success
  };
  auto stream = [](std::vector<std::string> chunks) {
    FakeEngine::Reply r;
    r.stream = true;
    r.chunks = std::move(chunks);
    return r;
  };
  // Two progress messages in the form the daemon streams them, one JSON object to a line. The test
  // expects this text unchanged in the build output, including the "\r\n" endings.
  const std::string progress =
      "{\"status\":\"Pulling from cvn/linux\",\"id\":\"v1\"}\r\n"
      "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":1,\"total\":2},\"id\":\"ab\"}"
      "\r\n";
  // The pull is answered with status 200 before it is known to succeed, so failures have to be
  // found in the stream. A complete last object counts even without its line break, but a half
  // one, a line that is not JSON or a broken connection means the outcome is unknown and fails the
  // build. After a garbled line the later "Done" is not trusted.
  const std::vector<Case> cases = {
      {"success", stream({progress, "{\"status\":\"Status: Downloaded newer image\"}\r\n"}),
       "127.0.0.1:5000/cvn/", ""},
      {"error detail preferred",
       stream({progress,
               "{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"other\"}\r\n"}),
       "127.0.0.1:5000/cvn/", "pull build image 127.0.0.1:5000/cvn/linux:v1: manifest unknown"},
      {"error only", stream({"{\"error\":\"denied\"}\r\n"}), "127.0.0.1:5000/cvn/",
       "pull build image 127.0.0.1:5000/cvn/linux:v1: denied"},
      {"error without its line break", stream({progress, "{\"error\":\"denied\"}"}),
       "127.0.0.1:5000/cvn/", "pull build image 127.0.0.1:5000/cvn/linux:v1: denied"},
      {"garbled line", stream({progress, "<html>\r\n", "{\"status\":\"Done\"}\r\n"}),
       "127.0.0.1:5000/cvn/",
       "pull build image 127.0.0.1:5000/cvn/linux:v1: could not read the rest of the pull "
       "progress: invalid JSON message"},
      {"truncated", stream({progress, "{\"status\":\"Downl"}), "127.0.0.1:5000/cvn/",
       "pull build image 127.0.0.1:5000/cvn/linux:v1: could not read the rest of the pull "
       "progress: unexpected EOF"},
      {"cut stream",
       [&] {
         // The connection breaks between two complete messages, so each line received is valid;
         // only the transport error shows that the rest is missing.
         FakeEngine::Reply r = stream({progress});
         r.cut = true;
         return r;
       }(),
       "127.0.0.1:5000/cvn/",
       "pull build image 127.0.0.1:5000/cvn/linux:v1: could not read the rest of the pull "
       "progress: "},
      {"refused",
       FakeEngine::Message(500, "Get \\\"http://127.0.0.1:1/v2/\\\": connection refused"),
       "127.0.0.1:1/cvn/",
       "build image 127.0.0.1:1/cvn/linux:v1 is not present and could not be pulled (build it "
       "with scripts/builder-images.sh, check build.image_prefix and build.image_tag match the "
       "tags it produced, and check build.registry if the registry is private): Error response "
       "from daemon: Get \"http://127.0.0.1:1/v2/\": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.tar = TarBuilder().File("bin/godot.linuxbsd.editor.x86_64", "x").Build();
    // The lookup goes on answering 404 after the pull. That the success case still builds shows
    // the runner relies on the result of the pull and does not need the lookup to find the image
    // afterwards.
    engine.Handle("GET", "/images/*/json", [](const FakeEngine::Request& req) {
      return FakeEngine::Message(404, "no such image: " + req.path);
    });
    engine.Handle("POST", "/images/create", [&](const FakeEngine::Request&) { return c.reply; });
    Options o = Opts();
    o.Host = engine.Host();
    o.ImagePrefix = c.image_prefix;
    o.ImageTag = "v1";
    o.RegistryAuth = RegistryAuth("builder", "secret", "127.0.0.1:5000");
    auto runner = Runner(o);
    ASSERT_TRUE(runner);
    StringOutput out;
    auto refs = runner->Build(Context(), "JOB1", ws_, Spec(), out);
    const std::string image = c.image_prefix + "linux:v1";
    EXPECT_THAT(out.Text(), StartsWith("build image " + image + " not present; pulling\n"));
    auto pulls = engine.Find("POST", "/images/create");
    ASSERT_EQ(pulls.size(), 1u);
    std::string repo = c.image_prefix + "linux";
    EXPECT_EQ(pulls[0].query, "fromImage=" + QueryEscape(repo) + "&tag=v1");
    EXPECT_EQ(pulls[0].headers["x-registry-auth"], o.RegistryAuth);
    if (c.want_error.empty()) {
      ASSERT_TRUE(refs.has_value()) << refs.error().Text();
      EXPECT_THAT(out.Text(), HasSubstr(progress));  // the daemon's progress, as it came
    } else {
      ASSERT_FALSE(refs.has_value());
      EXPECT_THAT(refs.error().Text(), StartsWith(c.want_error));
      // A failed pull must end the build before the create, which could only fail for lack of the
      // image and would hide the real cause.
      EXPECT_TRUE(engine.Find("POST", "/containers/create").empty());
    }
  }
}

TEST_F(RunnerTest, PresentImageIsNotPulled) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  ASSERT_TRUE(Build(*runner, Spec()).has_value());
  // The fake reports the image as present unless scripted otherwise. Reaching for the registry on
  // each build would make builds depend on it, so both the request and its message must be absent.
  EXPECT_TRUE(engine_.Find("POST", "/images/create").empty());
  EXPECT_EQ(out_.Text().find("pulling"), std::string::npos);
}

// Per-container exit codes for the sidecar tests: ids c1, c2, c3 in creation order.
void ExitCodes(FakeEngine& engine, std::map<std::string, int> codes) {
  // The handler outlives this call, so it holds its own copy of the table.
  engine.Handle("POST", "/containers/*/wait", [codes](const FakeEngine::Request& req) {
    // Cuts the id out of "/containers/<id>/wait": the prefix has 12 characters and "/wait" has 5,
    // together 17. For "/containers/c1/wait", 19 characters long, that leaves the 2 characters
    // "c1". Containers not in the table exit with 0.
    const std::string id = req.path.substr(12, req.path.size() - 17);
    auto it = codes.find(id);
    return FakeEngine::Json(
        200, fmt::format(R"({{"StatusCode":{}}})", it == codes.end() ? 0 : it->second));
  });
}

TEST_F(RunnerTest, MonoBuildRunsBothSidecarsFirst) {
  Options o = Opts();
  o.CCacheVolume = "cvn-ccache";
  o.NuGetVolume = "cvn-nuget";
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(Build(*runner, Spec("linuxbsd", "mono")).has_value());

  // Containers c1 to c4 are the cache preparation, the NuGet priming, the glue and the build. Each
  // is waited for and removed before the next one is created, and only the last has its bin/ read.
  // The build's own leftover lookup comes early, before the first sidecar, so its create needs no
  // second one.
  EXPECT_THAT(
      engine_.Calls(),
      ElementsAre(
          "POST /volumes/create", "GET /images/cvn/linux:latest/json",
          "GET /containers/cvn-build-job1/json", "GET /containers/cvn-build-job1-ccache/json",
          "POST /containers/create", "POST /containers/c1/start", "GET /containers/c1/logs",
          "POST /containers/c1/wait", "DELETE /containers/c1",
          "GET /images/cvn/linux-mono:latest/json", "GET /containers/cvn-build-job1-prime/json",
          "POST /containers/create", "POST /containers/c2/start", "GET /containers/c2/logs",
          "POST /containers/c2/wait", "DELETE /containers/c2",
          "GET /containers/cvn-build-job1-glue/json", "POST /containers/create",
          "POST /containers/c3/start", "GET /containers/c3/logs", "POST /containers/c3/wait",
          "DELETE /containers/c3", "POST /containers/create", "POST /containers/c4/start",
          "GET /containers/c4/logs", "POST /containers/c4/wait", "GET /containers/c4/archive",
          "DELETE /containers/c4"));

  const std::string bind = ws_.Dir + ":/src:z";
  // This is the one container here without a NetworkMode of "none": priming fetches packages, so
  // it gets the engine's default network. It replaces the image's entrypoint by a script, and it
  // sees the workspace and the NuGet volume but not the compiler cache.
  EXPECT_EQ(CreateBody("cvn-build-job1-prime"), Json::parse(R"({"Image":"cvn/linux-mono:latest",
      "Cmd":["/src"],"Entrypoint":["/usr/local/bin/prime-nuget.sh"],
      "Env":["NO_COLOR=1","NUGET_PACKAGES=/nuget","DOTNET_CLI_HOME=/src/.cvn-dotnet-home"],
      "WorkingDir":"/src","Tty":false,"AttachStdout":false,"AttachStderr":false,
      "Labels":{"cvn.instance":"inst1","cvn.job":"JOB1"},
      "HostConfig":{"Binds":[")" + bind + R"("],
        "Mounts":[{"Type":"volume","Source":"cvn-nuget","Target":"/nuget"}],"Memory":0}})"));
  // The glue container runs the image's own entrypoint with the build's scons arguments plus
  // module_mono_enabled=yes, and CVN_MONO_PHASE tells it which phase it is in. It has no network,
  // so it depends on the packages the priming left in /nuget.
  Json glue = CreateBody("cvn-build-job1-glue");
  EXPECT_EQ(glue["Image"], "cvn/linux-mono:latest");
  EXPECT_FALSE(glue.contains("Entrypoint"));
  EXPECT_EQ(glue["Cmd"], Json::parse(R"(["-j8","platform=linuxbsd","arch=x86_64",
      "target=editor","precision=single","module_mono_enabled=yes"])"));
  EXPECT_EQ(glue["Env"], Json::parse(R"(["NO_COLOR=1","CCACHE_DIR=/ccache","CCACHE_BASEDIR=/src",
      "CCACHE_NOHASHDIR=1","CVN_MONO_PHASE=glue","NUGET_PACKAGES=/nuget"])"));
  const std::string cache =
      "/var/lib/docker/volumes/cvn-ccache/_data/ns/" + CompilerCacheNamespace(ws_) + ":/ccache:z";
  EXPECT_EQ(glue["HostConfig"], Json::parse(R"({"Binds":[")" + bind + R"(",")" + cache + R"("],
      "Mounts":[{"Type":"volume","Source":"cvn-nuget","Target":"/nuget"}],
      "NetworkMode":"none","Memory":0})"));
  // The final build uses the plain image, not the mono one, and has no NuGet mount. What the glue
  // step produced reaches it through the workspace that both bind at /src.
  Json build = CreateBody("cvn-build-job1");
  EXPECT_EQ(build["Image"], "cvn/linux:latest");
  EXPECT_EQ(build["HostConfig"]["Binds"], Json::parse(R"([")" + bind + R"(",")" + cache + R"("])"));
  EXPECT_FALSE(build["HostConfig"].contains("Mounts"));

  const std::string text = out_.Text();
  // The positions are compared because both messages would also be present if the steps ran the
  // wrong way round.
  const auto prime = text.find("cvn: priming the NuGet cache from this workspace\n");
  const auto gen = text.find("cvn: generating the C# glue and managed assemblies\n");
  ASSERT_NE(prime, std::string::npos);
  ASSERT_NE(gen, std::string::npos);
  EXPECT_LT(prime, gen);
}

// The process limit holds for every container of a build, the compiler cache's preparing
// container and the mono sidecars included.
TEST_F(RunnerTest, EveryContainerGetsTheProcessLimit) {
  Options o = Opts();
  o.PidsLimit = 2048;
  o.CCacheVolume = "cvn-ccache";
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(Build(*runner, Spec("linuxbsd", "mono")).has_value());
  // A mono build with a compiler cache makes these four containers and no others. Their settings
  // differ in network, mounts and user, so the limit is checked on each one.
  for (const std::string name :
       {"cvn-build-job1-ccache", "cvn-build-job1-prime", "cvn-build-job1-glue", "cvn-build-job1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateBody(name)["HostConfig"]["PidsLimit"], 2048);
  }
}

// Without the volume the packages go to a directory inside the workspace. Both sidecars bind that
// workspace at /src, so the glue step still finds what the priming step fetched.
TEST_F(RunnerTest, MonoWithoutNuGetVolumeUsesTheWorkspace) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  ASSERT_TRUE(Build(*runner, Spec("linuxbsd", "mono")).has_value());
  for (const char* name : {"cvn-build-job1-prime", "cvn-build-job1-glue"}) {
    SCOPED_TRACE(name);
    Json body = CreateBody(name);
    EXPECT_THAT(body["Env"].dump(), HasSubstr("\"NUGET_PACKAGES=/src/.cvn-nuget\""));
    EXPECT_FALSE(body["HostConfig"].contains("Mounts"));
  }
}

TEST_F(RunnerTest, SidecarFailuresStopTheBuild) {
  struct Case {
    std::map<std::string, int> codes;
    std::string want;
  };
  // No compiler cache is configured, so there is no preparing container and the numbering starts
  // with the priming as c1 and the glue as c2. The build container would be c3.
  for (const Case& c : std::vector<Case>{
           {{{"c1", 1}}, "priming the NuGet cache exited with status 1"},
           {{{"c2", 4}}, "generating the C# glue exited with status 4"},
       }) {
    SCOPED_TRACE(c.want);
    FakeEngine engine;
    ExitCodes(engine, c.codes);
    Options o = Opts();
    o.Host = engine.Host();
    auto runner = Runner(o);
    ASSERT_TRUE(runner);
    StringOutput out;
    auto refs = runner->Build(Context(), "JOB1", ws_, Spec("linuxbsd", "mono"), out);
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().Text(), c.want);
    EXPECT_TRUE(engine.Find("POST", "/containers/c3/start").empty());  // no build container
    for (const auto& [id, code] : c.codes) EXPECT_TRUE(engine.Removed(id));
  }
}

TEST_F(RunnerTest, MacOSMonoBuildUsesDistccOnlyForTheGlue) {
  engine_.tar = TarBuilder().File("bin/godot.macos.editor.x86_64", "mac").Build();
  // Without container output the runner's own messages follow each other directly, so the
  // expectations below can match several lines as one text.
  engine_.log_frames.clear();
  // Given out of order on purpose: the host list has to come out sorted, so that the same servers
  // give the same setting whatever order DNS returns them in.
  resolver_->answer = std::vector<std::string>{"10.0.0.2", "10.0.0.1"};
  Options o = Opts();
  o.MacOSImagePrefix = "registry.local/mac/";
  o.Distcc = DistccOptions{.Enabled = true,
                           .HostsService = " pool.distcc ",
                           .Port = 3632,
                           .SlotsPerHost = 16,
                           .Jobs = 0};
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  auto refs = Build(*runner, Spec("macos", "mono"));
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();

  // MacOSImagePrefix takes the place of ImagePrefix for this platform, while the tag is still the
  // common one.
  EXPECT_EQ(engine_.Calls()[0], "GET /images/registry.local/mac/macos:latest/json");
  const std::string text = out_.Text();
  EXPECT_THAT(text, StartsWith("distcc: not used for platform macos; the compile servers carry "
                               "no toolchain for it\n"));
  EXPECT_THAT(text, HasSubstr("cvn: priming the NuGet cache from this workspace\n"
                              "distcc: 2 compile server(s) from pool.distcc\n"
                              "cvn: generating the C# glue and managed assemblies\n"));
  // Exactly one lookup, made for the glue step. The build step decides from the platform alone
  // that it uses no compile servers.
  EXPECT_THAT(resolver_->asked, ElementsAre("pool.distcc"));
  Json glue = CreateBody("cvn-build-job1-glue");
  // Only a container that uses compile servers gets a network. The build container of the same job
  // stays at "none" and does not receive the host list.
  EXPECT_EQ(glue["HostConfig"]["NetworkMode"], "bridge");
  EXPECT_EQ(glue["Cmd"][1], "platform=macos");
  EXPECT_THAT(glue["Env"].dump(),
              HasSubstr("\"CVN_DISTCC_HOSTS=10.0.0.1:3632/16 10.0.0.2:3632/16\""));
  Json build = CreateBody("cvn-build-job1");
  EXPECT_EQ(build["Image"], "registry.local/mac/macos:latest");
  EXPECT_EQ(build["HostConfig"]["NetworkMode"], "none");
  EXPECT_EQ(build["Env"].dump().find("CVN_DISTCC_HOSTS"), std::string::npos);
}

TEST_F(RunnerTest, MissingStoreAndBadSpecFailFirst) {
  Options o = Opts();
  o.Store = nullptr;
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  // A missing store does not stop the runner from being made; it is reported by the build, before
  // a long compilation whose result could not be kept.
  auto refs = Build(*runner, Spec());
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().Text(), "runner: no artifact store configured");

  runner = Runner(Opts());
  ASSERT_TRUE(runner);
  refs = Build(*runner, Spec("haiku"));
  ASSERT_FALSE(refs.has_value());
  // Covers both builds, as they share the fixture's engine: neither the missing store nor the
  // unknown platform got as far as a request.
  EXPECT_TRUE(engine_.Calls().empty());
}

// A container on the scripted engine as the removal of earlier attempts finds it: listed until
// it is removed, its removal answered as `removal` says.
struct EngineContainer {
  enum class Removal {
    kDone,      // removed at once
    kUnderWay,  // "already in progress" (409), listed twice more, then gone
    kRefused,   // the engine cannot remove it (500)
  };
  std::string id;
  std::string name;
  std::string instance;
  std::string job;
  Removal removal = Removal::kDone;
  int listings_left = 2;  // kUnderWay: listings that still show it once its removal was asked
  bool asked = false;
};

// Serves the containers' listing and removals on `engine` from `table`, guarded by `mu`.
void ServeContainers(FakeEngine& engine, std::mutex& mu, std::vector<EngineContainer>& table) {
  engine.Handle("GET", "/containers/json", [&](const FakeEngine::Request&) {
    std::lock_guard lock(mu);
    // A removal under way ends after a number of listings, not after a time. With `listings_left`
    // at 2, the first two listings after the request lower it to 1 and 0 and still show the
    // container; the third finds 0 and drops it. Before the removal was asked for, nothing is
    // counted.
    std::erase_if(table, [](EngineContainer& c) {
      return c.asked && c.removal == EngineContainer::Removal::kUnderWay && c.listings_left-- <= 0;
    });
    // Every container, whatever the filter: the runner must pick its job's itself.
    Json list = Json::array();
    for (const EngineContainer& c : table) {
      // The engine reports container names with a leading slash. The runner's messages are
      // expected without it, so it has to be stripped before a name is shown.
      list.push_back({{"Id", c.id},
                      {"Names", {"/" + c.name}},
                      {"Labels", {{"cvn.instance", c.instance}, {"cvn.job", c.job}}}});
    }
    return FakeEngine::Json(200, list.dump());
  });
  engine.Handle("DELETE", "/containers/*", [&](const FakeEngine::Request& req) {
    std::lock_guard lock(mu);
    const std::string id = req.path.substr(std::string("/containers/").size());
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->id != id) continue;
      switch (it->removal) {
        case EngineContainer::Removal::kDone:
          // The entry is gone before the reply is sent, so the next listing no longer has it.
          // Returning at once also keeps the loop from using the erased iterator.
          table.erase(it);
          return FakeEngine::Json(204, "");
        case EngineContainer::Removal::kUnderWay:
          it->asked = true;
          return FakeEngine::Message(409, "removal of container " + id + " is already in progress");
        case EngineContainer::Removal::kRefused:
          // Carries a path on the engine's host. The test expects this detail in the server's log
          // but not in the error that RemoveEarlierAttempts() returns.
          return FakeEngine::Message(500, "unable to remove filesystem for " + id +
                                              ": unlinkat /var/lib/docker/containers/" + id +
                                              "/mounts/shm: device or resource busy");
      }
    }
    return FakeEngine::Message(404, "No such container: " + id);
  });
}

// Before an attempt lays out its workspace, every container labelled with its job goes, whichever
// instance made it, and nothing else: the engine is listed until it lists none of them, a removal
// the engine reports under way is waited for, and one the engine refuses fails with a text that
// names the container and none of the engine's host paths.
TEST_F(RunnerTest, RemoveEarlierAttemptsTakesEveryContainerOfTheJobAndNothingElse) {
  using Removal = EngineContainer::Removal;
  const EngineContainer build{
      .id = "a1", .name = "cvn-build-job1", .instance = "inst1", .job = "JOB1"};
  const EngineContainer elsewhere{
      .id = "b2", .name = "cvn-build-job1-ccache", .instance = "inst2", .job = "JOB1"};
  // Both the name and the job id begin with those of JOB1. A comparison by prefix instead of by
  // the whole label would take this container along.
  const EngineContainer other_job{
      .id = "c3", .name = "cvn-build-job12", .instance = "inst1", .job = "JOB12"};
  const auto with = [](EngineContainer c, Removal r) {
    c.removal = r;
    return c;
  };
  struct Case {
    std::string name;
    std::vector<EngineContainer> containers;
    std::function<void(FakeEngine&)> script;
    std::string error;                  // empty: success
    std::vector<std::string> removing;  // names the output gives
    std::vector<std::string> logged;    // what each server log line holds, in order
    std::vector<std::string> left;      // ids the engine still has
  };
  // The log puts the message in quotes, so the expected lines add a closing quote before the
  // fields: the message must end there, with job, container and instance following in this order.
  const std::string removed = "removed a container left by an earlier attempt";
  const std::vector<Case> cases = {
      {"nothing left", {other_job}, nullptr, "", {}, {}, {"c3"}},
      {"this instance's and another's, never another job's",
       {build, other_job, elsewhere},
       nullptr,
       "",
       {"cvn-build-job1", "cvn-build-job1-ccache"},
       {removed + "\" job=JOB1 container=cvn-build-job1 instance=inst1",
        removed + "\" job=JOB1 container=cvn-build-job1-ccache instance=inst2"},
       {"c3"}},
      {"a removal under way is waited for",
       {with(build, Removal::kUnderWay)},
       nullptr,
       "",
       {"cvn-build-job1"},
       {removed + "\" job=JOB1 container=cvn-build-job1 instance=inst1"},
       {}},
      {"a refused removal",
       {with(build, Removal::kRefused)},
       nullptr,
       "could not remove container cvn-build-job1 left by an earlier attempt",
       {"cvn-build-job1"},
       {"could not remove a container left by an earlier attempt\" job=JOB1 "
        "container=cvn-build-job1 instance=inst1 error=\"Error response from daemon: unable to "
        "remove filesystem for a1: unlinkat /var/lib/docker/containers/a1/mounts/shm: device or "
        "resource busy\""},
       {"a1"}},
      {"the engine cannot list",
       {build},
       [](FakeEngine& e) {
         e.Handle("GET", "/containers/json",
                  [](const FakeEngine::Request&) { return FakeEngine::Message(500, "boom"); });
       },
       "look for containers of earlier attempts: Error response from daemon: boom",
       {},
       {},
       {"a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    // Guards both the container table and the logged lines, which are touched from the engine's
    // handlers and from the log writer as well as from the test.
    std::mutex mu;
    std::vector<EngineContainer> table = c.containers;
    ServeContainers(engine, mu, table);
    // Runs after ServeContainers(), so a case can replace one of its handlers, as the one that
    // cannot list does.
    if (c.script) c.script(engine);
    std::vector<std::string> logged;
    Options o = Opts();
    o.Host = engine.Host();
    o.Log = logging::NewWithWriter(std::make_shared<logging::LevelVar>(logging::kLevelInfo),
                                   [&](std::string_view line) {
                                     std::lock_guard lock(mu);
                                     logged.emplace_back(line);
                                   });
    auto runner = Runner(o);
    ASSERT_TRUE(runner);
    StringOutput out;

    Status st = runner->RemoveEarlierAttempts(Context(), "JOB1", out);

    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // One line for each container, even for the one that stays in several listings while its
    // removal is under way. A removal that fails has been announced too, because the line is
    // written before the attempt.
    std::string want_out;
    for (const std::string& name : c.removing) {
      want_out += "removing a build container left by an earlier attempt: " + name + "\n";
    }
    EXPECT_EQ(out.Text(), want_out);
    std::lock_guard lock(mu);
    ASSERT_EQ(logged.size(), c.logged.size()) << ::testing::PrintToString(logged);
    for (std::size_t i = 0; i < logged.size(); ++i) EXPECT_THAT(logged[i], HasSubstr(c.logged[i]));
    std::vector<std::string> left;
    for (const EngineContainer& e : table) left.push_back(e.id);
    EXPECT_EQ(left, c.left);
    // The table shows only what is left; this shows that the other job's container was not even
    // asked to go. Nor may the cleanup create a container.
    EXPECT_TRUE(engine.Find("DELETE", "/containers/c3").empty());
    EXPECT_TRUE(engine.Find("POST", "/containers/create").empty());
  }
}

// What the disk watch counts: allocated blocks, each inode once, nothing behind a link, and a
// bounded depth.
TEST(DiskUsageTest, CountsWhatTheTreeTakes) {
  testsupport::TempDir dir("cvn-disk-usage");
  const fs::path top = fs::path(dir.path()) / "ws";
  const fs::path outside = fs::path(dir.path()) / "outside";
  fs::create_directories(top / "sub");
  fs::create_directories(outside);
  const auto write = [](const fs::path& p, std::size_t bytes) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  };
  // The only content that should count: 1 MiB. The 4 MiB file lies outside the tree and is
  // reachable only through the two symbolic links below.
  write(top / "sub" / "real", 1 << 20);
  write(outside / "big", 4 << 20);
  // A second name for the same inode. Counting by name would give 2 MiB and break the upper bound.
  fs::create_hard_link(top / "sub" / "real", top / "again");
  fs::create_directory_symlink(outside, top / "elsewhere");
  fs::create_symlink(outside / "big", top / "big");
  std::ofstream(top / "sparse", std::ios::binary).close();
  // Gives the file a length of 8 GiB with no data behind it. A count of file lengths would be far
  // too high; only allocated blocks give the right figure. The sync that follows is there because
  // a file system may allocate blocks only when it writes the data out.
  fs::resize_file(top / "sparse", std::uintmax_t{8} << 30);
  ::sync();

  Result<std::int64_t> used = DiskUsage(top.string());
  ASSERT_TRUE(used.has_value()) << used.error().Text();
  EXPECT_GE(*used, 1 << 20);
  // The 256 KiB on top of the 1 MiB leave room for the directories, the links and rounding to
  // blocks, which differ between file systems. Counting the hard link twice or following a link
  // would go well beyond it.
  EXPECT_LT(*used, (1 << 20) + (256 << 10));

  fs::path deep = top;
  // Builds a chain that ends exactly at the limit, 128 levels below the top, which must still be
  // measured. The one directory added further down takes it to 129 and must give an error instead
  // of a figure that leaves something out.
  for (int i = 0; i < kMaxDiskWalkDepth; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_TRUE(DiskUsage(top.string()).has_value()) << "128 levels below the top are measured";
  fs::create_directories(deep / "d");
  Result<std::int64_t> too_deep = DiskUsage(top.string());
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(Is(too_deep.error(), ErrDiskWalkTooDeep));
  EXPECT_EQ(too_deep.error().Text(), top.string() + " nests directories more than 128 levels deep");

  Result<std::int64_t> missing = DiskUsage(dir.path() + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(),
              ::testing::StartsWith("measure " + dir.path() + "/missing: "));
}

TEST(DiskUsageTest, ByteSizes) {
  // Covers both sides of a unit's edge: 1023 stays in bytes and 1024 becomes 1 KiB. A fraction
  // appears only where there is one, so 1536 / 1024 gives "1.5 KiB". TiB is the largest unit used
  // here: 2^60 bytes are 2^20 TiB, written as 1048576.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {64 << 20, "64 MiB"},
      {std::int64_t{32} << 30, "32 GiB"},
      {(std::int64_t{1} << 60), "1048576 TiB"}};
  for (const auto& [bytes, want] : cases) EXPECT_EQ(ByteSize(bytes), want) << bytes;
}

TEST(NewDockerRunnerTest, PingFailureNamesTheDaemon) {
  Options o;
  // No socket exists at this path, so connecting fails at once. The runner pings while it is being
  // made, so a daemon that cannot be reached shows up here and not in the first build.
  o.Host = "unix:///nonexistent/cvn/docker.sock";
  auto r = NewDockerRunner(Context(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "ping docker daemon at unix:///nonexistent/cvn/docker.sock: Cannot connect to the "
            "Docker daemon at unix:///nonexistent/cvn/docker.sock. Is the docker daemon running?");

  // A scheme the client does not know is refused while the address is parsed, so the text comes
  // from the client setup and has no "ping" in it.
  o.Host = "ftp://x";
  r = NewDockerRunner(Context(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "docker client: unable to parse docker host `ftp://x`");
}

TEST(NewDockerRunnerTest, DefaultsAreFilledIn) {
  FakeEngine engine;
  // Only the host is set. Jobs and WorkspaceMount are not visible from outside the runner, so the
  // peer reads them from its settings after the defaults were applied.
  Options o;
  o.Host = engine.Host();
  auto r = NewDockerRunner(Context(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(DockerRunnerPeer::Settings(**r).Jobs, UsableCPUs());
  EXPECT_EQ(DockerRunnerPeer::Settings(**r).WorkspaceMount, "volume");
  EXPECT_EQ((*r)->DaemonHost(), engine.Host());
  EXPECT_EQ((*r)->ServerVersion(Context()).value_or(""), "20.10.24+fake");
  (*r)->Close();
}

}  // namespace
}  // namespace cvn::runner
