// Bringing a database's schema up to date from the migration files (the steps OpenWith runs).
//
// Migration files are read through a `MigrationFS`, normally the files built into the program
// (EmbeddedMigrations); tests hand in their own. Each file whose name ends in ".sql" is one
// migration, applied in byte order of the names, recorded by its exact name in
// schema_migrations, and applied at most once per database.
//
// Several processes may migrate one database at once: `migrate` holds the session advisory
// lock kMigrationLockKey while it works, so they take turns and the later ones find every file
// recorded.
//
// Thread-safety: the functions may run concurrently (on distinct connections).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/pool.h"

namespace cvn::store {

struct MigrationEntry {
  std::string name;
  bool is_dir = false;
};

// A read-only directory of migration files.
class MigrationFS {
 public:
  virtual ~MigrationFS() = default;
  virtual Result<std::vector<MigrationEntry>> List() const = 0;
  virtual Result<std::string> Read(std::string_view name) const = 0;
};

// The migrations directory as built into the program.
const MigrationFS& EmbeddedMigrations();

// The migration names: entries that are not directories and end in ".sql" (exact case), in
// byte order. A listing failure: "read migrations: <cause>".
Result<std::vector<std::string>> migrationNames(const MigrationFS& fs);

// Applies every migration not yet recorded, under the migration lock. Errors:
//   "acquire a connection for the migration lock: <cause>", "take the migration lock: <cause>",
//   "create schema_migrations: <cause>", "read migration <migration>: <cause>", and
//   applyMigration's errors unchanged. The first failing file ends the run; the files before it
//   stay applied.
// The lock is released on every path, on the same session, with a context of its own (5 s). A
// session whose unlock fails is closed rather than handed back to the pool, so that it cannot
// keep holding the lock while it sits idle.
//
// The files are applied on the session that holds the lock, so migrating needs one connection
// only and a pool of any size works.
Status migrate(const Context& ctx, const Pool& pool, const MigrationFS& fs = EmbeddedMigrations());

// Applies one file in its own transaction on `conn`, unless schema_migrations records it.
// Errors: "begin migration <migration>: <cause>", "check migration <migration>: <cause>", "apply
// migration <migration>: <cause>", "record migration <migration>: <cause>", and a commit failure
// unchanged. Every path that does not commit rolls back.
Status applyMigration(const Context& ctx, Conn& conn, std::string_view name, std::string_view text);

}  // namespace cvn::store
