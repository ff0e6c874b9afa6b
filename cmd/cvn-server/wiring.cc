/*
 * Builds the server's parts inside a Components record and points the httpapi::Server record at
 * them. WireFront runs first: it applies settings and, in an anonymous deployment, connects Redis;
 * WireBack then opens the database and builds what stands on it. Each step reads fields that
 * earlier steps filled, so their order matters. The server record mostly holds raw pointers to
 * objects that Components owns, so Components must stay in place and outlive request handling.
 * Clean-ups go to Deferred as resources appear, and a step that fails ends the wiring with its
 * error.
 */
#include "cmd/cvn-server/wiring.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/artifact/fs_store.h"
#include "internal/artifact/s3_store.h"
#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/netip.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/config/env.h"
#include "internal/discover/forge.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/mirror_cache.h"
#include "internal/human/hash.h"
#include "internal/job/errors.h"
#include "internal/registry/export.h"
#include "internal/runner/options_from.h"
#include "internal/source/preparer.h"
#include "internal/store/errors.h"

namespace cvn::cmd {
namespace {

using namespace std::chrono_literals;

// The value of an environment variable, "" when unset.
std::string Env(const char* name) {
  // Copied at once, since a later change to the environment may invalidate the pointer. An unset
  // and an empty variable look alike here, so PublicLimit, which must tell them apart, calls
  // getenv itself.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The verification Redis, closed among the last clean-ups; an unreachable one ends start-up.
Status ConnectRedis(Components& c, Deferred& deferred) {
  const config::Config& cfg = c.cfg;
  if (cfg.Redis.TLS.InsecureSkipVerify) {
    c.log.Warn("redis.tls.insecure_skip_verify is on; there is no transport security to Redis");
  }
  CVN_ASSIGN_OR_RETURN(auto client, cfg.Redis.Client());
  c.redis = std::move(client);
  // Registered before the ping, so the clean-up covers a client whose server does not answer. The
  // lambda holds its own copy of the handle and does not depend on c.
  deferred.Add([client = c.redis] { IgnoreError(client->Close(), "the process is ending"); });
  // Starts from a fresh context because no signal context is passed to this stage. The limit ends
  // start-up after five seconds instead of letting a silent server hold it.
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  Status ping = c.redis->Ping(ctx);
  if (!ping) {
    return Wrap(ping.error(),
                fmt::format("verification Redis at {} unavailable", cfg.Redis.String()));
  }
  return OkStatus();
}

// Verification sessions over their Redis state.
void WireSessions(Components& c) {
  const config::Config& cfg = c.cfg;
  // The sessions, the request limiter and the log leases share one Redis client and are kept apart
  // by their key prefixes. The enforcement prefix given here is the one WireRequestLimits uses;
  // change both together.
  auto state = std::make_shared<human::Redis>();
  state->Client = c.redis;
  state->Prefix = std::string(kSessionPrefix);
  state->EnforcementPrefix = std::string(kEnforcementPrefix);
  c.sessions.State = state;
  c.sessions.Access = cfg.Captcha.AccessTTL;
  c.sessions.Refresh = cfg.Captcha.RefreshTTL;
  c.sessions.Lifetime = cfg.Captcha.SessionMaxLifetime;
  c.sessions.IssuesPerMinute = static_cast<int>(cfg.Captcha.IssuesPerMinute);
  // The adapter is given the address of c.sessions, so the record must not move once this has run.
  c.sessions_api = std::make_unique<SessionsAdapter>(&c.sessions);
  c.server.Sessions = c.sessions_api.get();
}

// Sealed tickets and the challenge the front end shows before one is issued.
void WireChallenge(Components& c) {
  const config::Config& cfg = c.cfg;
  httpapi::Server& s = c.server;
  // This provider only causes a warning; the tickets below are wired all the same.
  if (cfg.Captcha.Provider == "none") {
    c.log.Warn(
        "no challenge is configured; a sealed ticket alone mints a session. This is for local "
        "development only -- see docs/aws-waf.md");
  }
  // The key and the lifetime are set before the adapter is built over c.tickets, so tickets are
  // not issued with an unset key.
  c.tickets.Key = cfg.Captcha.DecodedKey();
  c.tickets.TTL = cfg.Captcha.ChallengeTTL;
  c.tickets_api = std::make_unique<TicketsAdapter>(&c.tickets);
  s.Tickets = c.tickets_api.get();

  s.EdgeSecret = cfg.Edge.Secret;
  s.EdgeHeader = cfg.Edge.HeaderName();
  s.ChallengeProvider = cfg.Captcha.Provider;
  s.ChallengeSDKURL = cfg.Captcha.AWSWAF.SDKURL;
  s.ChallengeAPIKey = cfg.Captcha.AWSWAF.APIKey;
  // The same setting as c.tickets.TTL above, so the server and the ticket sealer agree on how long
  // a challenge lasts.
  s.ChallengeTTL = cfg.Captcha.ChallengeTTL;
  s.DeviceTTL = cfg.Captcha.DeviceTTL;
  s.LegacyDeviceCookie = cfg.Captcha.LegacyDeviceCookie;
}

// The request limits in Redis, with the limits the environment sets.
Status WireRequestLimits(Components& c) {
  c.limiter = std::make_unique<enforcement::Redis>();
  c.limiter->Client = c.redis;
  c.limiter->Prefix = std::string(kEnforcementPrefix);
  // An unset variable leaves 0 in the field, while a malformed one ends start-up. The same holds
  // for the two limits below.
  CVN_ASSIGN_OR_RETURN(c.limiter->RequestsPerSecond, PublicLimit("CVN_PUBLIC_REQUEST_RPS"));
  CVN_ASSIGN_OR_RETURN(c.limiter->Burst, PublicLimit("CVN_PUBLIC_REQUEST_BURST"));
  CVN_ASSIGN_OR_RETURN(c.limiter->DownloadsPerMinute,
                       PublicLimit("CVN_DOWNLOAD_REQUESTS_PER_MINUTE"));
  // Holds for start-up only up to WireBanGuard, which replaces this adapter and the server's
  // pointer with ones over the ban guard.
  c.enforcer_api = std::make_unique<EnforcerAdapter>(c.limiter.get());
  c.server.RequestEnforcement = c.enforcer_api.get();
  return OkStatus();
}

// The live-log stream leases.
void WireLogLeases(Components& c) {
  // A second human::Redis, separate from the session state, with only the client and the lease
  // prefix set.
  c.leases = std::make_shared<human::Redis>();
  c.leases->Client = c.redis;
  c.leases->Prefix = std::string(kLeasePrefix);
  c.server.LogLeases = c.leases.get();
}

// The anonymous deployment: the variables and settings it requires, then Redis and what runs
// over it.
Status WireAnonymous(Components& c, Deferred& deferred) {
  const config::Config& cfg = c.cfg;
  httpapi::Server& s = c.server;
  // The required variables and settings are checked before Redis is contacted, so a missing one is
  // reported without any network wait. A value of blanks alone counts as missing.
  const std::string proxies(TrimAsciiSpace(Env("CVN_HUMAN_TRUSTED_PROXIES")));
  if (proxies.empty()) return Error("CVN_HUMAN_TRUSTED_PROXIES is required");
  s.AdminGroup = std::string(TrimAsciiSpace(Env("CVN_ADMIN_GROUP")));
  if (s.AdminGroup.empty()) return Error("CVN_ADMIN_GROUP is required for anonymous deployments");
  CVN_ASSIGN_OR_RETURN(std::string origin, PublicOrigin(Env("CVN_PUBLIC_ORIGIN")));
  CVN_RETURN_IF_ERROR(cfg.RequireCaptcha());
  CVN_RETURN_IF_ERROR(cfg.RequireRedis());

  CVN_RETURN_IF_ERROR(ConnectRedis(c, deferred));
  WireSessions(c);
  WireChallenge(c);
  CVN_RETURN_IF_ERROR(WireRequestLimits(c));
  WireLogLeases(c);
  // The origin was checked before Redis was contacted but is stored only now, when the steps
  // before it have succeeded.
  s.PublicOrigin = std::move(origin);
  CVN_ASSIGN_OR_RETURN(s.HumanTrustedProxies, TrustedProxies(proxies));
  return OkStatus();
}

// The engine version behind a ref, from the catalog: the row the submission's check read too
// (the oldest when several repositories record the ref), with its repository.
job::VersionLookup VersionLookupOver(std::shared_ptr<store::Postgres> pg) {
  // The lambda holds a share of the store, so the lookup stays valid for as long as the queue
  // keeps it.
  return [pg](const Context& ctx, std::string_view ref) -> Result<job::EngineSource> {
    Result<store::GodotVersion> v = pg->GodotVersionByRef(ctx, ref);
    if (!v) {
      // Only a missing row becomes the unknown-ref error with its advice to register the version.
      // Other store errors pass unchanged, so a database outage is not mistaken for a ref that is
      // not offered.
      if (Is(v.error(), store::ErrNotFound)) {
        return Error::WithCause(
            fmt::format(
                "this instance does not offer Godot {}; register it first (see docs/admin.md)",
                Quote(ref)),
            job::ErrUnknownEngineRef);
      }
      return v.error();
    }
    return job::EngineSource{.Repo = v->Repo, .Major = v->Major, .Minor = v->Minor};
  };
}

// Runs the purge of anonymous admission records at once, then hourly, until `ctx` ends.
void PurgeAdmissionsLoop(const Context& ctx, store::Postgres* pg, const logging::Logger& log) {
  while (true) {
    // Each run gets its own five seconds, derived from ctx, so a stuck database call neither
    // blocks the loop for long nor delays shut-down.
    auto [run_ctx, cancel] = WithTimeout(ctx, 5s);
    Status st = pg->PurgeAnonymousAdmissions(run_ctx);
    // Once ctx has ended, a failed purge is the expected result of the cancellation and is not
    // logged. Any other failure is logged and tried again on the next round.
    if (!st && !ctx.Done()) {
      log.Error("purge anonymous admission records", {{"error", st.error()}});
    }
    // WaitFor returns true when ctx ends during the wait, so shut-down does not have to sit out
    // the hour.
    if (ctx.WaitFor(1h)) return;
  }
}

}  // namespace

// Parses the value and accepts only a scheme and a host. The path must be empty, so even a single
// trailing slash is refused, and an unset variable arrives as an empty string and fails as well. A
// bare "#" at the end parses to an empty fragment, which is why the raw text is searched for it
// too. The result is the parsed URL written out again, not the raw text.
Result<std::string> PublicOrigin(std::string_view raw) {
  const Error bad("CVN_PUBLIC_ORIGIN must be an HTTPS origin without a path");
  Result<URL> u = URL::Parse(raw);
  if (!u) return bad;
  // A "?" with nothing after it is still a query: an origin has none.
  if (u->Scheme != "https" || u->Host.empty() || u->User.has_value() || !u->Path.empty() ||
      !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() || !u->Opaque.empty() ||
      raw.find('#') != std::string_view::npos) {
    return bad;
  }
  return u->String();
}

// Reads a whole number from 1 to 100000; an unset variable gives 0, but one set to an empty string
// is an error. from_chars takes no plus sign, so one is removed first: "+50" gives 50, while
// "++50" still fails. "50x" fails because parsing stops before the end of the text, and "0" and
// "100001" fail on the range.
Result<int> PublicLimit(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  std::string_view text(v);
  if (text.starts_with('+')) text.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > 100000) {
    return Error(fmt::format("{} must be an integer between 1 and 100000", name));
  }
  // The range check above guarantees that the value fits an int.
  return static_cast<int>(n);
}

// Splits the list at white space and parses each field. One bad field rejects the whole list, so a
// typing error cannot quietly drop a range. An empty list gives an empty vector; WireAnonymous
// refuses that case before it calls.
Result<std::vector<IPPrefix>> TrustedProxies(std::string_view list) {
  std::vector<IPPrefix> out;
  for (std::string_view field : SplitAsciiFields(list)) {
    Result<IPPrefix> p = IPPrefix::Parse(field);
    if (!p) return Wrap(p.error(), "invalid trusted proxy range");
    out.push_back(*p);
  }
  return out;
}

// Chooses the store by the configured backend name, which must be exactly "fs" or "s3"; anything
// else, an empty name included, is an error rather than a fallback.
Result<std::shared_ptr<artifact::Store>> openArtifactStore(const Context& ctx,
                                                           const logging::Logger& log,
                                                           const config::Config& cfg) {
  const std::string& backend = cfg.Artifacts.Backend;
  if (backend == "fs") {
    const std::string dir = cfg.ArtifactDir();
    // Created at start-up, so a path that cannot be made is reported now and not when the first
    // artifact is written.
    if (Status st = MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create artifact dir");
    log.Info("artifact store ready", {{"backend", "fs"}, {"dir", dir}});
    return std::shared_ptr<artifact::Store>(artifact::NewFSStore(dir));
  }
  if (backend == "s3") {
    const artifact::S3Config& s3 = cfg.Artifacts.S3;
    if (s3.TLS.InsecureSkipVerify) {
      log.Warn(
          "artifacts.s3.tls.insecure_skip_verify is on; there is no transport security to the "
          "object store");
    }
    Result<std::shared_ptr<artifact::S3Store>> store = artifact::NewS3Store(ctx, s3);
    if (!store) return Wrap(store.error(), "artifact store");
    // Checks the bucket before the store is handed out, so a wrong endpoint or bucket ends
    // start-up instead of failing builds later. Fifteen seconds is the most this may take, and the
    // end of ctx cuts it short.
    auto [check_ctx, cancel] = WithTimeout(ctx, 15s);
    Status st = (*store)->Check(check_ctx);
    if (!st) {
      return Wrap(st.error(), fmt::format("artifact bucket {} at {} is unreachable",
                                          Quote(s3.Bucket), s3.Endpoint));
    }
    log.Info("artifact store ready", {{"backend", "s3"},
                                      {"endpoint", s3.Endpoint},
                                      {"bucket", (*store)->Bucket()},
                                      {"prefix", s3.Prefix}});
    return std::shared_ptr<artifact::Store>(*store);
  }
  return Error(fmt::format("unknown artifact backend {}", Quote(backend)));
}

// Gives a null pointer when no forge is configured, and WireDiscovery stores that null in the
// discoverer's Forge field.
std::shared_ptr<discover::Forge> forgeFor(const config::Config& cfg) {
  if (cfg.Modules.Forges.empty()) return nullptr;
  std::vector<discover::ForgeHost> hosts;
  for (const config::ForgeConfig& f : cfg.Modules.Forges) {
    hosts.push_back({f.Host, f.Kind, f.Token, f.BaseURL});
  }
  return discover::NewHTTPForge(hosts);
}

// Names the daemon for the error text of WireRunner; it does not choose the connection. The
// configured host wins, then a non-empty DOCKER_HOST, then a fixed phrase.
std::string dockerHost(const config::Config& cfg) {
  if (!cfg.Docker.Host.empty()) return cfg.Docker.Host;
  if (std::string env = Env("DOCKER_HOST"); !env.empty()) return env;
  return "the default docker socket";
}

namespace {

// The server record's settings that hold in both deployments.
void WireServerRecord(Components& c) {
  const config::Config& cfg = c.cfg;
  httpapi::Server& s = c.server;
  const char* gateway = std::getenv("CVN_DOWNLOAD_GATEWAY_ENABLED");
  s.Log = c.log;
  s.DefaultGodotRepo = cfg.GodotRepo;
  s.DownloadTTL = cfg.Artifacts.DownloadTTL;
  s.ProxyDownloads = cfg.Artifacts.ProxyDownloads;
  // Only the exact text "true" turns this on; "1" or "TRUE" leaves it off, as does an unset
  // variable.
  s.GatewayDownloads = gateway != nullptr && std::string_view(gateway) == "true";
  s.SessionTTL = cfg.Auth.SessionTTL;
  s.CookieSecure = cfg.Auth.CookieSecure;
}

// In-process rate limiting, when the configuration turns it on.
void WireRateLimits(Components& c) {
  const config::RateLimitConfig& rl = c.cfg.RateLimit;
  // Without this setting EnableRateLimiting is not called at all. The Redis limits of
  // WireRequestLimits are separate and do not depend on it.
  if (!rl.Enabled) return;
  httpapi::RateLimiter::Settings limits;
  limits.per_token_rps = rl.PerTokenRPS;
  limits.per_token_burst = static_cast<int>(rl.PerTokenBurst);
  limits.per_ip_rps = rl.PerIPRPS;
  limits.per_ip_burst = static_cast<int>(rl.PerIPBurst);
  limits.max_streams_per_token = static_cast<int>(rl.MaxStreamsPerToken);
  c.server.EnableRateLimiting(limits);
}

}  // namespace

// Fills the server record, refuses retired variables, wires the anonymous parts when captcha is
// enabled and then checks the result. It has to run before WireBack, because WireBanGuard decides
// by whether c.limiter was set here.
Status WireFront(Components& c, Deferred& deferred) {
  WireServerRecord(c);
  // Retired variables, in both deployments.
  CVN_RETURN_IF_ERROR(config::CheckRetiredTurnstileEnv());
  CVN_RETURN_IF_ERROR(config::CheckRetiredPuzzleEnv());
  if (c.cfg.Captcha.Enabled) CVN_RETURN_IF_ERROR(WireAnonymous(c, deferred));
  // Runs after the record has been filled for either deployment, since it is the finished record
  // that gets checked.
  CVN_RETURN_IF_ERROR(c.server.CheckMode());
  // git speaks only the transports a repository value may name, so another one (plain http://)
  // is refused here rather than at every build.
  if (!c.cfg.GodotRepo.empty() && !gitcmd::IsRepositoryURL(c.cfg.GodotRepo)) {
    return gitcmd::NotARepositoryURL("godot_repo", c.cfg.GodotRepo);
  }
  // Comes last, so it is reached only when the mode and the engine repository have been accepted.
  WireRateLimits(c);
  return OkStatus();
}

namespace {

// The database.
Status OpenDatabase(Components& c, const Context& signal_ctx, Deferred& deferred) {
  const config::Config& cfg = c.cfg;
  CVN_RETURN_IF_ERROR(cfg.RequireDatabase());
  {
    // Opening runs under the signal context, so a signal can end a slow connection attempt.
    // Bootstrap is skipped in an anonymous deployment.
    CVN_ASSIGN_OR_RETURN(
        auto pg,
        store::OpenWith(signal_ctx, {.DSN = cfg.Database.ConnString(),
                                     .SkipBootstrap = cfg.Captcha.Enabled,
                                     .MaxConns = static_cast<std::int32_t>(cfg.Database.MaxConns),
                                     .ConnectTimeout = cfg.Database.ConnectTimeout}));
    c.pg = std::move(pg);
  }
  // Refers to c rather than to the store itself, so c must still exist when the clean-ups run.
  deferred.Add([&c] { c.pg->Close(); });
  c.log.Info("connected to the catalog database", {{"database", cfg.Database}});
  return OkStatus();
}

// The store's faces.
void WireStoreFaces(Components& c) {
  httpapi::Server& s = c.server;
  // The five adapters borrow the one store just opened. The server record gets plain pointers to
  // them, and PublicLogs points at the store directly, without an adapter.
  c.catalog_api = std::make_unique<StoreCatalog>(*c.pg);
  c.jobs_api = std::make_unique<StoreJobs>(*c.pg);
  c.tokens_api = std::make_unique<StoreTokens>(*c.pg);
  c.quota_api = std::make_unique<StoreQuota>(*c.pg);
  c.admin_api = std::make_unique<StoreAdmin>(*c.pg);
  s.Catalog = c.catalog_api.get();
  s.Admin = c.admin_api.get();
  s.Tokens = c.tokens_api.get();
  s.Quota = c.quota_api.get();
  s.Jobs = c.jobs_api.get();
  s.PublicLogs = c.pg.get();
}

// The ban guard, over the Redis request limiter of an anonymous deployment.
Status WireBanGuard(Components& c, const Context& signal_ctx) {
  // The limiter exists only if WireAnonymous ran. Without it the server's Abuse pointer is left
  // alone, and the readiness probe tests that pointer before using it.
  if (c.limiter == nullptr) return OkStatus();
  httpapi::Server& s = c.server;
  c.guard = std::make_unique<enforcement::Guard>();
  // The guard takes a copy of the limiter with the limits read from the environment; later changes
  // to c.limiter do not reach it.
  c.guard->Limits = *c.limiter;
  c.guard->Pool = c.pg->Pool();
  c.guard->HumanPrefix = std::string(kSessionPrefix);
  auto [ctx, cancel] = WithTimeout(signal_ctx, 5s);
  // Must succeed before the guard is connected to the server, so requests are not judged by a
  // guard that has not been rebuilt.
  Status st = c.guard->Rebuild(ctx);
  if (!st) return Wrap(st.error(), "initialize abuse enforcement");
  c.guard_api = std::make_unique<GuardAdapter>(c.guard.get());
  // The assignment destroys the adapter made in WireRequestLimits. The server still points at that
  // one until RequestEnforcement is set again below, so both lines belong together.
  c.enforcer_api = std::make_unique<EnforcerAdapter>(c.guard.get());
  s.Abuse = c.guard_api.get();
  s.RequestEnforcement = c.enforcer_api.get();
  return OkStatus();
}

// The anonymous-admission purge task, in both deployments.
void StartAdmissionPurge(Components& c, const Context& signal_ctx, Deferred& deferred) {
  // A context of its own lets the clean-up stop the loop even when no signal has arrived.
  auto [purge_ctx, cancel_purge] = WithCancel(signal_ctx);
  c.purge = std::jthread(
      [ctx = purge_ctx, pg = c.pg.get(), log = c.log] { PurgeAdmissionsLoop(ctx, pg, log); });
  // Cancels first and joins second: the loop may be in its hour-long wait, and a join alone would
  // sit it out. The thread uses a plain pointer to the store, so it has to be joined before the
  // store goes away.
  deferred.Add([&c, cancel_purge] {
    cancel_purge();
    if (c.purge.joinable()) c.purge.join();
  });
}

// The audit writer (started later as a task).
void WireAuditor(Components& c) {
  httpapi::Server& s = c.server;
  // One object serves as the auditor's sink and as the server's audit reader.
  c.audit_sink = std::make_unique<StoreAudit>(*c.pg);
  c.auditor = httpapi::NewAuditor(c.audit_sink.get(), c.log);
  s.Audit = c.auditor.get();
  s.AuditReader = c.audit_sink.get();
}

// Ends what the children of earlier runs left running (git's helpers outlive a server that
// dies), then records the process groups of this run's children. Nothing has started a child yet.
Status RecordChildProcesses(Components& c) {
  const std::string dir = ChildProcessDir(c.cfg);
  // A failure here is only a warning, because leftovers of an earlier run do not stop this one
  // from working.
  Result<std::vector<LeftoverGroup>> left = EndLeftoverChildGroups(dir);
  if (!left.has_value()) {
    c.log.Warn("could not end what an earlier run's processes left",
               {{"dir", dir}, {"error", left.error()}});
  } else {
    for (const LeftoverGroup& g : *left) {
      // A group with an error is a warning and one with ended processes is information. A group
      // with no error and a count of 0 had nothing to end and is passed over without a message.
      if (g.error) {
        c.log.Warn("could not end a process group an earlier run left",
                   {{"run", g.run}, {"group", std::int64_t{g.group}}, {"error", *g.error}});
      } else if (g.ended > 0) {
        c.log.Info("ended processes an earlier run left running",
                   {{"run", g.run}, {"group", std::int64_t{g.group}}, {"processes", g.ended}});
      }
    }
  }
  // Unlike the clean-up above, this is required: without records the next run could not find what
  // this one leaves behind.
  Result<std::unique_ptr<ChildGroupRecords>> records = ChildGroupRecords::Start(dir);
  if (!records.has_value()) return Wrap(records.error(), "record child processes");
  c.child_groups = std::move(*records);
  return OkStatus();
}

// Git, the module registry, the forge client and the discoverer.
void WireDiscovery(Components& c) {
  const config::Config& cfg = c.cfg;
  httpapi::Server& s = c.server;
  // The git settings are completed before c.git is handed to the registry and the discoverer
  // below, and later to the assembler. A field set after that might not reach them.
  c.git.SSHKeyPath = cfg.Modules.SSHKeyPath;
  c.git.KnownHostsPath = cfg.Modules.KnownHostsPath;
  c.git.InsecureSkipHostKeyCheck = cfg.Modules.InsecureSkipHostKeyCheck;
  c.git.MirrorMaxBytes = cfg.Modules.MirrorMaxBytes;
  c.git.EngineMirrorMaxBytes = cfg.Modules.EngineMirrorMaxBytes;
  c.git.SubmoduleHosts = cfg.Modules.SubmoduleHosts;
  c.git.FetchStallTimeout = cfg.Modules.FetchStallTimeout;
  c.git.FetchTimeout = cfg.Modules.FetchTimeout;
  c.registry = std::make_shared<registry::Registry>(registry::Registry::New(
      std::shared_ptr<const registry::Catalog>(c.pg), c.git, cfg.CacheDir()));
  // Set before WireQueue asks the registry for its mirrors.
  c.registry->SetMirrorCache(
      std::make_shared<gitcmd::MirrorCache>(cfg.CacheDir(), cfg.Modules.MirrorsMaxBytes));
  c.registry->Repositories = std::shared_ptr<const registry::RepositoryList>(c.pg);
  c.registry->EngineRepositories = {cfg.GodotRepo};
  s.Registry = c.registry.get();
  c.discoverer = std::make_unique<discover::Discoverer>();
  c.discoverer->Git = std::make_shared<discover::GitCmdRunner>(c.git);
  c.discoverer->Mirrors = std::make_shared<discover::RegistryMirror>(*c.registry);
  c.discoverer->EngineRepo = cfg.GodotRepo;
  // May be null, when no forge is configured.
  c.discoverer->Forge = forgeFor(cfg);
  // One adapter answers both discovery requests and engine ref requests, so the two work with the
  // same discoverer.
  c.discovery = std::make_unique<DiscovererAdapter>(*c.discoverer);
  s.Discover = c.discovery.get();
  s.EngineRefs = c.discovery.get();
}

// The artifact store.
Status WireArtifacts(Components& c, const Context& signal_ctx) {
  // The runner and the retention collector share this store, so this step comes before WireRunner.
  CVN_ASSIGN_OR_RETURN(c.artifacts, openArtifactStore(signal_ctx, c.log, c.cfg));
  c.server.Artifacts = c.artifacts.get();
  return OkStatus();
}

// The readiness probe.
void WireReadiness(Components& c) {
  // Null when the backend does not implement Checker, in which case the probe leaves the artifact
  // store out.
  auto* checker = dynamic_cast<artifact::Checker*>(c.artifacts.get());
  c.server.Ready = [&c, checker](const Context& ctx) -> Status {
    if (c.server.Abuse != nullptr) {
      // Looks up a fixed subject only to see whether the lookup works. The answer itself, banned
      // or not, is ignored; only an error makes the server unready.
      if (Result<bool> banned = c.server.Abuse->CheckSubject(ctx, human::Hash("readiness"));
          !banned) {
        return banned.error();
      }
    }
    // The checks run in turn and the first failure is returned, so when both are down the probe
    // names the database and not the artifact store.
    if (Status st = c.pg->Pool().Ping(ctx); !st) return Wrap(st.error(), "catalog database");
    if (checker != nullptr) {
      if (Status st = checker->Check(ctx); !st) return Wrap(st.error(), "artifact store");
    }
    return OkStatus();
  };
}

// The Docker runner and the daemon's version, the build-log directory, and what start-up says
// about Docker and the images.
Status WireRunner(Components& c, const Context& signal_ctx) {
  const config::Config& cfg = c.cfg;
  // Takes c.artifacts, which WireArtifacts must have set by now.
  runner::Options options = runner::OptionsFrom(cfg, c.artifacts);
  options.Log = c.log;
  Result<std::shared_ptr<runner::DockerRunner>> docker =
      runner::NewDockerRunner(signal_ctx, std::move(options));
  if (!docker) return Wrap(docker.error(), fmt::format("docker daemon at {}", dockerHost(cfg)));
  c.docker = std::move(*docker);
  // The version is only logged, so a request that fails or times out leaves "unknown" and start-up
  // goes on.
  std::string server_version = "unknown";
  {
    // A daemon that answers the ping but never the version request must not hold start-up.
    auto [ctx, cancel] = WithTimeout(signal_ctx, 10s);
    if (Result<std::string> v = c.docker->ServerVersion(ctx); v) server_version = *v;
  }

  // build_log_dir is set only when build output is kept in files. The queue and the retention
  // collector both take their log directory from it.
  if (cfg.Logging.BuildOutputFile) {
    c.build_log_dir = cfg.LogDir();
  } else {
    c.log.Warn(
        "logging.build_output_file is off; a finished build's compiler output is not kept, and "
        "the admin build-log endpoint will return an empty stream once a job leaves the "
        "in-memory tail");
  }
  c.log.Info("connected to docker daemon", {{"host", c.docker->DaemonHost()},
                                            {"server_version", server_version},
                                            {"instance", c.docker->Instance()}});
  // An empty text means that there is nothing to warn about.
  if (std::string warning = cfg.Build.ImageTagWarning(); !warning.empty()) {
    c.log.Warn(warning,
               {{"image_tag", cfg.Build.ImageTag}, {"image_prefix", cfg.Build.ImagePrefix}});
  }
  return OkStatus();
}

// The source assembler, with a view per job made by the preparer factories; the log directory,
// which exists whatever build_output_file says; and the build queue.
Status WireQueue(Components& c) {
  const config::Config& cfg = c.cfg;
  // Uses the registry and git settings from WireDiscovery. The export limits bound the size, file
  // count, depth and path length of what is exported.
  c.assembler = std::make_shared<source::Assembler>(
      source::NewAssembler(cfg.GodotRepo, cfg.CacheDir(), cfg.WorkDir(), c.registry, c.git,
                           registry::ExportLimits{.MaxBytes = cfg.Modules.ExportMaxBytes,
                                                  .MaxFiles = cfg.Modules.ExportMaxFiles,
                                                  .MaxDepth = cfg.Modules.ExportMaxDepth,
                                                  .MaxPathLength = cfg.Modules.ExportMaxPathLength},
                           c.registry->Mirrors()));
  // The two preparer factories below are made from this object, so c.assembler should not be
  // replaced once the queue has been built.
  const source::Assembler& assembler = *c.assembler;

  if (Status st = MkdirAll(cfg.LogDir(), 0755); !st) return Wrap(st.error(), "create log dir");

  job::QueueConfig q;
  // The store fills two roles here, public logs and job storage, and the runner is the Docker one
  // made by WireRunner.
  q.PublicLogs = c.pg;
  q.Store = c.pg;
  q.Runner = c.docker;
  q.NewPreparer = source::NewSourcePreparerFactory(assembler);
  q.NewSnapshotPreparer = source::NewSourceSnapshotPreparerFactory(assembler);
  // Engine refs resolve through the same store call as the public catalog, so a ref the catalog
  // offers is also found by the queue.
  q.Versions = VersionLookupOver(c.pg);
  q.LogDir = c.build_log_dir;
  q.LogCapacity = static_cast<int>(cfg.Build.LogCapacity);
  q.LogMaxBytes = cfg.Build.MaxLogBytes;
  q.Capacity = static_cast<int>(cfg.Build.QueueCapacity);
  q.Lease = cfg.Build.Lease;
  q.HeartbeatInterval = cfg.Build.HeartbeatInterval;
  q.PollInterval = cfg.Build.PollInterval;
  q.MaxAttempts = static_cast<int>(cfg.Build.MaxAttempts);
  q.Workers = static_cast<int>(cfg.Build.Workers);
  q.Timeout = cfg.Build.Timeout;
  q.Retention = cfg.Retention.Artifacts;
  q.Log = c.log;
  // A rejected configuration ends start-up here, before the server gets a queue pointer.
  CVN_ASSIGN_OR_RETURN(c.queue, job::NewQueue(std::move(q)));
  c.queue_api = std::make_unique<QueueAdapter>(*c.queue);
  c.server.Queue = c.queue_api.get();
  return OkStatus();
}

}  // namespace

// The workspace owners and the build containers' jobs as the store knows them: a job owns its
// workspace and its containers while its status is not terminal.
class StoreJobOwners final : public source::JobOwners, public runner::LiveJobs {
 public:
  // Only borrows the store; StartSweep builds this on the sweep thread, which holds its own share
  // of the store.
  explicit StoreJobOwners(job::Store& store) : store_(store) {}

  // source::JobOwners and runner::LiveJobs
  Result<bool> JobLive(const Context& ctx, std::string_view id) override {
    Result<job::Job> j = store_.Get(ctx, id);
    if (!j.has_value()) {
      // A job the store does not know owns nothing, so what carries its id may be removed. Any
      // other error is returned instead of false, because a database outage must not look like a
      // missing job and cost a running build its workspace.
      if (Is(j.error(), job::ErrJobNotFound)) return false;
      return j.error();
    }
    // A job with a terminal status counts as not live even though its record still exists.
    return !j->Status.Terminal();
  }

 private:
  job::Store& store_;
};

// Removes the build containers of this instance and the workspaces that no job owns, at once and
// then every kSweepInterval until the signal context ends: what a crash, a kill or a failed
// clean-up left would otherwise stay. Containers go first, since they hold the workspaces.
void StartSweep(Components& c, const Context& signal_ctx, Deferred& deferred) {
  auto [sweep_ctx, cancel_sweep] = WithCancel(signal_ctx);
  // The lambda takes its own handles to the runner, the assembler and the store, so the thread
  // does not read c while it runs.
  c.sweep = std::jthread(
      [ctx = sweep_ctx, docker = c.docker, assembler = c.assembler, pg = c.pg, log = c.log] {
        StoreJobOwners owners(*pg);
        // The body runs before the first wait, so leftovers of a crashed run are dealt with at
        // start-up. WaitFor returns true once the context ends, which stops the loop.
        do {
          Result<int> containers = docker->SweepContainers(ctx, owners);
          // A failure caused by shut-down is not logged. Any other is logged, and the workspaces
          // are still swept in the same round.
          if (!containers.has_value() && !ctx.Done()) {
            log.Warn("could not sweep leftover build containers", {{"error", containers.error()}});
          } else if (containers.has_value() && *containers > 0) {
            log.Info("swept leftover build containers", {{"removed", *containers}});
          }
          Result<int> swept = assembler->SweepWorkspaces(ctx, owners);
          if (!swept.has_value() && !ctx.Done()) {
            log.Warn("could not sweep unowned workspaces", {{"error", swept.error()}});
          } else if (swept.has_value() && *swept > 0) {
            log.Info("swept unowned workspaces", {{"removed", *swept}});
          }
        } while (!ctx.WaitFor(kSweepInterval));
      });
  // The cancel has to come before the join, or the join would wait for a loop that nothing has
  // told to stop.
  deferred.Add([&c, cancel_sweep] {
    cancel_sweep();
    if (c.sweep.joinable()) c.sweep.join();
  });
}

// Runs the database-backed steps in the order of their needs: the store first, then the parts that
// borrow it, then artifacts, runner, queue and sweep. On an error it returns at once; the
// clean-ups registered up to then are in deferred for the caller.
Status WireBack(Components& c, const Context& signal_ctx, Deferred& deferred) {
  CVN_RETURN_IF_ERROR(OpenDatabase(c, signal_ctx, deferred));
  WireStoreFaces(c);
  CVN_RETURN_IF_ERROR(WireBanGuard(c, signal_ctx));
  StartAdmissionPurge(c, signal_ctx, deferred);
  WireAuditor(c);
  // The API-token last-use flusher.
  deferred.Add(c.pg->StartTokenTouch(signal_ctx, c.cfg.Auth.LastUsedFlush, &c.log));
  // Stays ahead of the git, runner and queue steps, so that ending leftovers cannot touch a child
  // of this run.
  CVN_RETURN_IF_ERROR(RecordChildProcesses(c));
  WireDiscovery(c);
  CVN_RETURN_IF_ERROR(WireArtifacts(c, signal_ctx));
  WireReadiness(c);
  CVN_RETURN_IF_ERROR(WireRunner(c, signal_ctx));
  CVN_RETURN_IF_ERROR(WireQueue(c));
  // Last, because it needs both the runner and the assembler that the steps above create.
  StartSweep(c, signal_ctx, deferred);
  return OkStatus();
}

// The path depends only on the data directory, so a new run finds the records of the one before
// it. Changing it would leave the earlier records unread.
std::string ChildProcessDir(const config::Config& cfg) {
  return JoinPath(cfg.DataDir, "run", "children");
}

// Builds the handler from the server record and starts listening only if that succeeds, so a
// faulty route table is reported before the address is opened. The record should be fully wired by
// then.
Result<std::unique_ptr<httpserver::HttpServer>> StartHttpServer(
    const Components& c, const httpapi::RouteBindings& bindings, const Context& base_ctx) {
  Result<httpserver::HandlerFunc> api = c.server.HandlerWith(bindings);
  if (!api) return Wrap(api.error(), "route table");
  httpserver::HttpServerOptions http_options;
  http_options.addr = c.cfg.Addr;
  // Limits how long a client may take to send its request headers.
  http_options.header_timeout = std::chrono::seconds(10);
  http_options.log = c.log;
  return httpserver::HttpServer::Start(http_options, *std::move(api), base_ctx);
}

// Needs the store, the artifact store and the build-log directory, so WireBack must have succeeded
// first. The store serves both as the job source and as the lock.
std::unique_ptr<retention::Collector> NewRetentionCollector(const Components& c) {
  retention::Config rc;
  rc.Jobs = c.pg;
  rc.Lock = c.pg;
  rc.Artifacts = c.artifacts;
  // The same directory that WireQueue gives to the queue, so the collector looks where the build
  // logs are written.
  rc.Logs = job::LogStore{c.build_log_dir};
  rc.LogTTL = c.cfg.Retention.Logs;
  rc.AuditTTL = c.cfg.Retention.Audit;
  rc.Interval = c.cfg.Retention.Interval;
  rc.Batch = static_cast<int>(c.cfg.Retention.Batch);
  rc.Log = c.log;
  return retention::New(std::move(rc));
}

void LogRetentionSettings(const Components& c) {
  const config::RetentionConfig& r = c.cfg.Retention;
  // A zero or negative duration means that artifacts are kept. The log and audit periods are
  // separate settings and are reported in both cases: 0 gives the first message, 720 hours the
  // second, which also states the interval.
  if (r.Artifacts <= Duration::zero()) {
    c.log.Info("artifact retention is off; artifacts are kept forever",
               {{"logs", r.Logs}, {"audit", r.Audit}});
  } else {
    c.log.Info("artifact retention enabled", {{"artifacts", r.Artifacts},
                                              {"logs", r.Logs},
                                              {"audit", r.Audit},
                                              {"interval", r.Interval}});
  }
}

}  // namespace cvn::cmd
