// The PostgreSQL connection pool every query of the server runs on.
//
// A `Pool` keeps up to `max_conns` sessions to one database. Each is opened when needed (never
// ahead), checked out by one holder at a time and handed back when the holder is done:
//
//   Pool::Exec / Query / QueryRow   check a connection out for the one statement;
//   Pool::Begin                     checks one out for a transaction, until Commit/Rollback;
//   Pool::Acquire                   checks one out for as long as the returned `Conn` lives, for
//                                   work that must stay on one session (session advisory locks).
//
// Holding one connection while waiting for another is a deadlock waiting to happen in a bounded
// pool; nothing in the store does it, and callers of Acquire/Begin must not either.
//
// A thread is handed the idle session it used last when there is one (else the one returned
// last): a thread and its server process that keep talking to each other stay warm on their
// CPUs.
//
// Every call takes a Context: waiting for a free connection, opening one and running a
// statement all end when the context does, with its error ("context canceled" or "context
// deadline exceeded", recognisable with Is). A statement cut short that way is cancelled on the
// server and its connection is closed, not reused (pgconn.h).
//
// Health: a connection whose session broke (server restart, network failure, cancellation) is
// discarded when handed back, and so is one handed back inside a transaction. A connection that
// sat idle (more than a few milliseconds) is checked without a round trip when it is checked out
// again, so the query after a server restart gets a fresh session. Connections older than
// `max_conn_lifetime` or idle longer than `max_conn_idle_time` are closed at the next check-out.
//
// Close: fails every waiting and later Acquire with ErrPoolClosed and closes the idle sessions at
// once; sessions still checked out are closed when their holders hand them back. It never waits
// for a holder, so a stuck task cannot stall shut-down.
//
// Lifetime and threads: `Pool` is a cheap-to-copy handle; all copies share one pool, which lives
// until the last handle and the last checked-out `Conn` are gone. All members may be called from
// any thread. A `Conn` or `Tx` belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/store/errors.h"
#include "internal/store/pgconn.h"
#include "internal/store/rows.h"
#include "internal/store/values.h"

namespace cvn::store {

struct PoolConfig {
  ConnParams conn;                // how to open one session
  std::int32_t max_conns = 4;     // at least 1
  std::int32_t min_conns = 0;     // idle sessions kept despite max_conn_idle_time
  Duration max_conn_lifetime{0};  // 0: unlimited
  Duration max_conn_lifetime_jitter{0};
  Duration max_conn_idle_time{0};  // 0: unlimited
};

class Pool;
class Tx;
namespace pool_internal {
struct State;
}

enum class IsoLevel { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  IsoLevel isolation = IsoLevel::kDefault;  // kDefault: the server's default
  bool read_only = false;
};

// A checked-out connection. Destroying it (or calling Release) hands it back to the pool;
// Discard closes the session instead, for a session left in a state that must not be reused
// (a session advisory lock that could not be released).
class Conn {
 public:
  Conn() = default;
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Release(); }

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          std::initializer_list<Param> params = {});
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          const std::vector<Param>& params);
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::initializer_list<Param> params = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // The first row; ErrNoRows (unwrapped) when there is none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql,
                       std::initializer_list<Param> params = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // Runs a script of several statements without parameters (simple query protocol).
  Status ExecScript(const Context& ctx, std::string_view sql);

  // Begins a transaction on this connection. The Tx refers to this Conn, which must outlive it.
  Result<Tx> Begin(const Context& ctx, TxOptions options = {});

  // Hands the connection back now. Idempotent.
  void Release();
  // Closes the session and frees its place in the pool. Idempotent.
  void Discard();

  bool Valid() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  Conn(std::shared_ptr<pool_internal::State> pool, std::unique_ptr<PgConn> conn);
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params);

  std::shared_ptr<pool_internal::State> pool_;
  std::unique_ptr<PgConn> conn_;
};

// A transaction on one connection. Commit or Rollback ends it; a Tx destroyed while still open
// rolls back on a context of its own (not the caller's, which may be cancelled already) bounded
// by 30 s, and a session whose rollback fails is discarded: code that gives up on a transaction
// only has to let it go. A Tx from Pool::Begin owns its connection and hands it back when it
// ends.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          std::initializer_list<Param> params = {});
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          const std::vector<Param>& params);
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::initializer_list<Param> params = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  Result<Row> QueryRow(const Context& ctx, std::string_view sql,
                       std::initializer_list<Param> params = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  Status ExecScript(const Context& ctx, std::string_view sql);

  // Commits. A transaction that had failed ends in a rollback on the server, reported as the
  // error "commit unexpectedly resulted in rollback".
  Status Commit(const Context& ctx);
  // Rolls back; after Commit or an earlier Rollback it does nothing and succeeds. Callers pass
  // a context detached from their own cancellation (WithoutCancel plus a time-out) so that an
  // abandoned request still releases its locks.
  Status Rollback(const Context& ctx);

 private:
  friend class Pool;
  friend class Conn;
  Tx(std::unique_ptr<Conn> owned, Conn* conn);
  void Finish();
  // Rolls an open transaction back on a context of its own (see the class comment).
  void Abandon();

  std::unique_ptr<Conn> owned_;  // set for a Tx from Pool::Begin
  Conn* conn_ = nullptr;         // null once the transaction has ended
};

struct PoolStats {
  std::int32_t total = 0;  // sessions open or being opened, checked out or idle
  std::int32_t idle = 0;
  std::int32_t max = 0;
};

class Pool {
 public:
  // A missing pool: every call fails with ErrPoolClosed.
  Pool() = default;
  // A pool with no session yet.
  explicit Pool(PoolConfig config);

  explicit operator bool() const { return state_ != nullptr; }

  Result<Conn> Acquire(const Context& ctx) const;
  // Checks a connection out and runs an empty statement on it.
  Status Ping(const Context& ctx) const;

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          std::initializer_list<Param> params = {}) const;
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          const std::vector<Param>& params) const;
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::initializer_list<Param> params = {}) const;
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     const std::vector<Param>& params) const;
  Result<Row> QueryRow(const Context& ctx, std::string_view sql,
                       std::initializer_list<Param> params = {}) const;
  Result<Row> QueryRow(const Context& ctx, std::string_view sql,
                       const std::vector<Param>& params) const;

  // Begins a transaction on a connection of its own.
  Result<Tx> Begin(const Context& ctx, TxOptions options = {}) const;

  // See the file comment. Idempotent; does nothing on a missing pool.
  void Close() const;

  PoolStats Stats() const;

 private:
  std::shared_ptr<pool_internal::State> state_;
};

}  // namespace cvn::store
