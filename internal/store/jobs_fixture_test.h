// Shared fixture of the job queue's PostgreSQL tests: a fresh database with the schema, a store
// on it, and helpers that make jobs and move their rows by hand (lapsing a lease without
// sleeping, for one).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/job/job.h"
#include "internal/spec/build_spec_test.h"
#include "internal/spec/spec.h"
#include "internal/store/pg_fixture_test.h"
#include "internal/store/postgres.h"

namespace cvn::store::testing {

// A time exact to the microsecond, as the database keeps it.
inline Time Micros(std::int64_t us) { return Time(std::chrono::microseconds(us)); }
inline const Time kCreated = Micros(1767323045123456);

inline spec::BuildSpec LinuxSpec() { return spec::ValidBuildSpec(); }

class JobsPgTest : public FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pg_ = Open();
    ASSERT_NE(pg_, nullptr);
  }
  void TearDown() override {
    if (pg_) pg_->Close();
    FreshDatabaseTest::TearDown();
  }

  // A second store on the same database stands for another server process.
  std::unique_ptr<Postgres> Open(std::int32_t max_conns = 8) {
    auto pg = OpenWith(Context(), {.DSN = url_, .SkipBootstrap = true, .MaxConns = max_conns});
    EXPECT_TRUE(pg) << pg.error().Text();
    return pg ? std::move(*pg) : nullptr;
  }

  // Ids in the order of n, as ids of successive submissions are.
  static std::string ID(int n) { return fmt::format("01JQ{:022d}", n); }

  static job::Job NewJob(int n, spec::BuildSpec s = LinuxSpec()) {
    job::Job j;
    j.ID = ID(n);
    j.CacheKey = spec::CacheKey(s);
    j.Spec = std::move(s);
    j.Status = job::kStatusQueued;
    j.CreatedAt = kCreated;
    return j;
  }

  void Add(const job::Job& j) {
    auto st = pg_->Create(Context(), j);
    ASSERT_TRUE(st) << st.error().Text();
  }

  void Sql(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto st = pg_->Pool().Exec(Context(), sql, params);
    ASSERT_TRUE(st) << sql << ": " << st.error().Text();
  }

  template <typename T>
  T Scalar(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto row = pg_->Pool().QueryRow(Context(), sql, params);
    EXPECT_TRUE(row) << sql << ": " << row.error().Text();
    if (!row) return T{};
    auto v = row->Get<T>(0);
    EXPECT_TRUE(v) << sql << ": " << v.error().Text();
    return v ? *v : T{};
  }

  std::string StatusOf(const std::string& id) {
    return Scalar<std::string>("SELECT status FROM jobs WHERE id = $1", {id});
  }

  // Moves the job's lease into the past, as if its holder had stopped heartbeating.
  void Lapse(const std::string& id) {
    Sql("UPDATE jobs SET lease_until = now() - interval '1 second' WHERE id = $1", {id});
  }

  // An execution of the job outside the server process, finished or not.
  void AddExecutionAttempt(const std::string& id, bool finished) {
    Sql(finished ? "INSERT INTO execution_attempts (job_id, attempt, plan, deadline, outcome, "
                   "finished_at) VALUES ($1, 1, '{}', now() + interval '1 hour', 'failed', now())"
                 : "INSERT INTO execution_attempts (job_id, attempt, plan, deadline) "
                   "VALUES ($1, 1, '{}', now() + interval '1 hour')",
        {id});
  }

  job::Job MustClaim(Postgres& pg, std::string_view worker) {
    auto claimed = pg.Claim(Context(), worker, std::chrono::seconds(90));
    EXPECT_TRUE(claimed) << claimed.error().Text();
    if (!claimed || !claimed->has_value()) {
      ADD_FAILURE() << "nothing claimed";
      return job::Job{};
    }
    return **claimed;
  }

  std::unique_ptr<Postgres> pg_;
};

}  // namespace cvn::store::testing
