// One libpq connection driven through libpq's asynchronous API, so that every wait (connecting,
// sending, waiting for results) is bounded by a Context.
//
// Cancellation: when the Context ends while a statement runs, the connection asks the server to
// cancel it (PQcancel) and then closes itself. It is not reused: a cancel request that reaches
// the server late could otherwise hit the next statement on the same session. The statement
// returns the context's error ("context canceled" / "context deadline exceeded").
//
// A connection that failed at the transport level (server gone, protocol error) or was closed
// after a cancellation reports `Broken()`; the pool discards it instead of handing it out again.
//
// Thread-safety: a PgConn is used by one thread at a time (the pool hands it to one holder). The
// only cross-thread entry is the Context's cancel callback, which just wakes the waiting thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/store/rows.h"
#include "internal/store/values.h"

struct pg_conn;
struct pg_cancel;

namespace cvn::store {

// What opening one connection needs: libpq keyword/value pairs (already parsed and checked) and
// an optional time-out for establishing the session (0: only the Context bounds it).
struct ConnParams {
  std::vector<std::pair<std::string, std::string>> keywords;
  Duration connect_timeout{0};
};

class PgConn {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<PgConn>> Connect(const Context& ctx, const ConnParams& params);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement with text-format parameters (extended protocol) and returns its result.
  // A statement the server refuses gives its translated error (errors.h).
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params);

  // Runs a script of any number of statements without parameters (simple protocol). The first
  // failing statement ends the script and gives the error; otherwise the last result.
  Result<Rows> RunScript(const Context& ctx, std::string_view sql);

  // Whether the connection can no longer be used.
  bool Broken() const { return conn_ == nullptr; }

  // A cheap look at an idle connection: false when the server has closed it (or sent anything
  // unexpected) since it was last used. Reads without waiting.
  bool CheckIdle();

  // Whether the session is outside any transaction (libpq's PQTRANS_IDLE).
  bool Idle() const;

  // Closes the session now; the object stays, Broken() from then on.
  void Close();

  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point returned_at() const { return returned_at_; }
  void set_returned_at(Clock::time_point t) { returned_at_ = t; }
  Clock::time_point expires_at() const { return expires_at_; }
  // The thread that checked the connection out last (the pool's preference).
  std::thread::id last_user() const { return last_user_; }
  void set_last_user(std::thread::id id) { last_user_ = id; }
  void set_expires_at(Clock::time_point t) { expires_at_ = t; }

 private:
  PgConn(pg_conn* conn, UniqueFd wake_fd);

  // Runs one statement (or, with `script`, a script of statements without parameters): send,
  // flush, ReadResults.
  Result<Rows> Execute(const Context& ctx, bool script, std::string_view sql,
                       std::span<const Param> params);
  // Hands the statement to libpq. Refuses a parameter holding a NUL byte before sending.
  Status send(bool script, std::string_view sql, std::span<const Param> params);
  // Writes what libpq holds of the statement to the server.
  Status flush(const Context& ctx);
  // Reads every result of the statement; the last successful one gives the rows unless one
  // failed, and then the first failure is the error.
  Result<Rows> ReadResults(const Context& ctx);
  // Takes the results libpq has ready without waiting: true once the statement is complete,
  // false when more input is needed. A COPY closes the connection and fails.
  Result<bool> TakeReady(ResultHandle& last, ResultHandle& failed);
  // The statement's outcome once its results are read; a connection that broke meanwhile is
  // closed.
  Result<Rows> outcome(ResultHandle last, const ResultHandle& failed);
  // Wakes a WaitSocket of this connection when `ctx` ends, for as long as the result lives.
  CancelCallback WakeOnCancel(const Context& ctx);
  // Waits until the socket is ready for `events` or the context ends (ctx.Err() afterwards).
  // Returns false when the wait itself failed.
  bool WaitSocket(const Context& ctx, short events);
  Error BreakWith(std::string_view what);
  Error CancelAndClose(const Context& ctx);

  pg_conn* conn_;      // null once closed
  pg_cancel* cancel_;  // for PQcancel; null once closed
  UniqueFd wake_fd_;   // eventfd the cancel callback writes to
  // Set by the cancel callback before it writes to wake_fd_, so that a statement only reads the
  // eventfd empty when a wake-up may be left over (saves a system call per statement).
  std::atomic<bool> wake_pending_{false};
  Clock::time_point created_at_;
  Clock::time_point returned_at_;
  Clock::time_point expires_at_ = Clock::time_point::max();
  std::thread::id last_user_;
};

}  // namespace cvn::store
