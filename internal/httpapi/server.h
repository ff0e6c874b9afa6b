// The API server: the record start-up fills once, the route table with its guards per
// deployment mode, the middleware around it, and the conventions every handler shares.
//
// Deployment modes: `Sessions` present means an anonymous deployment (human verification on);
// `AdminGroup` non-empty means administrators are recognised by forward authentication.
// Start-up sets both or neither (`CheckMode` says whether it did).
//
// Request flow: withLogging (outermost: records the status, logs "request" at TRACE, then
// "request failed" at ERROR for 5xx or "request rejected" at WARN for 4xx), limitByIP, the
// route table, the route's guard, the handler. The table never answers 404 or 405: a method or
// path no API pattern takes goes to the embedded front end.
//
// Ownership: the record holds non-owning pointers; what they point to must outlive every
// request. Every handler tests the fields it needs and answers as its route says when one is
// absent. No field changes after Handler() is called.
//
// Thread-safety: after Handler(), the record and the returned handler are shared read-only by
// all requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/artifact/artifact.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/discover/candidate.h"
#include "internal/httpapi/interfaces.h"
#include "internal/httpapi/limits.h"
#include "internal/httpapi/step.h"
#include "internal/httpapi/stream_timings.h"
#include "internal/httpapi/transport.h"
#include "internal/logging/logger.h"
#include "internal/publiclog/store.h"
#include "internal/registry/registry.h"
#include "internal/store/tokens.h"

namespace cvn::httpapi {

// Body caps: build specs and administration bodies, and the small bodies of session login,
// ticket minting and ban release.
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxSmallBodyBytes = 4096;

// How DecodeBody reads a body: what its cap bounds.
enum class BodyReading {
  // A body longer than the cap fails with ErrBodyTooLarge before anything is parsed.
  kWholeBody,
  // The body is read through the cap as a reader that stops at the first value's end reads it:
  // a value that does not end within the first `cap` bytes fails with ErrBodyTooLarge (whatever
  // else is wrong with it), and what follows the value is never examined, however long it is.
  kFirstValue,
};

struct BodyRules {
  std::size_t cap = kMaxBodyBytes;
  BodyReading reading = BodyReading::kWholeBody;
  // Strict rules refuse members the record does not declare (`json: unknown field "x"`);
  // lenient ones pass over them.
  bool strict = true;
};

// Build specs and administration bodies.
inline constexpr BodyRules kFirstValueBody{
    .cap = kMaxBodyBytes, .reading = BodyReading::kFirstValue, .strict = true};
// The small bodies of session login, ticket minting and ban release.
inline constexpr BodyRules kSmallBody{
    .cap = kMaxSmallBodyBytes, .reading = BodyReading::kWholeBody, .strict = true};

// DecodeBody's reading step: the first JSON value of the body, read by `rules`. When `trailing`
// is given, *trailing is set as DecodeBody describes.
Result<nlohmann::json> ReadBodyValue(const Request& r, const BodyRules& rules, bool* trailing);

// The one body decoder of the handlers: the first JSON value of the request's body, read by
// `rules`, decoded into *out. Fails with the reason of a body the server could not read whole,
// ErrBodyTooLarge, the parser's "invalid JSON ..." or the record decoder's "json: ..." text.
//
// Only a caller that passes `trailing` has the rest of the body examined: *trailing is then true
// when anything but JSON white space (blank, tab, line feed, carriage return) follows the value
// or, for kFirstValue, when the body goes on past the cap. It stays false when decoding fails,
// so a caller can answer a bad value and trailing content differently.
template <typename T>
Status DecodeBody(const Request& r, const BodyRules& rules, T* out, bool* trailing = nullptr) {
  if (trailing != nullptr) *trailing = false;
  bool more = false;
  CVN_ASSIGN_OR_RETURN(nlohmann::json value,
                       ReadBodyValue(r, rules, trailing != nullptr ? &more : nullptr));
  CVN_RETURN_IF_ERROR(JsonReader::DecodeValue(value, out, rules.strict));
  if (trailing != nullptr) *trailing = more;
  return OkStatus();
}

// A guard wraps a handler: it answers the request itself (a refusal) or calls the handler,
// possibly with values added to the request's context.
using Guard = std::function<HandlerFunc(HandlerFunc)>;

// The handlers and guards the route table is built from, by the names the table gives them
// (RouteHandlerNames, RouteGuardNames). Building the table over bindings that lack a handler it
// names fails, naming the handler and its route. A route whose guard is not bound is left out,
// so that it is never served unguarded; its requests fall through to the front end.
struct RouteBindings {
  std::map<std::string, HandlerFunc, std::less<>> handlers;
  std::map<std::string, Guard, std::less<>> guards;
};

// Every handler name the route table uses ("handleListModules", ..., "StaticHandler"), each
// once, in table order.
std::vector<std::string_view> RouteHandlerNames();
// Every guard name the route table uses: "token", "admin", "verified", "edge", "owner-or-admin".
std::vector<std::string_view> RouteGuardNames();

// The names of engine versions by id, as the catalog holds them when a build view is written.
using VersionNames = std::map<std::int64_t, std::string>;

struct Server {
  std::string AdminGroup;
  AbuseGuard* Abuse = nullptr;
  publiclog::Store* PublicLogs = nullptr;
  publiclog::Leases* LogLeases = nullptr;
  RequestEnforcer* RequestEnforcement = nullptr;
  HumanSessions* Sessions = nullptr;
  TicketIssuer* Tickets = nullptr;
  Duration ChallengeTTL{};
  std::string EdgeSecret;
  std::string EdgeHeader;
  std::string ChallengeProvider;
  std::string ChallengeSDKURL;
  std::string ChallengeAPIKey;
  Duration DeviceTTL{};
  bool LegacyDeviceCookie = false;
  std::string PublicOrigin;
  std::string DefaultGodotRepo;
  std::vector<IPPrefix> HumanTrustedProxies;
  logging::Logger Log;          // default-constructed: the process default logger
  BuildQueue* Queue = nullptr;  // submit and cancel builds (QueueAdapter); absent: no builds
  JobReader* Jobs = nullptr;    // StoreJobs: also replays anonymous submissions, resets usage
  registry::Registry* Registry = nullptr;
  VersionDiscoverer* Discover = nullptr;
  Duration DiscoveryTimeout{};  // deadline of one autopopulation run; zero: 120 s
  // Looks up the ref of an engine version that is added or whose ref or repository changes;
  // absent: refs are recorded unchecked, and the answer says nothing of it.
  EngineRefResolver* EngineRefs = nullptr;
  artifact::Store* Artifacts = nullptr;
  CatalogReader* Catalog = nullptr;
  CatalogAdmin* Admin = nullptr;
  TokenStore* Tokens = nullptr;
  QuotaStore* Quota = nullptr;  // StoreQuota: token build quotas; absent: unlimited
  Duration DownloadTTL{};
  Duration SessionTTL{};
  bool CookieSecure = false;
  bool ProxyDownloads = false;
  bool GatewayDownloads = false;
  std::shared_ptr<RateLimiter> limits;  // absent: rate limiting is off
  Auditor* Audit = nullptr;
  httpapi::AuditReader* AuditReader = nullptr;
  std::function<Status(const Context&)> Ready;
  StreamTimings Streams;  // intervals of the event streams

  // The root handler: the route table wrapped in limitByIP, wrapped in withLogging. Call once.
  // Every route of the table binds its handler, so none can go missing; a table the router
  // refuses (a pattern registered twice) fails, naming the pattern.
  Result<HandlerFunc> Handler() const;
  // Handler() over `bindings` instead of the handlers and guards of Bindings() (start-up passes
  // Bindings(), tests stand-ins). Fails when a handler the table names is not bound, and for a
  // table the router refuses; start-up ends on either.
  Result<HandlerFunc> HandlerWith(const RouteBindings& bindings) const;
  // Every handler and guard the table names, bound to this record.
  RouteBindings Bindings() const;

  // Whether this is an anonymous deployment (`Sessions` present).
  bool IsAnonymous() const { return Sessions != nullptr; }
  // Fails unless `Sessions` and `AdminGroup` are both set or both unset.
  Status CheckMode() const;
  // `Log`, which is the process default logger unless start-up set one; on the thread of a
  // request whose client has left (withLogging), a logger that writes nothing: what fails once
  // the request's context has ended that way is the client's doing, and withLogging says so once.
  const logging::Logger& logger() const;

  // The route table alone (no middleware) over `bindings`; fails as HandlerWith does.
  Result<HandlerFunc> routes(const RouteBindings& bindings) const;
  // Registers one of the build routes with the guard its pattern gets in this deployment mode,
  // logging "route guard" at TRACE.
  Status registerGuardedRoute(Router& mux, const RouteBindings& bindings, std::string_view pattern,
                              std::string_view handler) const;

  // The client address in canonical text (IPv4-mapped addresses as IPv4), or "" when there is
  // none: the connection's peer, unless the peer lies in `HumanTrustedProxies`, in which case
  // only its X-Real-IP header counts (missing or unparsable: none). An address with an IPv6
  // zone is no client address.
  std::string humanIP(const Request& r) const;
  // Whether `ip` (IPv4-mapped addresses given as IPv4) lies in `HumanTrustedProxies`.
  bool TrustedProxy(const IPAddr& ip) const;
  // True only when `PublicOrigin` is set and the Origin header equals it byte for byte.
  bool sameOrigin(const Request& r) const;
  // The header carrying the edge secret: `EdgeHeader`, or "X-CVN-Edge".
  std::string edgeHeader() const;
  // Whether the request carries the edge secret (always true when no secret is set); compared
  // in constant time.
  bool edgeOK(const Request& r) const;
  // Refuses requests that did not come through the edge with 403 "human verification required".
  HandlerFunc requireEdge(HandlerFunc next) const;

  // The device id of the request's cookie (the legacy copy when that is on), and whether the
  // legacy cookie supplied it; ("", false) when there is none.
  std::pair<std::string, bool> deviceID(const Request& r) const;
  // The bearer token of the Authorization header, else the access cookie; "" when neither.
  std::string accessCredential(const Request& r) const;
  // `ChallengeTTL`, or 120 s when it is not positive.
  Duration EffectiveChallengeTTL() const;
  // Writes the device cookie, and its legacy copy when that is on.
  void setDeviceCookie(ResponseWriter& w, std::string_view id) const;
  // Counts a failed verification against the address (under 3 s); a failure is only logged.
  void reportVerificationFailure(const Context& ctx, std::string_view ip) const;
  // Lets a request through only with a live verified session (non-GET requests also need the
  // public origin).
  HandlerFunc requireVerified(HandlerFunc next) const;

  // What minting and rotating a session check first: no caching, verification configured (the
  // ticket issuer too when `needs_tickets`) and a same-origin request; otherwise the refusal is
  // answered.
  Step<> SessionCallAccepted(ResponseWriter& w, const Request& r, bool needs_tickets) const;
  void handleIssueTicket(ResponseWriter& w, Request& r) const;
  void handleMintSession(ResponseWriter& w, Request& r) const;
  void handleRotateTokens(ResponseWriter& w, Request& r) const;
  void handleEndSession(ResponseWriter& w, Request& r) const;
  void handleSessionStatus(ResponseWriter& w, Request& r) const;
  void retiredTurnstile(ResponseWriter& w, Request& r) const;
  void retiredPuzzle(ResponseWriter& w, Request& r) const;
  void handleListBans(ResponseWriter& w, Request& r) const;
  void handleUnblockBan(ResponseWriter& w, Request& r) const;

  HandlerFunc withLogging(HandlerFunc next) const;

  // ---- Administration: catalog, compatibility, tokens and audit (admin.h) ----

  // Decodes the body of an administration request into *out: without `Admin` 503 "no module
  // catalog is configured"; otherwise DecodeBody by kFirstValueBody (the first JSON value, which
  // must end within kMaxBodyBytes; anything after it is not looked at, however long; members *out
  // does not declare refused); a bad body is 400 "invalid request body: " and the decoder's
  // text.
  template <typename T>
  Step<> decodeAdmin(ResponseWriter& w, const Request& r, T* out) const {
    if (AdminConfigured(w).Answered()) return kAnswered;
    const Status decoded = DecodeBody(r, kFirstValueBody, out);
    if (!decoded) return InvalidAdminBody(w, decoded.error());
    return kGoOn;
  }
  // Goes on when `Admin` is set; otherwise answers 503 "no module catalog is configured".
  Step<> AdminConfigured(ResponseWriter& w) const;
  // Answers 400 "invalid request body: " and the decoder's text.
  static Step<> InvalidAdminBody(ResponseWriter& w, const Error& err);
  // Answers a failed store call: 409 for a DependencyError, 400 for text the store cannot hold
  // (store::ErrUnstorableText) that the store did not turn into its own not-found, 404 for the
  // store's not-found, 400 for the store's refusals of a record or change (the database's
  // constraint and data refusals included), each with the error's full text; any other failure is
  // the backing service's, logged at ERROR and answered 503 with Retry-After 5.
  void writeStoreError(ResponseWriter& w, const Request& r, const Error& err) const;

  void handleAdminListModules(ResponseWriter& w, Request& r) const;
  void handleAdminCreateModule(ResponseWriter& w, Request& r) const;
  void handleAdminUpdateModule(ResponseWriter& w, Request& r) const;
  void handleAdminDeleteModule(ResponseWriter& w, Request& r) const;
  void handleAdminListModuleVersions(ResponseWriter& w, Request& r) const;
  void handleAdminAddModuleVersion(ResponseWriter& w, Request& r) const;
  void handleAdminDeleteModuleVersion(ResponseWriter& w, Request& r) const;
  void handleAdminListGodotVersions(ResponseWriter& w, Request& r) const;
  void handleAdminCreateGodotVersion(ResponseWriter& w, Request& r) const;
  void handleAdminUpdateGodotVersion(ResponseWriter& w, Request& r) const;
  void handleAdminDeleteGodotVersion(ResponseWriter& w, Request& r) const;
  void handleAdminGetCompat(ResponseWriter& w, Request& r) const;
  void handleAdminPinCompat(ResponseWriter& w, Request& r) const;
  void handleAdminUnpinCompat(ResponseWriter& w, Request& r) const;
  void handleAdminRegenerateCompat(ResponseWriter& w, Request& r) const;
  void handleAdminListTokens(ResponseWriter& w, Request& r) const;
  void handleAdminCreateToken(ResponseWriter& w, Request& r) const;
  void handleAdminRevokeToken(ResponseWriter& w, Request& r) const;
  void handleAdminAuditEvents(ResponseWriter& w, Request& r) const;

  // ---- Discovery: autopopulation and suggestions (discovery.h) ----

  // Goes on when both `Admin` and `Discover` are set; otherwise answers 503.
  Step<> adminDiscovery(ResponseWriter& w) const;
  // Records the candidate's suggestions for its version of `module`: the number of records the
  // store newly wrote (0 without suggestions), or the store's error.
  Result<int> recordSuggestions(const Context& ctx, std::string_view module,
                                const discover::ModuleCandidate& c) const;
  void handleAdminAutopopulateGodotVersions(ResponseWriter& w, Request& r) const;
  void handleAdminAutopopulateModuleVersions(ResponseWriter& w, Request& r) const;
  void handleAdminListSuggestions(ResponseWriter& w, Request& r) const;
  void handleAdminAcceptSuggestion(ResponseWriter& w, Request& r) const;
  void handleAdminDismissSuggestion(ResponseWriter& w, Request& r) const;

  // ---- Request limits (limits.h) ----

  // Builds `limits` from the settings and logs "rate limiting enabled". Call before Handler().
  void EnableRateLimiting(const RateLimiter::Settings& settings);
  // The client address requests are limited by: the verified client address in an anonymous
  // deployment, the connection's peer otherwise.
  std::string rateIP(const Request& r) const;
  // API requests only: Redis enforcement in an anonymous deployment (503 when it fails), the
  // per-address bucket in a token deployment with `limits`; everything else passes.
  HandlerFunc limitByIP(HandlerFunc next) const;

  // ---- Authentication and guards (auth.h) ----

  // The API token of the request (Bearer header, else the login cookie). store::ErrInvalidToken
  // when there is no credential, it is unknown or revoked, or no token store is configured; any
  // other error is the token store's failure.
  Result<store::Token> authenticate(const Request& r) const;
  // Admits requests with an accepted token (an admin token when `admin`), takes one request from
  // the token's bucket, and puts the token into the context; 401 otherwise.
  HandlerFunc authorize(HandlerFunc next, bool admin) const;
  HandlerFunc requireToken(HandlerFunc next) const;
  // requireAuthelia when `AdminGroup` is set, else authorize with the admin flag.
  HandlerFunc requireAdmin(HandlerFunc next) const;
  // Admits forward-authenticated administrators (see autheliaActor); unsafe methods also need
  // the public origin.
  HandlerFunc requireAuthelia(HandlerFunc next) const;
  // The forward-authenticated administrator of the request, or "": the peer must be inside one
  // of HumanTrustedProxies, Remote-User 1 to 256 bytes without CR or LF, and Remote-Groups must
  // list AdminGroup.
  std::string autheliaActor(const Request& r) const;

  void handleCreateSession(ResponseWriter& w, Request& r) const;
  void handleGetSession(ResponseWriter& w, Request& r) const;
  void handleDeleteSession(ResponseWriter& w, Request& r) const;
  void handleAdminIdentity(ResponseWriter& w, Request& r) const;

  // ---- Audit (auditor.h) ----

  // Records that the request did `action` to `subject`: logs "audit" and hands the event to
  // `Audit` when there is one. Never blocks and cannot fail.
  void audit(const Request& r, std::string_view action, std::string_view subject,
             std::map<std::string, nlohmann::json> detail, int status) const;

  void handleHealth(ResponseWriter& w, Request& r) const;
  void handleReady(ResponseWriter& w, Request& r) const;

  void handleListVersions(ResponseWriter& w, Request& r) const;
  void handleListModules(ResponseWriter& w, Request& r) const;
  void handleCatalogSnapshot(ResponseWriter& w, Request& r) const;

  // The entries of every module for major.minor, narrowed to `target` when the catalog can
  // narrow. The caller makes sure a catalog is configured.
  Result<std::vector<catalog::Entry>> modulesForTarget(const Context& ctx, int major, int minor,
                                                       const store::Target& target) const;
  // One module's entry, narrowed to `target` when the catalog can narrow; errors unchanged.
  Result<catalog::Entry> moduleForTarget(const Context& ctx, int major, int minor,
                                         std::string_view name, const store::Target& target) const;
  // The frozen catalog of engine version `id` for `target`; "catalog snapshots unavailable"
  // when the catalog cannot read snapshots or none is configured.
  Result<catalog::Snapshot> readSnapshot(const Context& ctx, std::int64_t id,
                                         const store::Target& target) const;

  // Build submission (submit.cc): POST /api/v1/builds and /api/v1/admin/builds. Uses `Queue`
  // (required), `Jobs` (its AnonymousReplayer capability for replays by idempotency key),
  // `Catalog` (snapshots for anonymous builds, the live check for token builds), `Quota` (token
  // quotas; absent: unlimited), `DefaultGodotRepo` and `Audit`.
  void handleCreateBuild(ResponseWriter& w, Request& r) const;
  // The live-catalog check of a token deployment's request: the engine version `ref` resolves
  // to (GodotVersionByRef), a refusal naming every module the catalog does not offer (its text
  // is the answer), store::ErrNotFound for an engine ref the catalog does not list, or the
  // catalog's failure. Needs `Catalog`.
  Result<store::GodotVersion> checkSelection(const Context& ctx, std::string_view ref,
                                             const std::vector<spec::ModuleRef>& modules,
                                             const store::Target& target) const;
  // Goes on when token `token_id` may start another build; when not, answers 429 with
  // Retry-After, or 503 when the quota cannot be read.
  Step<> withinQuota(ResponseWriter& w, const Request& r, std::int64_t token_id) const;
  // The steps of handleCreateBuild (step.h).
  //
  // A repeated anonymous submission under `key`: the job the key admitted for `owner_hash`, 409
  // for another build, 503 when the admission state cannot be read. Needs `Jobs` to replay.
  Step<> ReplayEarlierSubmission(ResponseWriter& w, const Request& r, const spec::BuildSpec& s,
                                 const std::string& owner_hash, const std::string& key) const;
  // The pinned path: `s` checked against the frozen catalog of its engine version and given
  // that version's ref and normalized options.
  Step<> CheckPinnedSelection(ResponseWriter& w, const Request& r, spec::BuildSpec& s) const;
  // The live path: a request without a pinned version checked against `Catalog`; *version_id
  // is set to the engine version its ref resolves to when the check ran and passed.
  Step<> CheckLiveSelection(ResponseWriter& w, const Request& r, const spec::BuildSpec& s,
                            std::optional<std::int64_t>* version_id) const;
  // The submitter and its allowance into *out: the anonymous submission (owner hash, empty for
  // a caller without a device, and key), and the token with its quota.
  Step<> SubmissionOptions(ResponseWriter& w, const Request& r, const std::string& owner_hash,
                           const std::string& key, bool key_ok, job::SubmitOptions* out) const;
  // Queues `s`: the admitted job, or the refusal answered.
  Step<job::Job> AdmitBuild(ResponseWriter& w, const Request& r, const spec::BuildSpec& s,
                            const job::SubmitOptions& options) const;
  // The id of a build of `owner_hash` that has not finished; "" when there is none, and when the
  // builds cannot be read (logged).
  std::string unfinishedBuildOf(const Context& ctx, const std::string& owner_hash) const;

  // Cancellation and usage reset (cancel.cc). The guard of the anonymous cancel route: same
  // origin first, then the build's owner (device cookie) or, failing that, requireAdmin.
  HandlerFunc requireOwnerOrAdmin(HandlerFunc next) const;
  // Needs `Queue`.
  void handleCancelBuild(ResponseWriter& w, Request& r) const;
  // Needs the BuildUsageResetter capability of `Jobs`.
  void handleResetBuildUsage(ResponseWriter& w, Request& r) const;

  // Build views, listing and lookup, and the caller's admission allowance.
  void handleListBuilds(ResponseWriter& w, Request& r) const;
  void handleBuildLookup(ResponseWriter& w, Request& r) const;
  void handleGetBuild(ResponseWriter& w, Request& r) const;
  void handleAdmissionStatus(ResponseWriter& w, Request& r) const;

  // The full build log as an event stream (live, replayed, or after waiting for the build), and
  // the public progress stream of an anonymous deployment.
  void handleBuildLogs(ResponseWriter& w, Request& r) const;
  void handlePublicBuildLogs(ResponseWriter& w, Request& r) const;

  // Artifact download: the bytes, a presigned redirect, or the SHA-256 line.
  void handleDownloadArtifact(ResponseWriter& w, Request& r) const;
  // The digest the job recorded for the artifact, or "" (no reader, no job, no entry).
  std::string recordedDigest(const Context& ctx, std::string_view job_id,
                             std::string_view name) const;
  // Answers a failed artifact Open or Stat: 410 for an expired build's missing artifact, 404
  // for another missing one, 500 otherwise.
  void writeArtifactErrorFor(const Context& ctx, ResponseWriter& w, std::string_view job_id,
                             const Error& err) const;
  // Puts the forward-authenticated administrator (autheliaActor) into the request's context
  // when the deployment recognises administrators; never refuses.
  void withOptionalAdmin(Request& r) const;
  // Whether the request carries a forward-authenticated administrator or an admin API token.
  static bool isAdministrator(const Request& r);
  // The pseudo-device of an administrator, whose hash owns the administrator's builds.
  static std::string administratorDevice(const Request& r);
  // Whether the caller's device submitted `j` (constant-time comparison of the owner hash).
  bool owns(const Request& r, const job::Job& j) const;
  // The view of `job` for this deployment: the job record (repository credentials redacted) in
  // a token deployment, the public view in an anonymous one, with "can_cancel" when `r` is set.
  // Both carry "godot_version", the engine version the build was made from, named from `names`
  // while that version exists (versionNamesFor).
  void WriteBuildView(JsonWriter& j, const Request* r, const job::Job& job,
                      const VersionNames& names) const;
  // The current names of the engine versions `jobs` were built from. Empty when none of them
  // records its version, without a catalog, and when the catalog cannot be read (logged): the
  // views then name no version, and the pages show the ref.
  VersionNames versionNamesFor(const Context& ctx, std::span<const job::Job> jobs) const;
  // Narrows `f` to what the caller may list; false when nothing is visible.
  bool visibleFilter(const Request& r, std::string_view scope, job::ListFilter* f) const;
  void WriteBuildList(ResponseWriter& w, const Request& r, const std::vector<job::Job>& jobs,
                      const std::optional<std::string>& cache_key) const;
};

// ---- Shared conventions ----

// Writes a JSON answer: Content-Type "application/json; charset=utf-8", the status, then the
// value written by `write` followed by one line feed. When the value cannot be encoded (a NaN),
// the status is still sent, nothing more, and "write response" is logged at ERROR.
void writeJSON(ResponseWriter& w, int status, const std::function<void(JsonWriter&)>& write);
// writeJSON of {"error": message}.
//
// A handler answers an error and stops in one statement, `return writeError(w, 404, "...");`,
// and so with every answer helper that ends it (ServiceUnavailable, tooManyRequests,
// verificationError, writeStoreError, ...): they return void, as handlers do. A step that may
// answer for its handler writes the answer, then returns kAnswered as its Step (step.h); the
// handler returns when `step.Answered()`.
void writeError(ResponseWriter& w, int status, std::string_view message);
// The one 429 answer: Retry-After is the delay raised to at least 1 s and rounded up to whole
// seconds; the body is {"error":"too many requests"}, followed by the members `more` writes
// when it is set.
void tooManyRequests(ResponseWriter& w, Duration delay,
                     const std::function<void(JsonWriter&)>& more = nullptr);
// A backing service failed in a way the client may retry: 503 with Retry-After 5.
void ServiceUnavailable(ResponseWriter& w, std::string_view message);

// The host part of the connection's remote address; the whole address when it does not split
// into host and port. Forwarded-address headers are never looked at.
std::string clientIP(const Request& r);
// The token of an Authorization header of the scheme "Bearer" (any letter case), trimmed; nothing
// when there is none.
std::optional<std::string> bearerToken(const Request& r);

// The caller's API token, stored by the token guards.
std::optional<store::Token> TokenFrom(const Context& ctx);
Context WithToken(const Context& ctx, const store::Token& token);
// The forward-authenticated administrator's name, or "".
std::string AdminActor(const Context& ctx);
Context WithAdminActor(const Context& ctx, std::string actor);

// The answer to a failed verification step: 403 "human verification required" for
// ErrVerificationRequired (also wrapped), otherwise 503 with Retry-After 5.
void verificationError(ResponseWriter& w, const Error& err);
// The value of the first cookie of `name`, or "".
std::string cookieValue(const Request& r, std::string_view name);
// Patterns compiled once for the whole package.
bool ValidCacheKey(std::string_view s);
bool ValidDeviceID(std::string_view s);
bool ValidIdempotencyKey(std::string_view s);
// Whether `id` (a build id from a path, or a list cursor) is text the job store can hold: valid
// UTF-8 without a NUL byte. Anything else names no build and is answered as an unknown one
// without asking the store, whose refusal of such text would otherwise read as an outage. Ids
// the store holds are never refused here, whatever their form.
bool StorableJobID(std::string_view id);

// The handler of the embedded front end.
HandlerFunc StaticHandler();

}  // namespace cvn::httpapi
