/*
 * Opens the PostgreSQL store in a fixed order: settings, pool, ping, schema migration, semver
 * backfill and, unless skipped, the bootstrap token. A failure once the pool exists closes it and
 * returns the error, so a caller gets a fully prepared store or none. `inTx` runs a callback in a
 * transaction and commits only if it succeeds.
 */
#include "internal/store/postgres.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/store/backfill.h"
#include "internal/store/migrate.h"

namespace cvn::store {

Postgres::Postgres(store::Pool pool)
    : pool_(std::move(pool)), now_([] { return std::chrono::system_clock::now(); }) {}

Postgres::~Postgres() { Close(); }

void Postgres::Close() { pool_.Close(); }

Result<std::unique_ptr<Postgres>> OpenWith(const Context& ctx, const OpenOptions& options) {
  const std::string_view dsn = options.DSN;
  auto cfg = ParseConfig(dsn);
  // The parser's own error is dropped, and the ping error shows the string only through Redact,
  // since a DSN can hold a password.
  if (!cfg) return Error("parse database dsn: invalid connection string");
  if (options.MaxConns > 0) cfg->max_conns = options.MaxConns;
  if (options.ConnectTimeout > Duration::zero()) {
    cfg->conn.connect_timeout = options.ConnectTimeout;
  }

  std::unique_ptr<Postgres> pg(new Postgres(store::Pool(std::move(*cfg))));
  // Building the pool opens no session, so a wrong host or password first shows up here.
  if (auto st = pg->pool_.Ping(ctx); !st) {
    pg->Close();
    return Wrap(st.error(), fmt::format("connect to database at {}", Redact(dsn)));
  }
  if (auto st = migrate(ctx, pg->pool_); !st) {
    pg->Close();
    return st.error();
  }
  auto examined = backfillSemver(ctx, pg->pool_);
  if (!examined) {
    pg->Close();
    return examined.error();
  }
  if (*examined >= 1) {
    logging::Logger().Info("parsed module version labels for ordering", {{"versions", *examined}});
  }
  if (!options.SkipBootstrap) {
    if (auto st = pg->SeedBootstrapToken(ctx, nullptr); !st) {
      pg->Close();
      return st.error();
    }
  }
  return pg;
}

// `fn` must work through the `Tx` it is given: a call on `pool_` would need a second connection
// while this one is held, and with `max_conns` 1 it would wait for itself.
Status Postgres::inTx(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  auto tx = pool_.Begin(ctx);
  if (!tx) return Wrap(tx.error(), "begin transaction");
  // A failure returns with the transaction open: the Tx rolls it back as it goes.
  CVN_RETURN_IF_ERROR(fn(*tx));
  return tx->Commit(ctx);
}

}  // namespace cvn::store
