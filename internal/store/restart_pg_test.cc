// The pool across a PostgreSQL restart. The test runs its own throwaway cluster (initdb and
// pg_ctl on a free loopback port), so restarting it disturbs nothing else.
#include <gtest/gtest.h>

#include <cstdint>

#include "internal/store/pg_cluster_test.h"
#include "internal/store/pg_fixture_test.h"
#include "internal/store/pool.h"

namespace cvn::store {
namespace {

using testing::Cluster;
using testing::PgBinDir;

TEST(RestartPgTest, ThePoolRecoversAfterAServerRestart) {
  if (PgBinDir().empty()) {
    if (testing::ServicesRequired()) FAIL() << "postgresql server binaries not found";
    GTEST_SKIP() << "postgresql server binaries not found (install postgresql)";
  }
  Cluster cluster;
  auto st = cluster.Init();
  ASSERT_TRUE(st) << st.error().Text();

  Pool pool = testing::PoolFor(cluster.URL(), 2);
  Context ctx;
  auto held = pool.Acquire(ctx);  // a session checked out across the restart
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Exec(ctx, "SELECT 1"));
  // ... and one idle in the pool.
  ASSERT_TRUE(pool.Exec(ctx, "CREATE TABLE survives (v INT)"));
  ASSERT_TRUE(pool.Exec(ctx, "INSERT INTO survives VALUES (1)"));
  EXPECT_EQ(pool.Stats().total, 2);
  EXPECT_EQ(pool.Stats().idle, 1);

  st = cluster.Stop();
  ASSERT_TRUE(st) << st.error().Text();
  auto down = pool.Exec(ctx, "SELECT 1");
  EXPECT_FALSE(down);  // nothing listens while it is down
  st = cluster.Start();
  ASSERT_TRUE(st) << st.error().Text();

  // The next query after the restart succeeds, on a fresh session.
  auto row = pool.QueryRow(ctx, "SELECT count(*) FROM survives");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Get<std::int64_t>(0).value(), 1);

  // The session held across the restart fails once, is discarded when handed back, and its
  // place is filled again.
  EXPECT_FALSE(held->Exec(ctx, "SELECT 1"));
  held->Release();
  auto a = pool.Acquire(ctx);
  auto b = pool.Acquire(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Exec(ctx, "SELECT 1"));
  EXPECT_TRUE(b->Exec(ctx, "SELECT 1"));
  EXPECT_EQ(pool.Stats().total, 2);
  pool.Close();
}

}  // namespace
}  // namespace cvn::store
