/*
 * Runs Redis commands over a bounded pool of connections that many threads share. A command is
 * encoded first, then Get lends a connection, Roundtrip exchanges the bytes, and Put takes the
 * connection back before the reply is judged. Get prefers an idle connection, then dials while
 * open_ is below the limit, then sleeps on cv_ until Put, a failed dial, a cancelled context or
 * Close wakes it. mu_ guards the pool's state but is released around dialling and closing, so code
 * that takes it again must recheck closed_.
 */
#include "internal/redis/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/netip.h"
#include "internal/redis/tls.h"

namespace cvn::redis {

using internal::Conn;
using Clock = std::chrono::steady_clock;

namespace {

// Splits "host:port" or "[v6]:port" and checks the port.
Status SplitAddr(const std::string& addr, internal::ConnConfig& cfg) {
  auto invalid = [&](std::string_view why) {
    return Error(fmt::format("redis: invalid address {}: {}", Quote(addr), why));
  };
  Result<HostPort> split = SplitHostPort(addr);
  if (!split) return invalid(split.error().What());
  const std::string_view port = split->port;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first character that is no digit, so "6379x" fails on `end` and "-1"
  // matches nothing. "70000" parses but fails the range check, and a number too large for unsigned
  // fails on `ec`.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 ||
      v > 65535) {
    return invalid("invalid port");
  }
  cfg.host = std::move(split->host);
  // `port` is a view of split->port, so this move must stay after the last use of the view.
  cfg.port = std::move(split->port);
  cfg.port_number = static_cast<std::uint16_t>(v);
  return OkStatus();
}

// Zero means unset; a negative value passes through unchanged.
Duration OrDefault(Duration d) { return d == Duration::zero() ? kDefaultTimeout : d; }

}  // namespace

Result<std::unique_ptr<Client>> Client::New(Options o) {
  internal::ConnConfig cfg;
  if (o.network.empty()) o.network = "tcp";
  if (o.network == "tcp") {
    if (o.addr.empty()) o.addr = "localhost:6379";
    CVN_RETURN_IF_ERROR(SplitAddr(o.addr, cfg));
  } else if (o.network == "unix") {
    if (o.addr.empty()) return Error("redis: empty unix socket path");
    cfg.unix_socket = true;
    cfg.path = o.addr;
  } else {
    return Error("redis: unsupported network " + Quote(o.network));
  }
  if (o.db < 0) return Error(fmt::format("redis: invalid database number {}", o.db));

  o.dial_timeout = OrDefault(o.dial_timeout);
  o.read_timeout = OrDefault(o.read_timeout);
  o.write_timeout = OrDefault(o.write_timeout);
  if (o.pool_size <= 0) {
    // hardware_concurrency may return 0 when the count is unknown; max then gives a pool of 10,
    // while 8 hardware threads give 80.
    o.pool_size = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  // This must follow the default for read_timeout: a read time-out of 3 s gives 4 s here, and a
  // negative one gives 30 s. A negative pool_timeout is kept and makes Get set no give_up.
  if (o.pool_timeout == Duration::zero()) {
    o.pool_timeout = o.read_timeout > Duration::zero() ? o.read_timeout + std::chrono::seconds(1)
                                                       : Duration(std::chrono::seconds(30));
  }

  cfg.addr = o.addr;
  cfg.username = o.username;
  cfg.password = o.password;
  cfg.client_name = o.client_name;
  cfg.db = o.db;
  cfg.dial_timeout = o.dial_timeout;
  cfg.read_timeout = o.read_timeout;
  cfg.write_timeout = o.write_timeout;
  if (o.tls) {
    CVN_ASSIGN_OR_RETURN(internal::SSLCtxPtr ctx, internal::NewSSLContext(*o.tls));
    cfg.tls = internal::WrapSSLContext(ctx.release());
    cfg.server_name = o.tls->server_name.empty() ? cfg.host : o.tls->server_name;
    cfg.verify = !o.tls->insecure_skip_verify;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Client>(new Client(std::move(o), std::move(cfg)));
}

Client::Client(Options options, internal::ConnConfig cfg)
    : options_(std::move(options)), cfg_(std::move(cfg)) {}

Client::~Client() { IgnoreError(Close(), "closing only drops connections and cannot fail"); }

Result<std::unique_ptr<Conn>> Client::Get(const Context& ctx) {
  std::optional<Clock::time_point> give_up;
  if (options_.pool_timeout > Duration::zero()) give_up = Clock::now() + options_.pool_timeout;
  // The context is never asked whether it is done while mu_ is held: that question can run its
  // cancel callbacks on this thread, and ours takes mu_. The callback sets `ctx_done` instead.
  bool ctx_done = false;  // protected by mu_
  // Declared before the lock so that it is unregistered after the lock is released.
  CancelCallback on_cancel;
  bool watching = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ErrClosed;
    CVN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> idle, TakeIdle(lock));
    if (idle) return idle;
    if (open_ < options_.pool_size) return DialNew(ctx, lock);
    // The pool is tried before this check on every turn, so a free connection wins over a
    // cancelled context.
    if (ctx_done) {
      lock.unlock();
      CVN_RETURN_IF_ERROR(ctx.Err());
      return ErrCanceled;
    }
    if (!watching) {
      watching = true;
      // The callback locks mu_, so registering it with mu_ held would deadlock if it ran on this
      // thread.
      lock.unlock();
      on_cancel = ctx.OnCancel([this, &ctx_done] {
        std::lock_guard l(mu_);
        ctx_done = true;
        cv_.notify_all();
      });
      lock.lock();
      // A connection may have been freed while mu_ was released, with nobody here to hear the
      // notify, so the pool is looked at again before waiting.
      continue;
    }
    CVN_RETURN_IF_ERROR(AwaitFreed(ctx, lock, give_up));
  }
}

Result<std::unique_ptr<Conn>> Client::TakeIdle(std::unique_lock<std::mutex>& lock) {
  while (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    if (conn->LooksHealthy()) {
      borrowed_.insert(conn.get());
      return conn;
    }
    // The place is given up before mu_ is released, so another thread may already dial into it
    // during the close.
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
    if (closed_) return ErrClosed;
  }
  return std::unique_ptr<Conn>();
}

Result<std::unique_ptr<Conn>> Client::DialNew(const Context& ctx,
                                              std::unique_lock<std::mutex>& lock) {
  // Reserves the place before mu_ is released: with a pool of 1, a second caller then sees open_
  // at 1 and waits instead of dialling too.
  ++open_;
  lock.unlock();
  auto conn = Conn::Dial(ctx, cfg_);
  lock.lock();
  // A connection being dialled is not in borrowed_, so Close cannot abort it. This check and the
  // insert below share one hold of mu_, so Close cannot slip in between them.
  if (!conn || closed_) {
    --open_;
    cv_.notify_one();
    if (!conn) return conn.error();
    lock.unlock();
    conn->reset();
    return ErrClosed;
  }
  borrowed_.insert(conn->get());
  return std::move(*conn);
}

Status Client::AwaitFreed(const Context& ctx, std::unique_lock<std::mutex>& lock,
                          std::optional<Clock::time_point> give_up) {
  // The context's own deadline also bounds the wait, so that it ends on time even when the
  // cancel callback runs late. Deadline() only reads a constant and runs no callbacks.
  auto now = Clock::now();
  std::optional<Clock::time_point> ctx_deadline = ctx.Deadline();
  if (ctx_deadline && now >= *ctx_deadline) {
    lock.unlock();
    CVN_RETURN_IF_ERROR(ctx.Err());
    return ErrDeadlineExceeded;
  }
  // The context is checked first, so its error wins when both limits have passed.
  if (give_up && now >= *give_up) return ErrPoolTimeout;
  std::optional<Clock::time_point> until = give_up;
  if (ctx_deadline && (!until || *ctx_deadline < *until)) until = ctx_deadline;
  // Reaching `until` still returns success: Get tries the pool once more, and only the next call
  // here reports the time-out. With give_up 4 s away and a context deadline 1 s away, `until` is
  // the latter.
  if (until) {
    cv_.wait_until(lock, *until);
  } else {
    cv_.wait(lock);
  }
  return OkStatus();
}

void Client::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  // Erased under mu_ before the connection can be destroyed, so Close never aborts a dangling
  // pointer.
  borrowed_.erase(conn.get());
  if (!closed_ && !conn->broken()) {
    idle_.push_back(std::move(conn));
    cv_.notify_one();
    return;
  }
  --open_;
  // The place now free lets a waiter dial a new connection.
  cv_.notify_one();
  lock.unlock();
  conn.reset();
}

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return Error("redis: empty command");
  std::string wire = internal::FormatCommand(args);
  CVN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Get(ctx));
  Result<Reply> reply = conn->Roundtrip(ctx, wire);
  // Put comes before any return, or a failed command would keep its place in the pool for good.
  Put(std::move(conn));
  if (!reply) return reply.error();
  if (reply->kind == ReplyKind::kError) return ServerErrorFrom(std::move(reply->str));
  return reply;
}

Status Client::Ping(const Context& ctx) {
  CVN_ASSIGN_OR_RETURN(Reply reply, Do(ctx, {"PING"}));
  if (reply.kind != ReplyKind::kStatus || reply.str != "PONG") {
    return Error(fmt::format("redis: unexpected reply to PING ({})", KindName(reply.kind)));
  }
  return OkStatus();
}

Result<Reply> Client::EvalSha(const Context& ctx, const Script& script,
                              const std::vector<std::string>& keys,
                              const std::vector<std::string>& args) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(script.Hash());
  cmd.push_back(std::to_string(keys.size()));
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  Result<Reply> reply = Do(ctx, cmd);
  // NOSCRIPT means that the script did not run, so the second attempt cannot apply its effects
  // twice. Only the first two words change; the key count, keys and arguments stay.
  if (reply || !IsServerError(reply.error(), "NOSCRIPT")) return reply;
  cmd[0] = "EVAL";
  cmd[1] = script.Text();
  return Do(ctx, cmd);
}

Status Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return OkStatus();
    closed_ = true;
    idle.swap(idle_);
    // Borrowed and dialling connections stay counted until Put or DialNew gives up their places.
    open_ -= static_cast<int>(idle.size());
    for (Conn* conn : borrowed_) conn->Abort();
    cv_.notify_all();
  }
  return OkStatus();  // `idle` closes its connections here, outside the lock
}

}  // namespace cvn::redis
