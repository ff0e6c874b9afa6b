// Build submission throughput of a token deployment: 32 concurrent clients posting builds over
// HTTP to the real server (token lookup, quota read, live catalog check, queue admission and
// audit, all on a real PostgreSQL from CVN_TEST_DATABASE_URL), against the same 32 clients
// calling the queue's Submit directly in the same run (the store's own admission cost).
//
//   bash scripts/services.sh start && set -a && . .services/env && set +a
//   cmake --preset release && cmake --build build/release --target submit_bench
//   build/release/bench/submit_bench
//
// Counters: submissions per second, p50 and p99 latency per submission (ms), and on the direct
// run the ratio of HTTP throughput to direct throughput. No worker runs, so every build stays
// queued; the queue's capacity is raised so that it never refuses.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_database.h"
#include "cmd/cvn-server/adapters.h"
#include "cmd/cvn-server/store_adapter.h"
#include "internal/httpapi/auditor.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/job/queue.h"
#include "internal/logging/logger.h"

namespace cvn {
namespace {

constexpr int kClients = 32;
constexpr int kPerClient = 100;
const std::string kBody =
    R"({"godot_ref":"4.3-stable","platform":"linuxbsd","arch":"x86_64","target":"editor"})";

class IdlePreparer final : public job::Preparer {
 public:
  Status Cleanup(const job::Workspace&) override { return OkStatus(); }
  Result<job::Workspace> Prepare(const Context&, std::string_view,
                                 const spec::BuildSpec&) override {
    return Error("no builds run in this benchmark");
  }
};

class IdleRunner final : public job::Runner {
 public:
  Result<std::vector<artifact::Ref>> Build(const Context&, std::string_view, const job::Workspace&,
                                           const spec::BuildSpec&, job::Output&) override {
    return Error("no builds run in this benchmark");
  }
};

// The database, the queue and the server, made once per process.
class Env {
 public:
  static Env& Get() {
    static Env env;
    return env;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Empties the job table, so that every run starts from the same queue.
  Status Reset() {
    CVN_RETURN_IF_ERROR(pg_->Pool().Exec(Context(), "TRUNCATE jobs CASCADE"));
    return OkStatus();
  }

  std::string url;
  std::string token;
  std::shared_ptr<job::Queue> queue;
  spec::BuildSpec spec;
  std::int64_t token_id = 0;

 private:
  Env() {
    if (auto st = Open(); !st) error_ = st.error().Text();
  }
  ~Env() {
    if (server_) {
      IgnoreError(server_->Shutdown(std::chrono::seconds(5)),
                  "the bench is over; a slow drain changes no figure");
    }
    stop_audit_();
    if (audit_thread_.joinable()) audit_thread_.join();
  }

  Status Open() {
    CVN_ASSIGN_OR_RETURN(db_, bench::BenchDatabase::Create("cvn_submit_bench_"));
    CVN_ASSIGN_OR_RETURN(pg_, db_->Open(48));
    Context ctx;
    store::GodotVersion g{0, "4.3 stable", "4.3-stable", "", 4, 3, true, {}};
    CVN_RETURN_IF_ERROR(pg_->UpsertGodotVersion(ctx, g));
    CVN_ASSIGN_OR_RETURN(store::NewToken t, pg_->CreateToken(ctx, "bench", false));
    token = t.Text;
    token_id = t.ID;
    // A quota that is read on every submission and never reached.
    CVN_RETURN_IF_ERROR(pg_->SetBuildQuota(ctx, t.ID, 1'000'000'000, std::chrono::hours(24)));

    job::QueueConfig c;
    c.Store = pg_;
    c.Runner = std::make_shared<IdleRunner>();
    c.NewPreparer = [](const job::EngineSource&, job::ProgressWriter) {
      return std::make_unique<IdlePreparer>();
    };
    c.Capacity = 1'000'000'000;
    c.WorkerID = "bench";
    c.Log = logging::NewWithWriter(nullptr, [](std::string_view) {});
    CVN_ASSIGN_OR_RETURN(queue, job::NewQueue(std::move(c)));

    catalog_ = std::make_unique<cmd::StoreCatalog>(*pg_);
    jobs_ = std::make_unique<cmd::StoreJobs>(*pg_);
    tokens_ = std::make_unique<cmd::StoreTokens>(*pg_);
    quota_ = std::make_unique<cmd::StoreQuota>(*pg_);
    sink_ = std::make_unique<cmd::StoreAudit>(*pg_);
    adapter_ = std::make_unique<cmd::QueueAdapter>(*queue);
    api_.Log = logging::New(std::make_shared<logging::LevelVar>(logging::kLevelWarn));
    auditor_ = httpapi::NewAuditor(sink_.get(), api_.Log);
    auto [actx, stop] = WithCancel(Context());
    stop_audit_ = stop;
    audit_thread_ = std::jthread([this, actx = actx] { auditor_->Start(actx); });
    api_.Queue = adapter_.get();
    api_.Jobs = jobs_.get();
    api_.Catalog = catalog_.get();
    api_.Tokens = tokens_.get();
    api_.Quota = quota_.get();
    api_.Audit = auditor_.get();

    httpserver::HttpServerOptions options;
    options.addr = "127.0.0.1:0";
    options.log = api_.Log;
    CVN_ASSIGN_OR_RETURN(httpserver::HandlerFunc handler, api_.Handler());
    CVN_ASSIGN_OR_RETURN(server_,
                         httpserver::HttpServer::Start(options, std::move(handler), Context()));
    url = "http://" + server_->Addr() + "/api/v1/builds";
    spec.GodotRef = "4.3-stable";
    spec.Platform = "linuxbsd";
    spec.Arch = "x86_64";
    spec.Target = "editor";
    return OkStatus();
  }

  std::string error_;
  std::unique_ptr<bench::BenchDatabase> db_;
  std::shared_ptr<store::Postgres> pg_;
  std::unique_ptr<cmd::StoreCatalog> catalog_;
  std::unique_ptr<cmd::StoreJobs> jobs_;
  std::unique_ptr<cmd::StoreTokens> tokens_;
  std::unique_ptr<cmd::StoreQuota> quota_;
  std::unique_ptr<cmd::StoreAudit> sink_;
  std::unique_ptr<cmd::QueueAdapter> adapter_;
  std::unique_ptr<httpapi::Auditor> auditor_;
  CancelFunc stop_audit_;
  std::jthread audit_thread_;
  httpapi::Server api_;
  std::unique_ptr<httpserver::HttpServer> server_;
};

struct Run {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int failures = 0;
};

// kClients threads, each doing kPerClient submissions with `submit`; false from submit is a
// failure.
template <typename MakeClient>
Run RunClients(MakeClient make_client) {
  std::vector<double> latencies;
  std::mutex mu;
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&] {
        auto submit = make_client();
        std::vector<double> mine;
        mine.reserve(kPerClient);
        for (int i = 0; i < kPerClient; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          if (!submit()) ++failures;
          mine.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  Run r;
  r.per_second = static_cast<double>(latencies.size()) / seconds;
  r.p50_ms = latencies[latencies.size() / 2];
  r.p99_ms = latencies[latencies.size() * 99 / 100];
  r.failures = failures.load();
  return r;
}

double http_rate = 0;

void Report(benchmark::State& state, const Run& r) {
  state.counters["submissions_per_s"] = r.per_second;
  state.counters["p50_ms"] = r.p50_ms;
  state.counters["p99_ms"] = r.p99_ms;
  if (r.failures > 0) state.SkipWithError("some submissions failed");
}

void BM_SubmitOverHTTP(benchmark::State& state) {
  Env& env = Env::Get();
  if (!env.ok()) return state.SkipWithError(env.error().c_str());
  if (Status st = env.Reset(); !st) return state.SkipWithError(st.error().Text().c_str());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Run r = RunClients([&env] {
      // One keep-alive connection per client, as a CI script or a front end holds.
      std::shared_ptr<CURL> curl(curl_easy_init(), curl_easy_cleanup);
      auto headers = std::shared_ptr<curl_slist>(
          curl_slist_append(
              curl_slist_append(nullptr, ("Authorization: Bearer " + env.token).c_str()),
              "Content-Type: application/json"),
          curl_slist_free_all);
      curl_easy_setopt(curl.get(), CURLOPT_URL, env.url.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, kBody.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(
          curl.get(), CURLOPT_WRITEFUNCTION,
          +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
      return [curl, headers] {
        if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return status == 202;
      };
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    http_rate = r.per_second;
    Report(state, r);
  }
}
BENCHMARK(BM_SubmitOverHTTP)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: the same clients admitting the same build through the queue itself.
void BM_SubmitDirect(benchmark::State& state) {
  Env& env = Env::Get();
  if (!env.ok()) return state.SkipWithError(env.error().c_str());
  if (Status st = env.Reset(); !st) return state.SkipWithError(st.error().Text().c_str());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Run r = RunClients([&env] {
      return [&env] {
        job::SubmitOptions o;
        o.TokenID = env.token_id;
        return env.queue->Submit(Context(), env.spec, o).has_value();
      };
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    Report(state, r);
    if (r.per_second > 0) state.counters["http_over_direct"] = http_rate / r.per_second;
  }
}
BENCHMARK(BM_SubmitDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cvn
