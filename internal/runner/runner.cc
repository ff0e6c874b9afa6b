/*
 * Runs a job's build in Docker containers and returns the artifacts collected from the main one.
 * NewDockerRunner connects to the engine and completes the options. Build then settles the spec,
 * image and mounts, clears leftovers, prepares the compiler cache, runs the two mono sidecars
 * where needed and last the build container. Each of these containers passes through RunContainer,
 * which creates it, guards its removal, follows its log, watches its limits and waits for it.
 * Build and SweepContainers share the map of jobs being built, under the runner's mutex, so that
 * the sweep leaves running builds alone.
 */
#include "internal/runner/runner.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/ccache.h"
#include "internal/runner/docker_errors.h"
#include "internal/runner/instance.h"
#include "internal/runner/log_copier.h"
#include "internal/runner/scons.h"

namespace cvn::runner {

namespace {

using namespace std::chrono_literals;

// Bounds the request for the compiler cache volume at start-up as well as the ping.
constexpr auto kPingTimeout = 10s;
// Counted from the start of a removal, under a context detached from the build's, so a cancelled
// build still has this long to take its container away.
constexpr auto kRemoveTimeout = 30s;
// A create makes the container's file system first, which under a copying storage driver is a
// copy of the whole image: seconds, more on a loaded engine. Its time-out only guards against an
// engine that never answers; a cancelled build waits for the create, however long it takes.
constexpr auto kCreateTimeout = 5min;

// Gives a path's last component without trailing slashes: "/work/ab12//" gives "ab12", and a path
// without a slash comes back whole. The loop stops at one character, so "/" keeps its slash and
// gives "".
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Without volume sub-paths the runner binds each build's namespace from the cache volume's
// directory on the engine's host: the volume is made (or found) once here and its mount point
// kept. Errors: "compiler cache volume <name>: <cause>", and a volume without a mount point (a
// driver that is not local).
Status findCompilerCacheMountpoint(const Context& ctx, DockerClient& client, Options* options) {
  // Nothing to look up without a cache volume, with a directory already given, or on an engine
  // with sub-paths, where compilerCacheMount names the volume itself.
  if (options->CCacheVolume.empty() || !options->CCacheMountpoint.empty() ||
      CompareAPIVersions(client.APIVersion(), kVolumeSubpathAPIVersion) >= 0) {
    return OkStatus();
  }
  const auto failed = [&](Error err) {
    return Wrap(std::move(err),
                fmt::format("compiler cache volume {}", Quote(options->CCacheVolume)));
  };
  std::string body;
  JsonWriter w(&body);
  // The name alone is sent, which leaves the driver and its options to the engine's defaults.
  w.BeginObject().Key("Name").String(options->CCacheVolume).EndObject();
  IgnoreError(w.Finish(), "only NaN or infinities fail, and the body holds no number");
  auto [create_ctx, cancel] = WithTimeout(ctx, kPingTimeout);
  Result<HttpResponse> made = client.Do(
      create_ctx, DockerClient::Call{.Method = "POST", .Path = "/volumes/create", .Body = body});
  if (!made) return failed(made.error());
  std::string mountpoint;
  try {
    const nlohmann::json doc = nlohmann::json::parse(made->body);
    // A missing or non-string mount point leaves the string empty, and the test for a leading
    // slash below then turns it into the error.
    if (auto m = doc.find("Mountpoint"); m != doc.end() && m->is_string()) {
      mountpoint = m->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return failed(Error(fmt::format("read the engine's answer: {}", e.what())));
  }
  if (!mountpoint.starts_with('/')) {
    return failed(Error(fmt::format(
        "no directory on the engine's host to bind namespaces from, and the engine's API version "
        "in use ({}) has no volume sub-paths (Docker Engine API {} or later)",
        client.APIVersion(), kVolumeSubpathAPIVersion)));
  }
  options->CCacheMountpoint = std::move(mountpoint);
  return OkStatus();
}

}  // namespace

// Serialises both records into the one JSON object a container create takes. The engine expects
// the host settings nested under "HostConfig", so the first of the two closing EndObject calls
// ends that inner object and the second the whole body.
std::string CreateBody(const ContainerConfig& c, const HostConfig& h) {
  std::string body;
  JsonWriter w(&body);
  w.BeginObject();
  w.Key("Image").String(c.Image);
  w.Key("Cmd").Strings(c.Cmd);
  w.OptStrings("Entrypoint", c.Entrypoint);
  w.Key("Env").Strings(c.Env);
  w.Key("WorkingDir").String(c.WorkingDir);
  w.OptString("User", c.User);
  // Without a terminal the engine sends stdout and stderr as multiplexed frames, the form the log
  // copier takes apart; with one it would send a raw stream.
  w.Key("Tty").Bool(false);
  w.Key("AttachStdout").Bool(c.AttachStdout);
  w.Key("AttachStderr").Bool(c.AttachStderr);
  w.OptStringMap("Labels", c.Labels);
  w.Key("HostConfig").BeginObject();
  w.OptStrings("Binds", h.Binds);
  if (!h.Mounts.empty()) {
    w.Key("Mounts").BeginArray();
    for (const Mount& m : h.Mounts) {
      w.BeginObject();
      w.Key("Type").String(m.Type).Key("Source").String(m.Source).Key("Target").String(m.Target);
      // Mounts without a sub-path get the whole volume, as the NuGet volume and the cache
      // preparation do.
      if (!m.Subpath.empty()) {
        w.Key("VolumeOptions").BeginObject().Key("Subpath").String(m.Subpath).EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.OptString("NetworkMode", h.NetworkMode);
  // Written even when it is 0, which the engine takes as no limit.
  w.Key("Memory").Int(h.Memory);
  w.OptInt("NanoCpus", h.NanoCpus);
  w.OptInt("PidsLimit", h.PidsLimit);
  w.EndObject();
  w.EndObject();
  IgnoreError(w.Finish(), "only NaN or infinities fail, and a container body holds no double");
  return body;
}

// Job "AB12" gives "cvn-build-ab12", and the sidecars add a suffix to it. IsContainerOfJob
// rebuilds the name from the job label, so both must keep to the same spelling.
std::string containerName(std::string_view job_id) { return "cvn-build-" + AsciiLower(job_id); }
std::string primeContainerName(std::string_view job_id) { return containerName(job_id) + "-prime"; }
std::string glueContainerName(std::string_view job_id) { return containerName(job_id) + "-glue"; }

// Compares what follows the base name exactly, because one job id may begin with another: for job
// "ab", "cvn-build-ab-glue" leaves "-glue" and matches, while "cvn-build-abc" leaves "c" and does
// not. A new kind of sidecar needs its suffix in this list, or the sweep passes over its
// containers.
bool IsContainerOfJob(std::string_view name, std::string_view job_id) {
  const std::string base = containerName(job_id);
  if (!name.starts_with(base)) return false;
  const std::string_view rest = name.substr(base.size());
  return rest.empty() || rest == "-ccache" || rest == "-prime" || rest == "-glue";
}

// Chooses the advice for a failed pull: the hint of the platform row whose image the reference
// names, or else the general one. A row's image may stand alone after the last slash ("reg/x:4")
// or follow a prefix with a hyphen ("reg/cvn-x:4"), hence the two tests below.
std::string pullHint(std::string_view image) {
  std::string_view last = image;
  // A registry host can carry a port, so the tag's colon is looked for after the last slash:
  // "host:5000/cvn-x:4" gives the repository name "cvn-x", not "host".
  if (const std::size_t slash = image.rfind('/'); slash != std::string_view::npos) {
    last = image.substr(slash + 1);
  }
  const std::string_view repo = last.substr(0, last.find(':'));
  for (const BuilderPlatform& row : BuilderPlatforms()) {
    if (row.PrivateImageHint.empty()) continue;
    if (last.starts_with(fmt::format("{}:", row.Image)) ||
        repo.ends_with(fmt::format("-{}", row.Image))) {
      return std::string(row.PrivateImageHint);
    }
  }
  return "build it with scripts/builder-images.sh, check build.image_prefix and build.image_tag "
         "match the tags it produced, and check build.registry if the registry is private";
}

// Returns a runner whose options are complete. The ping comes before the volume lookup, so a
// daemon that does not answer is reported as that and not as a cache volume failure. Once the
// client exists, each failing step closes it before returning.
Result<std::shared_ptr<DockerRunner>> NewDockerRunner(const Context& ctx, Options options) {
  const ClientConfig config =
      ResolveClientConfig(ProcessEnv(), options.Host, options.TLSCertPath, options.APIVersion);
  Result<std::shared_ptr<DockerClient>> client = DockerClient::New(config);
  if (!client) return Wrap(client.error(), "docker client");
  {
    auto [ping_ctx, cancel] = WithTimeout(ctx, kPingTimeout);
    Status st = (*client)->Ping(ping_ctx);
    if (!st) {
      (*client)->Close();
      return Wrap(st.error(), fmt::format("ping docker daemon at {}", (*client)->DaemonHost()));
    }
  }
  if (options.Jobs <= 0) options.Jobs = UsableCPUs();
  if (options.WorkspaceMount.empty()) options.WorkspaceMount = std::string(kWorkspaceMountVolume);
  if (!options.Resolver) options.Resolver = SystemResolver();
  // Replaced here so that WatchLimits can pass the interval on unchecked; a zero one would leave
  // no pause between rounds.
  if (options.LimitInterval <= options.LimitInterval.zero()) {
    options.LimitInterval = kLimitWatchInterval;
  }
  if (Status st = findCompilerCacheMountpoint(ctx, **client, &options); !st) {
    (*client)->Close();
    return st.error();
  }
  // An id kept in the data directory outlives the process, so a restarted server can sweep the
  // containers its predecessor left. A fresh one matches just the containers this runner makes.
  if (options.Instance.empty()) {
    Result<std::string> id =
        options.DataDir.empty() ? NewInstanceID() : LoadInstanceID(options.DataDir);
    if (!id) {
      (*client)->Close();
      return Wrap(id.error(), "instance id");
    }
    options.Instance = std::move(*id);
  }
  return std::shared_ptr<DockerRunner>(new DockerRunner(std::move(*client), std::move(options)));
}

DockerRunner::DockerRunner(std::shared_ptr<DockerClient> client, Options options)
    : client_(std::move(client)), options_(std::move(options)) {}

// Accepts a runner without a client, as workspaceMounts and hasVolumeSubpaths do; DaemonHost and
// ServerVersion need one.
void DockerRunner::Close() {
  if (client_) client_->Close();
}

const std::string& DockerRunner::DaemonHost() const { return client_->DaemonHost(); }

Result<std::string> DockerRunner::ServerVersion(const Context& ctx) {
  return client_->ServerVersion(ctx);
}

// A platform whose row has a private image hint takes the macOS prefix, provided one is
// configured. An unknown platform falls back to the common prefix here, without an error.
std::string DockerRunner::imagePrefixFor(std::string_view platform) const {
  const BuilderPlatform* row = BuilderPlatformFor(platform);
  if (row != nullptr && !row->PrivateImageHint.empty() && !options_.MacOSImagePrefix.empty()) {
    return options_.MacOSImagePrefix;
  }
  return options_.ImagePrefix;
}

namespace {

// The worktree record that the workspace's .git file ("gitdir: <path>") names, when it is a
// directory right below <mirror>/worktrees/ whose name holds no ".", ":" or "," that could read
// as something else in a bind specification; "" otherwise.
std::string WorktreeRecord(const job::Workspace& ws) {
  if (ws.Mirror.empty()) return "";
  // A workspace whose .git cannot be read as a file simply has no record to bind; that does not
  // fail the build.
  Result<std::string> text = ReadFile(ws.Dir + "/.git", 4096);
  if (!text) return "";
  std::string_view line = TrimAsciiSpace(*text);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!line.starts_with(kPrefix)) return "";
  line.remove_prefix(kPrefix.size());
  const std::string base = ws.Mirror + "/worktrees/";
  // With mirror "/m", "gitdir: /m/worktrees/ab12" leaves the name "ab12" and returns the whole
  // path. A path outside that directory returns "".
  if (!line.starts_with(base)) return "";
  const std::string_view name = line.substr(base.size());
  // A slash would reach below a single record, a colon separates the fields of a bind and a comma
  // its options. Of dots, just a leading one is refused, which covers "." and ".."; "job.1"
  // passes.
  if (name.empty() || name.find_first_of("/:,\n") != std::string_view::npos ||
      name.starts_with('.')) {
    return "";
  }
  return std::string(line);
}

}  // namespace

// Appends the workspace to `host` as /src, through a bind or a volume sub-path depending on the
// configured mode. An error leaves `host` without a workspace, so callers must not go on to create
// a container from it.
Status DockerRunner::workspaceMounts(const job::Workspace& ws, HostConfig* host) const {
  const std::string mode = options_.WorkspaceMount.empty() ? std::string(kWorkspaceMountVolume)
                                                           : options_.WorkspaceMount;
  if (mode == kWorkspaceMountBind) {
    if (!ws.Dir.starts_with('/')) {
      return Error(
          fmt::format("workspace {} must be an absolute path to bind-mount", Quote(ws.Dir)));
    }
    // The "z" option gives the directory a shared SELinux label, which lets the sidecars and the
    // build container use it one after another.
    host->Binds.push_back(ws.Dir + ":/src:z");
    // Of the engine mirror, a build sees only its own worktree record (the directory the
    // workspace's .git file names, where an engine's build scripts read HEAD): never the
    // mirror's configuration, its objects or the records of other jobs.
    if (std::string record = WorktreeRecord(ws); !record.empty()) {
      // Bound at the same path as on the host, because the .git file names the record by that
      // absolute path and is read unchanged inside the container.
      host->Binds.push_back(record + ":" + record + ":z,ro");
    }
    return OkStatus();
  }
  if (mode == kWorkspaceMountVolume) {
    if (options_.WorkspaceVolume.empty()) {
      return Error(
          "no workspace volume configured (set build.workspace_volume, or build.workspace_mount "
          "to \"bind\")");
    }
    // Engines before API 1.45 ignore the sub-path without a word and mount the whole volume,
    // with every other job's tree in it: refuse rather than build in the wrong tree.
    const std::string version = client_ ? client_->APIVersion() : std::string();
    if (CompareAPIVersions(version, kVolumeSubpathAPIVersion) < 0) {
      return Error(fmt::format(
          "workspace mount \"volume\" needs Docker Engine API {} or later for volume sub-paths, "
          "but the engine's API version in use is {}; set build.workspace_mount to \"bind\"",
          kVolumeSubpathAPIVersion, version));
    }
    // Only the last component is used, so the volume's root has to be the directory that holds the
    // workspaces: "/data/work/ab12" is mounted as sub-path "ab12".
    host->Mounts.push_back(Mount{.Type = "volume",
                                 .Source = options_.WorkspaceVolume,
                                 .Target = "/src",
                                 .Subpath = LastElement(ws.Dir)});
    return OkStatus();
  }
  return Error(fmt::format("unknown workspace mount {}", Quote(mode)));
}

// Gathers mounts, network and resource limits for the build container; glueHostConfig starts from
// the same settings. `hosts` is the distcc host list already looked up, since the network mode
// depends on it.
Result<HostConfig> DockerRunner::hostConfig(const job::Workspace& ws,
                                            std::string_view hosts) const {
  HostConfig host;
  CVN_RETURN_IF_ERROR(workspaceMounts(ws, &host));
  CVN_RETURN_IF_ERROR(compilerCacheMount(ws, &host));
  // Compile servers have to be reached over the network; a build without them gets none.
  host.NetworkMode = hosts.empty() ? "none" : "bridge";
  host.Memory = options_.Memory;
  // The engine counts in billionths of a CPU: 1.5 becomes 1500000000, and a fraction of a
  // billionth is cut off.
  if (options_.CPUs > 0) host.NanoCpus = static_cast<std::int64_t>(std::trunc(options_.CPUs * 1e9));
  host.PidsLimit = options_.PidsLimit;
  return host;
}

bool DockerRunner::hasVolumeSubpaths() const {
  // Without a client the answer is no, which sends compilerCacheMount to the bind.
  return client_ && CompareAPIVersions(client_->APIVersion(), kVolumeSubpathAPIVersion) >= 0;
}

// Gives the build its own namespace of the cache volume as /ccache, by sub-path or by bind. This
// merely records the mount; Build runs prepareCompilerCache on the whole volume before a container
// that uses it is created.
Status DockerRunner::compilerCacheMount(const job::Workspace& ws, HostConfig* host) const {
  if (options_.CCacheVolume.empty()) return OkStatus();
  const std::string subpath = CompilerCacheSubpath(CompilerCacheNamespace(ws));
  if (hasVolumeSubpaths()) {
    host->Mounts.push_back(Mount{.Type = "volume",
                                 .Source = options_.CCacheVolume,
                                 .Target = "/ccache",
                                 .Subpath = subpath});
    return OkStatus();
  }
  // Without sub-paths the namespace's directory is bound from the volume's place on the engine's
  // host; mounting the whole volume would hand the build every other namespace.
  if (options_.CCacheMountpoint.empty()) {
    return Error(fmt::format(
        "compiler cache volume {} has no known directory on the engine's host, and the engine's "
        "API version in use ({}) has no volume sub-paths (Docker Engine API {} or later)",
        Quote(options_.CCacheVolume), client_ ? client_->APIVersion() : std::string(),
        kVolumeSubpathAPIVersion));
  }
  // With mount point "/vols/cc/_data" and sub-path "ns", this binds "/vols/cc/_data/ns". The path
  // is resolved by the engine on its own host, not in the server's file system.
  host->Binds.push_back(options_.CCacheMountpoint + "/" + subpath + ":/ccache:z");
  return OkStatus();
}

// Runs a short container as root, without network, over the whole cache volume before the build
// container sees its part of it. It uses the build image, which ensureImage has made present.
// WorkspaceDir stays empty, so WatchLimits starts no watch for it.
Status DockerRunner::prepareCompilerCache(const Context& ctx, std::string_view job_id,
                                          std::string_view image, const job::Workspace& ws,
                                          job::Output& out) const {
  if (options_.CCacheVolume.empty()) return OkStatus();
  // The shell takes the word after the script as $0, here "cvn-ccache", and the three Cmd values
  // as $1 to $3: the namespace, the default limit and the container user. Their order must match
  // what the script expects.
  ContainerRun s{
      .Name = containerName(job_id) + "-ccache",
      .Label = "compiler cache",
      .JobID = std::string(job_id),
      .Config =
          ContainerConfig{.Image = std::string(image),
                          .Cmd = {CompilerCacheNamespace(ws),
                                  std::string(kCompilerCacheDefaultLimit), options_.ContainerUser},
                          .Entrypoint = {"/bin/sh", "-c", std::string(kCompilerCachePrepareScript),
                                         "cvn-ccache"},
                          .Env = {"NO_COLOR=1"},
                          .WorkingDir = "/",
                          .User = "0:0",
                          .AttachStdout = true,
                          .AttachStderr = true},
      .HostConfig = runner::HostConfig{.Mounts = {Mount{.Type = "volume",
                                                        .Source = options_.CCacheVolume,
                                                        .Target = "/ccache"}},
                                       .NetworkMode = "none",
                                       .PidsLimit = options_.PidsLimit},
      .ExitPhrase = "preparing the compiler cache"};
  return runSidecar(ctx, out, s);
}

// Builds the environment that the build container and the glue container have in common;
// generateMonoGlue adds its own variables to the result.
std::vector<std::string> DockerRunner::buildEnv(std::string_view hosts,
                                                std::string_view suffix) const {
  std::vector<std::string> env = {"NO_COLOR=1"};
  if (!options_.CCacheVolume.empty()) {
    // CCACHE_DIR is where compilerCacheMount puts the namespace. CCACHE_BASEDIR lets ccache turn
    // absolute paths below /src into relative ones, and CCACHE_NOHASHDIR keeps the working
    // directory out of the hash, so neither costs cache hits.
    env.insert(env.end(), {"CCACHE_DIR=/ccache", "CCACHE_BASEDIR=/src", "CCACHE_NOHASHDIR=1"});
  }
  if (!hosts.empty()) env.push_back(fmt::format("CVN_DISTCC_HOSTS={}", hosts));
  if (!suffix.empty()) env.push_back(fmt::format("CVN_MONO_VERSION_SUFFIX={}", suffix));
  return env;
}

// The build and the glue phase both take their SCons job count from here, each with its own host
// list.
int DockerRunner::DistccJobsFor(std::string_view hosts) const {
  return distccJobs(options_.Distcc, options_.Jobs, hosts);
}

// Describes the main build container: the SCons arguments become its Cmd, run in /src as the
// configured user. Job count and environment both follow from `hosts`, which must be the list
// given to hostConfig, or the container could get servers without a network.
ContainerConfig DockerRunner::containerConfig(std::string_view image, std::string_view hosts,
                                              std::string_view suffix,
                                              const spec::BuildSpec& spec) const {
  ContainerConfig c;
  c.Image = std::string(image);
  c.Cmd = SConsArgs(DistccJobsFor(hosts), spec);
  if (logging::Enabled(&options_.Log)) {
    logger().Trace("scons", {{"image", image}, {"argv", JoinSkippingLeadingEmpty(c.Cmd, " ")}});
  }
  c.Env = buildEnv(hosts, suffix);
  c.WorkingDir = "/src";
  c.User = options_.ContainerUser;
  c.AttachStdout = true;
  c.AttachStderr = true;
  return c;
}

// Returns the distcc host list for `spec`; an empty one means the compile stays local. Build asks
// twice for a mono job, as the glue phase compiles for another target than the build itself may.
std::string DockerRunner::DistccHostsFor(const Context& ctx, job::Output& out,
                                         const spec::BuildSpec& spec) const {
  // The notes arrive without a line break, so one is added here to keep them on lines of their own
  // in the build output.
  const NoteFunc note = [&out](std::string_view text) { out.Write(fmt::format("{}\n", text)); };
  std::shared_ptr<runner::Resolver> resolver =
      options_.Resolver ? options_.Resolver : SystemResolver();
  return distccHosts(ctx, options_.Distcc, *resolver, options_.Log, note, spec);
}

// Frees the container's name before a create. The engine allows one container per name, so one
// left by an interrupted attempt at the same job would make the create fail with a conflict.
Status DockerRunner::removeStaleContainer(const Context& ctx, std::string_view name,
                                          job::Output& out) const {
  // Inspecting first keeps the message below out of the log when there is nothing to remove.
  Status found = client_->ContainerInspect(ctx, name);
  if (!found) {
    if (IsNotFound(found.error())) return OkStatus();
    return Wrap(found.error(), "look for a leftover build container");
  }
  out.Write(fmt::format("removing a build container left by an earlier attempt: {}\n", name));
  Status removed = client_->ContainerRemove(ctx, name);
  // A container that vanished between the inspect and the removal counts as removed.
  if (!removed && !IsNotFound(removed.error())) {
    return Wrap(removed.error(), "remove the build container left by an earlier attempt");
  }
  return OkStatus();
}

// Pulls the image if the engine does not have it. An image that is present is used as it stands,
// with no look for a newer one under the same tag.
Status DockerRunner::ensureImage(const Context& ctx, std::string_view image,
                                 job::Output& out) const {
  Status present = client_->ImageInspect(ctx, image);
  if (present) return OkStatus();
  // Only a missing image leads to a pull; another failure says nothing about whether the image is
  // there, so it is returned.
  if (!IsNotFound(present.error())) {
    return Wrap(present.error(), fmt::format("inspect build image {}", image));
  }
  out.Write(fmt::format("build image {} not present; pulling\n", image));
  logger().Info("pulling build image", {{"image", image}});
  const auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<ReadCloser>> progress =
      client_->ImagePull(ctx, image, options_.RegistryAuth);
  if (!progress) {
    return Wrap(progress.error(),
                fmt::format("build image {} is not present and could not be pulled ({})", image,
                            pullHint(image)));
  }
  // A pull that has started can still fail: the engine reports that inside the progress stream, so
  // the stream has to be read to its end before the image counts as present.
  Status st = drainPull(image, **progress, out);
  IgnoreError((*progress)->Close(), "the pull's own status is the one to report");
  // Tested after the Close above, so the stream is closed on success and on failure alike.
  if (!st) return st;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  logger().Info("build image ready",
                {{"image", image},
                 {"elapsed", RoundDuration(std::chrono::duration_cast<Duration>(elapsed),
                                           std::chrono::duration_cast<Duration>(1s))}});
  return OkStatus();
}

// Copies the pull's progress to the output and looks for an error in it. Reads do not stop at line
// ends, so `pending` carries an unfinished line over: after the chunk `{"a":1}\r\n{"b"` the first
// object is checked and `{"b"` waits for the rest. The first error found ends the reading and is
// returned.
Status drainPull(std::string_view image, Reader& progress, job::Output& out) {
  // The daemon sends one JSON object per line ("\r\n" between them). Every byte goes to the
  // build output as it arrives; each complete line is checked for an error message.
  const auto failed = [&](Error err) {
    return Wrap(std::move(err), fmt::format("pull build image {}", image));
  };
  // `unreadable` tells why a line that is not JSON at all cannot be read.
  const auto check = [&](std::string_view line, std::string_view unreadable) -> Status {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Covers blank lines, and at the end of the stream an empty remainder, which is the normal
    // case.
    if (line.empty()) return OkStatus();
    nlohmann::json msg;
    try {
      msg = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
      return failed(
          Error(fmt::format("could not read the rest of the pull progress: {}", unreadable)));
    }
    // Text such as `12` parses as JSON but is no message, so it fails like an unreadable line.
    if (!msg.is_object()) {
      return failed(Error("could not read the rest of the pull progress: invalid JSON message"));
    }
    // The message in errorDetail is preferred; the plain "error" string below serves when that is
    // missing or empty.
    if (auto d = msg.find("errorDetail"); d != msg.end() && d->is_object()) {
      if (auto m = d->find("message");
          m != d->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        return failed(Error(m->get<std::string>()));
      }
    }
    if (auto e = msg.find("error");
        e != msg.end() && e->is_string() && !e->get_ref<const std::string&>().empty()) {
      return failed(Error(e->get<std::string>()));
    }
    return OkStatus();
  };

  std::string pending;
  char buf[32 << 10];
  for (;;) {
    Result<std::size_t> n = progress.Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      return failed(Wrap(n.error(), "could not read the rest of the pull progress"));
    }
    // A read of zero bytes is the end of the stream; what is left in `pending` is checked after
    // the loop.
    if (*n == 0) break;
    const std::string_view chunk(buf, *n);
    // Written before the check, so the line that makes the pull fail is in the build log too.
    out.Write(chunk);
    pending.append(chunk);
    std::size_t start = 0;
    // `start` moves past each complete line, and the text is erased once after the loop, which
    // leaves just the unfinished tail.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      CVN_RETURN_IF_ERROR(
          check(std::string_view(pending).substr(start, nl - start), "invalid JSON message"));
    }
    pending.erase(0, start);
  }
  // A last object without its line break is fine when it is whole; a cut-off one is not.
  return check(TrimAsciiSpace(pending), "unexpected EOF");
}

namespace {

// Force-removes the container called `name`, whose id is not known, with a context of its own.
// No such container is no error: nothing was made. A removal that fails leaves a warning in the
// build output, and the container to the sweep.
void RemoveByName(DockerClient& client, const Context& ctx, job::Output& out,
                  std::string_view label, std::string_view name) {
  // The build's context may already have ended when this runs, and a request under it would fail
  // at once; the time-out bounds the call instead.
  auto [remove_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kRemoveTimeout);
  Status removed = client.ContainerRemove(remove_ctx, name);
  if (!removed && !IsNotFound(removed.error())) {
    out.Write(fmt::format("warning: could not remove {} container {}: {}\n", label, name,
                          removed.error().Text()));
  }
}

// Removes a created container on every way out of a build step, with a context of its own, and
// then joins its log copier: the removal also ends a stream that is still being followed. A
// removal that fails leaves a warning in the build output.
class ContainerGuard {
 public:
  // `label` and `name` are kept as views, so the strings behind them must outlive the guard.
  // RunContainer passes those of its `run` parameter, which does.
  ContainerGuard(DockerClient& client, const Context& ctx, std::string id, job::Output& out,
                 std::string_view label, std::string_view name)
      : client_(client),
        ctx_(WithoutCancel(ctx)),
        id_(std::move(id)),
        out_(out),
        label_(label),
        name_(name) {}
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  // Removes before joining, because a join first could wait on a container that is still running.
  // The warning is written after the join, when the copier no longer writes to the same output.
  ~ContainerGuard() {
    auto [remove_ctx, cancel] = WithTimeout(ctx_, kRemoveTimeout);
    Status removed = client_.ContainerRemove(remove_ctx, id_);
    IgnoreError(copier.Join(),
                "the step reports an early end of the copy itself, or has a failure of its own");
    if (!removed) {
      out_.Write(fmt::format("warning: could not remove {} container {}: {}\n", label_, name_,
                             removed.error().Text()));
    }
  }

  // Public so that RunContainer can start and join it. If the step fails before the logs are
  // attached, the copier was not started and the destructor's Join returns at once.
  LogCopier copier;

 private:
  DockerClient& client_;
  Context ctx_;
  std::string id_;
  job::Output& out_;
  std::string_view label_;
  std::string_view name_;
};

}  // namespace

// Counts instead of setting a flag: when two builds of one job overlap, the count goes from 2 to 1
// as the first ends, and the job stays marked until the second does.
DockerRunner::Building::Building(DockerRunner& runner, std::string_view job_id)
    : runner_(runner), job_id_(job_id) {
  std::lock_guard lock(runner_.mu_);
  ++runner_.building_[job_id_];
}

// Erases the entry at zero, so IsBuilding can test for mere presence and finished jobs do not pile
// up in the map.
DockerRunner::Building::~Building() {
  std::lock_guard lock(runner_.mu_);
  if (auto it = runner_.building_.find(job_id_);
      it != runner_.building_.end() && --it->second == 0) {
    runner_.building_.erase(it);
  }
}

bool DockerRunner::IsBuilding(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  return building_.contains(job_id);
}

// Runs a whole build and returns the references of the collected artifacts. The first step that
// fails ends it with that step's error. Configuration problems surface before the image pull, so a
// wrong mount setting does not cost a download.
Result<std::vector<artifact::Ref>> DockerRunner::Build(const Context& ctx, std::string_view job_id,
                                                       const job::Workspace& workspace,
                                                       const spec::BuildSpec& requested,
                                                       job::Output& out) {
  // Has to stay ahead of the steps that create containers: it is then destroyed last, after their
  // removal, and the sweep relies on the mark for that whole time.
  const Building building(*this, job_id);
  if (!options_.Store) return Error("runner: no artifact store configured");
  // From here on `spec` counts, not `requested`.
  CVN_ASSIGN_OR_RETURN(spec::BuildSpec spec, workspaceSpec(workspace, requested));
  CVN_ASSIGN_OR_RETURN(std::string image,
                       runner::ImageTag(imagePrefixFor(spec.Platform), options_.ImageTag,
                                        spec.Platform, spec.Runtime));
  // Looked up before hostConfig, which gives the container a network only if the list is not
  // empty.
  const std::string hosts = DistccHostsFor(ctx, out, spec);
  CVN_ASSIGN_OR_RETURN(HostConfig host, hostConfig(workspace, hosts));
  CVN_RETURN_IF_ERROR(ensureImage(ctx, image, out));
  const std::string name = containerName(job_id);
  // A leftover may still be running on this workspace, so it goes before the preparation and the
  // mono steps begin.
  CVN_RETURN_IF_ERROR(removeStaleContainer(ctx, name, out));
  CVN_RETURN_IF_ERROR(prepareCompilerCache(ctx, job_id, image, workspace, out));

  // The order matters: the prime container fills the NuGet packages and the glue container then
  // finds them under the same path. Both run the glue image, whichever platform the job targets.
  if (spec.Runtime == spec::kRuntimeMono) {
    const std::string glue_image = GlueImageTag(options_.ImagePrefix, options_.ImageTag);
    CVN_RETURN_IF_ERROR(ensureImage(ctx, glue_image, out));
    CVN_RETURN_IF_ERROR(primeNuGet(ctx, job_id, glue_image, out, workspace, spec));
    // This copy serves the host lookup alone, since the glue phase compiles for Linux on x86_64.
    // generateMonoGlue still receives the job's own spec for its SCons arguments.
    spec::BuildSpec glue_spec = spec;
    glue_spec.Platform = spec::kPlatformLinuxBSD;
    glue_spec.Arch = spec::kArchX86_64;
    const std::string glue_hosts = DistccHostsFor(ctx, out, glue_spec);
    CVN_RETURN_IF_ERROR(
        generateMonoGlue(ctx, job_id, glue_image, glue_hosts, workspace, spec, out));
  }

  // The glue phase gets its suffix from the same function and arguments, which keeps the two
  // phases' versions alike.
  const std::string suffix = monoVersionSuffix(workspace, spec);
  // Setting WorkspaceDir is what makes WatchLimits consider a watch for this container.
  const ContainerRun run{.Name = name,
                         .Label = "build",
                         .JobID = std::string(job_id),
                         .Config = containerConfig(image, hosts, suffix, spec),
                         .HostConfig = std::move(host),
                         .ExitPhrase = "scons",
                         .WorkspaceDir = workspace.Dir};
  std::vector<artifact::Ref> refs;
  // The callback runs after an exit status of 0 and before the container is removed, so collect
  // can still use its id. A failed build does not get that far.
  CVN_RETURN_IF_ERROR(RunContainer(
      ctx, out, run, /*join_logs_on_wait_error=*/false, [&](std::string_view id) -> Status {
        CVN_ASSIGN_OR_RETURN(refs, collect(ctx, job_id, id, spec, out));
        return OkStatus();
      }));
  return refs;
}

// Labels and creates a container and returns its id. Once the request is on its way it is seen
// through even if the build is cancelled: giving up midway would lose the id of a container the
// engine may still make.
Result<std::string> DockerRunner::CreateContainer(const Context& ctx, job::Output& out,
                                                  const ContainerRun& run) const {
  const std::string what = fmt::format("create {} container", run.Label);
  // Needed because the create runs under a detached context and would not notice a build that has
  // already ended.
  if (Status ended = ctx.Err(); !ended) return Wrap(ended.error(), what);
  // Copied to add the labels, which replace whatever labels `run` carries. SweepContainers lists
  // by the first and finds the job through the second.
  ContainerConfig config = run.Config;
  config.Labels = {{std::string(kInstanceLabel), options_.Instance},
                   {std::string(kJobLabel), run.JobID}};
  auto [create_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kCreateTimeout);
  Result<std::string> id =
      client_->ContainerCreate(create_ctx, run.Name, CreateBody(config, run.HostConfig));
  // Returned even if the build was cancelled meanwhile. The caller needs the id to guard the
  // container, and its later calls run into the ended context.
  if (id) return id;
  // An answer of the engine's own (a name in use, an unknown image) means nothing was made;
  // anything else may have made the container.
  if (As<APIError>(id.error()) == nullptr) {
    logger().Warn("lost the answer to a container create; removing the container by name",
                  {{"job", run.JobID}, {"name", run.Name}, {"error", id.error()}});
    RemoveByName(*client_, ctx, out, run.Label, run.Name);
  }
  // A cancelled build reports its cancellation rather than the engine's error.
  if (Status ended = ctx.Err(); !ended) return Wrap(ended.error(), what);
  return Wrap(id.error(), what);
}

// Takes one container through its life, for the build and the sidecars alike. Success means the
// container ended with status 0 and `after`, if given, succeeded. `after` sees the container
// stopped but not yet removed.
Status DockerRunner::RunContainer(const Context& ctx, job::Output& out, const ContainerRun& run,
                                  bool join_logs_on_wait_error,
                                  const std::function<Status(std::string_view id)>& after) const {
  Step(run.Name, "create");
  CVN_ASSIGN_OR_RETURN(const std::string id, CreateContainer(ctx, out, run));
  logger().Trace(
      run.Label + " container created",
      {{"job", run.JobID}, {"container", id}, {"name", run.Name}, {"image", run.Config.Image}});

  // From here on, leaving the function in whatever way removes the container. Being declared
  // before the watch, the guard is destroyed after it, so the watch's thread has ended by the time
  // the container goes.
  ContainerGuard guard(*client_, ctx, id, out, run.Label, run.Name);

  Step(run.Name, "start");
  if (Status st = client_->ContainerStart(ctx, id); !st) {
    return Wrap(st.error(), fmt::format("start {} container", run.Label));
  }
  // The run's own context: the limit watch ends it, the build's context with it.
  auto [run_ctx, stop_run] = WithCancel(ctx);
  // Logs and wait both use run_ctx, so when the watch calls stop_run the wait returns and the log
  // stream ends.
  Result<std::unique_ptr<ReadCloser>> logs = client_->ContainerLogs(run_ctx, id);
  if (!logs) return Wrap(logs.error(), fmt::format("attach to {} container", run.Label));
  guard.copier.Start(std::move(*logs), &out);
  std::unique_ptr<LimitWatch> watch = WatchLimits(run_ctx, run, id, stop_run, out);

  Step(run.Name, "run");
  Result<WaitResult> waited = client_->ContainerWait(run_ctx, id);
  // Stopped before the result is read: with no further round possible, Exceeded gives a final
  // answer.
  if (watch) watch->Stop();
  const std::optional<Error> exceeded = watch ? watch->Exceeded() : std::nullopt;
  if (!waited) {
    // A sidecar's remaining output is collected before its error is returned, and so is that of a
    // container stopped at a limit. Otherwise the join is left to the guard.
    if (join_logs_on_wait_error || exceeded) {
      IgnoreError(guard.copier.Join(),
                  "joined only so the output is complete; the wait's failure is the one to report");
    }
    // Comes first because the watch ended run_ctx itself, and the wait's own error would show just
    // a cancellation. The next test looks at `ctx`, which tells a cancelled build from a failed
    // wait.
    if (exceeded) return *exceeded;
    CVN_RETURN_IF_ERROR(ctx.Err());
    return Wrap(waited.error(), fmt::format("wait for {} container", run.Label));
  }
  // Waits for the end of the stream, so the container's output is complete before a result is
  // reported or `after` writes its lines.
  Status copied = guard.copier.Join();
  // A limit passed as the container ended still stops the build: what it wrote stays counted.
  if (exceeded) return *exceeded;
  // A broken log stream costs output, not the build: the exit status still decides.
  if (!copied) {
    out.Write(
        fmt::format("warning: {} log stream ended early: {}\n", run.Label, copied.error().Text()));
  }
  // The engine can answer a wait with an error of its own, in which case the status code is not
  // the command's, so this is tested first.
  if (!waited->ErrorMessage.empty()) {
    return Error(fmt::format("{} container failed: {}", run.Label, waited->ErrorMessage));
  }
  if (waited->StatusCode != 0) {
    return Error(fmt::format("{} exited with status {}", run.ExitPhrase, waited->StatusCode));
  }
  return after ? after(id) : OkStatus();
}

// Removes this instance's leftover containers and returns how many went. Trouble with a single
// container is logged and the sweep moves on to the next; an ended context stops the sweep with an
// error instead of a count.
Result<int> DockerRunner::SweepContainers(const Context& ctx, LiveJobs& jobs) {
  // Without an id the label would not tell this runner's containers from anyone's.
  if (options_.Instance.empty()) return Error("sweep containers: no instance id");
  Result<std::vector<ContainerSummary>> listed =
      client_->ContainerList(ctx, fmt::format("{}={}", kInstanceLabel, options_.Instance));
  if (!listed) return Wrap(listed.error(), "sweep containers");
  int removed = 0;
  for (const ContainerSummary& c : *listed) {
    CVN_RETURN_IF_ERROR(ctx.Err());
    const auto job = c.Labels.find(std::string(kJobLabel));
    // Label and name must agree on the job. A container that carries the label under some other
    // name is left alone.
    if (job == c.Labels.end() || job->second.empty() || !IsContainerOfJob(c.Name, job->second)) {
      continue;
    }
    // Checked after the listing: a Build marks its job before it creates anything and unmarks it
    // only after removing what it made, so a container listed here of a job not building now is
    // one that no Build of this runner will remove.
    if (IsBuilding(job->second)) continue;
    Result<bool> live = jobs.JobLive(ctx, job->second);
    // When in doubt the container stays, since removing it could end a live job's build. The
    // context is tested first, so that a sweep being shut down does not log this as a doubt.
    if (!live) {
      CVN_RETURN_IF_ERROR(ctx.Err());
      logger().Warn("could not tell whether a build container's job is live; keeping it",
                    {{"job", job->second}, {"container", c.Name}, {"error", live.error()}});
      continue;
    }
    if (*live) continue;
    Status st = client_->ContainerRemove(ctx, c.ID);
    if (!st) {
      // Someone else removed it in the meantime; it is neither counted nor logged.
      if (IsNotFound(st.error())) continue;
      CVN_RETURN_IF_ERROR(ctx.Err());
      logger().Warn("could not remove a leftover build container",
                    {{"job", job->second}, {"container", c.Name}, {"error", st.error()}});
      continue;
    }
    logger().Info("removed a leftover build container",
                  {{"job", job->second}, {"container", c.Name}});
    ++removed;
  }
  return removed;
}

// Builds the disk and process watch for a running container, or returns null when there is nothing
// to watch: a run without a workspace directory, such as the cache preparation, or no limit above
// zero. One positive limit is enough for a watch.
std::unique_ptr<LimitWatch> DockerRunner::WatchLimits(const Context& ctx, const ContainerRun& run,
                                                      std::string_view id,
                                                      std::function<void()> stop,
                                                      job::Output& out) const {
  if (run.WorkspaceDir.empty()) return nullptr;
  if (options_.DiskLimit <= 0 && options_.DiskReserve <= 0 && options_.PidsLimit <= 0) {
    return nullptr;
  }
  LimitWatchConfig config{.JobID = run.JobID,
                          .Workspace = run.WorkspaceDir,
                          .FreeSpaceDirs = {options_.DataDir, run.WorkspaceDir},
                          .DiskLimit = options_.DiskLimit,
                          .Reserve = options_.DiskReserve,
                          .PidsLimit = options_.PidsLimit,
                          .Interval = options_.LimitInterval};
  // The probes run on the watch's thread, so they hold their own copy of the id instead of the
  // caller's view.
  const std::string container(id);
  // The probes capture the runner by pointer, so it must outlive the watch; RunContainer destroys
  // the watch before it returns. Their context is that of the run, so they end with it.
  LimitProbes probes{
      .WritableLayer = [this, ctx,
                        container]() { return WritableLayerSize(*client_, ctx, container); },
      .Processes = [this, ctx, container]() { return ProcessCount(*client_, ctx, container); }};
  return std::make_unique<LimitWatch>(std::move(config), std::move(probes), std::move(stop), out,
                                      logger());
}

// Sidecars of mono builds.

std::string DockerRunner::nugetPackagesPath() const {
  // Without a NuGet volume the packages go into the workspace, which both sidecars mount as /src,
  // so the glue phase finds what the prime phase stored.
  return options_.NuGetVolume.empty() ? "/src/.cvn-nuget" : "/nuget";
}

// Takes over the workspace and the process limit and leaves out the compiler cache. It does not
// build on hostConfig, which without distcc hosts would set the network to "none"; here the
// engine's default applies.
Result<HostConfig> DockerRunner::primeHostConfig(const job::Workspace& ws) const {
  HostConfig host;
  CVN_RETURN_IF_ERROR(workspaceMounts(ws, &host));
  if (!options_.NuGetVolume.empty()) {
    host.Mounts.push_back(
        Mount{.Type = "volume", .Source = options_.NuGetVolume, .Target = "/nuget"});
  }
  host.PidsLimit = options_.PidsLimit;
  return host;
}

// Has the build container's settings plus the NuGet volume. Without distcc hosts that means no
// network, so the packages have to be in place from primeNuGet.
Result<HostConfig> DockerRunner::glueHostConfig(const job::Workspace& ws,
                                                std::string_view hosts) const {
  CVN_ASSIGN_OR_RETURN(HostConfig host, hostConfig(ws, hosts));
  if (!options_.NuGetVolume.empty()) {
    host.Mounts.push_back(
        Mount{.Type = "volume", .Source = options_.NuGetVolume, .Target = "/nuget"});
  }
  return host;
}

// Runs the image's priming script on /src for a mono job and does nothing for other runtimes. A
// failure ends the build before the glue phase starts.
Status DockerRunner::primeNuGet(const Context& ctx, std::string_view job_id, std::string_view image,
                                job::Output& out, const job::Workspace& ws,
                                const spec::BuildSpec& spec) const {
  if (spec.Runtime != spec::kRuntimeMono) return OkStatus();
  CVN_ASSIGN_OR_RETURN(HostConfig host, primeHostConfig(ws));
  // The attach flags do not silence the container: RunContainer reads its output through the
  // engine's logs. DOTNET_CLI_HOME puts the dotnet tool's own files in the workspace instead of
  // the container user's home directory.
  ContainerRun s{
      .Name = primeContainerName(job_id),
      .Label = "nuget prime",
      .JobID = std::string(job_id),
      .Config = ContainerConfig{.Image = std::string(image),
                                .Cmd = {"/src"},
                                .Entrypoint = {"/usr/local/bin/prime-nuget.sh"},
                                .Env = {"NO_COLOR=1", "NUGET_PACKAGES=" + nugetPackagesPath(),
                                        "DOTNET_CLI_HOME=/src/.cvn-dotnet-home"},
                                .WorkingDir = "/src",
                                .User = options_.ContainerUser,
                                .AttachStdout = false,
                                .AttachStderr = false},
      .HostConfig = std::move(host),
      .ExitPhrase = "priming the NuGet cache",
      .WorkspaceDir = ws.Dir};
  out.Write("cvn: priming the NuGet cache from this workspace\n");
  return runSidecar(ctx, out, s);
}

// Runs SCons in the glue image ahead of the main build, leaving its results in the shared
// workspace. `hosts` is the list looked up for the glue's Linux target, while `spec` is the job's
// own, so the two need not name the same platform.
Status DockerRunner::generateMonoGlue(const Context& ctx, std::string_view job_id,
                                      std::string_view image, std::string_view hosts,
                                      const job::Workspace& ws, const spec::BuildSpec& spec,
                                      job::Output& out) const {
  if (spec.Runtime != spec::kRuntimeMono) return OkStatus();
  CVN_ASSIGN_OR_RETURN(HostConfig host, glueHostConfig(ws, hosts));
  std::vector<std::string> args = SConsArgs(DistccJobsFor(hosts), spec);
  if (logging::Enabled(&options_.Log)) {
    logger().Trace("mono glue scons",
                   {{"image", image}, {"argv", JoinSkippingLeadingEmpty(args, " ")}});
  }
  std::vector<std::string> env = buildEnv(hosts, monoVersionSuffix(ws, spec));
  // Together with the package path below, this sets the glue phase's environment apart from the
  // main build's.
  env.push_back("CVN_MONO_PHASE=glue");
  env.push_back("NUGET_PACKAGES=" + nugetPackagesPath());
  ContainerRun s{.Name = glueContainerName(job_id),
                 .Label = "mono glue",
                 .JobID = std::string(job_id),
                 .Config = ContainerConfig{.Image = std::string(image),
                                           .Cmd = std::move(args),
                                           .Env = std::move(env),
                                           .WorkingDir = "/src",
                                           .User = options_.ContainerUser,
                                           .AttachStdout = true,
                                           .AttachStderr = true},
                 .HostConfig = std::move(host),
                 .ExitPhrase = "generating the C# glue",
                 .WorkspaceDir = ws.Dir};
  out.Write("cvn: generating the C# glue and managed assemblies\n");
  return runSidecar(ctx, out, s);
}

// Clears a leftover of the same name and runs the container. There is no `after` step, because
// sidecars leave their results in the workspace or a volume, not in the container.
Status DockerRunner::runSidecar(const Context& ctx, job::Output& out, const ContainerRun& s) const {
  CVN_RETURN_IF_ERROR(removeStaleContainer(ctx, s.Name, out));
  return RunContainer(ctx, out, s, /*join_logs_on_wait_error=*/true, nullptr);
}

}  // namespace cvn::runner
