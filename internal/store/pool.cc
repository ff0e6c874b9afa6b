#include "internal/store/pool.h"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace cvn::store {

namespace pool_internal {

using Clock = std::chrono::steady_clock;

// Sessions idle at least this long are checked for a server-side close before reuse.
constexpr auto kRecheckIdleAfter = std::chrono::milliseconds(50);

struct State {
  explicit State(PoolConfig c) : config(std::move(c)) {
    if (config.max_conns < 1) config.max_conns = 1;
  }

  PoolConfig config;  // constant after construction

  std::mutex mu;
  std::condition_variable cv;                 // a place or an idle session became free, or closed
  std::vector<std::unique_ptr<PgConn>> idle;  // protected by mu; the last returned is last
  std::int32_t total = 0;                     // protected by mu; open or opening sessions
  bool closed = false;                        // protected by mu

  Clock::time_point ExpiryFor(Clock::time_point created) const {
    if (config.max_conn_lifetime <= Duration::zero()) return Clock::time_point::max();
    Duration life = config.max_conn_lifetime;
    if (config.max_conn_lifetime_jitter > Duration::zero()) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<Duration::rep> dist(0, config.max_conn_lifetime_jitter.count());
      life += Duration(dist(rng));
    }
    return created + std::chrono::duration_cast<Clock::duration>(life);
  }

  // Takes a session back from a holder; `discard` closes it whatever its state.
  void Return(std::unique_ptr<PgConn> c, bool discard) {
    auto now = Clock::now();
    bool keep = !discard && !c->Broken() && c->Idle() && now < c->expires_at();
    std::unique_ptr<PgConn> to_close;
    {
      std::lock_guard lock(mu);
      if (closed || !keep) {
        --total;
        to_close = std::move(c);
      } else {
        c->set_returned_at(now);
        idle.push_back(std::move(c));
      }
    }
    cv.notify_all();
    // to_close ends the session here, outside the lock.
  }

  void Close() {
    std::vector<std::unique_ptr<PgConn>> drop;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      drop.swap(idle);
      total -= static_cast<std::int32_t>(drop.size());
    }
    cv.notify_all();
  }

  // Hands out a session: an idle one that is still good, else a new one while there is room,
  // else waits until a place or a session becomes free, the pool closes or `ctx` ends.
  Result<std::unique_ptr<PgConn>> Take(const Context& ctx) {
    CancelCallback on_cancel = ctx.OnCancel([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return ErrPoolClosed;
      CVN_RETURN_IF_ERROR(ctx.Err());
      if (!idle.empty()) {
        if (std::unique_ptr<PgConn> c = TakeIdle(lock)) return c;
        continue;
      }
      if (total < config.max_conns) return open(ctx, lock);
      cv.wait(lock);
    }
  }

  // The idle session to hand out. Prefer the session this thread used last: a thread and its
  // server process that keep talking to each other stay warm on their CPUs, where sessions handed
  // round between threads cost cross-CPU wake-ups on every statement. Otherwise the most
  // recently returned one. Requires a non-empty `idle`.
  std::vector<std::unique_ptr<PgConn>>::iterator PickIdleLocked() {
    const auto self = std::this_thread::get_id();
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->last_user() == self) return std::prev(it.base());
    }
    return idle.end() - 1;
  }

  // Takes the picked idle session out and checks it outside the lock. A good one is returned
  // with the lock released; a stale, expired or closed one is closed and null returned, with the
  // lock held again.
  std::unique_ptr<PgConn> TakeIdle(std::unique_lock<std::mutex>& lock) {
    auto pick = PickIdleLocked();
    std::unique_ptr<PgConn> c = std::move(*pick);
    idle.erase(pick);
    c->set_last_user(std::this_thread::get_id());
    auto now = Clock::now();
    bool stale = config.max_conn_idle_time > Duration::zero() &&
                 now - c->returned_at() > config.max_conn_idle_time && total > config.min_conns;
    lock.unlock();
    // A session handed back moments ago is taken as it is: looking at its socket costs a
    // system call per statement under load, and no server restart fits in that window.
    bool fresh = now - c->returned_at() < kRecheckIdleAfter;
    if (!stale && now < c->expires_at() && (fresh || c->CheckIdle())) return c;
    c.reset();  // closes the session outside the lock
    lock.lock();
    --total;
    return nullptr;
  }

  // Opens a session in a free place, outside the lock, which stays released. The place is given
  // back when the connection fails or the pool closed meanwhile.
  Result<std::unique_ptr<PgConn>> open(const Context& ctx, std::unique_lock<std::mutex>& lock) {
    ++total;
    lock.unlock();
    auto c = PgConn::Connect(ctx, config.conn);
    bool was_closed;
    {
      std::lock_guard relock(mu);
      was_closed = closed;
      if (!c || was_closed) --total;
    }
    if (!c || was_closed) {
      cv.notify_all();
      if (!c) return c.error();
      return ErrPoolClosed;  // *c closes as it goes out of scope, outside the lock
    }
    (*c)->set_expires_at(ExpiryFor((*c)->created_at()));
    (*c)->set_last_user(std::this_thread::get_id());
    return std::move(*c);
  }
};

}  // namespace pool_internal

namespace {

Error TxClosed() { return Error("tx is closed"); }

std::string BeginSQL(const TxOptions& o) {
  std::string sql = "BEGIN";
  switch (o.isolation) {
    case IsoLevel::kDefault:
      break;
    case IsoLevel::kReadCommitted:
      sql += " ISOLATION LEVEL READ COMMITTED";
      break;
    case IsoLevel::kRepeatableRead:
      sql += " ISOLATION LEVEL REPEATABLE READ";
      break;
    case IsoLevel::kSerializable:
      sql += " ISOLATION LEVEL SERIALIZABLE";
      break;
  }
  if (o.read_only) sql += " READ ONLY";
  return sql;
}

Result<Row> FirstRow(Result<Rows> rows) {
  if (!rows) return rows.error();
  if (rows->empty()) return ErrNoRows;
  return (*rows)[0];
}

Result<CommandTag> TagOf(Result<Rows> rows) {
  if (!rows) return rows.error();
  return rows->Tag();
}

}  // namespace

// ---- Conn ----

Conn::Conn(std::shared_ptr<pool_internal::State> pool, std::unique_ptr<PgConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Conn::Release() {
  if (conn_ == nullptr) return;
  pool_->Return(std::move(conn_), false);
  pool_.reset();
}

void Conn::Discard() {
  if (conn_ == nullptr) return;
  conn_->Close();
  pool_->Return(std::move(conn_), true);
  pool_.reset();
}

Result<Rows> Conn::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (conn_ == nullptr) return ErrConnClosed;
  return conn_->Run(ctx, sql, params);
}

Result<CommandTag> Conn::Exec(const Context& ctx, std::string_view sql,
                              std::initializer_list<Param> params) {
  return TagOf(Run(ctx, sql, params));
}
Result<CommandTag> Conn::Exec(const Context& ctx, std::string_view sql,
                              const std::vector<Param>& params) {
  return TagOf(Run(ctx, sql, params));
}
Result<Rows> Conn::Query(const Context& ctx, std::string_view sql,
                         std::initializer_list<Param> params) {
  return Run(ctx, sql, params);
}
Result<Rows> Conn::Query(const Context& ctx, std::string_view sql,
                         const std::vector<Param>& params) {
  return Run(ctx, sql, params);
}
Result<Row> Conn::QueryRow(const Context& ctx, std::string_view sql,
                           std::initializer_list<Param> params) {
  return FirstRow(Run(ctx, sql, params));
}
Result<Row> Conn::QueryRow(const Context& ctx, std::string_view sql,
                           const std::vector<Param>& params) {
  return FirstRow(Run(ctx, sql, params));
}

Status Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (conn_ == nullptr) return ErrConnClosed;
  auto r = conn_->RunScript(ctx, sql);
  if (!r) return r.error();
  return OkStatus();
}

Result<Tx> Conn::Begin(const Context& ctx, TxOptions options) {
  CVN_RETURN_IF_ERROR(Exec(ctx, BeginSQL(options)));
  return Tx(nullptr, this);
}

// ---- Tx ----

Tx::Tx(std::unique_ptr<Conn> owned, Conn* conn) : owned_(std::move(owned)), conn_(conn) {}

Tx::Tx(Tx&& other) noexcept
    : owned_(std::move(other.owned_)), conn_(std::exchange(other.conn_, nullptr)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Abandon();
    owned_ = std::move(other.owned_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Tx::~Tx() { Abandon(); }

void Tx::Abandon() {
  if (conn_ == nullptr) return;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  IgnoreError(Rollback(ctx), "a connection left inside a transaction is discarded by the pool");
}

void Tx::Finish() {
  conn_ = nullptr;
  owned_.reset();  // a connection of our own goes back to the pool
}

#define CVN_TX_FORWARD(ret, name, list_type)                                 \
  ret Tx::name(const Context& ctx, std::string_view sql, list_type params) { \
    if (conn_ == nullptr) return TxClosed();                                 \
    return conn_->name(ctx, sql, params);                                    \
  }
CVN_TX_FORWARD(Result<CommandTag>, Exec, std::initializer_list<Param>)
CVN_TX_FORWARD(Result<CommandTag>, Exec, const std::vector<Param>&)
CVN_TX_FORWARD(Result<Rows>, Query, std::initializer_list<Param>)
CVN_TX_FORWARD(Result<Rows>, Query, const std::vector<Param>&)
CVN_TX_FORWARD(Result<Row>, QueryRow, std::initializer_list<Param>)
CVN_TX_FORWARD(Result<Row>, QueryRow, const std::vector<Param>&)
#undef CVN_TX_FORWARD

Status Tx::ExecScript(const Context& ctx, std::string_view sql) {
  if (conn_ == nullptr) return TxClosed();
  return conn_->ExecScript(ctx, sql);
}

Status Tx::Commit(const Context& ctx) {
  if (conn_ == nullptr) return TxClosed();
  auto tag = conn_->Exec(ctx, "COMMIT");
  // Whatever the outcome, the transaction is over: a failed COMMIT ends it on the server, and a
  // commit cut short by the context closed the session.
  Finish();
  if (!tag) return tag.error();
  if (tag->Text() == "ROLLBACK") return Error("commit unexpectedly resulted in rollback");
  return OkStatus();
}

Status Tx::Rollback(const Context& ctx) {
  if (conn_ == nullptr) return OkStatus();
  // A session left inside a transaction (or broken) by a failed rollback is not reused: the
  // pool discards a connection that comes back in any state but idle.
  auto tag = conn_->Exec(ctx, "ROLLBACK");
  Finish();
  if (!tag) return tag.error();
  return OkStatus();
}

// ---- Pool ----

Pool::Pool(PoolConfig config) : state_(std::make_shared<pool_internal::State>(std::move(config))) {}

Result<Conn> Pool::Acquire(const Context& ctx) const {
  if (!state_) return ErrPoolClosed;
  CVN_ASSIGN_OR_RETURN(auto c, state_->Take(ctx));
  return Conn(state_, std::move(c));
}

Status Pool::Ping(const Context& ctx) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  return c.ExecScript(ctx, "-- ping");
}

Result<CommandTag> Pool::Exec(const Context& ctx, std::string_view sql,
                              std::initializer_list<Param> params) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  return c.Exec(ctx, sql, params);
}
Result<CommandTag> Pool::Exec(const Context& ctx, std::string_view sql,
                              const std::vector<Param>& params) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  return c.Exec(ctx, sql, params);
}
Result<Rows> Pool::Query(const Context& ctx, std::string_view sql,
                         std::initializer_list<Param> params) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  return c.Query(ctx, sql, params);
}
Result<Rows> Pool::Query(const Context& ctx, std::string_view sql,
                         const std::vector<Param>& params) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  return c.Query(ctx, sql, params);
}
Result<Row> Pool::QueryRow(const Context& ctx, std::string_view sql,
                           std::initializer_list<Param> params) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  return c.QueryRow(ctx, sql, params);
}
Result<Row> Pool::QueryRow(const Context& ctx, std::string_view sql,
                           const std::vector<Param>& params) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  return c.QueryRow(ctx, sql, params);
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions options) const {
  CVN_ASSIGN_OR_RETURN(Conn c, Acquire(ctx));
  auto owned = std::make_unique<Conn>(std::move(c));
  CVN_RETURN_IF_ERROR(owned->Exec(ctx, BeginSQL(options)));
  Conn* raw = owned.get();
  return Tx(std::move(owned), raw);
}

void Pool::Close() const {
  if (state_) state_->Close();
}

PoolStats Pool::Stats() const {
  PoolStats s;
  if (!state_) return s;
  std::lock_guard lock(state_->mu);
  s.total = state_->total;
  s.idle = static_cast<std::int32_t>(state_->idle.size());
  s.max = state_->config.max_conns;
  return s;
}

}  // namespace cvn::store
