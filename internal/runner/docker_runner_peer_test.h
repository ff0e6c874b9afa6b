// Test access to the private parts of DockerRunner: construction with options taken as they are
// (no daemon needed for the steps that do not call it), its client, its settings and the steps
// that tests and benchmarks drive on their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/runner/docker_errors.h"
#include "internal/runner/runner.h"

namespace cvn::runner {

class DockerRunnerPeer {
 public:
  // A runner over `client`, which may be null for steps that never call the daemon; `options` are
  // used as given, without NewDockerRunner's defaults.
  static std::shared_ptr<DockerRunner> New(std::shared_ptr<DockerClient> client, Options options) {
    return std::shared_ptr<DockerRunner>(new DockerRunner(std::move(client), std::move(options)));
  }
  static DockerClient& Client(const DockerRunner& r) { return *r.client_; }
  // Calls `hook` with the container's name at each step of every container run (runner.h:
  // DockerRunner::Step). Set before the first Build.
  static void OnStep(DockerRunner& r,
                     std::function<void(std::string_view container, std::string_view what)> hook) {
    r.step_hook_ = std::move(hook);
  }
  static const Options& Settings(const DockerRunner& r) { return r.options_; }
  static Result<HostConfig> HostConfigFor(const DockerRunner& r, const job::Workspace& workspace,
                                          std::string_view hosts) {
    return r.hostConfig(workspace, hosts);
  }
  static Result<std::vector<artifact::Ref>> Collect(const DockerRunner& r, const Context& ctx,
                                                    std::string_view job_id,
                                                    std::string_view container_id,
                                                    const spec::BuildSpec& spec, job::Output& out) {
    return r.collect(ctx, job_id, container_id, spec, out);
  }
};

// Waits until the daemon of `r` has no container called `name`; empty when it is gone, else what
// is wrong. The runner's forced removal runs under a time limit of its own, and on a loaded daemon
// (with the file-copying storage driver of the test daemon, every container is a full copy of its
// image) a removal can outlast that limit and still finish: tests wait for it instead of asking
// once. A container nobody asked to remove stays, and fails this.
inline std::string WaitContainerGone(const DockerRunner& r, const std::string& name,
                                     std::chrono::seconds timeout = std::chrono::seconds(240)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    Status st = DockerRunnerPeer::Client(r).ContainerInspect(ctx, name);
    if (!st.has_value()) {
      if (IsNotFound(st.error())) return "";
      return name + ": " + st.error().Text();
    }
    if (std::chrono::steady_clock::now() >= deadline) return name + " is still there";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace cvn::runner
