// Live log fan-out: the time a build spends writing 1,000,000 lines of output into its log
// buffer with 1000 live viewers subscribed, half of them reading along and half never reading,
// against the same writes with no viewer at all. Both are measured in every iteration, so the
// ratio (`ratio`: subscribed / alone) comes from one run. The goal is a ratio of at most 2:
// appending must not do work per subscriber, and a stalled viewer must hold up nothing.
// `idle_ratio` is the same with all 1000 viewers never reading: the buffer's own cost of having
// them, without the readers' work competing for the machine.
//
// The output is written the way the runner's log copier does, in pieces of about 8 KiB that do
// not align with lines. Argument `file`: 0 without a log file (the buffer alone, the strictest
// comparison), 1 with the job's log file as the sink (one write per line, as in production).
//
// Each reading viewer is a thread of its own that takes lines as they come (Receive with a
// context) and hands them on in a batch, the way an event-stream handler flushes; viewers share
// the machine with the writer, so the ratio also shows what their work costs the build. Memory:
// `rss_growth_mb` is how much the resident size grew while the second half of the 1,000,000
// lines (about 30 MB of text) was written to the subscribed buffer, the most over the iterations;
// with bounded memory it stays near zero once the first half has filled the buffer and the
// viewers' queues.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/job/logs.h"

namespace {

using Clock = std::chrono::steady_clock;
using cvn::job::LogBuffer;
using cvn::job::LogStore;
using cvn::job::LogSubscription;

constexpr int kLines = 1'000'000;
constexpr int kSubscribers = 1000;

// 1,000,000 lines of made-up but typical build output, cut into ~8 KiB pieces.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> out;
    std::string all;
    for (int i = 0; i < kLines; ++i) {
      int pct = static_cast<int>(static_cast<long long>(i) * 100 / kLines);
      fmt::format_to(std::back_inserter(all),
                     "[{:3}%] Compiling modules/module_{}/src/unit_{}.cpp ...\n", pct, i % 97, i);
    }
    for (std::size_t at = 0; at < all.size(); at += 8000) out.push_back(all.substr(at, 8000));
    return out;
  }();
  return pieces;
}

long RSSMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

class Run {
 public:
  Run(bool with_file, const std::string& dir, int n) {
    if (!with_file) {
      buf_ = cvn::job::NewLogBuffer(0);
      return;
    }
    auto file = LogStore{dir}.Create(fmt::format("job{}", n));
    if (!file.has_value()) {
      std::fprintf(stderr, "%s\n", file.error().Text().c_str());
      std::abort();
    }
    buf_ = cvn::job::NewLogBufferWithSink(0, std::move(*file));
  }

  void Subscribe(bool readers) {
    for (int i = 0; i < kSubscribers; ++i) {
      LogSubscription sub = buf_->Subscribe();
      if (!readers || i % 2 == 1) {
        idle_.push_back(std::move(sub));  // never reads
        continue;
      }
      readers_.emplace_back([this, sub = std::move(sub)]() mutable {
        std::vector<std::string> batch;
        for (;;) {
          auto line = sub.Lines->Receive(cvn::Context::Background());
          if (!line.has_value() || !*line) break;
          batch.push_back(std::move(**line));
          while (auto more = sub.Lines->TryReceive()) batch.push_back(std::move(*more));
          received_.fetch_add(batch.size(), std::memory_order_relaxed);
          benchmark::DoNotOptimize(batch.data());
          batch.clear();
        }
        sub.Cancel();
      });
    }
  }

  // The timed part: the build's writes. Records the resident size halfway in `*rss_mid`.
  double Write(long* rss_mid = nullptr) {
    const std::vector<std::string>& pieces = Pieces();
    auto start = Clock::now();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (rss_mid != nullptr && i == pieces.size() / 2) *rss_mid = RSSMegabytes();
      buf_->Write(pieces[i]);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Ends the run: closes the buffer and waits for the viewers.
  long Finish() {
    buf_->Close();
    readers_.clear();
    idle_.clear();
    return received_.load();
  }

 private:
  std::shared_ptr<LogBuffer> buf_;
  std::vector<LogSubscription> idle_;
  std::vector<std::jthread> readers_;
  std::atomic<long> received_{0};
};

void BM_LogFanOut(benchmark::State& state) {
  const bool with_file = state.range(0) != 0;
  Pieces();
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-fanout-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  double alone = 0, subscribed = 0, idle = 0;
  long received = 0, rss_growth = 0;
  int n = 0;
  for (auto _ : state) {
    {
      Run run(with_file, dir, n++);
      alone += run.Write();
      run.Finish();
    }
    {
      Run run(with_file, dir, n++);
      run.Subscribe(false);
      idle += run.Write();
      run.Finish();
    }
    Run run(with_file, dir, n++);
    run.Subscribe(true);
    // Viewers are connected and waiting before the output flows, as in a running build.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long rss_mid = 0;
    double t = run.Write(&rss_mid);
    rss_growth = std::max(rss_growth, RSSMegabytes() - rss_mid);
    received += run.Finish();
    subscribed += t;
    state.SetIterationTime(t);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  std::filesystem::remove_all(dir);
  const double iters = static_cast<double>(state.iterations());
  state.counters["alone_ms"] = alone / iters * 1e3;
  state.counters["subscribed_ms"] = subscribed / iters * 1e3;
  state.counters["ratio"] = subscribed / alone;
  state.counters["idle_ratio"] = idle / alone;
  state.counters["lines_per_reader"] = static_cast<double>(received) / iters / (kSubscribers / 2);
  state.counters["rss_growth_mb"] = static_cast<double>(rss_growth);
}
BENCHMARK(BM_LogFanOut)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
