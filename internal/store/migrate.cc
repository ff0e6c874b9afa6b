/*
 * Lists and reads the migration files built into the program, and applies the unrecorded ones to a
 * PostgreSQL database. `migrate` keeps one connection throughout: it takes the lock, makes sure
 * the record table exists, gets the sorted names from `migrationNames`, and hands each file's text
 * to `applyMigration`. The advisory lock belongs to the session, not to a transaction, so the
 * commit after each file does not release it.
 */
#include "internal/store/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/store/embedded.h"
#include "internal/store/locks.h"

namespace cvn::store {
namespace {

class EmbeddedFS final : public MigrationFS {
 public:
  // MigrationFS:
  Result<std::vector<MigrationEntry>> List() const override {
    std::vector<MigrationEntry> out;
    for (std::size_t i = 0; i < embedded::kMigrationFileCount; ++i) {
      const auto& f = embedded::kMigrationFiles[i];
      out.push_back({std::string(f.name), f.is_dir});
    }
    return out;
  }
  // Scans the table for an exact name match. A directory gives a plain error, while an unknown
  // name carries ErrNotExist as its cause, so callers can tell the two apart.
  Result<std::string> Read(std::string_view name) const override {
    for (std::size_t i = 0; i < embedded::kMigrationFileCount; ++i) {
      const auto& f = embedded::kMigrationFiles[i];
      if (f.name != name) continue;
      if (f.is_dir) return Error(fmt::format("read {}: is a directory", name));
      return std::string(f.data);
    }
    return Error::WithCause(fmt::format("open {}: file does not exist", name), ErrNotExist);
  }
};

constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version TEXT PRIMARY KEY,"
    " applied_at TIMESTAMPTZ NOT NULL DEFAULT now())";

}  // namespace

const MigrationFS& EmbeddedMigrations() {
  // Built on the first call, with thread-safe initialisation, so the returned reference stays
  // valid after the call.
  static const EmbeddedFS fs;
  return fs;
}

Result<std::vector<std::string>> migrationNames(const MigrationFS& fs) {
  auto entries = fs.List();
  if (!entries) return Wrap(entries.error(), "read migrations");
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (!e.is_dir && e.name.ends_with(".sql")) names.push_back(std::move(e.name));
  }
  // Digits compare as characters, so "10_b.sql" sorts before "9_a.sql"; numbered names need equal
  // width to run in numeric order.
  std::sort(names.begin(), names.end());  // std::string compares bytes
  return names;
}

Status migrate(const Context& ctx, const Pool& pool, const MigrationFS& fs) {
  auto acquired = pool.Acquire(ctx);
  if (!acquired) return Wrap(acquired.error(), "acquire a connection for the migration lock");
  // Declared before the unlock guard, so the guard is destroyed first and still has its session to
  // unlock on.
  Conn conn = std::move(*acquired);

  auto locked = conn.Exec(ctx, "SELECT pg_advisory_lock($1)", {kMigrationLockKey});
  if (!locked) return Wrap(locked.error(), "take the migration lock");

  // Runs on every return from here on. The unlock's result is not the caller's business, but a
  // session that may still hold the lock must not go back to the pool: every other process's
  // start-up would wait on it for as long as it sits idle.
  struct Unlock {
    const Context& ctx;
    Conn& conn;
    ~Unlock() {
      // The caller's context may already be cancelled here, which would stop the unlock from
      // running.
      auto [uctx, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(5));
      auto r = conn.Exec(uctx, "SELECT pg_advisory_unlock($1)", {kMigrationLockKey});
      if (!r) conn.Discard();
    }
  } unlock{ctx, conn};

  // Runs under the lock because concurrent CREATE TABLE IF NOT EXISTS statements can still collide
  // in PostgreSQL.
  if (auto r = conn.Exec(ctx, kCreateSchemaMigrations); !r) {
    return Wrap(r.error(), "create schema_migrations");
  }
  CVN_ASSIGN_OR_RETURN(auto names, migrationNames(fs));
  for (const auto& name : names) {
    auto text = fs.Read(name);
    if (!text) return Wrap(text.error(), fmt::format("read migration {}", name));
    CVN_RETURN_IF_ERROR(applyMigration(ctx, conn, name, *text));
  }
  return OkStatus();
}

Status applyMigration(const Context& ctx, Conn& conn, std::string_view name,
                      std::string_view text) {
  auto tx = conn.Begin(ctx);
  if (!tx) return Wrap(tx.error(), fmt::format("begin migration {}", name));
  // Every path that does not commit rolls back, on a context the caller's cancellation does not
  // reach (Tx's destructor).
  auto recorded = tx->QueryRow(
      ctx, "SELECT EXISTS (SELECT 1 FROM schema_migrations WHERE version = $1)", {name});
  if (!recorded) return Wrap(recorded.error(), fmt::format("check migration {}", name));
  auto exists = recorded->Get<bool>(0);
  if (!exists) return Wrap(exists.error(), fmt::format("check migration {}", name));
  // Nothing has been written yet, so the rollback on this return loses nothing.
  if (*exists) return OkStatus();
  if (auto r = tx->ExecScript(ctx, text); !r) {
    return Wrap(r.error(), fmt::format("apply migration {}", name));
  }
  // Shares the script's transaction, so a file's changes and its record are committed together or
  // not at all.
  if (auto r = tx->Exec(ctx, "INSERT INTO schema_migrations (version) VALUES ($1)", {name}); !r) {
    return Wrap(r.error(), fmt::format("record migration {}", name));
  }
  return tx->Commit(ctx);
}

}  // namespace cvn::store
