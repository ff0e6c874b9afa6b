// LookupToken through the store's pool against pgbench running the same SELECT, in the same run
// and on the same server.
//
// Both sides use 8 workers for the same wall-clock time: 8 threads calling Postgres::LookupToken
// (pool of 8 sessions, one indexed read per call plus the in-memory last-use record) and
// `pgbench -c 8 -j 8 -M extended` running the lookup's SELECT with the digest as its parameter
// (the protocol LookupToken uses). They take turns for three rounds; the ratio of the medians,
// lookups/s over pgbench's transactions/s, is reported as `ratio`; the target is at least 0.7.
//
// Needs a PostgreSQL server: CVN_TEST_DATABASE_URL (scripts/services.sh start prints it). The
// benchmark creates a database of its own there and drops it at exit. Repeat with
//   cmake --preset bench && cmake --build build/bench --target store_token_bench
//   CVN_TEST_DATABASE_URL=... build/bench/bench/store_token_bench
// CVN_BENCH_SECONDS sets the length of each side's run in a round (default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_util.h"
#include "bench/pgbench.h"
#include "internal/base/crypto.h"
#include "internal/store/postgres.h"

namespace {

using namespace cvn;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kRounds = 3;

int Seconds() { return bench::EnvCount("CVN_BENCH_SECONDS", 5); }

// The benchmark's database with one token, and a store on it, made once per process.
class TokenDatabase {
 public:
  static TokenDatabase& Get() {
    static TokenDatabase db;
    return db;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return db_->url(); }
  store::Postgres& pg() { return *pg_; }
  const std::string& token() const { return token_; }

 private:
  TokenDatabase() {
    if (auto st = Open(); !st) error_ = st.error().Text();
  }
  Status Open() {
    CVN_ASSIGN_OR_RETURN(db_, bench::BenchDatabase::Create("cvn_store_bench_"));
    CVN_ASSIGN_OR_RETURN(pg_, db_->Open(kWorkers));
    // A few other tokens, so the lookup is a real index probe.
    for (int i = 0; i < 100; ++i) {
      IgnoreError(pg_->CreateToken(Context(), "filler", false),
                  "filler only; the bench token's own creation below reports a broken store");
    }
    CVN_ASSIGN_OR_RETURN(store::NewToken tok, pg_->CreateToken(Context(), "bench", false));
    token_ = tok.Text;
    return OkStatus();
  }

  std::string error_;
  std::unique_ptr<bench::BenchDatabase> db_;
  std::shared_ptr<store::Postgres> pg_;
  std::string token_;
};

// One timed run of kWorkers threads calling LookupToken; lookups per second, or 0 on a failure.
double RunLookups(TokenDatabase& db) {
  std::latch ready(kWorkers + 1);
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<std::int64_t> total{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      // Warm the pool first: each worker's first lookup may open a session.
      if (!db.pg().LookupToken(Context(), db.token())) failed = true;
      ready.arrive_and_wait();
      std::int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!db.pg().LookupToken(Context(), db.token())) failed = true;
        ++n;
      }
      total += n;
    });
  }
  ready.arrive_and_wait();
  auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return failed ? 0 : static_cast<double>(total) / elapsed;
}

// One pgbench run of the same SELECT with kWorkers clients; its tps, or an error.
Result<double> RunPgbench(TokenDatabase& db, const bench::PgbenchScript& script) {
  return bench::RunPgbench(
      db.url(), script, kWorkers,
      {"-T", std::to_string(Seconds()), "-D", "h=\\x" + HexEncode(store::hashToken(db.token()))},
      std::chrono::seconds(Seconds() + 60));
}

// The two sides take turns, round after round, so that a change in the machine's load during
// the run hits both alike; the medians are compared.
void BM_LookupTokenVsPgbench(benchmark::State& state) {
  auto& db = TokenDatabase::Get();
  if (!db.ok()) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  const bench::PgbenchScript script(
      "SELECT id, name, is_admin, created_at, last_used_at, token_hash FROM api_tokens "
      "WHERE token_hash = :h AND revoked_at IS NULL;\n");
  if (script.path().empty()) {
    state.SkipWithError("mkstemps failed");
    return;
  }

  auto medians = bench::CompareRounds(
      state, kRounds, {"LookupToken", "/s"}, {"pgbench", " tps"},
      [&]() -> Result<double> {
        double lookups = RunLookups(db);
        if (lookups <= 0) return Error("a lookup failed");
        return lookups;
      },
      [&](double) { return RunPgbench(db, script); },
      [](double, double) { return 2.0 * Seconds(); });
  if (!medians) return;
  double a = medians->ours, b = medians->theirs;
  state.counters["lookups_per_s"] = a;
  state.counters["pgbench_tps"] = b;
  state.counters["ratio"] = a / b;
  std::fprintf(stderr,
               "store_token_bench: LookupToken %.0f/s (%d threads), pgbench %.0f tps (%d clients), "
               "medians of %d rounds: ratio %.2f (target >= 0.70)\n",
               a, kWorkers, b, kWorkers, kRounds, a / b);
}
BENCHMARK(BM_LookupTokenVsPgbench)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
