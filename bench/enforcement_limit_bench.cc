// The per-address limit check (enforcement Redis::Allow) against redis-benchmark running EVALSHA
// of the same script with the same keys and arguments, in the same run and on the same server.
//
// Both sides use 16 workers: 16 threads calling Allow for one IPv4 address (pool of 16
// connections; each call hashes the address, draws the download member and runs the script by
// digest) and `redis-benchmark -c 16` sending the script's EVALSHA with that address's bucket key.
// The limits are high enough that every request is admitted, so both sides run the writing path.
// They take turns for three rounds; the ratio of the medians, checks/s over redis-benchmark's
// requests/s, is reported as `ratio`; the target is at least 0.6.
//
// Needs a Redis server: CVN_TEST_REDIS_URL (scripts/services.sh start prints it). Repeat with
//   cmake --preset bench && cmake --build build/bench --target enforcement_limit_bench
//   CVN_TEST_REDIS_URL=redis://127.0.0.1:<port>/0 build/bench/bench/enforcement_limit_bench
// CVN_BENCH_SECONDS sets the length of each side's run in a round (default 5).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/enforcement/requests.h"
#include "internal/human/hash.h"
#include "internal/redis/client.h"

namespace {

using namespace cvn;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 16;
constexpr int kRounds = 3;
constexpr int kLimit = 1000000;  // tokens per second and burst: every check is admitted
constexpr const char* kIP = "192.0.2.77";

int Seconds() { return bench::EnvCount("CVN_BENCH_SECONDS", 5); }

struct Setup {
  std::string error;
  redis::Options options;
  std::shared_ptr<redis::Client> client;
  enforcement::Redis limits;
};

Setup Connect() {
  Setup s;
  const char* url = std::getenv("CVN_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') {
    s.error = "CVN_TEST_REDIS_URL is not set";
    return s;
  }
  auto o = redis::ParseURL(url);
  if (!o) {
    s.error = o.error().Text();
    return s;
  }
  o->pool_size = kWorkers;
  s.options = *o;
  auto c = redis::Client::New(*o);
  if (!c) {
    s.error = c.error().Text();
    return s;
  }
  s.client = std::move(*c);
  s.limits.Client = s.client;
  s.limits.Prefix = "cvn-bench-" + HexEncode(RandomBytes(4).value()) + ":enforcement:";
  s.limits.RequestsPerSecond = kLimit;
  s.limits.Burst = kLimit;
  s.limits.DownloadsPerMinute = kLimit;
  return s;
}

// One timed run of kWorkers threads calling Allow; checks per second, or 0 on a failure.
double RunAllow(Setup& s) {
  std::latch ready(kWorkers + 1);
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<std::int64_t> total{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      // Warm the pool first: each worker's first call may open a connection.
      auto check = [&] {
        auto r = s.limits.Allow(Context(), kIP, false);
        if (!r || *r > Duration::zero()) failed = true;
      };
      check();
      ready.arrive_and_wait();
      std::int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        check();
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

// redis-benchmark sending the same EVALSHA `requests` times over kWorkers connections; its
// requests per second.
Result<double> RunRedisBenchmark(const Setup& s, long long requests) {
  const std::string host = s.options.addr.substr(0, s.options.addr.rfind(':'));
  const std::string port = s.options.addr.substr(s.options.addr.rfind(':') + 1);
  ProcessOptions p;
  p.argv = {"redis-benchmark",
            "-h",
            host,
            "-p",
            port,
            "-c",
            std::to_string(kWorkers),
            "-n",
            std::to_string(requests),
            "--csv",
            "EVALSHA",
            enforcement::LimitScript().Hash(),
            "1",
            s.limits.Prefix + "request:ip:" + human::Hash(kIP),
            "1",
            HexEncode(RandomBytes(16).value()),
            std::to_string(kLimit),
            std::to_string(kLimit),
            std::to_string(kLimit)};
  if (s.options.db != 0)
    p.argv.insert(p.argv.begin() + 1, {"--dbnum", std::to_string(s.options.db)});
  if (!s.options.password.empty()) p.argv.insert(p.argv.begin() + 1, {"-a", s.options.password});
  p.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(Seconds() * 10 + 60));
  auto out = RunProcess(ctx, std::move(p));
  if (!out) return WrapProcessError(out.error(), "redis-benchmark");
  // --csv: a header line, then "<command>","<requests per second>",...
  const std::string& text = out->stdout_data;
  const size_t line = text.find('\n');
  const size_t field = line == std::string::npos ? line : text.find("\",\"", line);
  if (field == std::string::npos) return Error("redis-benchmark: unexpected output: " + text);
  return std::stod(text.substr(field + 3));
}

void BM_AllowVsRedisBenchmark(benchmark::State& state) {
  Setup s = Connect();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto medians = bench::CompareRounds(
      state, kRounds, {"Allow", "/s"}, {"redis-benchmark EVALSHA", "/s"},
      [&]() -> Result<double> {
        double checks = RunAllow(s);
        if (checks <= 0) return Error("a limit check failed or was refused");
        return checks;
      },
      [&](double checks) {
        return RunRedisBenchmark(s, static_cast<long long>(checks * Seconds()));
      },
      [](double, double) { return 2.0 * Seconds(); });
  IgnoreError(s.client->Do(Context(), {"DEL", s.limits.Prefix + "request:ip:" + human::Hash(kIP)}),
              "cleanup only; the figures are already taken");
  if (!medians) return;
  double a = medians->ours, b = medians->theirs;
  state.counters["checks_per_s"] = a;
  state.counters["redis_benchmark_rps"] = b;
  state.counters["ratio"] = a / b;
  std::fprintf(stderr,
               "enforcement_limit_bench: Allow %.0f/s (%d threads), redis-benchmark EVALSHA %.0f/s "
               "(%d clients), medians of %d rounds: ratio %.2f (target >= 0.60)\n",
               a, kWorkers, b, kWorkers, kRounds, a / b);
}
BENCHMARK(BM_AllowVsRedisBenchmark)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
