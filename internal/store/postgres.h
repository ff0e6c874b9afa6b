// The server's durable state in PostgreSQL, behind one type: `Postgres`.
//
// Start-up creates exactly one with OpenWith and shares it with every component until the
// deferred Close at the end of the process. OpenWith opens the connection pool, checks the
// connection, brings the schema up to date from the migration files built into the program,
// fills the version-ordering columns of module versions that have none, and seeds the bootstrap
// admin token unless told not to. The operations of the store are its members, grouped by
// concern in their own source files (tokens.cc, ...).
//
// Errors: fixed values in errors.h and tokens.h (ErrNotFound, ErrInvalidToken, ErrNoRows);
// everything else wraps its cause with the operation in front. "Nothing to do" is a plain
// result, never an error.
//
// Thread-safety: a Postgres is safe for use by many threads at once: the pool hands out
// connections and the pending token uses have their own mutex. Close must not overlap other
// calls that still expect to run; calls after Close fail with ErrPoolClosed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog.h"
#include "internal/job/store.h"
#include "internal/logging/logger.h"
#include "internal/publiclog/store.h"
#include "internal/registry/catalog.h"
#include "internal/retention/store.h"
#include "internal/store/audit.h"
#include "internal/store/catalog_records.h"
#include "internal/store/dsn.h"
#include "internal/store/errors.h"
#include "internal/store/pool.h"
#include "internal/store/quota.h"
#include "internal/store/suggestion.h"
#include "internal/store/tokens.h"

namespace cvn::store {

class Postgres;

// What OpenWith opens the store with.
struct OpenOptions {
  // A libpq URL or keyword=value string, with optional pool settings (dsn.h).
  std::string DSN;
  // Leave api_tokens alone (anonymous deployments).
  bool SkipBootstrap = false;
  // Above 0: replaces the pool's maximum.
  std::int32_t MaxConns = 0;
  // Above 0: replaces the time-out for opening one connection.
  Duration ConnectTimeout{};
};

// Opens the store (see the file comment); every step runs under `ctx`, so cancelling it (an
// interrupt during start-up) aborts the step.
// Errors: "parse database dsn: invalid connection string" (no cause: the parser's message could
// repeat the password); "connect to database at <Redact(dsn)>: <cause>"; the migration, backfill
// and seeding errors unchanged. Every failure closes the pool before returning.
Result<std::unique_ptr<Postgres>> OpenWith(const Context& ctx, const OpenOptions& options);

class Postgres : public job::Store,
                 public job::AnonymousAdmitter,
                 public job::AdmissionReader,
                 public job::pinnedSources,
                 public job::SnapshotReader,
                 public publiclog::Store,
                 public retention::Store,
                 public retention::Locker,
                 public registry::Catalog,
                 public registry::RepositoryList {
 public:
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // Closes the pool; idempotent. Sessions still checked out close when handed back.
  void Close();

  // The pool every query of the store runs on, for the ban guard's own transactions and for the
  // readiness probe. A handle: it stays usable (failing with ErrPoolClosed) after Close.
  store::Pool Pool() const { return pool_; }

  // ---- API tokens (tokens.cc) ----

  // Makes a token. A name blank after trimming: "token: name is required" (ErrInvalid); names may
  // repeat and are stored as given. Errors: generateToken's unchanged, "create token "<token>":
  // <cause>".
  Result<NewToken> CreateToken(const Context& ctx, std::string_view name, bool is_admin);

  // CreateToken with the token's build quota written by the same statement, so that a failure
  // leaves no token behind. `quota` (absent: unlimited) must not be negative ("token "<token>":
  // build quota must not be negative"); `window` 0 or less stores none (read as 24 h). Errors as
  // CreateToken's.
  Result<NewToken> CreateTokenWithQuota(const Context& ctx, std::string_view name, bool is_admin,
                                        std::optional<int> quota, Duration window);

  // The active token whose text is `token`. An empty text, an unknown or revoked token and a
  // digest that does not match give ErrInvalidToken (the empty text without a query); other
  // failures "look up token: <cause>". Records the use in memory (written by FlushTokenTouches);
  // LastUsedAt is the stored value from before this use. One indexed read, no write.
  Result<Token> LookupToken(const Context& ctx, std::string_view token);

  // Revokes an active token. Unknown or already revoked: "not found: token <id>" wrapping
  // ErrNotFound; failure "revoke token <token>: <cause>". Rows are never deleted.
  Status RevokeToken(const Context& ctx, std::int64_t id);

  // The active tokens in ascending id order; empty when there is none. "list tokens: <cause>".
  Result<std::vector<Token>> Tokens(const Context& ctx);

  // Seeds an admin token named "bootstrap" from CVN_ADMIN_BOOTSTRAP_TOKEN when the variable is
  // set and api_tokens holds no row at all (revoked rows count). Logs a warning through `logger`
  // (null: the process default) when it inserted the row; never logs the value. Several
  // processes starting at once with the same value all succeed and insert one row.
  // Failure: "seed the bootstrap token: <cause>".
  Status SeedBootstrapToken(const Context& ctx, const logging::Logger* logger = nullptr);

  // Writes the token uses recorded since the last flush, in one statement; nothing when there
  // is none. last_used_at never moves backwards. On failure the uses are kept for the next
  // flush (merged with newer ones, the later time winning) and the error is
  // "flush token use: <cause>".
  Status FlushTokenTouches(const Context& ctx);

  // Starts the last-use flusher: a task that flushes every `interval` (60 s when 0 or less) on a
  // context derived from `ctx`, logging a failed flush as a warning and going on. Returns the
  // stop function: it ends the task, waits for it, then flushes once more under a fresh 10 s
  // deadline. Call it (once; later calls do nothing) before Close; the Postgres must outlive
  // the task. Dropping the stop function uncalled stops the task without the final flush.
  std::function<void()> StartTokenTouch(const Context& ctx, Duration interval,
                                        const logging::Logger* logger = nullptr);

  // ---- Jobs and the durable queue (jobs.cc); public progress events and expiry (events.cc) ----
  //
  // Every server process shares one queue through these statements. Lease and heartbeat times
  // come from the database clock (now(), clock_timestamp()); a job's own times (created,
  // started, finished, expires) from the record the caller passes. The contracts are those of
  // job::Store, job::pinnedSources and publiclog::Store; what the PostgreSQL store adds:
  //
  // A run is one claim: the worker id and attempt number that Claim returns. Update of a record
  // that carries a worker id writes only while the row still names that worker AND that attempt,
  // so a run whose lease lapsed and whose job was claimed again (by another process, or by
  // another loop of this process under the same worker id) has its writes refused with
  // ErrLeaseLost instead of overwriting the newer run's outcome. A lapsed lease that nobody has
  // reclaimed yet still lets its holder write. A record without a worker id (from Get or List)
  // is written unguarded. No write happens while the job has an unfinished execution attempt.

  // Leases the queued job with the lowest id that has no cancel request and no execution
  // attempt; rows another claimer holds locked are skipped, never waited for. The record carries
  // the worker id and attempt number and an empty owner hash. "claim a job: <cause>"; a row whose
  // JSON cannot be read is reported so while staying leased (the reaper hands it back).
  Result<std::optional<job::Job>> Claim(const Context& ctx, std::string_view worker_id,
                                        Duration lease) override;
  // Stores the job without a capacity check. "create job <job>: <cause>".
  Status Create(const Context& ctx, const job::Job& job) override;
  // Under the admission lock (a transaction advisory lock shared with anonymous admission),
  // stores the job when fewer than `capacity` jobs have its status. Errors: encoding errors
  // unchanged, "begin admission: <cause>", "lock admission: <cause>", "create job <job>: <cause>",
  // "commit admission: <cause>"; every failure rolls back and releases the lock.
  Result<bool> CreateIfRoom(const Context& ctx, const job::Job& job, int capacity) override;
  // "job not found: <id>" wrapping job::ErrJobNotFound; "get job <job>: <cause>".
  Result<job::Job> Get(const Context& ctx, std::string_view id) override;
  // Extends the lease of a job whose row names `worker_id` (the status is not tested). A lost
  // lease is {false, false} without an error; "heartbeat job <job>: <cause>". The attempt cannot be
  // compared here, so worker loops of one process that must be told apart need ids of their own.
  Result<job::HeartbeatResult> Heartbeat(const Context& ctx, std::string_view id,
                                         std::string_view worker_id, Duration lease) override;
  // Newest id first; a limit below 1 means 50, with no upper bound here. "list jobs: <cause>".
  Result<std::vector<job::Job>> List(const Context& ctx, const job::ListFilter& filter) override;
  // The number of queued jobs. "count queued jobs: <cause>".
  Result<std::int64_t> QueuedCount(const Context& ctx) override;
  // Handles every preparing, building or packaging job whose lease lapsed, in one statement:
  // a cancel request makes it canceled ("canceled after execution lease expired"), fewer than
  // `max_attempts` claims (0 or less counts as 1) return it to the queue, otherwise it fails
  // with `reason`. Either way it loses its worker and lease. Canceled rows count in neither
  // figure. "reclaim expired leases: <cause>".
  Result<job::ReclaimResult> ReclaimExpired(const Context& ctx, int max_attempts,
                                            std::string_view reason) override;
  // A queued job becomes canceled at once ("canceled before it started"); a preparing or
  // building one (or packaging under an unfinished execution attempt) is marked for its worker's
  // next heartbeat. False for anything else. "cancel job <job>: <cause>".
  Result<bool> RequestCancel(const Context& ctx, std::string_view id) override;
  // "update job <job>: <cause>", "encode artifacts: <cause>", "encode resolved modules: <cause>"; a
  // refused write by a worker gives "<ErrLeaseLost>: job <id>", any other unchanged row "job not
  // found: <id>".
  Status Update(const Context& ctx, const job::Job& job) override;

  // Pins are written once per job: the same pins again (also from a later attempt) succeed and
  // change nothing; other pins, another worker or attempt, a lapsed lease or a status other than
  // preparing give job::ErrLeaseLost unwrapped. Validate's error unchanged; statement errors as
  // the client reports them.
  Status PinBuildSources(const Context& ctx, std::string_view id, std::string_view worker_id,
                         int attempt, const catalog::SourcePins& pins) override;
  // None when the job has no pins. A missing job gives ErrNoRows unwrapped; pins that do not
  // decode give the decoder's error unwrapped. Pins that decode but fail Validate give an error
  // with Validate's text (Validate's error is its cause) that carries the decoded pins:
  // As<catalog::SourcePins>(err).
  Result<std::optional<catalog::SourcePins>> SourcePins(const Context& ctx,
                                                        std::string_view id) override;

  // Records the event under the row lock of the job, which must be running (preparing,
  // building or packaging) under `worker_id`'s live lease for `attempt`; otherwise ErrNoRows
  // unwrapped and nothing stored. Errors of the transaction come back unwrapped.
  Status AppendPublicLog(const Context& ctx, std::string_view job_id, std::string_view worker_id,
                         int attempt, const publiclog::Kind& kind) override;
  Result<std::vector<publiclog::Event>> ReadPublicLogs(const Context& ctx, std::string_view job_id,
                                                       std::int64_t after, int limit) override;

  // For the retention collector (the Store and Locker interfaces of package retention).
  // Succeeded jobs with an expiry at or before `now`, earliest expiry first; a limit of 0 or
  // less means 100. "list jobs due for expiry: <cause>".
  Result<std::vector<job::Job>> DueForExpiry(const Context& ctx, Time now, int limit) override;
  // Succeeded -> expired; false when the job is not succeeded or missing. `now` is not stored.
  // "mark job <job> expired: <cause>".
  Result<bool> MarkExpired(const Context& ctx, std::string_view job_id, Time now) override;
  // Runs `fn` under the cluster-wide collector lock, a session advisory lock tried without
  // waiting on a connection of its own; busy: *ran false and success. Two callers in one process
  // use different connections, so the second is refused too. The lock is given back on the same
  // connection (5 s, detached from ctx); when that fails the connection is closed rather than
  // pooled, so an idle session never keeps the lock. Errors: "acquire a connection for the
  // collector lock: <cause>", "take the collector lock: <cause>", else fn's own result.
  Status WithGCLock(const Context& ctx, const retention::LockedFunc& fn, bool* ran) override;
  // (end of jobs and events)

  // ---- Anonymous admission (admission.cc) and build quotas of API tokens (quota.cc) ----
  //
  // The rules and their limits are in admission.h. AdmitAnonymous and ResetBuildUsage run under
  // the admission lock that CreateIfRoom takes too, so every admission of every process sharing
  // the database sees the ones committed before it: two submissions of one address never both
  // pass a per-address check, and the queue limit is exact. The reads (AnonymousAllowance,
  // AnonymousReplay, BuildQuota) and the purge take no lock; their answers are a moment's view.

  // Admits `job` (built by the queue: id, validated spec, cache key, status queued) for an
  // anonymous submitter, in one READ COMMITTED transaction under the admission lock, or gives
  // back the job a previous submission with the same owner hash and idempotency key admitted.
  // In order, the first failure ending the call:
  //   - "invalid anonymous admission identity": an address that is not one IP address without a
  //     zone, or an owner hash or key that does not match its pattern (patterns.h);
  //   - a catalog build (GodotVersionID set): its options are normalised and its cache key
  //     recomputed (spec::NormalizeOptions' error unchanged);
  //   - replay: same key and same cache key gives the stored job, whatever the limits; the same
  //     key with another cache key gives job::ErrIdempotencyConflict;
  //   - unless the submitter is an administrator: an outstanding build of the address gives a
  //     job::AdmissionLimit{60 s, outstanding}; three counted builds in the last 24 hours give
  //     one whose Retry is the time until the earliest of them is 24 hours old;
  //   - 20 or more queued jobs: job::ErrQueueFull (administrators too);
  //   - a catalog build: with the catalog tables share-locked, the engine version's snapshot for
  //     the request's target (TargetOf) must have the request's catalog revision and engine ref
  //     (else catalog::ErrCatalogChanged), the request may carry no extra SCons arguments ("raw
  //     SCons arguments are not public inputs") and no module ref ("module ref overrides are not
  //     public inputs"), must pass spec::Validate and public module selection
  //     (registry::Registry::SelectPublic over the snapshot); the snapshot is frozen on the job.
  // The job is stored queued with the submitter's owner hash, created at the database clock's
  // reading taken once under the lock, and the submission recorded with that same time ("record
  // admission: <cause>"). The result carries the stored options, cache key, owner hash and creation
  // time. Every other failure comes back unwrapped (a replay whose commit fails gives the
  // commit's error); any failure or refusal rolls everything back.
  Result<job::Job> AdmitAnonymous(const Context& ctx, const job::Job& job,
                                  const job::AnonymousSubmission& submission) override;

  // The allowance of client address `ip` (the IPv4-mapped form counts as the IPv4 address), in
  // one query on the database clock: Remaining = 3 minus the counted builds of the last 24
  // hours, not below 0; Outstanding; Queued (all origins); Capacity 20; RetryAfter, when
  // nothing remains, the whole seconds (rounded up) until the earliest counted build of the
  // window is 24 hours old, else 0. "invalid client address" for an address that does not parse
  // or carries a zone; the query's error unwrapped.
  Result<job::AdmissionStatus> AnonymousAllowance(const Context& ctx, std::string_view ip) override;

  // The job recorded for (owner hash, idempotency key), read with Get. Neither value is checked
  // against its pattern, and the cache key is not compared: the caller does that. No submission:
  // job::ErrJobNotFound unwrapped; a failed lookup unwrapped; Get's errors as Get gives them.
  Result<job::Job> AnonymousReplay(const Context& ctx, std::string_view owner_hash,
                                   std::string_view key);

  // Gives the address that submitted job `job_id` its daily allowance back: every counted
  // submission of that address, of any age, becomes usage_reset. The outstanding rule is not
  // affected. Under the admission lock. A job without a submission, or with only an
  // administrator's, gives ErrNotFound unwrapped; other failures unwrapped.
  Status ResetBuildUsage(const Context& ctx, std::string_view job_id);

  // Clears the address of every audit event older than 30 days, then deletes at most 1000
  // submissions accepted more than 30 days ago (their keys may then be used again). Two
  // statements without a transaction; the first failure is returned unwrapped. Meant to run once
  // at start-up and then every hour.
  Status PurgeAnonymousAdmissions(const Context& ctx);

  // The quota of token `token_id` at `now`: the default (unlimited, 24 h) with a positive stored
  // window replacing the window; for a token with a stored count, Limit is that count and Used
  // and Oldest describe the token's jobs (any status) created after now minus the window. A
  // stored window is read as its length in seconds (a month counts 30 days); one longer than a
  // Duration holds (about 292 years) reads as the longest Duration in whole seconds. Errors:
  // "read the quota for token <token>: <cause>" (also for an unknown token), "count builds for
  // token <token>: <cause>".
  Result<Quota> BuildQuota(const Context& ctx, std::int64_t token_id, Time now) const;

  // Stores the token's quota: `quota` (absent: unlimited) and `window` (0 or less: none, which
  // reads as 24 h). Revoked tokens are updated too. No such token: "not found: token <token>";
  // "set the quota for token <token>: <cause>".
  Status SetBuildQuota(const Context& ctx, std::int64_t token_id, std::optional<int> quota,
                       Duration window);
  // (end of admission and quotas)

  // ---- Catalog administration and reads (catalog.cc), compatibility pins (compat.cc), live
  // offers, matrix and snapshots (offers.cc) ----
  //
  // Records are in catalog_records.h. Every write checks its record before any database work
  // (a refused record reaches no database) and then runs in one transaction, so a refusal leaves
  // nothing behind. Refusals of a record or change (the messages quoted below that are neither
  // not-found nor dependency cases) are recognisable as ErrInvalid. Not-found cases wrap
  // ErrNotFound ("not found: module \"foo\""); deleting something an administrator pinned gives a
  // DependencyError; a schema constraint the checks do not cover surfaces as the wrapped database
  // error. Reads run on the pool without a transaction.

  // Creates the module, or updates the module of the same name (m.ID and the times are not
  // used): endpoint, path and description are replaced; the donation link only when one was
  // supplied (DonationURLSet or a non-empty link). Refusals, in order: the name rule
  // ("module name "<name>" must match <pattern>, the rule Godot applies to a module directory"),
  // "module "<module>": endpoint is required", spec::ValidateDonationURL's error, "module
  // "<module>": path "<path>" must be relative to the engine root", "module "<module>": path
  // "<path>" escapes the engine root", "module "<module>": path "<path>" must not contain a ..
  // component", "module "<module>": path "<path>" must not contain an empty or . component", and a
  // destination another module claims ("module "<module>" would be grafted to <path>, which module
  // "<module>" already claims"). "check destination paths: <cause>"; the write's own failure
  // unwrapped.
  Result<Module> UpsertModule(const Context& ctx, const Module& m);

  // Creates version v.Version of `module`, or replaces that label's ref, bounds, parsed-label
  // columns and target lists (an absent ceiling or list clears the stored one; id and creation
  // time stay), and replaces its requirements with v.Requires. Returns the stored row with the
  // required names sorted, once each, and SemverValid absent. Refusals before any database work:
  // "module "<module>": version is required", "module "<module>" version "<version>": ref is
  // required (pin it, do not track a moving branch implicitly)", the bounds and target-list
  // messages (catalog_internal.h). In the transaction: unknown module (not found); "add version
  // "<version>" of module "<module>": <cause>"; "module
  // "<module>" version "<version>" requires itself"; "module "<module>" version "<version>"
  // requires "<required>", which is not in the catalog"; "module "<module>" would depend on itself
  // through requires"; "replace requires for <module>@<version>: <cause>", "record that
  // <module>@<version> requires <required>: <cause>", "check for a requires cycle: <cause>".
  Result<ModuleVersion> AddModuleVersion(const Context& ctx, std::string_view module,
                                         const ModuleVersion& v);

  // Deletes the module; the schema's cascades remove its versions, their requirement rows,
  // generated compatibility rows and suggestions. Refusals: unknown module (not found); pinned
  // (DependencyError, What `module "<name>"`); "module "<module>" is required by <modules>; remove
  // those requirements first" (the requiring modules' names in name order). "check dependents of
  // module "<module>": <cause>", "delete module "<module>": <cause>", "check administrator
  // compatibility pins: <cause>".
  Status DeleteModule(const Context& ctx, std::string_view name);

  // Deletes one version of a module. Refusals: "not found: module "<module>"" or "not found: module
  // "<module>" has no version "<version>""; pinned (DependencyError, What `version "<label>" of
  // module "<name>"`). "look up version "<version>" of module "<module>": <cause>", "delete version
  // "<version>" of module "<module>": <cause>".
  Status DeleteModuleVersion(const Context& ctx, std::string_view module, std::string_view version);

  // Creates the engine version or updates the one of the same name (g.ID is not used): ref,
  // repo, major, minor and the default flag are replaced. Marking it the default clears every
  // other default in the same transaction; writing it with the flag off clears only its own.
  // Refusals: "godot version: name is required", "godot version "<version>": ref is required",
  // "godot version "<version>": major and minor must not be negative". "clear the previous default
  // version: <cause>"; "upsert godot version "<version>": <cause>". A (ref, repo) pair another
  // name holds: GodotRefRepoTaken's text with that wrapper (ErrInvalid).
  Result<GodotVersion> UpsertGodotVersion(const Context& ctx, const GodotVersion& g);

  // Replaces name, ref, repo, major, minor and the default flag of the engine version with id
  // `id` (g.ID is not used), with the default flag handled as UpsertGodotVersion handles it.
  // Refusals as UpsertGodotVersion's; no such id: "not found: godot version <id>"; "update godot
  // version <id>: <cause>" (also for a name another version holds); a (ref, repo) pair another
  // version holds: GodotRefRepoTaken's text with that wrapper (ErrInvalid).
  Result<GodotVersion> UpdateGodotVersion(const Context& ctx, std::int64_t id,
                                          const GodotVersion& g);

  // Deletes the engine version with that id; pins (keyed by engine minor) and jobs' frozen
  // snapshots stay. "not found: godot version <version>"; "delete godot version <version>:
  // <cause>".
  Status DeleteGodotVersion(const Context& ctx, std::int64_t id);

  // The engine version whose ref is exactly `ref`, whatever its repository; the lowest id when
  // several repositories record it. "not found: godot ref "<ref>""; "look up godot ref "<ref>":
  // <cause>".
  Result<GodotVersion> GodotVersionByRef(const Context& ctx, std::string_view ref) const;

  // Every engine version: major and minor descending, then name. "list godot versions: <cause>".
  Result<std::vector<GodotVersion>> GodotVersions(const Context& ctx) const;

  // Every module in name order. "list modules: <cause>".
  Result<std::vector<Module>> Modules(const Context& ctx) const;

  // The versions of `module` with their required names, best first: fixed refs before branches,
  // parsed labels before labels that are not versions before labels not parsed yet, higher
  // versions first, a release before its pre-releases, then newest first. "not found: module
  // "<module>""; "look up module "<module>": <cause>"; "list versions of module "<module>":
  // <cause>".
  Result<std::vector<ModuleVersion>> ModuleVersions(const Context& ctx,
                                                    std::string_view module) const;

  // registry::RepositoryList: every module endpoint and every engine version's repository
  // (those without one build from godot_repo), each once. "list known repositories: <cause>".
  Result<std::vector<std::string>> KnownRepositories(const Context& ctx) const override;

  // registry::Catalog: the live offers for major.minor with no target filter (OffersFor and
  // ModuleOffersFor with an empty Target).
  Result<catalog::Entry> ModuleFor(const Context& ctx, int major, int minor,
                                   std::string_view name) const override;
  Result<std::vector<catalog::Entry>> ModulesFor(const Context& ctx, int major,
                                                 int minor) const override;

  // Pins version `version` of `module` for engine minor major.minor: it is offered there
  // whatever its bounds (its targets still apply) and ranks first. Replaces the module's row for
  // that minor, of either origin. Refusals: unknown module or label (not found); "version
  // "<version>" of module "<module>" has no minimum Godot version yet, so it cannot be pinned".
  // "look up version "<version>" of module "<module>": <cause>", "pin <module>@<version> for Godot
  // <major>.<minor>: <cause>".
  Status PinCompat(const Context& ctx, int major, int minor, std::string_view module,
                   std::string_view version);

  // Removes the module's row for major.minor, whatever its origin. Unknown module, or no row:
  // not found ("not found: module "<module>" is not on Godot <major>.<minor>'s list"). "unpin
  // <module> for Godot <major>.<minor>: <cause>".
  Status UnpinCompat(const Context& ctx, int major, int minor, std::string_view module);

  // Deletes the "generated" rows of major.minor (pins stay) and returns how many there were.
  // "release the generated compatibility rows for <major>.<minor>: <cause>".
  Result<std::int64_t> RefreshCompat(const Context& ctx, int major, int minor);

  // The compatibility rows of major.minor, of both origins, in module name order.
  // "list the compatibility rows for <major>.<minor>: <cause>".
  Result<std::vector<CompatEntry>> CompatList(const Context& ctx, int major, int minor) const;

  // The live catalog for engine minor major.minor and `target`: one Entry per module with at
  // least one offer, in module name order; each entry's Offers best first (the pin, then as
  // ModuleVersions orders them) and its default the first offer that is pinned or not a branch
  // (none when every offer is an unpinned branch). Empty when nothing is offered.
  // "read the module offers for Godot <major>.<minor>: <cause>".
  Result<std::vector<catalog::Entry>> OffersFor(const Context& ctx, int major, int minor,
                                                const Target& target) const;
  // OffersFor under the name the HTTP layer's optional target listing asks for.
  Result<std::vector<catalog::Entry>> ModulesForTarget(const Context& ctx, int major, int minor,
                                                       const Target& target) const;

  // One module's entry as OffersFor builds it. Nothing offered: "unknown module: <name>"
  // (catalog::ErrUnknownModule) or a catalog::NotOfferedError with the engine range its
  // reviewed versions state. "read the offers of module "<module>": <cause>"; "look up module
  // "<module>": <cause>".
  Result<catalog::Entry> ModuleOffersFor(const Context& ctx, int major, int minor,
                                         std::string_view name, const Target& target) const;

  // Every version of every module (modules without versions are left out) for major.minor and
  // `target`, each with the reason it is not offered (empty when it is), and each module's
  // default picked as OffersFor picks it. "read the compatibility matrix for <major>.<minor>:
  // <cause>".
  Result<std::vector<MatrixEntry>> CompatMatrix(const Context& ctx, int major, int minor,
                                                const Target& target) const;

  // The catalog of engine version `version_id` for `target`, read in one REPEATABLE READ,
  // READ ONLY transaction that is always rolled back: schema version 2, the public option
  // table, the engine row (an empty repository takes `default_repo`), the target as passed and
  // the offers (an empty list when there are none). Errors: ErrNotFound itself; "engine
  // repository unavailable"; the database errors unchanged.
  Result<catalog::Snapshot> CatalogSnapshot(const Context& ctx, std::int64_t version_id,
                                            std::string_view default_repo,
                                            const Target& target) const;

  // job::SnapshotReader: the snapshot stored on the job at admission, decoded as written (its
  // revision is not recomputed). "immutable build catalog missing" when the job has none; a
  // missing job (ErrNoRows), read and decoding errors unchanged.
  Result<catalog::Snapshot> BuildSnapshot(const Context& ctx, std::string_view job_id) override;
  // (end of catalog)

  // ---- Catalog import and suggestions (import.cc); audit log (audit.cc) ----
  //
  // Imports record what version discovery found, leaving alone what the administrator decided:
  // an imported engine version never touches the default flag, an imported module version never
  // replaces an existing label, and findings discovery would not apply itself become suggestions
  // (suggestion.h). Writes run in one transaction each (DismissSuggestion is one statement), so
  // a failure leaves nothing behind.

  // Records engine version g (ID and IsDefault are not used): inserted with the default flag
  // off, or, when the name exists, only its ref, repo, major and minor are refreshed. Returns the
  // stored row and whether it was inserted. Refusals as UpsertGodotVersion's: "godot version:
  // name is required", "godot version "<version>": ref is required", "godot version "<version>":
  // major and minor must not be negative". Failure: "import godot version "<version>": <cause>".
  Result<std::pair<GodotVersion, bool>> ImportGodotVersion(const Context& ctx,
                                                           const GodotVersion& g);

  // Records version v of `module` unless the module already has that label, in which case
  // nothing at all is written and the result is an empty record with false. Requirements
  // (v.Requires) are not imported; a version without a floor stays in review. The inserted row
  // carries no Requires and no SemverValid. Refusals before any database work: "module "<module>":
  // version is required", "module "<module>" version "<version>": ref is required", the bounds and
  // target-list messages (catalog_internal.h). Unknown module: "not found: module "<module>"".
  // Failure: "import version "<version>" of module "<module>": <cause>".
  Result<std::pair<ModuleVersion, bool>> ImportModuleVersion(const Context& ctx,
                                                             std::string_view module,
                                                             const ModuleVersion& v);

  // The module named `name`. "not found: module "<module>""; "look up module "<module>": <cause>".
  Result<Module> ModuleByName(const Context& ctx, std::string_view name) const;

  // Records suggestions about version `label` of `module`, in list order, and returns how many
  // rows were new: a finding already recorded for the same (source, location), pending or
  // dismissed, is left as first recorded. An empty list returns 0 without touching the
  // database. Confidence "exact" is recorded as "strong". Errors: "not found: module "<module>" has
  // no version "<version>""; "look up version "<version>" of module "<module>": <cause>"; "record a
  // suggestion for <module>@<version>: <cause>" for any refused row (the schema's shape checks, an
  // unknown confidence), which records none.
  Result<int> RecordSuggestions(const Context& ctx, std::string_view module, std::string_view label,
                                const std::vector<Suggestion>& suggestions);

  // The pending suggestions of every version of `module`: newest version first, then in
  // suggestion id order. An unknown module has none. "read suggestions for module "<module>":
  // <cause>".
  Result<std::vector<Suggestion>> ModuleSuggestions(const Context& ctx,
                                                    std::string_view module) const;

  // Copies suggestion `id` of `module` (a dismissed one too) onto its version: each bound the
  // suggestion gives replaces the version's, each it leaves out stays, and the schema refuses an
  // impossible result. Then every pending suggestion of that version, this one included, is
  // dismissed. Returns the version's id, module id, label, ref, bounds and creation time.
  // Errors: "not found: module "<module>" has no suggestion <suggestion>"; "look up suggestion
  // <suggestion>: <cause>"; "accept suggestion <suggestion>: <cause>"; "clear the suggestions for
  // <module>@<version>: <cause>".
  Result<ModuleVersion> AcceptSuggestion(const Context& ctx, std::string_view module,
                                         std::int64_t id);

  // Dismisses pending suggestion `id` of `module`. Unknown, another module's or already
  // dismissed: "not found: module "<module>" has no suggestion <suggestion>". "dismiss suggestion
  // <suggestion>: <cause>".
  Status DismissSuggestion(const Context& ctx, std::string_view module, std::int64_t id);

  // Writes a batch of audit events with one statement, whole or not at all; an empty list sends
  // nothing. Details are stored as JSON ("{}" when empty or not encodable), addresses through
  // normalIP (NULL when none). One odd event does not cost the batch: an address PostgreSQL
  // cannot hold becomes NULL, and NUL bytes and invalid UTF-8 in the texts and the detail become
  // U+FFFD. Failure: "append <n> audit events: <cause>".
  Status AppendAudit(const Context& ctx, const std::vector<AuditEvent>& events);

  // The events matching `filter`, newest (highest id) first. Pages: pass the smallest id of the
  // page in hand as Before. Failure: "list audit events: <cause>". A stored detail that does not
  // decode into an object is left out of its event rather than failing the read. An action the
  // store cannot hold (ErrUnstorableText) matches no event.
  Result<std::vector<AuditEvent>> AuditEvents(const Context& ctx, const AuditFilter& filter);

  // Deletes the events older than `before`, oldest first, at most `batch` rows per statement
  // (0 or less: 1000), until a statement deletes fewer than a batch. `*removed` (never null)
  // receives the rows deleted, also on failure. Errors: the context's own error when it ended
  // between statements; "prune the audit log: <cause>".
  Status PruneAudit(const Context& ctx, Time before, int batch, std::int64_t* removed);
  // (end of import and audit)

 private:
  friend Result<std::unique_ptr<Postgres>> OpenWith(const Context&, const OpenOptions&);
  friend class PostgresTestPeer;

  using TouchWriter = std::function<Status(const Context&, const std::vector<std::int64_t>&,
                                           const std::vector<Time>&)>;

  explicit Postgres(store::Pool pool);

  // Runs `fn` in one transaction at the server's default isolation: "begin transaction: <cause>";
  // fn's error is returned unchanged after a rollback; the commit's result is returned
  // unchanged. The rollback runs on a context detached from ctx's cancellation.
  Status inTx(const Context& ctx, const std::function<Status(Tx&)>& fn);

  // Records a use of token `id` now (UTC). No database access.
  void touch(std::int64_t id);
  Status WriteTouches(const Context& ctx, const std::vector<std::int64_t>& ids,
                      const std::vector<Time>& times);

  store::Pool pool_;  // constant after construction

  // Pending last-use times of API tokens, written by FlushTokenTouches.
  struct TouchState {
    std::mutex touchMu;
    std::unordered_map<std::int64_t, Time> pendingTouch;  // protected by touchMu
  } touchState;

  // Seams for tests; constant after construction otherwise.
  std::function<Time()> now_;
  TouchWriter touch_writer_;  // null: the database
};

}  // namespace cvn::store
