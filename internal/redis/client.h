// The Redis client: plain commands and Lua scripts by digest over a small connection pool.
//
// A `Client` is built from `Options` (options.h) and opens connections lazily, up to the pool
// size; each command borrows one connection, runs on it and gives it back. On a new connection
// the client sends AUTH (the ACL form when a user name is set) when a password is set, SELECT
// when the database is not 0 and CLIENT SETNAME when a client name is set.
//
// Deadlines: every command runs under the earlier of its context's deadline and the write or read
// time-out; waiting for a free connection is bounded by the context and the pool time-out; dialing
// by the context and the dial time-out. A command that times out or whose context ends fails with
// the context's error (ErrDeadlineExceeded / ErrCanceled, or an "i/o timeout" error for the
// client's own time-outs) and its connection is closed, never given back holding a reply nobody
// read. Commands are never retried: a failed command may or may not have run on the server.
//
// Errors: a Redis error reply becomes an Error whose text is the server's message, with a
// ServerError payload (reply.h); I/O failures read "redis: <step>: <reason>"; after Close every
// command fails with ErrClosed ("redis: client is closed"). No error text holds the password.
//
// Thread-safety: every method may be called from any number of threads at once. The client must
// outlive the calls made on it; Close (also run by the destructor) makes commands that are still
// running fail promptly with ErrClosed and refuses new ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/redis/conn.h"
#include "internal/redis/options.h"
#include "internal/redis/reply.h"
#include "internal/redis/script.h"

namespace cvn::redis {

class Client {
 public:
  // Checks the options, loads the TLS material and applies the defaults; connects to nothing yet.
  // Errors: "redis: unsupported network ...", "redis: invalid address ...", "redis: invalid
  // database number ...", and the "redis: tls: ..." errors of loading TLS material.
  static Result<std::unique_ptr<Client>> New(Options options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command, such as {"SET", key, value}, and returns its reply (any kind but kError).
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args);

  // PING; fails unless the server answers PONG.
  Status Ping(const Context& ctx);

  // Runs `script` with EVALSHA by its digest; when the server does not know the script (NOSCRIPT)
  // runs it once more with EVAL and its text, which also loads it for later calls.
  Result<Reply> EvalSha(const Context& ctx, const Script& script,
                        const std::vector<std::string>& keys, const std::vector<std::string>& args);

  // Closes idle connections, aborts running commands (they fail with ErrClosed) and refuses new
  // ones. Idempotent; returns success.
  Status Close();

  // The options with every default applied.
  const Options& options() const { return options_; }

 private:
  Client(Options options, internal::ConnConfig cfg);

  // Borrows a connection: an idle one that still looks healthy, else a new one while fewer than
  // the pool size are open, else the next one given back.
  Result<std::unique_ptr<internal::Conn>> Get(const Context& ctx);
  // The steps of Get; each is called with mu_ held through `lock` and returns with it held when
  // it succeeds (a failure may have released it). An idle connection that still looks healthy,
  // those that do not closed on the way (without mu_); null when none is left.
  Result<std::unique_ptr<internal::Conn>> TakeIdle(std::unique_lock<std::mutex>& lock);
  // A new connection, dialled without mu_; its place in open_ is given back when the dial fails
  // or the client was closed meanwhile.
  Result<std::unique_ptr<internal::Conn>> DialNew(const Context& ctx,
                                                  std::unique_lock<std::mutex>& lock);
  // One wait for a connection given back, bounded by `give_up` and the context's deadline;
  // ErrPoolTimeout or the context's error once either has passed.
  Status AwaitFreed(const Context& ctx, std::unique_lock<std::mutex>& lock,
                    std::optional<std::chrono::steady_clock::time_point> give_up);
  // Gives a connection back; a broken one, or any after Close, is closed instead.
  void Put(std::unique_ptr<internal::Conn> conn);

  // Constant after construction.
  const Options options_;
  const internal::ConnConfig cfg_;

  // Protected by mu_: the pool.
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection is freed or the pool closes
  bool closed_ = false;
  int open_ = 0;  // idle + borrowed + being dialled
  std::vector<std::unique_ptr<internal::Conn>> idle_;
  std::set<internal::Conn*> borrowed_;  // for Close to abort them
};

}  // namespace cvn::redis
