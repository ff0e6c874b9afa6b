/*
 * Maps the loaded configuration onto the runner's Options in one pass, building the registry
 * header value on the way and narrowing some integer keys to int.
 */
#include "internal/runner/options_from.h"

#include <utility>

namespace cvn::runner {

Options OptionsFrom(const config::Config& cfg, std::shared_ptr<artifact::Store> store) {
  const config::BuildConfig& b = cfg.Build;
  Options o;
  o.Host = cfg.Docker.Host;
  o.APIVersion = cfg.Docker.APIVersion;
  o.TLSCertPath = cfg.Docker.TLSCertPath;
  o.ImagePrefix = b.ImagePrefix;
  o.MacOSImagePrefix = b.MacOSImagePrefix;
  o.ImageTag = b.ImageTag;
  // Without a user name this is empty, and images are then pulled without a login.
  o.RegistryAuth = RegistryAuth(b.Registry.Username, b.Registry.Password, b.Registry.Server);
  o.Jobs = static_cast<int>(b.Jobs);
  o.Store = std::move(store);
  o.WorkspaceMount = b.WorkspaceMount;
  o.WorkspaceVolume = b.WorkspaceVolume;
  o.ContainerUser = b.ContainerUser;
  o.CCacheVolume = b.CCacheVolume;
  o.NuGetVolume = b.NuGetVolume;
  o.Memory = b.Memory;
  o.CPUs = b.CPUs;
  o.Distcc.Enabled = b.Distcc.Enabled;
  o.Distcc.Hosts = b.Distcc.Hosts;
  o.Distcc.HostsService = b.Distcc.HostsService;
  o.Distcc.Port = static_cast<int>(b.Distcc.Port);
  o.Distcc.SlotsPerHost = static_cast<int>(b.Distcc.SlotsPerHost);
  o.Distcc.Jobs = static_cast<int>(b.Distcc.Jobs);
  o.PidsLimit = b.PidsLimit;
  o.DiskLimit = b.DiskLimit;
  o.DiskReserve = b.DiskReserve;
  // CCacheMountpoint, Instance and LimitInterval keep their defaults here; NewDockerRunner fills
  // them in once the engine has answered.
  o.DataDir = cfg.DataDir;
  return o;
}

}  // namespace cvn::runner
