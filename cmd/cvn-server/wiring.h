// Start-up's construction of the long-lived components and how they are handed to each other.
//
// `Components` owns one instance of everything the process shares: the HTTP server record and
// the adapters it points at, the Redis client and verification services of an anonymous
// deployment, the PostgreSQL store, the audit writer, the module registry, discovery, the
// artifact store, the Docker runner, the source assembler and the build queue. Start-up fills it
// in two parts around the creation of the signal context: WireFront (the server record, the
// retired-variable checks, the anonymous deployment, the in-process rate limiters) and WireBack
// (from the database to the build queue). Each step either yields its component or returns the
// error that ends start-up; clean-ups are registered with `Deferred` as their step is reached and
// run last-registered-first.
//
// The deployment mode is decided here: a token deployment when `captcha.enabled` is off, an
// anonymous deployment (Redis, verification sessions, tickets, request limits and bans) when it
// is on. Nothing of the anonymous deployment is read or connected to in a token deployment.
//
// Lifetime: the record must outlive every thread that uses what it holds (request handlers,
// worker loops, the audit writer, the purge task). Threads of its own (the purge task) are
// stopped by the clean-up registered for them.
//
// Thread-safety: filled by the start-up thread only; afterwards shared read-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/cvn-server/adapters.h"
#include "cmd/cvn-server/store_adapter.h"
#include "internal/artifact/artifact.h"
#include "internal/base/child_groups.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/challenge/issuer.h"
#include "internal/config/config.h"
#include "internal/discover/discoverer.h"
#include "internal/enforcement/guard.h"
#include "internal/enforcement/requests.h"
#include "internal/gitcmd/runner.h"
#include "internal/httpapi/auditor.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/human/redis_state.h"
#include "internal/human/sessions.h"
#include "internal/job/queue.h"
#include "internal/logging/logger.h"
#include "internal/redis/client.h"
#include "internal/registry/registry.h"
#include "internal/retention/collector.h"
#include "internal/runner/runner.h"
#include "internal/source/assembler.h"
#include "internal/store/postgres.h"

namespace cvn::cmd {

// Redis key prefixes: verification sessions (also the ban guard's session prefix), request
// limits and bans, live-log leases.
inline constexpr std::string_view kSessionPrefix = "cvn:human:v3:";
inline constexpr std::string_view kEnforcementPrefix = "cvn:enforcement:";
inline constexpr std::string_view kLeasePrefix = "cvn:human:";

// Clean-ups registered as start-up reaches them and run last-registered-first when the owner goes
// out of scope, on every path.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { RunAll(); }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void RunAll() {
    while (!fns_.empty()) {
      std::function<void()> fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

struct Components {
  config::Config cfg;
  logging::Logger log;
  httpapi::Server server;

  // Anonymous deployment only.
  std::shared_ptr<redis::Client> redis;
  human::Sessions sessions;
  challenge::Issuer tickets;
  std::shared_ptr<human::Redis> leases;
  std::unique_ptr<enforcement::Redis> limiter;
  std::unique_ptr<enforcement::Guard> guard;
  std::unique_ptr<SessionsAdapter> sessions_api;
  std::unique_ptr<TicketsAdapter> tickets_api;
  std::unique_ptr<EnforcerAdapter> enforcer_api;
  std::unique_ptr<GuardAdapter> guard_api;

  // The store and its faces towards the HTTP API.
  std::shared_ptr<store::Postgres> pg;
  std::unique_ptr<StoreCatalog> catalog_api;
  std::unique_ptr<StoreJobs> jobs_api;
  std::unique_ptr<StoreTokens> tokens_api;
  std::unique_ptr<StoreQuota> quota_api;
  std::unique_ptr<StoreAdmin> admin_api;
  std::unique_ptr<StoreAudit> audit_sink;
  std::unique_ptr<httpapi::Auditor> auditor;
  std::jthread purge;

  // The records of the process groups of this run's children (git and its helpers), so that the
  // next start ends what they left if this process dies.
  std::unique_ptr<ChildGroupRecords> child_groups;
  gitcmd::Runner git;
  std::shared_ptr<registry::Registry> registry;
  std::unique_ptr<discover::Discoverer> discoverer;
  std::unique_ptr<DiscovererAdapter> discovery;  // the discoverer as the API sees it
  std::shared_ptr<artifact::Store> artifacts;
  std::shared_ptr<runner::DockerRunner> docker;
  // The build-log directory; empty when build output files are off.
  std::string build_log_dir;
  std::shared_ptr<job::Queue> queue;
  std::unique_ptr<QueueAdapter> queue_api;
  // The source assembler the preparers' views come from, and the sweep of leftover build
  // containers and workspaces.
  std::shared_ptr<source::Assembler> assembler;
  std::jthread sweep;
};

// How often the build containers and workspaces that no live job owns are swept, after the sweep
// at start-up.
inline constexpr std::chrono::minutes kSweepInterval{15};

// The server record, the retired-variable checks, the anonymous deployment (when captcha is
// enabled) and the in-process rate limiters. Runs before the signal context exists.
Status WireFront(Components& c, Deferred& deferred);

// The database and store, the ban guard, the admission purge task, the audit writer, the
// last-use flusher, the end of what an earlier run's children left and the records of this run's
// (ChildProcessDir), git, the module registry, discovery, the artifact store, the readiness probe,
// the Docker runner, the build-log directory, the source assembler and the build queue.
Status WireBack(Components& c, const Context& signal_ctx, Deferred& deferred);

// Where the process groups of the server's children are recorded: <data_dir>/run/children
// (child_groups.h).
std::string ChildProcessDir(const config::Config& cfg);

// The HTTP server over the API's route table built from `bindings` (at start-up the server
// record's own). A table that cannot be built, a handler nothing binds or a pattern the router
// refuses, fails "route table: ..." naming the handler and its route or the pattern, before any
// listener exists. Binding the listener is the server's first step, so an address in use ends
// start-up here too.
Result<std::unique_ptr<httpserver::HttpServer>> StartHttpServer(
    const Components& c, const httpapi::RouteBindings& bindings, const Context& base_ctx);

// The retention collector over the built components, and the line its task logs first.
std::unique_ptr<retention::Collector> NewRetentionCollector(const Components& c);
void LogRetentionSettings(const Components& c);

// The artifact store named by `artifacts.backend`.
Result<std::shared_ptr<artifact::Store>> openArtifactStore(const Context& ctx,
                                                           const logging::Logger& log,
                                                           const config::Config& cfg);
// The forge client over `modules.forges`, or null.
std::shared_ptr<discover::Forge> forgeFor(const config::Config& cfg);
// The daemon address for messages: `docker.host`, else DOCKER_HOST, else "the default docker
// socket".
std::string dockerHost(const config::Config& cfg);

// The anonymous-deployment variables, each checked as start-up does.
Result<std::string> PublicOrigin(std::string_view raw);
Result<int> PublicLimit(const char* name);
Result<std::vector<IPPrefix>> TrustedProxies(std::string_view list);

}  // namespace cvn::cmd
