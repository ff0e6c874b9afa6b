// Test support for the store's PostgreSQL tests: a store opened on a fresh database, and short
// ways to run a statement and read a count.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "internal/store/pg_fixture_test.h"
#include "internal/store/postgres.h"

namespace cvn::store::testing {

// A store (pg_, default pool size, no bootstrap token) on the test's fresh database, closed
// before the database is dropped.
class StorePgTest : public FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pg = OpenWith(ctx_, {.DSN = url_, .SkipBootstrap = true});
    ASSERT_TRUE(pg) << pg.error().Text();
    pg_ = std::move(*pg);
  }
  void TearDown() override {
    if (pg_) pg_->Close();
    FreshDatabaseTest::TearDown();
  }

  // Runs `sql`, failing the test on an error.
  void Exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto tag = pg_->Pool().Exec(ctx_, sql, params);
    ASSERT_TRUE(tag) << sql << ": " << tag.error().Text();
  }

  // The bigint in the first column of the first row of `sql`; -1 (and a failure) on an error.
  std::int64_t Count(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto row = pg_->Pool().QueryRow(ctx_, sql, params);
    EXPECT_TRUE(row) << sql << ": " << row.error().Text();
    if (!row) return -1;
    auto n = row->Get<std::int64_t>(0);
    EXPECT_TRUE(n) << sql << ": " << n.error().Text();
    return n.value_or(-1);
  }

  Context ctx_;
  std::unique_ptr<Postgres> pg_;
};

}  // namespace cvn::store::testing
