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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/store/dsn.h"
#include "internal/store/errors.h"
#include "internal/store/pool.h"
#include "internal/store/tokens.h"

namespace cvn::store {

class Postgres;

// Opens the store (see the file comment); every step runs under `ctx`, so cancelling it (an
// interrupt during start-up) aborts the step.
//   dsn             a libpq URL or keyword=value string, with optional pool settings (dsn.h)
//   skip_bootstrap  leave api_tokens alone (anonymous deployments)
//   max_conns       above 0: replaces the pool's maximum
//   connect_timeout above 0: replaces the time-out for opening one connection
// Errors: "parse database dsn: invalid connection string" (no cause: the parser's message could
// repeat the password); "connect to database at <Redact(dsn)>: %w"; the migration, backfill and
// seeding errors unchanged. Every failure closes the pool before returning.
Result<std::unique_ptr<Postgres>> OpenWith(const Context& ctx, std::string_view dsn,
                                           bool skip_bootstrap, std::int32_t max_conns,
                                           Duration connect_timeout);

class Postgres {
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

  // Makes a token. A name blank after trimming: "token: name is required"; names may repeat and
  // are stored as given. Errors: generateToken's unchanged, "create token %q: %w".
  Result<NewToken> CreateToken(const Context& ctx, std::string_view name, bool is_admin);

  // The active token whose text is `token`. An empty text, an unknown or revoked token and a
  // digest that does not match give ErrInvalidToken (the empty text without a query); other
  // failures "look up token: %w". Records the use in memory (written by FlushTokenTouches);
  // LastUsedAt is the stored value from before this use. One indexed read, no write.
  Result<Token> LookupToken(const Context& ctx, std::string_view token);

  // Revokes an active token. Unknown or already revoked: "not found: token <id>" wrapping
  // ErrNotFound; failure "revoke token %d: %w". Rows are never deleted.
  Status RevokeToken(const Context& ctx, std::int64_t id);

  // The active tokens in ascending id order; empty when there is none. "list tokens: %w".
  Result<std::vector<Token>> Tokens(const Context& ctx);

  // Seeds an admin token named "bootstrap" from CVN_ADMIN_BOOTSTRAP_TOKEN when the variable is
  // set and api_tokens holds no row at all (revoked rows count). Logs a warning through `logger`
  // (null: the process default) when it inserted the row; never logs the value. Several
  // processes starting at once with the same value all succeed and insert one row.
  // Failure: "seed the bootstrap token: %w".
  Status SeedBootstrapToken(const Context& ctx, const logging::Logger* logger = nullptr);

  // Writes the token uses recorded since the last flush, in one statement; nothing when there
  // is none. last_used_at never moves backwards. On failure the uses are kept for the next
  // flush (merged with newer ones, the later time winning) and the error is
  // "flush token use: %w".
  Status FlushTokenTouches(const Context& ctx);

  // Starts the last-use flusher: a task that flushes every `interval` (60 s when 0 or less) on a
  // context derived from `ctx`, logging a failed flush as a warning and going on. Returns the
  // stop function: it ends the task, waits for it, then flushes once more under a fresh 10 s
  // deadline. Call it (once; later calls do nothing) before Close; the Postgres must outlive
  // the task. Dropping the stop function uncalled stops the task without the final flush.
  std::function<void()> StartTokenTouch(const Context& ctx, Duration interval,
                                        const logging::Logger* logger = nullptr);

  // ---- Jobs and the durable queue (jobs.cc); public progress events and expiry (events.cc) ----
  // (end of jobs and events)

  // ---- Catalog administration and reads (catalog.cc), compatibility pins (compat.cc), live
  // offers, matrix and snapshots (offers.cc) ----
  // (end of catalog)

  // ---- Catalog import and suggestions (import.cc); audit log (audit.cc) ----
  // (end of import and audit)

 private:
  friend Result<std::unique_ptr<Postgres>> OpenWith(const Context&, std::string_view, bool,
                                                    std::int32_t, Duration);
  friend class PostgresTestPeer;

  using TouchWriter = std::function<Status(const Context&, const std::vector<std::int64_t>&,
                                           const std::vector<Time>&)>;

  explicit Postgres(store::Pool pool);

  // Runs `fn` in one transaction at the server's default isolation: "begin transaction: %w";
  // fn's error is returned unchanged after a rollback; the commit's result is returned
  // unchanged. The rollback runs on a context detached from ctx's cancellation.
  Status inTx(const Context& ctx, const std::function<Status(Tx&)>& fn);

  // Records a use of token `id` now (UTC). No database access.
  void touch(std::int64_t id);
  Status writeTouches(const Context& ctx, const std::vector<std::int64_t>& ids,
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
