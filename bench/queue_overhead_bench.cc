// What the build queue adds to the database work of a job, measured against the bare SQL round
// trips that job needs, in the same run and on the same pool.
//
// Each side runs 200 empty jobs one after another (the next one is submitted once the previous
// one has been recorded succeeded), from an empty table:
//   - queue: a Queue on the PostgreSQL store with one worker loop, a preparer that does nothing
//     and a runner that returns one artifact at once; no public progress store and no log
//     directory (its log lines are formatted and dropped). Each job goes Submit -> wake-up ->
//     Claim -> modules, "building", "packaging" and "succeeded" writes. A thin wrapper around
//     the store notes the time Claim hands the job over and the time the "succeeded" write
//     returns.
//   - bare: the same statements straight through the store's pool: the admission transaction
//     (BEGIN, the admission lock, the guarded INSERT, COMMIT), the claim statement and the four
//     guarded UPDATEs.
// Two figures per job: submit to claim (the queue's overhead: admission, wake-up and claim), and
// submit to succeeded (the whole life of an empty job). The sides take turns for several rounds;
// counters report the medians of the per-round means and their ratios, queue over bare (`ratio`
// is submit to claim, `job_ratio` the whole job). Every job of the queue side must end succeeded
// after one claim, else the benchmark fails.
//
// Needs a PostgreSQL server: CVN_TEST_DATABASE_URL (scripts/services.sh start prints it). The
// benchmark creates a database of its own there and drops it at exit. Run with
//   cmake --preset bench && cmake --build build/bench --target queue_overhead_bench
//   CVN_TEST_DATABASE_URL=... build/bench/bench/queue_overhead_bench
// CVN_BENCH_ROUNDS sets the number of rounds (default 5).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_util.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/job/queue.h"
#include "internal/logging/logger.h"
#include "internal/store/job_statements.h"
#include "internal/store/locks.h"
#include "internal/store/postgres.h"

namespace {

using namespace cvn;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 200;
constexpr int kCapacity = 100;
constexpr auto kJobWait = std::chrono::seconds(30);

int Rounds() { return bench::EnvCount("CVN_BENCH_ROUNDS", 5); }

spec::BuildSpec Spec() {
  spec::BuildSpec s;
  s.GodotRef = "4.3-stable";
  s.Platform = "linuxbsd";
  s.Arch = "x86_64";
  s.Target = "editor";
  return s;
}

// The statements the store runs for one job, with the same parameters.
using store::kAdmitJobSQL;
using store::kClaimJobSQL;
using store::kUpdateJobSQL;

// The spec and the succeeded write's artifact list, encoded as the store encodes them.
std::string SpecJSON() {
  std::string out;
  JsonWriter w(&out);
  spec::ToJson(w, Spec());
  IgnoreError(w.Finish(), "only NaN or infinities fail, and the bench spec holds neither");
  return out;
}
std::string ArtifactJSON(const std::string& id) {
  artifact::Ref ref;
  ref.JobID = id;
  ref.Name = "godot.linuxbsd.editor.x86_64";
  ref.Size = 1;
  std::string out;
  JsonWriter w(&out);
  w.Array(std::vector<artifact::Ref>{ref},
          [](JsonWriter& a, const artifact::Ref& r) { artifact::ToJson(a, r); });
  IgnoreError(w.Finish(), "only NaN or infinities fail, and a Ref holds no double");
  return out;
}

// The time of a job's claim and of its recorded success, per job id.
struct Marks {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> claimed;    // protected by mu
  std::map<std::string, Clock::time_point> succeeded;  // protected by mu
  int claims = 0;                                      // claims that returned a job
};

// Forwards to the PostgreSQL store and notes when a job is claimed and recorded succeeded.
class MarkingStore final : public job::Store {
 public:
  MarkingStore(store::Postgres& pg, Marks& marks) : pg_(pg), marks_(marks) {}

  Result<std::optional<job::Job>> Claim(const Context& c, std::string_view w, Duration l) override {
    auto out = pg_.Claim(c, w, l);
    if (out.has_value() && out->has_value()) {
      const auto now = Clock::now();
      std::lock_guard lock(marks_.mu);
      marks_.claimed[(*out)->ID] = now;
      marks_.claims++;
    }
    return out;
  }
  cvn::Status Create(const Context& c, const job::Job& j) override { return pg_.Create(c, j); }
  Result<bool> CreateIfRoom(const Context& c, const job::Job& j, int n) override {
    return pg_.CreateIfRoom(c, j, n);
  }
  Result<job::Job> Get(const Context& c, std::string_view id) override { return pg_.Get(c, id); }
  Result<job::HeartbeatResult> Heartbeat(const Context& c, std::string_view id, std::string_view w,
                                         Duration l) override {
    return pg_.Heartbeat(c, id, w, l);
  }
  Result<std::vector<job::Job>> List(const Context& c, const job::ListFilter& f) override {
    return pg_.List(c, f);
  }
  Result<std::int64_t> QueuedCount(const Context& c) override { return pg_.QueuedCount(c); }
  Result<job::ReclaimResult> ReclaimExpired(const Context& c, int m, std::string_view r) override {
    return pg_.ReclaimExpired(c, m, r);
  }
  Result<bool> RequestCancel(const Context& c, std::string_view id) override {
    return pg_.RequestCancel(c, id);
  }
  cvn::Status Update(const Context& c, const job::Job& j) override {
    cvn::Status st = pg_.Update(c, j);
    if (st.has_value() && j.Status == job::kStatusSucceeded) {
      const auto now = Clock::now();
      {
        std::lock_guard lock(marks_.mu);
        marks_.succeeded[j.ID] = now;
      }
      marks_.cv.notify_all();
    }
    return st;
  }

 private:
  store::Postgres& pg_;
  Marks& marks_;
};

class NoopPreparer final : public job::Preparer {
 public:
  cvn::Status Cleanup(const job::Workspace&) override { return OkStatus(); }
  Result<job::Workspace> Prepare(const Context&, std::string_view id,
                                 const spec::BuildSpec&) override {
    job::Workspace ws;
    ws.Dir = "/nonexistent/" + std::string(id);
    ws.GodotCommit = std::string(40, 'e');
    return ws;
  }
};

class InstantRunner final : public job::Runner {
 public:
  Result<std::vector<artifact::Ref>> Build(const Context&, std::string_view id,
                                           const job::Workspace&, const spec::BuildSpec&,
                                           job::Output&) override {
    artifact::Ref ref;
    ref.JobID = std::string(id);
    ref.Name = "godot.linuxbsd.editor.x86_64";
    ref.Size = 1;
    return std::vector<artifact::Ref>{ref};
  }
};

// The benchmark's database and a store on it, made once per process.
class QueueDatabase {
 public:
  static QueueDatabase& Get() {
    static QueueDatabase db;
    return db;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  store::Postgres& pg() { return *pg_; }

  Status Empty() {
    CVN_RETURN_IF_ERROR(pg_->Pool().Exec(Context(), "TRUNCATE jobs CASCADE"));
    return OkStatus();
  }

  // Whether every job is succeeded after exactly one claim.
  Result<bool> AllSucceededOnce() {
    auto row = pg_->Pool().QueryRow(Context(),
                                    "SELECT count(*) = $1::bigint AND "
                                    "bool_and(status = 'succeeded' AND attempts = 1) FROM jobs",
                                    {static_cast<std::int64_t>(kJobs)});
    if (!row) return row.error();
    return row->Get<bool>(0);
  }

 private:
  QueueDatabase() {
    if (auto st = Open(); !st) error_ = st.error().Text();
  }
  Status Open() {
    CVN_ASSIGN_OR_RETURN(db_, bench::BenchDatabase::Create("cvn_queue_bench_"));
    CVN_ASSIGN_OR_RETURN(pg_, db_->Open(4));
    return OkStatus();
  }

  std::string error_;
  std::unique_ptr<bench::BenchDatabase> db_;
  std::shared_ptr<store::Postgres> pg_;
};

struct PerJob {
  double to_claim_us = 0;  // mean submit -> claimed
  double whole_us = 0;     // mean submit -> succeeded recorded
};

// kJobs jobs through a running queue, one after another.
Result<PerJob> RunQueue(QueueDatabase& db) {
  Marks marks;
  job::QueueConfig c;
  c.Store = std::make_shared<MarkingStore>(db.pg(), marks);
  c.Runner = std::make_shared<InstantRunner>();
  c.NewPreparer = [](const job::EngineSource&, job::ProgressWriter) {
    return std::make_unique<NoopPreparer>();
  };
  c.WorkerID = "bench";
  c.Workers = 1;
  c.Capacity = kCapacity;
  c.Log = logging::NewWithWriter(nullptr, [](std::string_view) {});
  CVN_ASSIGN_OR_RETURN(std::shared_ptr<job::Queue> queue, job::NewQueue(std::move(c)));

  auto [ctx, stop] = WithCancel(Context());
  std::jthread loop([&queue, ctx = ctx] {
    IgnoreError(queue->Start(ctx),
                "the queue runs until the bench cancels it; its ending is not measured");
  });
  // The worker's first claim finds nothing; from then on it waits for wake-ups.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const spec::BuildSpec spec = Spec();
  double to_claim = 0, whole = 0;
  std::optional<Error> failure;
  for (int i = 0; i < kJobs && !failure; ++i) {
    const auto t0 = Clock::now();
    Result<job::Job> submitted = queue->Submit(Context(), spec, {});
    if (!submitted) {
      failure = submitted.error();
      break;
    }
    std::unique_lock lock(marks.mu);
    if (!marks.cv.wait_for(lock, kJobWait,
                           [&] { return marks.succeeded.contains(submitted->ID); })) {
      failure = Error("job " + submitted->ID + " was not recorded succeeded in time");
      break;
    }
    to_claim +=
        std::chrono::duration<double, std::micro>(marks.claimed[submitted->ID] - t0).count();
    whole += std::chrono::duration<double, std::micro>(marks.succeeded[submitted->ID] - t0).count();
  }
  stop();
  loop.join();
  if (failure) return *failure;
  if (marks.claims != kJobs)
    return Error(fmt::format("{} claims for {} jobs", marks.claims, kJobs));
  CVN_ASSIGN_OR_RETURN(bool once, db.AllSucceededOnce());
  if (!once) return Error("the table does not show every job succeeded after one claim");
  return PerJob{to_claim / kJobs, whole / kJobs};
}

// The same jobs as bare statements on the store's pool.
Result<PerJob> RunBare(QueueDatabase& db) {
  store::Pool pool = db.pg().Pool();
  const Context ctx;
  const std::string run = HexEncode(RandomBytes(4).value());
  const spec::BuildSpec spec = Spec();
  const std::string spec_json = SpecJSON();
  const std::string cache_key = spec::CacheKey(spec);
  double to_claim = 0, whole = 0;
  for (int i = 0; i < kJobs; ++i) {
    const auto t0 = Clock::now();
    const std::string id = fmt::format("01BARE{}{:016d}", run, i);
    const Time created = std::chrono::system_clock::now();
    {
      CVN_ASSIGN_OR_RETURN(
          store::Tx tx,
          pool.Begin(ctx, store::TxOptions{.isolation = store::IsoLevel::kReadCommitted}));
      CVN_RETURN_IF_ERROR(
          tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {store::kAdmissionLockKey}));
      CVN_ASSIGN_OR_RETURN(
          store::CommandTag tag,
          tx.Exec(
              ctx, kAdmitJobSQL,
              {id, spec_json, cache_key, "queued", "[]", "[]", "", created, std::optional<Time>(),
               std::optional<Time>(), std::optional<std::int64_t>(), std::optional<Time>(),
               static_cast<std::int64_t>(kCapacity), std::optional<std::int64_t>()}));
      CVN_RETURN_IF_ERROR(tx.Commit(ctx));
      if (tag.RowsAffected() != 1) return Error("the bare admission found no room");
    }
    CVN_ASSIGN_OR_RETURN(store::Rows claimed,
                         pool.Query(ctx, kClaimJobSQL, {"bench/1", "90000000 microseconds"}));
    if (claimed.size() != 1) return Error("the bare claim found no job");
    const auto t_claim = Clock::now();
    const Time started = std::chrono::system_clock::now();
    const std::string artifacts = ArtifactJSON(id);
    struct Write {
      const char* status;
      std::string artifacts;
      bool finished;
    };
    for (const Write& w : {Write{"preparing", "[]", false}, Write{"building", "[]", false},
                           Write{"packaging", "[]", false}, Write{"succeeded", artifacts, true}}) {
      std::optional<Time> finished;
      if (w.finished) finished = std::chrono::system_clock::now();
      CVN_ASSIGN_OR_RETURN(
          store::CommandTag tag,
          pool.Exec(ctx, kUpdateJobSQL,
                    {id, w.status, w.artifacts, "[]", "", std::optional<Time>(started), finished,
                     std::optional<Time>(), std::string("bench/1"), std::int32_t{1}}));
      if (tag.RowsAffected() != 1) return Error("a bare update changed nothing");
    }
    const auto t_end = Clock::now();
    to_claim += std::chrono::duration<double, std::micro>(t_claim - t0).count();
    whole += std::chrono::duration<double, std::micro>(t_end - t0).count();
  }
  return PerJob{to_claim / kJobs, whole / kJobs};
}

void BM_QueueOverheadVsBareSQL(benchmark::State& state) {
  auto& db = QueueDatabase::Get();
  if (!db.ok()) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  const int rounds = Rounds();
  std::vector<double> q_claim, q_whole, b_claim, b_whole;
  double busy = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      if (auto st = db.Empty(); !st) {
        state.SkipWithError(st.error().Text().c_str());
        break;
      }
      auto queued = RunQueue(db);
      if (!queued) {
        state.SkipWithError(queued.error().Text().c_str());
        break;
      }
      if (auto st = db.Empty(); !st) {
        state.SkipWithError(st.error().Text().c_str());
        break;
      }
      auto bare = RunBare(db);
      if (!bare) {
        state.SkipWithError(bare.error().Text().c_str());
        break;
      }
      q_claim.push_back(queued->to_claim_us);
      q_whole.push_back(queued->whole_us);
      b_claim.push_back(bare->to_claim_us);
      b_whole.push_back(bare->whole_us);
      busy += kJobs * (queued->whole_us + bare->whole_us) / 1e6;
      std::fprintf(stderr,
                   "round %d: submit to claim %.0f us (bare %.0f us, ratio %.2f); whole job %.0f "
                   "us (bare %.0f us, ratio %.2f)\n",
                   round + 1, queued->to_claim_us, bare->to_claim_us,
                   queued->to_claim_us / bare->to_claim_us, queued->whole_us, bare->whole_us,
                   queued->whole_us / bare->whole_us);
    }
    state.SetIterationTime(busy);
  }
  if (q_claim.size() != static_cast<std::size_t>(rounds)) return;
  const double qc = bench::Median(q_claim), bc = bench::Median(b_claim);
  const double qw = bench::Median(q_whole), bw = bench::Median(b_whole);
  state.counters["jobs"] = kJobs;
  state.counters["submit_to_claim_us"] = qc;
  state.counters["bare_submit_to_claim_us"] = bc;
  state.counters["ratio"] = qc / bc;
  state.counters["job_us"] = qw;
  state.counters["bare_job_us"] = bw;
  state.counters["job_ratio"] = qw / bw;
  std::fprintf(stderr,
               "queue_overhead_bench: %d empty jobs one after another, medians of %d rounds: "
               "submit to claim %.0f us vs %.0f us bare (ratio %.2f, overhead %.0f us per job); "
               "whole job %.0f us vs %.0f us bare (ratio %.2f)\n",
               kJobs, rounds, qc, bc, qc / bc, qc - bc, qw, bw, qw / bw);
}
BENCHMARK(BM_QueueOverheadVsBareSQL)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
