// The Docker runner: turns a job's assembled workspace and build request into stored artifacts.
//
// For one job, Build makes sure the builder image is on the Docker Engine (pulling it with the
// registry credentials when absent), removes a container left by an earlier attempt of the same
// job, runs the two mono sidecar containers first for a mono build, then creates and starts one
// build container that runs SCons over the workspace mounted at /src, streams the container's
// output into the job's output as it arrives, waits for it to exit, copies /src/bin out of it as
// a tar stream and stores each deliverable through the artifact store.
//
// Nothing a build creates outlives it. Every container (the compiler cache's preparing
// container, the mono sidecars, the build container) is created on a context of its own, so a
// cancel or time-out that arrives while the engine is still making it cannot lose the answer
// that names it; when the answer is lost all the same (a broken connection), the container is
// removed by name. From then on it is force-removed on every way out (error, cancel, time-out,
// lost lease, server stop), again on a context of its own. Each carries the labels
// kInstanceLabel (this server instance) and kJobLabel (its job), and SweepContainers removes
// what a crash or a failed removal left: containers of this instance whose job is not live. A
// job that is live again, claimed for another attempt, has what its earlier attempts left running
// removed through RemoveEarlierAttempts, found by kJobLabel whichever instance made it, before
// its workspace is laid out again.
//
// The builder container contract (what every builder image gets):
//   - image: ImageTag of the prefix (build.macos_image_prefix, when set, for a platform whose
//     image no release publishes: macos), tag, platform;
//     its own entrypoint runs SCons in /src with the container's command as arguments;
//   - command: SConsArgs with the job count of distccJobs; working directory /src; user
//     ContainerUser (empty: the image's); no TTY; stdout and stderr attached;
//   - environment, in order: NO_COLOR=1; with a ccache volume CCACHE_DIR=/ccache,
//     CCACHE_BASEDIR=/src, CCACHE_NOHASHDIR=1; with a distcc host list CVN_DISTCC_HOSTS=<list>;
//     with a mono version suffix CVN_MONO_VERSION_SUFFIX=<suffix>;
//   - labels: kInstanceLabel=<instance id>, kJobLabel=<job id> (every container of a build);
//   - mounts: the workspace at /src ("bind": the directory, and the engine mirror read-only at
//     its own path; "volume": the named volume with the job's directory as sub-path, which needs
//     Docker Engine API 1.45 or later and is refused below it); with a ccache volume, the build's
//     namespace of it at /ccache and nothing else of the volume (ccache.h: a volume sub-path, or
//     below API 1.45 a bind of the namespace's directory on the engine's host), made ready by a
//     short container over the whole volume that runs first;
//   - network "none", or "bridge" with a distcc host list; memory limit Memory bytes (0: none);
//     CPUs x 1e9 nano-CPUs when CPUs > 0; a process limit of PidsLimit when above 0 (every
//     container of a build); nothing else;
//   - while it runs, the disk watch of limits.h measures the workspace and the container's
//     writable layer against DiskLimit and the free space against DiskReserve, and stops the
//     build at the first limit passed, with that limit's error;
//   - output: stdout and stderr form the build log; exit status 0 means success; deliverables
//     are regular files under /src/bin.
//
// Errors: every error text becomes the job's failure text as users see it. A context that ends
// while the container runs gives the context's own error, unwrapped; a step that fails because
// the context ended wraps it in the step's text. Either way Is(err, ErrCanceled) or
// Is(err, ErrDeadlineExceeded) tells.
//
// Thread-safety: one DockerRunner serves every worker at once. Its settings are constant after
// NewDockerRunner; the one piece of mutable state, the jobs whose Build is running (which the
// sweep leaves alone), is guarded by mu_. Each container gets one log copier thread, always joined
// before Build returns, so nothing writes to `out` after Build has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/artifact.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/job/runner.h"
#include "internal/job/workspace.h"
#include "internal/logging/logger.h"
#include "internal/runner/distcc.h"
#include "internal/runner/docker_client.h"
#include "internal/runner/limits.h"
#include "internal/runner/options.h"
#include "internal/spec/spec.h"

namespace cvn::runner {

// A named-volume mount of the container's host configuration.
struct Mount {
  std::string Type{};  // "volume"
  std::string Source{};
  std::string Target{};
  std::string Subpath{};  // empty: the whole volume

  friend bool operator==(const Mount&, const Mount&) = default;
};

// What the runner sets of the engine's host configuration.
struct HostConfig {
  std::vector<std::string> Binds{};  // "source:target:options"
  std::vector<runner::Mount> Mounts{};
  std::string NetworkMode{};  // empty: the daemon's default network (left out)
  std::int64_t Memory = 0;
  std::int64_t NanoCpus = 0;   // left out when 0
  std::int64_t PidsLimit = 0;  // left out when 0

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// What the runner sets of the engine's container configuration.
struct ContainerConfig {
  std::string Image{};
  std::vector<std::string> Cmd{};
  std::vector<std::string> Entrypoint{};  // empty: the image's own (left out)
  std::vector<std::string> Env{};
  std::string WorkingDir{};
  std::string User{};  // empty: the image's default user (left out)
  bool AttachStdout = false;
  bool AttachStderr = false;
  std::map<std::string, std::string> Labels{};  // left out when empty

  friend bool operator==(const ContainerConfig&, const ContainerConfig&) = default;
};

// The JSON body of a container create request.
std::string CreateBody(const ContainerConfig& config, const HostConfig& host);

// "cvn-build-" + the job id in lower case; the sidecars add "-prime" and "-glue".
std::string containerName(std::string_view job_id);
std::string primeContainerName(std::string_view job_id);
std::string glueContainerName(std::string_view job_id);

// What to do about an image that could not be pulled: the PrivateImageHint of a builder
// platform that has one (macOS) for a name whose last part starts with its Image + ":" or whose
// last part before its first ":" ends in "-" + its Image; the general hint otherwise.
std::string pullHint(std::string_view image);

// Reads an image pull's progress stream to its end: every byte goes to `out` as it arrives, and
// each line (one JSON object) is checked for the engine's error. Errors, all "pull build image
// <image>: ...": the message of an error line; "could not read the rest of the pull progress:
// invalid JSON message" for a line that is not a JSON object, "...: unexpected EOF" for a cut-off
// last line, "...: <cause>" for a read error.
Status drainPull(std::string_view image, Reader& progress, job::Output& out);

// The labels of every container the runner creates: the server instance (Options::Instance) and
// the job.
inline constexpr std::string_view kInstanceLabel = "cvn.instance";
inline constexpr std::string_view kJobLabel = "cvn.job";

// Whether `name` is of the runner's naming for job `job_id`: containerName or one of its
// sidecars ("-ccache", "-prime", "-glue").
bool IsContainerOfJob(std::string_view name, std::string_view job_id);

// Which jobs are live, as the container sweep asks the store.
class LiveJobs {
 public:
  virtual ~LiveJobs() = default;
  // Whether job `id` is in a status that is not terminal. A job the store does not know is not
  // live (false, no error); an error means the answer is not known, and its containers stay.
  virtual Result<bool> JobLive(const Context& ctx, std::string_view id) = 0;
};

// The lowest Docker Engine API version that honours volume sub-paths.
inline constexpr std::string_view kVolumeSubpathAPIVersion = "1.45";

class DockerRunner final : public job::Runner, public job::EarlierAttemptRemover {
 public:
  DockerRunner(const DockerRunner&) = delete;
  DockerRunner& operator=(const DockerRunner&) = delete;

  // job::Runner:
  Result<std::vector<artifact::Ref>> Build(const Context& ctx, std::string_view job_id,
                                           const job::Workspace& workspace,
                                           const spec::BuildSpec& spec, job::Output& out) override;

  // job::EarlierAttemptRemover: force-removes every container that carries kJobLabel=`job_id`,
  // of this instance or of any other (only the label counts: a container of another job is never
  // touched), and lists them again until the engine lists none. Each removal is one line in
  // `out` ("removing a build container left by an earlier attempt: <name>") and, once the engine
  // no longer lists the container, one INFO line in the server log naming the job, the container
  // and the instance that made it. A removal the engine refuses fails with "could not remove
  // container <name> left by an earlier attempt" (the engine's reason goes to the server log
  // only: it may name paths on the engine's host); one the engine reports already under way is
  // waited for. Other errors: "look for containers of earlier attempts: <cause>", and the
  // context's own error, unwrapped, when it ends first.
  Status RemoveEarlierAttempts(const Context& ctx, std::string_view job_id,
                               job::Output& out) override;

  // Removes every container that carries this instance's label (kInstanceLabel), is of the
  // runner's naming for the job its kJobLabel names, and whose job is neither building in this
  // runner nor live in `jobs`; containers of other servers sharing the daemon, and any other
  // container, are never looked at. Returns how many it removed. A container whose job cannot be
  // told, or that cannot be removed, is logged and kept. Errors: "sweep containers: <cause>"
  // (the engine cannot list them), "sweep containers: no instance id" (a runner made without
  // NewDockerRunner's defaults), the context's error when it ends.
  Result<int> SweepContainers(const Context& ctx, LiveJobs& jobs);

  // The instance id the containers of this runner carry (Options::Instance as completed).
  const std::string& Instance() const { return options_.Instance; }
  // Drops the client's idle connections. Called at shut-down.
  void Close();
  // The daemon address in effect (environment and settings applied).
  const std::string& DaemonHost() const;
  // The daemon's version text ("20.10.24+dfsg1"). Like every call to the daemon it is bounded by
  // `ctx`: give it a deadline at start-up.
  Result<std::string> ServerVersion(const Context& ctx);

 private:
  friend Result<std::shared_ptr<DockerRunner>> NewDockerRunner(const Context& ctx, Options options);
  friend class DockerRunnerPeer;  // tests

  // One container of a build: the build container or a sidecar of a mono build. Label names it
  // in messages ("build", "nuget prime", "mono glue"); ExitPhrase leads the text of a non-zero
  // exit ("scons", "priming the NuGet cache", ...).
  struct ContainerRun {
    std::string Name;
    std::string Label;
    std::string JobID;
    ContainerConfig Config;
    runner::HostConfig HostConfig;
    std::string ExitPhrase;
    std::string WorkspaceDir{};  // measured by the disk watch; empty: not watched
  };

  // `options` as NewDockerRunner completed them.
  DockerRunner(std::shared_ptr<DockerClient> client, Options options);

  // The steps of Build.

  std::string imagePrefixFor(std::string_view platform) const;
  // The workspace mounts: binds for "bind" (the workspace at /src and, read-only at its own
  // path, only the job's worktree record of the engine mirror), the sub-path volume mount for
  // "volume". Errors:
  //   workspace "<workspace>" must be an absolute path to bind-mount
  //   no workspace volume configured (set build.workspace_volume, or build.workspace_mount to
  //     "bind")
  //   workspace mount "volume" needs Docker Engine API 1.45 or later for volume sub-paths, but
  //     the engine's API version in use is <version>; set build.workspace_mount to "bind"
  //   unknown workspace mount "<mount>"
  Status workspaceMounts(const job::Workspace& workspace, HostConfig* host) const;
  Result<HostConfig> hostConfig(const job::Workspace& workspace, std::string_view hosts) const;
  // The compiler cache (ccache.h): the build's namespace of the cache volume at /ccache, as a
  // volume sub-path when the engine's API has them, else bound from CCacheMountpoint.
  bool hasVolumeSubpaths() const;
  Status compilerCacheMount(const job::Workspace& workspace, HostConfig* host) const;
  // Runs the preparing container over the whole volume (kCompilerCachePrepareScript) under the
  // name containerName + "-ccache". Errors as for a sidecar; the exit phrase is "preparing the
  // compiler cache".
  Status prepareCompilerCache(const Context& ctx, std::string_view job_id, std::string_view image,
                              const job::Workspace& workspace, job::Output& out) const;
  Result<HostConfig> primeHostConfig(const job::Workspace& workspace) const;
  Result<HostConfig> glueHostConfig(const job::Workspace& workspace, std::string_view hosts) const;
  std::vector<std::string> buildEnv(std::string_view hosts, std::string_view suffix) const;
  ContainerConfig containerConfig(std::string_view image, std::string_view hosts,
                                  std::string_view suffix, const spec::BuildSpec& spec) const;
  std::string nugetPackagesPath() const;
  std::string DistccHostsFor(const Context& ctx, job::Output& out,
                             const spec::BuildSpec& spec) const;
  int DistccJobsFor(std::string_view hosts) const;

  Status ensureImage(const Context& ctx, std::string_view image, job::Output& out) const;
  Status removeStaleContainer(const Context& ctx, std::string_view name, job::Output& out) const;
  Result<std::vector<artifact::Ref>> collect(const Context& ctx, std::string_view job_id,
                                             std::string_view container_id,
                                             const spec::BuildSpec& spec, job::Output& out) const;

  Status primeNuGet(const Context& ctx, std::string_view job_id, std::string_view image,
                    job::Output& out, const job::Workspace& workspace,
                    const spec::BuildSpec& spec) const;
  Status generateMonoGlue(const Context& ctx, std::string_view job_id, std::string_view image,
                          std::string_view hosts, const job::Workspace& workspace,
                          const spec::BuildSpec& spec, job::Output& out) const;
  // Removes a sidecar left by an earlier attempt, then runs it (RunContainer).
  Status runSidecar(const Context& ctx, job::Output& out, const ContainerRun& sidecar) const;
  // Creates, starts and follows one container until it stops, then runs `after` (when set) on
  // the stopped container; the container is removed on every way out. A wait that fails
  // returns the context's error when the context has ended; `join_logs_on_wait_error` first
  // waits for the log stream to end.
  Status RunContainer(const Context& ctx, job::Output& out, const ContainerRun& run,
                      bool join_logs_on_wait_error,
                      const std::function<Status(std::string_view id)>& after) const;

  // Creates the container of `run` with the runner's labels, on a context that `ctx` ending does
  // not cancel (bounded by a time-out of its own), and gives its id. When `ctx` has ended by
  // then the container is made all the same and the caller removes it. Without the engine's
  // answer (no connection, a broken one, the time-out) the container may exist under an id
  // nobody knows: it is removed by name here. Errors: "create <label> container: <cause>", the
  // cause being the context's error whenever `ctx` has ended (Is(err, ErrCanceled) holds).
  Result<std::string> CreateContainer(const Context& ctx, job::Output& out,
                                      const ContainerRun& run) const;

  // Tests: called with the container's name at each step of RunContainer: "create" (before the
  // create request), "start" (created, before it is started), "run" (started and followed,
  // before the wait). Set before the first Build.
  void Step(std::string_view container, std::string_view what) const {
    if (step_hook_) step_hook_(container, what);
  }

  // Marks job `job_id` as building in this runner from construction to destruction, so the
  // sweep leaves its containers alone even when the store already calls it ended.
  class Building {
   public:
    Building(DockerRunner& runner, std::string_view job_id);
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    ~Building();

   private:
    DockerRunner& runner_;
    std::string job_id_;
  };
  bool IsBuilding(std::string_view job_id) const;

  const logging::Logger& logger() const { return options_.Log; }

  // The disk watch of one running container (limits.h), or null when no disk limit applies.
  // `stop` ends the container's run; the watch writes the process-limit note to `out`.
  std::unique_ptr<LimitWatch> WatchLimits(const Context& ctx, const ContainerRun& run,
                                          std::string_view id, std::function<void()> stop,
                                          job::Output& out) const;

  // Constant after construction.
  const std::shared_ptr<DockerClient> client_;
  const Options options_;
  // Tests only (DockerRunnerPeer::OnStep); set before the first Build, constant afterwards.
  std::function<void(std::string_view container, std::string_view what)> step_hook_;

  mutable std::mutex mu_;
  // The jobs whose Build is running, each with the number of its Builds (a job whose lease
  // lapsed can run twice at once). Protected by mu_.
  std::map<std::string, int, std::less<>> building_;
};

// Connects to the daemon (see docker_client.h for how its address and API version are chosen)
// and pings it under a 10 s time-out. Errors: "docker client: <cause>", "ping docker daemon at
// <host>: <cause>" (the daemon address), "instance id: <cause>". Jobs <= 0 becomes the number of
// usable CPUs; an empty WorkspaceMount becomes "volume"; a null Resolver the system's; an empty
// Instance the one kept in DataDir (instance.h), or without a DataDir a random one of this
// runner's own.
Result<std::shared_ptr<DockerRunner>> NewDockerRunner(const Context& ctx, Options options);

}  // namespace cvn::runner
