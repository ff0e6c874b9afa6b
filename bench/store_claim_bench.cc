// Claiming jobs from the durable queue through the store, against pgbench running the bare claim
// statement, in the same run and on the same server.
//
// Each side starts from the same table: 2000 queued jobs, freshly inserted and analysed.
//   - ours: 8 worker loops, four on each of two stores (two pools of 4 sessions, standing for two
//     server processes), each calling Postgres::Claim until it finds nothing. Every claimed id is
//     recorded; a job claimed twice, a job left unclaimed or a row that is not leased once at the
//     end fails the benchmark. The rate is 2000 claims over the time from the start signal to the
//     last loop's end.
//   - pgbench: `pgbench -n -M extended -c 8 -j 8 -t 250` running the claim statement alone, with
//     its RETURNING list (the protocol Claim uses): 2000 transactions; its tps without the initial
//     connection time.
// The sides take turns for five rounds; the ratio of the medians, claims/s over pgbench's tps, is
// reported as `ratio`; the target is at least 0.5.
//
// Needs a PostgreSQL server: CVN_TEST_DATABASE_URL (scripts/services.sh start prints it). The
// benchmark creates a database of its own there and drops it at exit. Repeat with
//   cmake --preset bench && cmake --build build/bench --target store_claim_bench
//   CVN_TEST_DATABASE_URL=... build/bench/bench/store_claim_bench
// CVN_BENCH_ROUNDS sets the number of rounds (default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_util.h"
#include "bench/pgbench.h"
#include "internal/store/job_statements.h"
#include "internal/store/postgres.h"

namespace {

using namespace cvn;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 2000;
constexpr int kLoops = 8;
constexpr int kPools = 2;

// The statement Claim runs, with pgbench's variable for the worker and the lease written out.
std::string ClaimScript() {
  std::string sql(store::kClaimJobSQL);
  sql.replace(sql.find("$1"), 2, ":w");
  sql.replace(sql.find("$2"), 2, "'90000000 microseconds'");
  return sql + ";\n";
}

int Rounds() { return bench::EnvCount("CVN_BENCH_ROUNDS", 5); }

// The benchmark's database and two stores on it, made once per process.
class ClaimDatabase {
 public:
  static ClaimDatabase& Get() {
    static ClaimDatabase db;
    return db;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return db_->url(); }
  store::Postgres& pg(int i) { return *pgs_[i]; }

  // Empties the table and queues kJobs jobs with a realistic spec, then analyses it, so that
  // both sides start from the same state.
  Status Refill() {
    store::Pool pool = pgs_[0]->Pool();
    CVN_RETURN_IF_ERROR(pool.Exec(Context(), "TRUNCATE jobs CASCADE"));
    CVN_RETURN_IF_ERROR(
        pool.Exec(Context(),
                  "INSERT INTO jobs (id, spec, cache_key, status, created_at) "
                  "SELECT '01JQ' || lpad(g::text, 22, '0'), "
                  "'{\"godot_ref\":\"4.3-stable\",\"platform\":\"linuxbsd\",\"arch\":\"x86_64\","
                  "\"target\":\"editor\",\"modules\":[{\"name\":\"foo\",\"version\":\"1.0.0\"},"
                  "{\"name\":\"bar\",\"ref\":\"main\"}]}'::jsonb, "
                  "md5(g::text) || md5(g::text), 'queued', now() "
                  "FROM generate_series(1, $1::int) g",
                  {static_cast<std::int32_t>(kJobs)}));
    CVN_RETURN_IF_ERROR(pool.Exec(Context(), "VACUUM ANALYZE jobs"));
    return OkStatus();
  }

  // Whether every job is leased exactly once.
  Result<bool> AllClaimedOnce() {
    auto row = pgs_[0]->Pool().QueryRow(Context(),
                                        "SELECT count(*) = $1::bigint AND "
                                        "bool_and(status = 'preparing' AND attempts = 1) FROM jobs",
                                        {static_cast<std::int64_t>(kJobs)});
    if (!row) return row.error();
    return row->Get<bool>(0);
  }

 private:
  ClaimDatabase() {
    if (auto st = Open(); !st) error_ = st.error().Text();
  }
  Status Open() {
    CVN_ASSIGN_OR_RETURN(db_, bench::BenchDatabase::Create("cvn_claim_bench_"));
    for (int i = 0; i < kPools; ++i) {
      CVN_ASSIGN_OR_RETURN(std::shared_ptr<store::Postgres> pg, db_->Open(kLoops / kPools));
      pgs_.push_back(std::move(pg));
    }
    return OkStatus();
  }

  std::string error_;
  std::unique_ptr<bench::BenchDatabase> db_;
  std::vector<std::shared_ptr<store::Postgres>> pgs_;
};

// One run of kLoops loops claiming until the queue is empty; claims per second, or an error
// when a claim failed or a job was claimed twice or not at all.
Result<double> RunClaims(ClaimDatabase& db) {
  // Open every session before the clock starts, as pgbench's rate leaves its connections out.
  {
    std::latch warm(kLoops);
    std::vector<std::jthread> warmers;
    for (int i = 0; i < kLoops; ++i) {
      warmers.emplace_back([&, i] {
        auto conn = db.pg(i % kPools).Pool().Acquire(Context());
        warm.arrive_and_wait();  // hold it until every loop has one, so all sessions open
      });
    }
  }
  std::latch ready(kLoops + 1);
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<std::string> claimed;  // protected by mu
  claimed.reserve(kJobs);
  Clock::time_point started;
  {
    std::vector<std::jthread> loops;
    for (int i = 0; i < kLoops; ++i) {
      loops.emplace_back([&, i] {
        store::Postgres& pg = db.pg(i % kPools);
        const std::string worker = "bench-" + std::to_string(i % kPools);
        std::vector<std::string> mine;
        ready.arrive_and_wait();
        for (;;) {
          auto job = pg.Claim(Context(), worker, std::chrono::seconds(90));
          if (!job) {
            failed = true;
            break;
          }
          if (!job->has_value()) break;
          mine.push_back(std::move((*job)->ID));
        }
        std::lock_guard lock(mu);
        claimed.insert(claimed.end(), mine.begin(), mine.end());
      });
    }
    ready.arrive_and_wait();
    started = Clock::now();
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  if (failed) return Error("a claim failed");
  std::set<std::string> distinct(claimed.begin(), claimed.end());
  if (claimed.size() != static_cast<std::size_t>(kJobs) || distinct.size() != claimed.size()) {
    return Error("claimed " + std::to_string(claimed.size()) + " times, " +
                 std::to_string(distinct.size()) + " distinct jobs, of " + std::to_string(kJobs));
  }
  CVN_ASSIGN_OR_RETURN(bool once, db.AllClaimedOnce());
  if (!once) return Error("the table does not show every job leased once");
  return static_cast<double>(kJobs) / elapsed;
}

// One pgbench run of the bare claim statement: 8 clients, 2000 transactions in all; its tps.
Result<double> RunPgbench(ClaimDatabase& db, const bench::PgbenchScript& script) {
  return bench::RunPgbench(db.url(), script, kLoops,
                           {"-t", std::to_string(kJobs / kLoops), "-D", "w=pgbench"},
                           std::chrono::seconds(120));
}

// The two sides take turns, round after round, so that a change in the machine's load during
// the run hits both alike; the medians are compared.
void BM_ClaimVsPgbench(benchmark::State& state) {
  auto& db = ClaimDatabase::Get();
  if (!db.ok()) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  const bench::PgbenchScript script(ClaimScript());
  if (script.path().empty()) {
    state.SkipWithError("mkstemps failed");
    return;
  }

  const int rounds = Rounds();
  auto medians = bench::CompareRounds(
      state, rounds, {"Claim", "/s"}, {"pgbench", " tps"},
      [&]() -> Result<double> {
        if (auto st = db.Refill(); !st) return st.error();
        return RunClaims(db);
      },
      [&](double) -> Result<double> {
        if (auto st = db.Refill(); !st) return st.error();
        return RunPgbench(db, script);
      },
      [](double claims, double tps) { return kJobs / claims + kJobs / tps; });
  if (!medians) return;
  double a = medians->ours, b = medians->theirs;
  state.counters["claims_per_s"] = a;
  state.counters["pgbench_tps"] = b;
  state.counters["ratio"] = a / b;
  std::fprintf(stderr,
               "store_claim_bench: %d jobs, Claim %.0f/s (%d loops over %d pools), pgbench %.0f "
               "tps (%d clients), medians of %d rounds: ratio %.2f (target >= 0.50); no job "
               "claimed twice\n",
               kJobs, a, kLoops, kPools, b, kLoops, rounds, a / b);
}
BENCHMARK(BM_ClaimVsPgbench)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
