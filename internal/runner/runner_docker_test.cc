// The Docker runner against a real Docker Engine (CVN_TEST_DOCKER_HOST, started by
// scripts/services.sh) with the local builder images of scripts/builder-images.sh: the real
// SCons image builds the stand-in engine tree in testdata/engine; the busybox stand-ins play the
// windows and linux-mono images. Image pulls go to a docker-registry on 127.0.0.1 that the test
// starts itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/artifact/fs_store.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/job/logs.h"
#include "internal/runner/docker_errors.h"
#include "internal/runner/docker_runner_peer_test.h"
#include "internal/runner/engine_relay_test.h"
#include "internal/runner/fake_engine_test.h"
#include "internal/runner/instance.h"
#include "internal/runner/runner.h"
#include "internal/spec/build_spec_test.h"
#include "internal/testsupport/service_env_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::runner {
namespace {

using testing::EngineRelay;
using ::testing::HasSubstr;
using testing::StringOutput;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unopenable or vanished file reads as an empty string instead of an error, so a caller for
// whom a missing file matters has to check for emptiness or compare the content.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own temporary root with a workspace, an artifact store and a job id, so
// builds share nothing on disk. The store handed to the runner is the same object the tests later
// read, which lets them check what a build left there.
class RunnerDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string host;
    CVN_SERVICE_ENV_OR_SKIP("CVN_TEST_DOCKER_HOST", host);
    host_ = host;
    root_ = tmp_dir_.path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name make the id, for example
    // "T4242StandInImageBuildsForWindows" for process 4242. Container names are derived from it,
    // so two test processes on one engine do not touch each other's containers.
    job_id_ = fmt::format("T{}{}", getpid(), info->name());
    ws_.Dir = root_ + "/work/" + job_id_;
    fs::create_directories(ws_.Dir);
    // Builds write bin/ and marker files into their workspace, so they work on a copy and the
    // checked-in tree stays as it was.
    fs::copy(CVN_TESTDATA_DIR "/engine", ws_.Dir, fs::copy_options::recursive);
    fs::create_directories(root_ + "/artifacts");
    store_ = artifact::NewFSStore(root_ + "/artifacts");
  }

  // The common starting point: a test changes fields on its own copy before passing it to
  // Runner().
  Options Opts() {
    Options o;
    o.Host = host_;
    o.ImagePrefix = "cvn/";
    o.ImageTag = "latest";
    o.Jobs = 2;
    o.Store = store_;
    // With a bind mount the container's output lands directly in ws_.Dir on this host, which is
    // where the tests read bin/ and the other generated files.
    o.WorkspaceMount = "bind";
    return o;
  }
  // A failed construction is recorded with a non-fatal check and returned as null, because a fatal
  // assertion cannot be used in a function that returns a value. Each caller therefore asserts the
  // pointer before using it.
  std::shared_ptr<DockerRunner> Runner(Options o) {
    auto r = NewDockerRunner(Context(), std::move(o));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r) return nullptr;
    // These names are fixed and do not follow o.ImagePrefix or o.ImageTag, so a runner pointed at
    // another registry can still be made here while its own image is absent. A missing image fails
    // the test but does not stop it.
    for (const char* image : {"cvn/linux:latest", "cvn/linux-mono:latest", "cvn/windows:latest"}) {
      auto [ctx, cancel] = WithTimeout(Context(), 10s);
      EXPECT_TRUE(DockerRunnerPeer::Client(**r).ImageInspect(ctx, image).has_value())
          << image << " is missing: run scripts/builder-images.sh";
    }
    return *r;
  }
  static spec::BuildSpec Spec(std::string platform = "linuxbsd",
                              std::vector<std::string> extra = {}) {
    spec::BuildSpec s = spec::ValidBuildSpec();
    s.Platform = std::move(platform);
    s.ExtraSCons = std::move(extra);
    return s;
  }
  // No container of this job is left on the daemon.
  void ExpectNoContainer(DockerRunner& r) {
    // Covers the build container and the two mono sidecars. The compiler cache's "-ccache"
    // container is not in this list; tests that involve it go through ContainerNamesOf().
    // WaitContainerGone() gives an empty string when the container is gone, so a failure prints
    // its explanation.
    for (const std::string& name :
         {containerName(job_id_), primeContainerName(job_id_), glueContainerName(job_id_)}) {
      EXPECT_EQ(WaitContainerGone(r, name), "");
    }
  }

  std::string host_;
  testsupport::TempDir tmp_dir_{"cvn-runner-docker"};
  std::string root_;
  std::string job_id_;
  job::Workspace ws_;
  std::shared_ptr<artifact::FSStore> store_;
  // Collects the output of each build a test runs with it, so tests that run several builds, or
  // look at the start of a later one, use a local StringOutput instead.
  StringOutput out_;
};

TEST_F(RunnerDockerTest, BuildStoresVerifiedArtifacts) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  auto refs = runner->Build(Context(), job_id_, ws_, Spec(), out_);
  // Fatal, because the lines below index into the result; the build's log is printed with the
  // error since the cause is usually there.
  ASSERT_TRUE(refs.has_value()) << refs.error().Text() << "\n" << out_.Text();
  ASSERT_EQ(refs->size(), 1u);
  const artifact::Ref& ref = (*refs)[0];
  EXPECT_EQ(ref.Name, "godot.linuxbsd.editor.x86_64");

  // The stored bytes are the program the container built, and the record's digest is theirs.
  const std::string built = ReadFile(fs::path(ws_.Dir) / "bin" / ref.Name);
  // ReadFile() turns a missing program into an empty string, and hashing that would give a
  // misleading digest mismatch.
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(ref.SHA256, Sha256Hex(built));
  EXPECT_EQ(ref.Size, static_cast<std::int64_t>(built.size()));
  auto opened = store_->Open(Context(), job_id_, ref.Name);
  ASSERT_TRUE(opened.has_value());
  // A read error becomes an empty string here and so shows up as a digest mismatch.
  EXPECT_EQ(Sha256Hex(ReadAll(*opened->body).value_or("")), ref.SHA256);

  // The log keeps SCons' order and the server's own lines.
  const std::string text = out_.Text();
  const auto read = text.find("stand-in engine: platform=linuxbsd arch=x86_64 target=editor");
  const auto compile = text.find("g++ -o bin/obj/main.o");
  const auto link = text.find("g++ -o bin/godot.linuxbsd.editor.x86_64");
  const auto collected = text.find(fmt::format(
      "collected godot.linuxbsd.editor.x86_64 ({} bytes, sha256:{})\n", ref.Size, ref.SHA256));
  // These checks must precede the order checks: npos is the largest size_t, so a missing
  // "collected" line would otherwise satisfy link < collected.
  ASSERT_NE(read, std::string::npos) << text;
  ASSERT_NE(compile, std::string::npos) << text;
  ASSERT_NE(link, std::string::npos) << text;
  ASSERT_NE(collected, std::string::npos) << text;
  EXPECT_LT(read, compile);
  EXPECT_LT(compile, link);
  EXPECT_LT(link, collected);
  EXPECT_THAT(text, HasSubstr("warning: this is a stand-in engine tree, not the real engine\n"));
  EXPECT_THAT(text, HasSubstr("scons: done building targets.\n"));
  ExpectNoContainer(*runner);
}

TEST_F(RunnerDockerTest, FailingSConsGivesItsStatus) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  auto refs = runner->Build(Context(), job_id_, ws_, Spec("linuxbsd", {"stand_in_fail=2"}), out_);
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().Text(), "scons exited with status 2");
  EXPECT_THAT(out_.Text(), HasSubstr("error: stand-in engine told to fail with status 2"));
  // A failed build must not leave a partial artifact in the store.
  EXPECT_TRUE(store_->List(Context(), job_id_).value().empty());
  ExpectNoContainer(*runner);
}

TEST_F(RunnerDockerTest, CancelledBuildStopsPromptlyAndLeavesNoContainer) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> done{false};
  // Written by the canceller thread and read by the test after join(), which orders the two
  // accesses, so it needs no atomic.
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    while (!done && out_.Text().find("sleeping") == std::string::npos) {
      std::this_thread::sleep_for(20ms);
    }
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  // The sleep of 300 seconds is ten times the 30 seconds allowed below, so a build that ignored
  // the cancel and ran to its end could not pass.
  auto refs = runner->Build(ctx, job_id_, ws_, Spec("linuxbsd", {"stand_in_sleep=300"}), out_);
  // Taken before join(), so the time the canceller needs to finish is not counted as part of the
  // build's stop.
  const auto returned = std::chrono::steady_clock::now();
  done = true;
  canceller.join();
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().Text(), "context canceled") << out_.Text();
  // The removal of the running container is all that is left to wait for.
  EXPECT_LT(returned - cancelled_at, 30s);
  ExpectNoContainer(*runner);
}

TEST_F(RunnerDockerTest, BuildOverItsTimeOutFails) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  // The busybox stand-in starts in a moment, so the deadline falls while it sleeps.
  auto [ctx, cancel] = WithTimeout(Context(), 15s);
  auto refs = runner->Build(ctx, job_id_, ws_, Spec("windows", {"stand_in_sleep=300"}), out_);
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().Text(), "context deadline exceeded") << out_.Text();
  // The text is what a user reads, while this checks the error's identity, which other code can
  // test for. Both have to hold.
  EXPECT_TRUE(Is(refs.error(), ErrDeadlineExceeded));
  // Shows that the deadline fell after the build's command had started, not while the container
  // was still being prepared.
  EXPECT_THAT(out_.Text(), HasSubstr("stand-in scons -j2 platform=windows"));
  ExpectNoContainer(*runner);
}

TEST_F(RunnerDockerTest, StandInImageBuildsForWindows) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  auto refs = runner->Build(Context(), job_id_, ws_, Spec("windows"), out_);
  ASSERT_TRUE(refs.has_value()) << refs.error().Text() << "\n" << out_.Text();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Name, "godot.windows.editor.x86_64.exe");
  EXPECT_EQ((*refs)[0].SHA256, Sha256Hex("stand-in windows editor x86_64\n"));
}

TEST_F(RunnerDockerTest, MonoBuildRunsBothSidecars) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  spec::BuildSpec s = Spec();
  // Choosing the mono runtime adds two steps around the build: the NuGet cache is primed first,
  // then the C# glue is generated, and the engine build looks for both.
  s.Runtime = "mono";
  auto refs = runner->Build(Context(), job_id_, ws_, s, out_);
  ASSERT_TRUE(refs.has_value()) << refs.error().Text() << "\n" << out_.Text();
  const std::string text = out_.Text();
  const auto prime = text.find("cvn: priming the NuGet cache from this workspace\n");
  const auto primed = text.find("stand-in: primed the NuGet cache in /src/.cvn-nuget");
  const auto glue = text.find("cvn: generating the C# glue and managed assemblies\n");
  const auto glued = text.find("stand-in: generated the C# glue");
  const auto checked = text.find("stand-in engine: found the NuGet cache and the C# glue");
  // As with other order checks on log offsets, absence is ruled out first because npos compares
  // greater than a real offset.
  ASSERT_NE(prime, std::string::npos) << text;
  ASSERT_NE(primed, std::string::npos) << text;
  ASSERT_NE(glue, std::string::npos) << text;
  ASSERT_NE(glued, std::string::npos) << text;
  ASSERT_NE(checked, std::string::npos) << text;
  EXPECT_LT(prime, primed);
  EXPECT_LT(primed, glue);
  EXPECT_LT(glue, glued);
  EXPECT_LT(glued, checked);
  // The sidecar sees the workspace as /src, so the file names that path although it is read here
  // through the host's directory.
  EXPECT_EQ(ReadFile(fs::path(ws_.Dir) / ".cvn-nuget" / "cvn-primed"), "primed from /src\n");
  // The glue has to be generated for the same platform, architecture, target and precision as the
  // build that consumes it, so the file's recorded arguments are compared with the spec's.
  EXPECT_THAT(ReadFile(fs::path(ws_.Dir) / ".cvn-mono-glue"),
              HasSubstr("platform=linuxbsd arch=x86_64 target=editor precision=single "
                        "module_mono_enabled=yes"));
  ExpectNoContainer(*runner);
}

TEST_F(RunnerDockerTest, LeftoverContainerIsReplaced) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  // A container of this job's name, as an interrupted attempt would leave it.
  const std::string body = CreateBody(
      ContainerConfig{
          .Image = "cvn/windows:latest", .Cmd = {"platform=windows"}, .WorkingDir = "/src"},
      HostConfig{.NetworkMode = "none"});
  // The container is created but not started, which is enough to occupy the name: the engine
  // refuses a second container with the same name, so Build() must remove this one before it can
  // create its own.
  ASSERT_TRUE(DockerRunnerPeer::Client(*runner)
                  .ContainerCreate(Context(), containerName(job_id_), body)
                  .has_value());
  auto refs = runner->Build(Context(), job_id_, ws_, Spec("windows"), out_);
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();
  // StartsWith rather than HasSubstr: the removal has to be reported before any other output of
  // the new build.
  EXPECT_THAT(out_.Text(),
              ::testing::StartsWith("removing a build container left by an earlier attempt: " +
                                    containerName(job_id_) + "\n"));
  ExpectNoContainer(*runner);
}

// Every container of the runner's naming for `job`.
std::vector<std::string> ContainerNamesOf(const std::string& job) {
  // Includes the "-ccache" container and the two mono sidecars, even for jobs that do not use
  // them, because a name that was never created simply counts as gone.
  return {containerName(job) + "-ccache", primeContainerName(job), glueContainerName(job),
          containerName(job)};
}

// Force-removes the container called `name` if it is there.
void RemoveIfThere(DockerRunner& r, const std::string& name) {
  // Uses a fresh context, so the removal still works after the build's own context has been
  // cancelled.
  auto [ctx, cancel] = WithTimeout(Context(), 120s);
  IgnoreError(DockerRunnerPeer::Client(r).ContainerRemove(ctx, name),
              "clean-up after a failed check; a missing container is the expected case");
}

// A build cancelled at any moment leaves no container behind: before, while and after the
// compiler cache's preparing container runs, while the engine makes a container (its answer
// coming back after the cancel, or lost), and while the build runs. Each case cancels at its
// step exactly, from the runner's step hook or from the relay that holds the engine's answer.
TEST_F(RunnerDockerTest, CancelAtAnyStepLeavesNoContainer) {
  struct Case {
    std::string name;
    std::string suffix;  // of the container: "-ccache" for the preparing one, "" for the build
    std::string step;    // the runner's step to cancel at; empty: while the engine creates it
    EngineRelay::Answer answer = EngineRelay::Answer::kPassedOn;  // of the create, when no step
  };
  // The step names are relative to the container given by the suffix. "create" for the build
  // container therefore falls after the preparing container has finished, while "create" with
  // "-ccache" falls before any container exists.
  const std::vector<Case> cases = {
      {"before the preparing container", "-ccache", "create"},
      {"between creating and starting the preparing container", "-ccache", "start"},
      {"while the preparing container runs", "-ccache", "run"},
      {"while the engine makes the preparing container, answering after the cancel", "-ccache", "",
       EngineRelay::Answer::kPassedOn},
      {"while the engine makes the preparing container, its answer lost", "-ccache", "",
       EngineRelay::Answer::kLost},
      {"after the preparing container", "", "create"},
      {"between creating and starting the build container", "", "start"},
      {"while the build runs", "", "run"},
      {"while the engine makes the build container, its answer lost", "", "",
       EngineRelay::Answer::kLost},
  };
  // Sits between the runner and the engine, so a case can act while a create request is in flight,
  // a moment the runner's step hook cannot reach.
  EngineRelay relay(host_, root_);
  Options o = Opts();
  o.Host = relay.Host();
  // The preparing container belongs to the compiler cache, so the cases with the "-ccache" suffix
  // need a cache volume. The job id in its name keeps it apart from a real cache and from other
  // test processes.
  o.CCacheVolume = "cvn-test-ccache-" + AsciiLower(job_id_);
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  // The case running now: the hook reads it on the build's thread.
  std::string cancel_at;  // container name + " " + step
  // Replaced for each case, because the hook is installed once and outlives the single build
  // contexts.
  CancelFunc cancel;
  bool cancelled = false;
  DockerRunnerPeer::OnStep(*runner, [&](std::string_view container, std::string_view step) {
    // Both parts are compared, so the same step of the other container does not trigger the
    // cancel. While cancel_at is empty nothing matches, since the formatted text holds at least
    // the space.
    if (fmt::format("{} {}", container, step) == cancel_at) {
      cancel();
      cancelled = true;
    }
  });

  std::vector<std::string> jobs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbering from the count of earlier jobs gives "-0", "-1" and so on. Each case gets fresh
    // container names, so something left by one case cannot be mistaken for the result of the
    // next.
    const std::string job = fmt::format("{}-{}", job_id_, jobs.size());
    jobs.push_back(job);
    const std::string target = containerName(job) + c.suffix;
    auto [ctx, cancel_build] = WithCancel(Context());
    // The cancel function, the flag and cancel_at must be in place before Build() starts, since
    // the hook may run as soon as it does.
    cancel = cancel_build;
    cancelled = false;
    cancel_at.clear();
    if (c.step.empty()) {
      // The space after the name matches the end of the target in the HTTP request line. Without
      // it, the pattern for the build container "X" would also match the request for "X-ccache"
      // and cancel one container too early.
      relay.Arm(fmt::format("/containers/create?name={} ", target), c.answer,
                [&, cancel_build = cancel_build] { cancel_build(); });
    } else {
      cancel_at = target + " " + c.step;
    }
    StringOutput out;
    auto refs = runner->Build(ctx, job, ws_, Spec("windows"), out);
    ASSERT_FALSE(refs.has_value()) << out.Text();
    EXPECT_TRUE(Is(refs.error(), ErrCanceled)) << refs.error().Text() << "\n" << out.Text();
    // Each way of cancelling has its own witness: the relay for cases without a step, the hook's
    // flag for the others.
    EXPECT_TRUE(c.step.empty() ? relay.Fired() : cancelled) << "the cancel never came";
    // Looks at all the job's names, not just the target: a cancel during the build container's
    // steps must not leave the preparing container behind either.
    for (const std::string& name : ContainerNamesOf(job)) {
      EXPECT_EQ(WaitContainerGone(*runner, name, 60s), "");
    }
  }
  // Runs after the cases so that their checks see what the runner itself removed. It also has to
  // precede the volume's deletion, because the engine refuses to delete a volume that a container
  // still uses.
  for (const std::string& job : jobs) {
    for (const std::string& name : ContainerNamesOf(job)) RemoveIfThere(*runner, name);
  }
  auto [ctx, cancel_ctx] = WithTimeout(Context(), 60s);
  IgnoreError(DockerRunnerPeer::Client(*runner).Do(
                  ctx, DockerClient::Call{.Method = "DELETE",
                                          .Path = "/volumes/" + o.CCacheVolume,
                                          .Query = {{"force", "1"}}}),
              "the volume is the test's own; a failure leaves a small volume behind");
}

// The store's answers for the sweep: `live` jobs are live, `unsure` ones cannot be told, every
// other job is not live.
class LiveSet final : public LiveJobs {
 public:
  // std::less<> makes the lookup transparent, so contains() accepts the string_view id without
  // building a string.
  std::set<std::string, std::less<>> live;
  std::set<std::string, std::less<>> unsure;
  Result<bool> JobLive(const Context&, std::string_view id) override {
    // Checked first, so an id in both sets gives the error. The sweep must then keep the
    // container: not knowing is different from knowing that the job has ended.
    if (unsure.contains(id)) return Error("store unreachable");
    return live.contains(id);
  }
};

// The sweep removes the leftovers of this instance whose job is not live, and nothing else: not
// one of a live job or of a job it cannot tell, not one of another server on the same engine
// (whose jobs this store does not know), not one of another name, and never one by its name
// alone.
TEST_F(RunnerDockerTest, SweepRemovesOnlyThisInstancesLeftoversOfEndedJobs) {
  Options o = Opts();
  // Set explicitly because the test has to put the same instance id on the containers it creates
  // by hand.
  o.Instance = NewInstanceID().value_or("");
  ASSERT_FALSE(o.Instance.empty());
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  const std::string other = NewInstanceID().value_or("other");
  const std::string ended = job_id_ + "-ended";
  const std::string live = job_id_ + "-live";
  const std::string unsure = job_id_ + "-unsure";
  const std::string elsewhere = job_id_ + "-elsewhere";
  const auto labels = [](const std::string& instance, const std::string& job) {
    return std::map<std::string, std::string>{{std::string(kInstanceLabel), instance},
                                              {std::string(kJobLabel), job}};
  };
  struct Leftover {
    std::string name;
    std::map<std::string, std::string> labels;
    bool removed;
  };
  // The last two rows separate the conditions: the first of them has a runner's name but no
  // labels, the second has the right labels but a foreign name. Both stay, so a sweep that relied
  // on just the name or just the labels would fail here.
  const std::vector<Leftover> leftovers = {
      {containerName(ended) + "-ccache", labels(o.Instance, ended), true},
      {containerName(ended), labels(o.Instance, ended), true},
      {containerName(live), labels(o.Instance, live), false},
      {containerName(unsure), labels(o.Instance, unsure), false},
      {containerName(elsewhere), labels(other, elsewhere), false},
      {primeContainerName(ended), {}, false},
      {"cvn-test-" + AsciiLower(ended), labels(o.Instance, ended), false},
  };
  DockerClient& client = DockerRunnerPeer::Client(*runner);
  for (const Leftover& l : leftovers) {
    auto [ctx, cancel] = WithTimeout(Context(), 240s);
    auto made = client.ContainerCreate(ctx, l.name,
                                       CreateBody(ContainerConfig{.Image = "cvn/windows:latest",
                                                                  .Cmd = {"platform=windows"},
                                                                  .WorkingDir = "/src",
                                                                  .Labels = l.labels},
                                                  HostConfig{.NetworkMode = "none"}));
    // Fatal, since a leftover that was never created would pass as removed.
    ASSERT_TRUE(made.has_value()) << l.name << ": " << made.error().Text();
  }

  LiveSet jobs;
  // The "elsewhere" job is in neither set, so JobLive() answers false for it just as for the ended
  // one. Its container can be kept only on account of the other instance's label.
  jobs.live = {live};
  jobs.unsure = {unsure};
  Result<int> swept = runner->SweepContainers(Context(), jobs);
  ASSERT_TRUE(swept.has_value()) << swept.error().Text();
  // Two rows of the table are marked removed. The count must agree with what the engine shows
  // below, so that the number reported by the sweep can be relied on.
  EXPECT_EQ(*swept, 2);
  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.name);
    if (l.removed) {
      EXPECT_EQ(WaitContainerGone(*runner, l.name, 60s), "");
    } else {
      auto [ctx, cancel] = WithTimeout(Context(), 60s);
      // Inspected before the test's own clean-up, because RemoveIfThere() would hide a container
      // that the sweep had wrongly taken.
      Status there = client.ContainerInspect(ctx, l.name);
      EXPECT_TRUE(there.has_value()) << there.error().Text();
      RemoveIfThere(*runner, l.name);
    }
  }
}

// A build that runs is left alone by the sweep, even when the store already calls its job ended
// (a cancel recorded before the build has stopped).
TEST_F(RunnerDockerTest, SweepLeavesARunningBuildAlone) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  DockerRunner* r = runner.get();
  // Both sets stay empty, so JobLive() answers false for any id and the store gives the sweep no
  // reason to spare this build.
  LiveSet nothing_live;
  // Starts as an error so that a hook that never fires fails the assertion below instead of
  // looking like a sweep that removed nothing.
  Result<int> swept = Error("the sweep never ran");
  DockerRunnerPeer::OnStep(*runner, [&](std::string_view container, std::string_view step) {
    if (container == containerName(job_id_) && step == "run") {
      // The sweep runs inside the hook, so the build waits at its "run" step until the sweep has
      // returned and cannot slip past it.
      swept = r->SweepContainers(Context(), nothing_live);
    }
  });
  auto refs = runner->Build(Context(), job_id_, ws_, Spec("windows"), out_);
  ASSERT_TRUE(refs.has_value()) << refs.error().Text() << "\n" << out_.Text();
  ASSERT_TRUE(swept.has_value()) << swept.error().Text();
  // Zero removals and a successful build belong together: the first shows the sweep's answer, the
  // second that the container was in fact left to finish.
  EXPECT_EQ(*swept, 0);
  ExpectNoContainer(*runner);
}

// Before the next attempt lays its workspace out again, the containers that earlier attempts of
// the job left at work in it are gone, as the engine reports: another instance's (a server
// killed mid-build) and this instance's alike, each found by the job's label. A container of
// another job, whose id begins with this one's, stays.
TEST_F(RunnerDockerTest, EarlierAttemptsContainersInTheWorkspaceAreGoneBeforeTheNextAttempt) {
  Options o = Opts();
  o.Instance = NewInstanceID().value_or("");
  ASSERT_FALSE(o.Instance.empty());
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  const std::string killed = NewInstanceID().value_or("killed");
  // For a job "T4242X" this gives "T4242X2". A lookup by prefix or substring of the label would
  // catch both, so the container of this job shows that the match is on the whole id.
  const std::string other_job = job_id_ + "2";
  struct Leftover {
    std::string name;
    std::string instance;
    std::string job;
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {containerName(job_id_), killed, job_id_, true},
      {containerName(job_id_) + "-ccache", o.Instance, job_id_, true},
      {containerName(other_job), o.Instance, other_job, false},
  };
  DockerClient& client = DockerRunnerPeer::Client(*runner);
  for (const Leftover& l : leftovers) {
    auto [ctx, cancel] = WithTimeout(Context(), 240s);
    // The entrypoint is replaced by a sleep of 600 seconds, which keeps the container running
    // throughout the test, and the workspace is mounted as it would be for a build. These are
    // containers at work, unlike the merely created ones in the sweep test.
    auto made = client.ContainerCreate(
        ctx, l.name,
        CreateBody(ContainerConfig{.Image = "cvn/windows:latest",
                                   .Cmd = {"600"},
                                   .Entrypoint = {"/bin/sleep"},
                                   .WorkingDir = "/src",
                                   .Labels = {{std::string(kInstanceLabel), l.instance},
                                              {std::string(kJobLabel), l.job}}},
                   HostConfig{.Binds = {ws_.Dir + ":/src:z"}, .NetworkMode = "none"}));
    ASSERT_TRUE(made.has_value()) << l.name << ": " << made.error().Text();
    Status started = client.ContainerStart(ctx, *made);
    ASSERT_TRUE(started.has_value()) << l.name << ": " << started.error().Text();
  }

  // Given only the job id and no build, so the containers have to be found by asking the engine,
  // whichever instance made them.
  Status st = runner->RemoveEarlierAttempts(Context(), job_id_, out_);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.name);
    auto [ctx, cancel] = WithTimeout(Context(), 60s);
    Status there = client.ContainerInspect(ctx, l.name);  // asked once: no waiting here
    if (l.removed) {
      // The engine must say "not found"; a timeout or a connection error also leaves no value but
      // proves nothing about the container.
      EXPECT_TRUE(!there.has_value() && IsNotFound(there.error()))
          << (there.has_value() ? "still there" : there.error().Text());
      EXPECT_THAT(
          out_.Text(),
          HasSubstr("removing a build container left by an earlier attempt: " + l.name + "\n"));
    } else {
      EXPECT_TRUE(there.has_value()) << there.error().Text();
    }
    // Applies to both kinds of row: the other job's container is still running with the workspace
    // mounted, and a wrongly kept one would be too.
    RemoveIfThere(*runner, l.name);
  }
}

// Feeds a build's output to a job's log buffer, as the pipeline does.
class BufferOutput final : public job::Output {
 public:
  // Keeps a reference, so the buffer must outlive this object.
  explicit BufferOutput(job::LogBuffer& buf) : buf_(buf) {}
  void Write(std::string_view bytes) override { buf_.Write(bytes); }

 private:
  job::LogBuffer& buf_;
};

TEST_F(RunnerDockerTest, OutputPastTheBoundKeepsTheStartTheEndAndANote) {
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  // 256 << 10 is 262144, the number expected in the note's text below; change both together.
  constexpr std::int64_t kBound = 256 << 10;
  const job::LogStore logs{.Dir = root_ + "/logs", .MaxBytes = kBound};
  auto buf = job::newBuffer(logs, 0, job_id_, logging::Logger());
  BufferOutput out(*buf);
  // 20,000 lines of 100 bytes: about eight times the bound.
  auto refs =
      runner->Build(Context(), job_id_, ws_, Spec("linuxbsd", {"stand_in_spew=20000"}), out);
  // Closing comes before the error check and before the file is read, so both see the finished
  // log.
  buf->Close();
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();
  ASSERT_TRUE(buf->SinkErr().has_value());

  const std::string text = ReadFile(root_ + "/logs/" + job_id_ + ".log");
  // The extra 200 bytes leave room for the note line, which stands in place of the dropped middle.
  EXPECT_LE(text.size(), static_cast<std::size_t>(kBound) + 200);
  const auto start = text.find("stand-in engine: platform=linuxbsd");
  const auto first = text.find("stand-in output line 00000000 ");
  ASSERT_NE(start, std::string::npos);
  EXPECT_LT(start, first);
  // The leading newline makes this match just at the start of a line, not in the middle of other
  // output.
  const auto note = text.find("\ncvn: ");
  const auto last = text.find("stand-in output line 00019999 ");
  const auto collected = text.find("collected godot.linuxbsd.editor.x86_64 (");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(note, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(collected, std::string::npos);
  EXPECT_LT(first, note);
  EXPECT_LT(note, last);
  EXPECT_LT(last, collected);
  EXPECT_EQ(text.find("stand-in output line 00010000 "), std::string::npos)
      << "the middle stays out";
  // note is the offset of the newline before the note, hence the + 1. With note at 10 and the next
  // newline at 50, this takes 39 characters from offset 11, up to but not including that newline.
  const std::string note_line = text.substr(note + 1, text.find('\n', note + 1) - note - 1);
  EXPECT_TRUE(RE2::FullMatch(
      note_line, R"(cvn: \d+ bytes of output \(\d+ lines\) left out here; this build's )"
                 R"(stored log keeps its first and last lines within )"
                 R"(build\.max_log_bytes \(262144 bytes\))"))
      << note_line;
  ExpectNoContainer(*runner);
}

// The processes on this host whose command line holds `marker`.
int ProcessesWith(const std::string& marker) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Process directories in /proc have purely numeric names. Skipping the rest also leaves out
    // "self", which would count this process twice.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit between the listing and this read; ReadFile() then gives an empty string
    // and it is not counted.
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    // The kernel separates arguments with NUL bytes; spaces make the text searchable like a typed
    // command line.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(RunnerDockerTest, ProcessStormEndsAtTheLimit) {
  Options o = Opts();
  o.PidsLimit = 64;
  o.LimitInterval = 500ms;
  auto runner = Runner(o);
  ASSERT_TRUE(runner);
  // Passed as an extra SCons argument, so the container's processes carry it on their command
  // lines. They are visible in this host's /proc, which requires the engine to run on the same
  // machine as the test.
  const std::string marker = fmt::format("stand_in_tag={}", job_id_);
  ASSERT_EQ(ProcessesWith(marker), 0);
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::jthread sampler([&] {
    while (!done) {
      // The separate load and store are enough because this thread is the sole writer. Sampling
      // every 100 ms can miss the true maximum but cannot overstate it.
      peak = std::max(peak.load(), ProcessesWith(marker));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto refs = runner->Build(Context(), job_id_, ws_,
                            Spec("linuxbsd", {"stand_in_fork=1000", marker}), out_);
  done = true;
  sampler.join();
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().Text(), "scons exited with status 5") << out_.Text();
  const std::string text = out_.Text();
  // Stays 0 when the pattern does not match, so the lower bound below fails as well.
  int started = 0;
  EXPECT_TRUE(RE2::PartialMatch(
      text,
      R"(stand-in engine: started (\d+) of 1000 processes \(Resource temporarily unavailable\))",
      &started))
      << text;
  EXPECT_GT(started, 10);
  EXPECT_LT(started, 64);
  EXPECT_THAT(text, HasSubstr("cvn: this build reached its limit of 64 processes "
                              "(build.pids_limit); starting more fails inside the build\n"));
  // Proves that the sampler saw the storm; with a peak of 0 the upper bound would hold without
  // meaning anything.
  EXPECT_GT(peak.load(), 10);
  EXPECT_LE(peak.load(), 64);
  ExpectNoContainer(*runner);
  // The storm's processes went with the container.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls because the host may need a moment to reap killed processes. The check after the loop
  // decides, so running out of time is reported as a failure.
  while (ProcessesWith(marker) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ProcessesWith(marker), 0);
}

TEST_F(RunnerDockerTest, BuildPastADiskLimitIsStoppedNamingIt) {
  struct Case {
    std::string name;
    std::string fill;          // the stand-in's switch
    std::int64_t limit = 0;    // DiskLimit
    std::int64_t reserve = 0;  // DiskReserve
    std::string want;          // a pattern of the error
  };
  // Each case sets one limit and leaves the other at 0. 64 << 20 bytes is 64 MiB, which a fill of
  // 96 passes on the way. 1 << 60 bytes is the 1048576 TiB in the third message, more than any
  // disk has free, so the reserve is undercut from the start.
  const std::vector<Case> cases = {
      {"the workspace, a sparse file counting for what it takes", "stand_in_fill=96", 64 << 20, 0,
       R"(build stopped: it takes [6-9]\d(\.\d)? MiB of disk, past the per-build disk limit of 64 MiB )"
       R"(\(build\.disk_limit\))"},
      {"outside the tree, in the container's /tmp", "stand_in_fill_tmp=96", 64 << 20, 0,
       R"(build stopped: it takes [6-9]\d(\.\d)? MiB of disk, past the per-build disk limit of 64 MiB )"
       R"(\(build\.disk_limit\))"},
      {"the data directory's reserve", "stand_in_sleep=60", 0, std::int64_t{1} << 60,
       R"(build stopped: .* has [\d.]+ [KMGT]iB free, below the reserve of 1048576 TiB )"
       R"(\(build\.disk_reserve\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    o.DiskLimit = c.limit;
    o.DiskReserve = c.reserve;
    o.DataDir = root_;
    // The configured interval: the default.
    auto runner = Runner(o);
    ASSERT_TRUE(runner);
    StringOutput out;
    // The third case would end by itself after 60 seconds, so the 55 seconds allowed below tell a
    // stop by the limit from a normal end.
    const auto started = std::chrono::steady_clock::now();
    auto refs = runner->Build(Context(), job_id_, ws_, Spec("linuxbsd", {c.fill}), out);
    ASSERT_FALSE(refs.has_value()) << out.Text();
    EXPECT_TRUE(RE2::FullMatch(refs.error().Text(), c.want)) << refs.error().Text();
    // Stopped while the stand-in still waited.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 55s) << out.Text();
    ExpectNoContainer(*runner);
    // The cases share one workspace, and a fill file left by one would count towards the next
    // one's disk use. Removing a file that a case did not create is no error.
    fs::remove(fs::path(ws_.Dir) / "stand-in-fill");
    fs::remove(fs::path(ws_.Dir) / "stand-in-sparse");
  }
}

// A docker-registry with htpasswd logins on a free loopback port, for the life of the object.
class LocalRegistry {
 public:
  // A constructor cannot return a failure, so it stores the reason in error_ and returns early;
  // the caller must check Error() before using the address.
  LocalRegistry(const std::string& dir, const std::string& user, const std::string& password) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel picks a free one, and getsockname() then reads it back
    // into addr. The socket is closed afterwards because the registry has to bind that port
    // itself.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    close(fd);

    ProcessOptions hp;
    // -B selects bcrypt, the one hash format the registry accepts in an htpasswd file; -n prints
    // the entry to stdout instead of writing a file.
    hp.argv = {"htpasswd", "-Bbn", user, password};
    hp.env = Environ();
    auto htpasswd = RunProcess(Context(), hp);
    if (!htpasswd) {
      error_ = htpasswd.error().Text();
      return;
    }
    // The temporary stream closes at the end of the statement, so the file is fully written before
    // the server starts and reads it. The same holds for the configuration below.
    std::ofstream(dir + "/htpasswd") << htpasswd->stdout_data;
    std::ofstream(dir + "/config.yml")
        << "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " << dir
        << "/data\nhttp:\n  addr: 127.0.0.1:" << port_
        << "\nauth:\n  htpasswd:\n    realm: cvn-test\n    path: " << dir << "/htpasswd\n";
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    ProcessOptions serve;
    serve.argv = {"docker-registry", "serve", dir + "/config.yml"};
    serve.env = Environ();
    serve.merge_stderr = true;
    auto proc = Process::Start(ctx, serve);
    if (!proc) {
      error_ = proc.error().Text();
      return;
    }
    proc_.emplace(std::move(*proc));
    // Up to 200 attempts 50 ms apart, about 10 seconds. Each attempt needs a new socket, and the
    // first accepted connection ends the constructor with error_ still empty.
    for (int i = 0; i < 200; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = addr;
      to.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      close(c);
      if (up) return;
      std::this_thread::sleep_for(50ms);
    }
    error_ = "docker-registry did not come up";
  }
  ~LocalRegistry() {
    // The cancel must come before Wait(): the server does not end by itself, so waiting first
    // would block for good.
    cancel_();
    if (proc_) IgnoreError(proc_->Wait(), "killed: its error says so, and nobody needs it");
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  const std::string& Error() const { return error_; }

 private:
  int port_ = 0;
  CancelFunc cancel_;
  std::optional<Process> proc_;
  std::string error_;
};

// Reads a progress stream to its end and returns it.
std::string Drain(ReadCloser& stream) { return ReadAll(stream).value_or("<read error>"); }

TEST_F(RunnerDockerTest, PullsFromALocalRegistryWithCredentials) {
  // LocalRegistry writes its password file and configuration into this directory without creating
  // it.
  fs::create_directories(root_ + "/registry/data");
  LocalRegistry registry(root_ + "/registry", "builder", "s3cret");
  ASSERT_EQ(registry.Error(), "");
  auto runner = Runner(Opts());
  ASSERT_TRUE(runner);
  DockerClient& client = DockerRunnerPeer::Client(*runner);
  const std::string auth = RegistryAuth("builder", "s3cret", registry.Address());
  // The engine takes the part before the first slash as the registry's address. It also allows
  // plain HTTP for loopback registries, so no certificate is needed.
  const std::string repo = registry.Address() + "/cvn/windows";
  const std::string tag = fmt::format("t{}", getpid());

  // Publish the stand-in image under the registry's name, then drop it locally.
  ASSERT_TRUE(client
                  .Do(Context(), DockerClient::Call{.Method = "POST",
                                                    .Path = "/images/cvn/windows:latest/tag",
                                                    .Query = {{"repo", repo}, {"tag", tag}}})
                  .has_value());
  // The engine answers a push with a success status and reports later failures inside the progress
  // stream. The stream therefore has to be read to its end and searched for "error", and the image
  // may be untagged only after that.
  auto push = client.Stream(Context(), DockerClient::Call{.Method = "POST",
                                                          .Path = "/images/" + repo + "/push",
                                                          .Query = {{"tag", tag}},
                                                          .Headers = {{"X-Registry-Auth", auth}}});
  ASSERT_TRUE(push.has_value()) << push.error().Text();
  const std::string pushed = Drain(**push);
  ASSERT_EQ(pushed.find("\"error\""), std::string::npos) << pushed;
  // Removes just this tag, since cvn/windows:latest still names the same image. With the tag gone,
  // the runner has to pull.
  ASSERT_TRUE(client
                  .Do(Context(),
                      DockerClient::Call{.Method = "DELETE", .Path = "/images/" + repo + ":" + tag})
                  .has_value());

  // A wrong password is refused, clearly.
  Options o = Opts();
  // Prefix, platform and tag join to the same name as repo + ":" + tag, which is why the prefix
  // ends in a slash.
  o.ImagePrefix = registry.Address() + "/cvn/";
  o.ImageTag = tag;
  o.RegistryAuth = RegistryAuth("builder", "wrong", registry.Address());
  auto wrong = Runner(o);
  ASSERT_TRUE(wrong);
  auto refused = wrong->Build(Context(), job_id_, ws_, Spec("windows"), out_);
  ASSERT_FALSE(refused.has_value());
  // The whole text is compared: it names the image, gives the hint for this repository and ends
  // with the engine's own reason, so a bad login is told apart from a missing image.
  EXPECT_EQ(refused.error().Text(),
            "build image " + repo + ":" + tag + " is not present and could not be pulled (" +
                pullHint(repo) +
                "): Error response from daemon: unauthorized: authentication "
                "required");

  // The right one pulls the image, and the build runs on it.
  o.RegistryAuth = auth;
  auto right = Runner(o);
  ASSERT_TRUE(right);
  StringOutput out;
  auto refs = right->Build(Context(), job_id_, ws_, Spec("windows"), out);
  ASSERT_TRUE(refs.has_value()) << refs.error().Text() << "\n" << out.Text();
  // A local output is used because out_ already holds the refused attempt. The pull's notice must
  // come first, followed directly by the engine's progress stream.
  EXPECT_THAT(out.Text(), ::testing::StartsWith("build image " + repo + ":" + tag +
                                                " not present; pulling\n{\"status\":"));
  EXPECT_THAT(out.Text(), HasSubstr("Downloaded newer image"));
  EXPECT_EQ((*refs)[0].Name, "godot.windows.editor.x86_64.exe");
  IgnoreError(client.Do(Context(), DockerClient::Call{.Method = "DELETE",
                                                      .Path = "/images/" + repo + ":" + tag}),
              "cleanup only; the tag is the test process's own");
}

}  // namespace
}  // namespace cvn::runner
