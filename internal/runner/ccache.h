// The compiler cache's namespaces: which builds may share compiled objects.
//
// Module code runs inside the build container (SCons runs each module's config.py and SCsub), so
// whatever a build can write into the compiler cache, another build reading that cache would link
// into its binary. The cache volume is therefore split into namespaces, one per trust domain: the
// engine repository together with the exact module sources grafted into the tree. A build mounts
// its own namespace's directory at /ccache and nothing else of the volume, so it neither sees nor
// writes what builds of other code cached; builds of the same sources share their objects.
//
// The volume's layout (the top level is never mounted into a build container):
//   ccache.conf        the total size limit of all namespaces (max_size; `ccache -M` on the volume
//                      sets it); the first build writes the default when none is set
//   ns/<namespace>/    one ccache directory per namespace; its ccache.conf carries the total limit
//   used/<namespace>   a stamp touched by every build of the namespace, for least-recently-used
//                      removal
//
// Before each build a short container of the trusted builder image, with no workspace and no
// network, runs kCompilerCachePrepareScript over the whole volume: it makes the build's namespace
// (owned by the container user when one is set), touches its stamp, and removes the least recently
// used other namespaces while the volume holds more than the limit. So the volume stays within the
// limit at the start of every build, plus what the builds running since have added.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <string>
#include <string_view>

#include "internal/job/workspace.h"

namespace cvn::runner {

// The size limit of the whole cache volume when its ccache.conf sets none.
inline constexpr std::string_view kCompilerCacheDefaultLimit = "20G";

// The namespace of the builds that run the same code: 16 lower-case hexadecimal digits of the
// SHA-256 of the engine repository (the file name of the workspace's engine mirror, itself a
// digest of the repository address) and the sorted set of (endpoint, commit) of every module
// grafted into the tree. The engine commit does not enter: builds of the registered engine alone
// share one namespace across versions.
std::string CompilerCacheNamespace(const job::Workspace& workspace);

// The namespace's directory relative to the top of the volume: "ns/<namespace>".
std::string CompilerCacheSubpath(std::string_view ns);

// The shell script of the preparing container; its arguments are the namespace, the default limit
// and the build container's user (empty: the image's).
extern const std::string_view kCompilerCachePrepareScript;

}  // namespace cvn::runner
