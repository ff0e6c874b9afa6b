// The Docker runner's settings.
//
// Start-up fills an `Options` record from the server configuration (the `docker` section's host,
// API version and TLS directory; the `build` section's images, registry, jobs, mounts, volumes,
// limits and distcc keys) and the artifact store, and hands it to NewDockerRunner. Nothing here
// reads the configuration itself.
//
// Thread-safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/artifact/artifact.h"
#include "internal/logging/logger.h"

namespace cvn::runner {

class Resolver;

// How the job's workspace reaches the builder container: "volume" (a named Docker volume,
// mounted with the job's directory as sub-path) or "bind" (the host directory). Empty means
// "volume".
using WorkspaceMount = std::string;
inline constexpr std::string_view kWorkspaceMountVolume = "volume";
inline constexpr std::string_view kWorkspaceMountBind = "bind";

// Distributed compilation (distcc.h). Defaults of the configuration: Port 3632, SlotsPerHost 16,
// Jobs 0 (the runner's job count).
struct DistccOptions {
  bool Enabled = false;
  std::string Hosts{};         // a static distcc host list, used as it stands
  std::string HostsService{};  // a DNS name whose addresses are the compile servers
  int Port = 0;
  int SlotsPerHost = 0;
  int Jobs = 0;  // SCons parallelism when a host list is in use; <= 0: the runner's Jobs
};

struct Options {
  std::string Host;         // daemon address; empty: DOCKER_HOST or the local socket
  std::string APIVersion;   // pinned API version ("1.41", "v1.41"); empty: negotiate
  std::string TLSCertPath;  // directory with ca.pem, cert.pem, key.pem; empty: no TLS files
  std::string ImagePrefix;
  std::string MacOSImagePrefix;
  std::string ImageTag;
  std::string RegistryAuth;  // X-Registry-Auth value (RegistryAuth below); empty: none
  int Jobs = 0;              // <= 0: the number of usable CPUs
  std::shared_ptr<artifact::Store> Store;
  runner::WorkspaceMount WorkspaceMount;
  std::string WorkspaceVolume;
  std::string ContainerUser;
  std::string CCacheVolume;
  // The compiler cache volume's directory on the engine's host, for engines without volume
  // sub-paths; NewDockerRunner fills it (making the volume) when empty and needed.
  std::string CCacheMountpoint;
  std::string NuGetVolume;
  std::int64_t Memory = 0;  // bytes; 0: no limit
  double CPUs = 0;          // 0: no limit
  DistccOptions Distcc;
  logging::Logger Log;  // default-constructed: the process default logger
  // Looks up distcc pool names; null: the system resolver. Tests put a fake here.
  std::shared_ptr<runner::Resolver> Resolver;

  // What one build may use besides memory and CPU (limits.h); 0: no limit.
  std::int64_t PidsLimit = 0;    // processes (and threads) of each container
  std::int64_t DiskLimit = 0;    // bytes of the workspace and the writable layer together
  std::int64_t DiskReserve = 0;  // free bytes kept on DataDir's and the workspace's file systems
  std::string DataDir;           // the server's data directory; empty: the workspace's only
  // The id every container of this runner carries (kInstanceLabel) and the sweep removes by;
  // empty: NewDockerRunner takes the one kept in DataDir (instance.h), or without a DataDir a
  // random one of this runner's own.
  std::string Instance;
  // How often the disk watch measures a running build; <= 0: kLimitWatchInterval.
  std::chrono::milliseconds LimitInterval{0};
};

// The disk watch's default interval.
inline constexpr std::chrono::milliseconds kLimitWatchInterval{5000};

// The X-Registry-Auth value for a registry login: URL-safe base64, padded, of
// {"username":...,"password":...,"serveraddress":...}. Empty when `user` is empty, whatever the
// password. It holds the password: never log it.
std::string RegistryAuth(std::string_view user, std::string_view password, std::string_view server);

}  // namespace cvn::runner
