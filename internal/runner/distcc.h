// The distcc host list of a build: which compile servers a builder container may hand its
// compilations to.
//
// When distcc is enabled and the platform is one the compile servers carry a toolchain for
// (linuxbsd, windows), the list is the static `Hosts` setting, or else the addresses of the DNS
// name `HostsService`, resolved afresh for each build. Distcc never fails a build: a name that
// does not resolve or resolves to nothing leaves a note in the build output and a warning in the
// log, and the build compiles locally. A non-empty list gives the container the "bridge" network,
// the variable CVN_DISTCC_HOSTS and the job count of distccJobs.
//
// Thread-safety: pure functions; a Resolver may be called from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/runner/options.h"
#include "internal/spec/spec.h"

namespace cvn::runner {

// Looks up the IPv4 and IPv6 addresses of a host name.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses in their text form (IPv6 compressed, as inet_ntop writes it), each once, in
  // the resolver's order. An empty list is no error. Returns early with an error wrapping the
  // context's when the context ends; errors read "lookup <name>: <reason>", with "no such host"
  // for a name that does not exist.
  virtual Result<std::vector<std::string>> LookupHost(const Context& ctx,
                                                      std::string_view name) = 0;
};

// The system's resolver (getaddrinfo, through glibc's asynchronous interface so that a lookup
// can be abandoned when its context ends).
std::shared_ptr<Resolver> SystemResolver();

// Receives one note for the build output, without its line break.
using NoteFunc = std::function<void(std::string_view note)>;

// Whether distcc compile servers serve the platform (its BuilderPlatform row): linuxbsd and
// windows.
bool distccApplies(std::string_view platform);

// The distcc host list of `spec` (see the file comment). Notes, in the build output's wording:
//   "distcc: not used for platform <platform>; the compile servers carry no toolchain for it"
//   "distcc: <service> did not resolve (<cause>); compiling locally"
//   "distcc: <service> resolved to no addresses; compiling locally"
//   "distcc: <n> compile server(s) from <source>"
// The lookup gets 2 s from the build's context.
std::string distccHosts(const Context& ctx, const DistccOptions& options, Resolver& resolver,
                        const logging::Logger& log, const NoteFunc& note,
                        const spec::BuildSpec& spec);

// distcc's host specification: each address (IPv6 in brackets) + ":" + port + "/" + slots,
// joined by single blanks.
std::string distccSpec(const std::vector<std::string>& addresses, int port, int slots);

// The SCons job count: options.Jobs when the list is non-empty and options.Jobs > 0, else
// `runner_jobs`.
int distccJobs(const DistccOptions& options, int runner_jobs, std::string_view hosts);

}  // namespace cvn::runner
