// Opening the store, migrations, the version-label backfill and transactions against a real
// PostgreSQL. Several server processes are played by several pools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/logging/logger.h"
#include "internal/semver/semver.h"
#include "internal/store/backfill.h"
#include "internal/store/embedded.h"
#include "internal/store/locks.h"
#include "internal/store/migrate.h"
#include "internal/store/pg_fixture_test.h"
#include "internal/store/postgres.h"
#include "internal/store/postgres_peer_test.h"

namespace cvn::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The embedded files plus extra ones, or with some left out.
class TestFS final : public MigrationFS {
 public:
  TestFS(std::size_t embedded_count, std::map<std::string, std::string> extra)
      : extra_(std::move(extra)) {
    for (std::size_t i = 0; i < embedded::kMigrationFileCount && i < embedded_count; ++i) {
      const auto& f = embedded::kMigrationFiles[i];
      files_[std::string(f.name)] = std::string(f.data);
    }
    for (auto& [k, v] : extra_) files_[k] = v;
  }
  // MigrationFS:
  Result<std::vector<MigrationEntry>> List() const override {
    std::vector<MigrationEntry> out;
    for (const auto& [name, _] : files_) out.push_back({name, false});
    return out;
  }
  Result<std::string> Read(std::string_view name) const override {
    auto it = files_.find(std::string(name));
    if (it == files_.end()) return Error("no such file");
    return it->second;
  }

 private:
  std::map<std::string, std::string> extra_;
  std::map<std::string, std::string> files_;
};

// Captures what the process default logger writes while it lives.
class DefaultLogCapture {
 public:
  DefaultLogCapture() {
    logging::SetDefault(logging::NewWithWriter(nullptr, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
  }
  ~DefaultLogCapture() { logging::SetDefault(logging::Logger()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class PostgresPgTest : public testing::FreshDatabaseTest {
 protected:
  Result<std::unique_ptr<Postgres>> Open(std::int32_t max_conns = 0) {
    return OpenWith(Context(), {.DSN = url_, .SkipBootstrap = true, .MaxConns = max_conns});
  }

  std::vector<std::string> Recorded(const Pool& pool) {
    std::vector<std::string> out;
    auto rows = pool.Query(Context(), "SELECT version FROM schema_migrations ORDER BY version");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    for (const Row& r : *rows) out.push_back(r.Get<std::string>(0).value());
    return out;
  }

  std::vector<std::string> EmbeddedNames() { return migrationNames(EmbeddedMigrations()).value(); }

  bool TableExists(const Pool& pool, std::string_view table) {
    auto row = pool.QueryRow(Context(), "SELECT to_regclass($1) IS NOT NULL", {table});
    return row && row->Get<bool>(0).value_or(false);
  }
};

TEST_F(PostgresPgTest, MigrationsApplyOnceAndOpeningAgainChangesNothing) {
  auto pg = Open();
  ASSERT_TRUE(pg) << pg.error().Text();
  Pool pool = (*pg)->Pool();
  EXPECT_EQ(Recorded(pool), EmbeddedNames());
  EXPECT_EQ(Recorded(pool).size(), 17u);
  auto before =
      pool.Query(Context(), "SELECT version, applied_at FROM schema_migrations ORDER BY 1");
  ASSERT_TRUE(before);
  ASSERT_TRUE(pool.Exec(Context(), "INSERT INTO modules (name, endpoint) VALUES ('kept', 'x')"));
  (*pg)->Close();

  auto again = Open();
  ASSERT_TRUE(again) << again.error().Text();
  Pool pool2 = (*again)->Pool();
  auto after =
      pool2.Query(Context(), "SELECT version, applied_at FROM schema_migrations ORDER BY 1");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), before->size());
  for (int i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].Get<Time>(1).value(), (*before)[i].Get<Time>(1).value());
  }
  auto kept = pool2.QueryRow(Context(), "SELECT count(*) FROM modules");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Get<std::int64_t>(0).value(), 1);
}

TEST_F(PostgresPgTest, ProcessesStartingTogetherEndWithOneSchema) {
  constexpr int kProcesses = 4;
  std::vector<std::future<Result<std::unique_ptr<Postgres>>>> opens;
  for (int i = 0; i < kProcesses; ++i) {
    opens.push_back(std::async(std::launch::async, [this] { return Open(2); }));
  }
  std::vector<std::unique_ptr<Postgres>> stores;
  for (auto& f : opens) {
    auto pg = f.get();
    ASSERT_TRUE(pg) << pg.error().Text();
    stores.push_back(std::move(*pg));
  }
  EXPECT_EQ(Recorded(stores[0]->Pool()), EmbeddedNames());
  // The lock went back with every session: another process could take it now.
  auto free = stores[0]->Pool().QueryRow(
      Context(),
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->Get<std::int64_t>(0).value(), 0);
}

TEST_F(PostgresPgTest, APoolOfOneConnectionCanMigrate) {
  auto pg = Open(1);
  ASSERT_TRUE(pg) << pg.error().Text();
  EXPECT_EQ(Recorded((*pg)->Pool()).size(), 17u);
}

TEST_F(PostgresPgTest, ABrokenFileLeavesTheFilesBeforeItAppliedAndRecorded) {
  Pool pool = testing::PoolFor(url_);
  TestFS fs(3, {{"0004_broken.sql", "CREATE TABLE half_done (v INT);\nCREATE TABLEE oops (v INT);"},
                {"0005_later.sql", "CREATE TABLE later (v INT);"}});
  auto st = migrate(Context(), pool, fs);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              StartsWith("apply migration 0004_broken.sql: ERROR: syntax error"));
  EXPECT_THAT(Recorded(pool),
              ElementsAre("0001_catalog.sql", "0002_jobs.sql", "0003_hardening.sql"));
  EXPECT_TRUE(TableExists(pool, "audit_log"));   // from 0003
  EXPECT_FALSE(TableExists(pool, "half_done"));  // the broken file is all or nothing
  EXPECT_FALSE(TableExists(pool, "later"));      // later files are not tried

  // Fixed, the next run picks up where the last one stopped.
  TestFS fixed(3, {{"0004_broken.sql", "CREATE TABLE half_done (v INT);"},
                   {"0005_later.sql", "CREATE TABLE later (v INT);"}});
  ASSERT_TRUE(migrate(Context(), pool, fixed));
  EXPECT_TRUE(TableExists(pool, "later"));
  EXPECT_EQ(Recorded(pool).size(), 5u);
  pool.Close();
}

TEST_F(PostgresPgTest, WaitingForTheMigrationLockEndsWithTheContext) {
  Pool other = testing::PoolFor(url_);
  auto holder = other.Acquire(Context());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(Context(), "SELECT pg_advisory_lock($1)", {kMigrationLockKey}));

  Pool pool = testing::PoolFor(url_);
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(300));
  auto st = migrate(ctx, pool);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "take the migration lock: context deadline exceeded");
  EXPECT_EQ(pool.Stats().total, 0);  // the interrupted session is not reused
  EXPECT_FALSE(TableExists(other, "schema_migrations"));

  // Once the other process lets go, migrating goes through.
  ASSERT_TRUE(holder->Exec(Context(), "SELECT pg_advisory_unlock($1)", {kMigrationLockKey}));
  ASSERT_TRUE(migrate(Context(), pool));
  pool.Close();
  other.Close();
}

TEST_F(PostgresPgTest, ASessionWhoseUnlockFailsIsClosedNotPooled) {
  // A migration that leaves the session unable to run pg_advisory_unlock (a function of the
  // same name earlier on the search path that always fails).
  TestFS fs(0, {{"0001_trap.sql",
                 "CREATE FUNCTION public.pg_advisory_unlock(bigint) RETURNS boolean "
                 "LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'unlock refused'; END $$;\n"
                 "SET search_path = public, pg_catalog;"}});
  Pool pool = testing::PoolFor(url_);
  ASSERT_TRUE(migrate(Context(), pool, fs));
  EXPECT_EQ(pool.Stats().total, 0);  // closed, so the lock went with it
  Pool other = testing::PoolFor(url_);
  auto row =
      other.QueryRow(Context(), "SELECT pg_catalog.pg_try_advisory_lock($1)", {kMigrationLockKey});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_TRUE(row->Get<bool>(0).value());
  pool.Close();
  other.Close();
}

TEST_F(PostgresPgTest, TheBackfillExaminesEveryLabelInBatches) {
  {
    auto pg = Open();
    ASSERT_TRUE(pg) << pg.error().Text();
    Pool pool = (*pg)->Pool();
    ASSERT_TRUE(pool.Exec(Context(), "INSERT INTO modules (name, endpoint) VALUES ('m', 'x')"));
    // 1,234 labels of every kind, sv_valid left NULL as rows written before the ordering columns.
    ASSERT_TRUE(
        pool.Exec(Context(),
                  "INSERT INTO module_versions (module_id, version, ref) "
                  "SELECT (SELECT id FROM modules), CASE WHEN i = 1 THEN 'master' "
                  "WHEN i = 2 THEN '3000000000.0.0' WHEN i = 3 THEN '2.0.0-rc.2' "
                  "ELSE 'v1.' || i || '.0' END, 'r' || i FROM generate_series(1, 1234) AS i"));
  }
  DefaultLogCapture log;
  auto pg = Open();
  ASSERT_TRUE(pg) << pg.error().Text();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(R"(level=INFO msg="parsed module version labels for ordering" versions=1234)"));

  Pool pool = (*pg)->Pool();
  auto left =
      pool.QueryRow(Context(), "SELECT count(*) FROM module_versions WHERE sv_valid IS NULL");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Get<std::int64_t>(0).value(), 0);

  struct Want {
    const char* label;
    bool valid;
  };
  for (const Want& w : {Want{"master", false}, Want{"3000000000.0.0", false},
                        Want{"2.0.0-rc.2", true}, Want{"v1.1234.0", true}}) {
    SCOPED_TRACE(w.label);
    auto row = pool.QueryRow(Context(),
                             "SELECT sv_valid, sv_major, sv_minor, sv_patch, sv_pre "
                             "FROM module_versions WHERE version = $1",
                             {w.label});
    ASSERT_TRUE(row) << row.error().Text();
    bool valid;
    std::optional<std::int32_t> major, minor, patch;
    std::optional<std::string> pre;
    ASSERT_TRUE(row->Scan(&valid, &major, &minor, &patch, &pre));
    EXPECT_EQ(valid, w.valid);
    semver::Version v = semver::Parse(w.label);
    if (w.valid) {
      EXPECT_EQ(major, v.Major);
      EXPECT_EQ(minor, v.Minor);
      EXPECT_EQ(patch, v.Patch);
      EXPECT_EQ(pre, v.Pre.empty() ? std::nullopt : std::optional<std::string>(v.Pre));
    } else {
      EXPECT_FALSE(major || minor || patch || pre);
    }
  }

  // Nothing is left to examine: no second log line, nothing counted.
  EXPECT_EQ(backfillSemver(Context(), pool).value(), 0);
  // Exactly one batch: the loop stops after a full batch only when the next one is empty.
  ASSERT_TRUE(pool.Exec(Context(),
                        "UPDATE module_versions SET sv_valid = NULL WHERE id IN "
                        "(SELECT id FROM module_versions ORDER BY id LIMIT 500)"));
  EXPECT_EQ(backfillSemver(Context(), pool).value(), 500);
}

TEST_F(PostgresPgTest, InTxCommitsOrRollsBack) {
  auto pg = Open();
  ASSERT_TRUE(pg) << pg.error().Text();
  Pool pool = (*pg)->Pool();
  auto count = [&] {
    return pool.QueryRow(Context(), "SELECT count(*) FROM modules")->Get<std::int64_t>(0).value();
  };
  ASSERT_TRUE(PostgresTestPeer::InTx(**pg, Context(), [](Tx& tx) -> Status {
    CVN_RETURN_IF_ERROR(
        tx.Exec(Context(), "INSERT INTO modules (name, endpoint) VALUES ('a', 'x')"));
    return OkStatus();
  }));
  EXPECT_EQ(count(), 1);

  Error refused("refused");
  auto st = PostgresTestPeer::InTx(**pg, Context(), [&](Tx& tx) -> Status {
    CVN_RETURN_IF_ERROR(
        tx.Exec(Context(), "INSERT INTO modules (name, endpoint) VALUES ('b', 'x')"));
    return refused;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(refused));  // unchanged
  EXPECT_EQ(count(), 1);

  // A caller that gives up mid-transaction leaves nothing behind either.
  auto [ctx, cancel] = WithCancel(Context());
  st = PostgresTestPeer::InTx(**pg, ctx, [&](Tx& tx) -> Status {
    CVN_RETURN_IF_ERROR(tx.Exec(ctx, "INSERT INTO modules (name, endpoint) VALUES ('c', 'x')"));
    cancel();
    return tx.Exec(ctx, "SELECT 1").error();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(count(), 1);

  (*pg)->Close();
  st = PostgresTestPeer::InTx(**pg, Context(), [](Tx&) { return OkStatus(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "begin transaction: closed pool");
}

}  // namespace
}  // namespace cvn::store
