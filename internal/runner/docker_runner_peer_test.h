// Test access to the private parts of DockerRunner: construction with options taken as they are
// (no daemon needed for the steps that do not call it), its client, its settings and the steps
// that tests and benchmarks drive on their own.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace cvn::runner
