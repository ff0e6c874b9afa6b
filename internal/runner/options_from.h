// The Docker runner's settings made from the server configuration.
//
// OptionsFrom copies the `docker` section and the runner's keys of the `build` section into an
// Options record, field by field, with the artifact store the runner hands artifacts to. It checks
// nothing (validation has run when the configuration was loaded) and leaves Log and Resolver
// empty: start-up puts the process logger into Log before NewDockerRunner.
//
// Thread-safety: a pure function over plain values.
#pragma once

#include <memory>

#include "internal/artifact/artifact.h"
#include "internal/config/config.h"
#include "internal/runner/options.h"

namespace cvn::runner {

Options OptionsFrom(const config::Config& cfg, std::shared_ptr<artifact::Store> store);

}  // namespace cvn::runner
