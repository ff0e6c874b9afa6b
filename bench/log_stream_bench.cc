// Live log streams at scale: 10,000 viewers follow one running build's log through one API
// server process, over real HTTP on loopback.
//
// The viewers are a child process (forked before the server starts any thread) that holds the
// 10,000 connections and reads them with epoll on two threads, decoding the chunked bodies and the
// events the way a browser does. The server process runs the real HTTP server and the real
// build-log handler over one LogBuffer with the job's log file as its sink, as in production.
//
// Phases, all in one run:
//   1. alone:     the build writes `BENCH_LINES` lines as fast as it can, with no viewer;
//   2. connect:   the viewers open their streams and receive the retained tail;
//   3. watched:   the same burst, at full speed, into the buffer the viewers follow;
//   4. alone:     the burst once more without viewers (the viewers stay connected);
//      3 and 4 are repeated `BENCH_ROUNDS` times (default 3), since other work on the machine
//      moves single bursts a lot; each watched burst is set against the alone bursts around it;
//   5. paced:     the build writes `BENCH_PACED_RATE` lines per second for `BENCH_PACED_SECONDS`,
//                 a busy build's output, each line stamped with the time it was written.
// Reported:
//   - output_ratio: the build's output rate in 3 against 1 and 4 (wall time; the median of the
//     rounds, with the lowest and highest), and output_cpu_ratio the same for the writing
//     thread's processor time;
//   - burst_lines_per_viewer: lines a viewer got of one full-speed burst (a viewer that is slower
//     than the build misses lines, by design, and the build never waits);
//   - paced_complete_viewers: viewers that received every paced line, in order;
//   - latency_p50_ms / latency_p99_ms: from the write of a paced line to its arrival at a viewer;
//   - kib_per_viewer: the server's resident memory growth per viewer while streaming;
//   - server_threads / server_threads_idle: the server process's threads with and without viewers;
//   - burst_cpu_* and settle_cpu_*: processor seconds during the watched bursts (all rounds), and
//     during them and the 2 s after each (the fan-out finishing), of the writing thread, the rest
//     of the server, the viewers' process and the whole machine (other work on it included);
//     paced_cpu_*_per_s the same per second of phase 5: where the processors went.
// Run: build/release/bench/log_stream_bench (viewers: BENCH_VIEWERS, default 10000).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/job/errors.h"
#include "internal/job/logs.h"

namespace {

using namespace std::chrono_literals;
using cvn::bench::EnvCount;

std::int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
int Threads() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}
// Processor seconds (user and system) of process `pid` (0: this one), all its threads.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat(pid == 0 ? std::string("/proc/self/stat") : fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}
// Busy processor seconds of the whole machine (every process, other developers' included).
double MachineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  unsigned long long v[8] = {};
  stat >> cpu;
  for (auto& x : v) stat >> x;
  // user nice system idle iowait irq softirq steal: all but idle and iowait.
  return double(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / double(sysconf(_SC_CLK_TCK));
}

// Where the processors went during one phase.
struct CpuUse {
  double server = 0;   // the server process, the writing thread included
  double writer = 0;   // the writing thread
  double viewers = 0;  // the viewers' process
  double machine = 0;  // the whole machine
  static CpuUse Now(pid_t viewers) {
    return {ProcessCpuSeconds(0), ThreadCpuSeconds(), viewers > 0 ? ProcessCpuSeconds(viewers) : 0,
            MachineBusySeconds()};
  }
  CpuUse operator-(const CpuUse& o) const {
    return {server - o.server, writer - o.writer, viewers - o.viewers, machine - o.machine};
  }
  CpuUse operator+(const CpuUse& o) const {
    return {server + o.server, writer + o.writer, viewers + o.viewers, machine + o.machine};
  }
};

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// A line of typical build output with its phase, number and write time up front.
std::string BuildLine(int phase, int seq) {
  return fmt::format("L {} {} {} [{:3}%] Compiling modules/module_{}/src/unit_{}.cpp ...", phase,
                     seq, MonoNs(), seq % 100, seq % 97, seq);
}

// ---- the viewers (child process) ----

struct Viewer {
  int fd = -1;
  bool head_done = false;
  std::string head;
  // Chunked decoding.
  std::size_t chunk_left = 0;
  bool in_size = true;
  std::string size_line;
  std::size_t skip_crlf = 0;
  // The current event line.
  std::string line;
  // Per phase: lines received, and the paced phase's order check.
  std::array<int, 8> got{};
  int last_paced = 0;
  bool paced_in_order = true;
  bool ended = false;
};

struct Histogram {
  // 10 µs buckets up to 10 s.
  std::vector<std::uint64_t> b = std::vector<std::uint64_t>(1'000'000, 0);
  void Add(std::int64_t ns) {
    std::int64_t i = ns / 10'000;
    b[std::size_t(std::clamp<std::int64_t>(i, 0, std::int64_t(b.size()) - 1))]++;
  }
  double Quantile(double q) const {
    std::uint64_t total = 0;
    for (auto v : b) total += v;
    if (total == 0) return 0;
    std::uint64_t want = std::uint64_t(double(total) * q), seen = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      seen += b[i];
      if (seen > want) return double(i) * 0.01 + 0.005;  // ms
    }
    return double(b.size()) * 0.01;
  }
};

void OnLine(Viewer& v, std::string_view line, Histogram& h, std::int64_t now) {
  if (!line.starts_with("data: L ")) return;
  line.remove_prefix(8);
  const int phase = line[0] - '0';
  if (phase < 0 || phase >= 8) return;
  v.got[std::size_t(phase)]++;
  if (phase != 5) return;
  const char* p = line.data() + 2;
  char* end;
  const long seq = std::strtol(p, &end, 10);
  const long long at = std::strtoll(end + 1, nullptr, 10);
  if (seq != v.last_paced + 1) v.paced_in_order = false;
  v.last_paced = int(seq);
  h.Add(now - at);
}

void Feed(Viewer& v, const char* data, std::size_t n, Histogram& h) {
  const std::int64_t now = MonoNs();
  std::size_t i = 0;
  if (!v.head_done) {
    v.head.append(data, n);
    const std::size_t e = v.head.find("\r\n\r\n");
    if (e == std::string::npos) return;
    v.head_done = true;
    std::string rest = v.head.substr(e + 4);
    v.head.clear();
    v.head.shrink_to_fit();
    Feed(v, rest.data(), rest.size(), h);
    return;
  }
  while (i < n) {
    if (v.skip_crlf > 0) {
      const std::size_t k = std::min(v.skip_crlf, n - i);
      v.skip_crlf -= k;
      i += k;
      continue;
    }
    if (v.in_size) {
      const char c = data[i++];
      if (c == '\n') {
        v.chunk_left = std::strtoul(v.size_line.c_str(), nullptr, 16);
        v.size_line.clear();
        if (v.chunk_left == 0) {
          v.ended = true;
          return;
        }
        v.in_size = false;
      } else if (c != '\r') {
        v.size_line.push_back(c);
      }
      continue;
    }
    // The chunk's bytes, a line at a time; a browser's parser costs about this much and runs on
    // another machine, so the viewers should take little from the server's processors here.
    const std::size_t k = std::min(v.chunk_left, n - i);
    std::string_view rest(data + i, k);
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        v.line.append(rest);
        break;
      }
      if (v.line.empty()) {
        if (lf > 0) OnLine(v, rest.substr(0, lf), h, now);
      } else {
        v.line.append(rest.substr(0, lf));
        OnLine(v, v.line, h, now);
        v.line.clear();
      }
      rest.remove_prefix(lf + 1);
    }
    i += k;
    v.chunk_left -= k;
    if (v.chunk_left == 0) {
      v.in_size = true;
      v.skip_crlf = 2;
    }
  }
}

struct ClientReport {
  int viewers = 0;
  int streaming = 0;
  int ended = 0;
  std::array<double, 8> mean_got{};
  std::array<int, 8> min_got{};
  int paced_complete = 0;
  double p50_ms = 0, p99_ms = 0;
};

// The child: connects, reads, and answers the parent's commands on `cmd` / `out`.
void RunViewers(int cmd, int out, int viewers) {
  RaiseFileLimit();
  std::uint16_t port = 0;
  if (read(cmd, &port, sizeof port) != sizeof port) _exit(2);
  std::vector<Viewer> vs(static_cast<std::size_t>(viewers));
  constexpr int kReaders = 2;
  std::array<int, kReaders> ep{};
  for (int& e : ep) e = epoll_create1(0);
  const std::string req =
      "GET /api/v1/builds/J1/logs HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < viewers; ++i) {
    Viewer& v = vs[std::size_t(i)];
    v.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (connect(v.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(v.fd);
      std::this_thread::sleep_for(10ms);
      v.fd = socket(AF_INET, SOCK_STREAM, 0);
    }
    cvn::bench::WriteAllOrDie(v.fd, req.data(), req.size());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = std::uint32_t(i);
    epoll_ctl(ep[std::size_t(i % kReaders)], EPOLL_CTL_ADD, v.fd, &ev);
    if (i % 256 == 255) std::this_thread::sleep_for(2ms);  // keep within the listen backlog
  }
  std::vector<Histogram> hist(kReaders);
  std::atomic<bool> stop{false};
  std::vector<std::mutex> locks(kReaders);
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<epoll_event> evs(512);
      std::vector<char> buf(256 * 1024);
      while (!stop.load()) {
        const int n = epoll_wait(ep[std::size_t(r)], evs.data(), int(evs.size()), 50);
        std::lock_guard lock(locks[std::size_t(r)]);
        for (int k = 0; k < n; ++k) {
          Viewer& v = vs[evs[std::size_t(k)].data.u32];
          const ssize_t got = read(v.fd, buf.data(), buf.size());
          if (got <= 0) {
            epoll_ctl(ep[std::size_t(r)], EPOLL_CTL_DEL, v.fd, nullptr);
            continue;
          }
          Feed(v, buf.data(), std::size_t(got), hist[std::size_t(r)]);
        }
      }
    });
  }
  // Commands: 'r' report.
  char c;
  while (read(cmd, &c, 1) == 1) {
    if (c != 'r') continue;
    ClientReport rep;
    for (auto& l : locks) l.lock();
    rep.viewers = viewers;
    rep.min_got.fill(1 << 30);
    for (const Viewer& v : vs) {
      rep.streaming += v.head_done ? 1 : 0;
      rep.ended += v.ended ? 1 : 0;
      for (std::size_t p = 0; p < 8; ++p) {
        rep.mean_got[p] += double(v.got[p]) / viewers;
        rep.min_got[p] = std::min(rep.min_got[p], v.got[p]);
      }
    }
    Histogram all;
    for (const auto& h : hist) {
      for (std::size_t i = 0; i < h.b.size(); ++i) all.b[i] += h.b[i];
    }
    rep.p50_ms = all.Quantile(0.5);
    rep.p99_ms = all.Quantile(0.99);
    for (const Viewer& v : vs) {
      if (v.paced_in_order && v.got[5] == v.last_paced && v.last_paced > 0) ++rep.paced_complete;
    }
    for (auto& l : locks) l.unlock();
    cvn::bench::WriteAllOrDie(out, &rep, sizeof rep);
  }
  stop = true;
  readers.clear();
  _exit(0);
}

// ---- the server (this process) ----

class OneBuildQueue final : public cvn::httpapi::BuildQueue {
 public:
  cvn::Status Cancel(const cvn::Context&, std::string_view) override { return cvn::Error("no"); }
  cvn::Result<std::unique_ptr<cvn::ReadCloser>> LogFile(std::string_view) override {
    return cvn::job::ErrJobNotFound;
  }
  std::shared_ptr<cvn::job::LogBuffer> Logs(std::string_view id) override {
    return id == "J1" ? buf : nullptr;
  }
  cvn::Result<cvn::job::Job> Submit(const cvn::Context&, const cvn::spec::BuildSpec&,
                                    const cvn::job::SubmitOptions&) override {
    return cvn::Error("no");
  }
  std::shared_ptr<cvn::job::LogBuffer> buf;
};

class OneBuildJobs final : public cvn::httpapi::JobReader {
 public:
  cvn::Result<cvn::job::Job> Get(const cvn::Context&, std::string_view id) override {
    if (id != "J1") return cvn::job::ErrJobNotFound;
    cvn::job::Job j;
    j.ID = "J1";
    j.Status = cvn::job::kStatusBuilding;
    return j;
  }
  cvn::Result<std::vector<cvn::job::Job>> List(const cvn::Context&,
                                               const cvn::job::ListFilter&) override {
    return std::vector<cvn::job::Job>{};
  }
};

// Writes `lines` lines of phase `phase` at full speed; wall and thread processor seconds.
std::pair<double, double> Burst(cvn::job::LogBuffer& buf, int phase, int lines) {
  std::vector<std::string> text;
  text.reserve(std::size_t(lines));
  for (int i = 1; i <= lines; ++i) text.push_back(BuildLine(phase, i) + "\n");
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& t : text) buf.Write(t);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, ThreadCpuSeconds() - cpu0};
}

std::shared_ptr<cvn::job::LogBuffer> NewBuild(const std::filesystem::path& dir,
                                              const std::string& id) {
  cvn::job::LogStore store{dir.string()};
  auto file = store.Create(id);
  if (!file) return cvn::job::NewLogBuffer(0);
  return cvn::job::NewLogBufferWithSink(0, std::move(*file));
}

ClientReport Report(int cmd, int out) {
  cvn::bench::WriteAllOrDie(cmd, "r", 1);
  ClientReport rep;
  std::size_t got = 0;
  while (got < sizeof rep) {
    const ssize_t n = read(out, reinterpret_cast<char*>(&rep) + got, sizeof rep - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  return rep;
}

void BM_LogStreamViewers(benchmark::State& state) {
  const int viewers = EnvCount("BENCH_VIEWERS", 10000);
  const int burst = EnvCount("BENCH_LINES", 200000);
  const int paced_rate = EnvCount("BENCH_PACED_RATE", 50);
  const int paced_seconds = EnvCount("BENCH_PACED_SECONDS", 10);
  const int rounds = EnvCount("BENCH_ROUNDS", 3);
  RaiseFileLimit();
  for (auto _ : state) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(to_child[1]);
      close(from_child[0]);
      RunViewers(to_child[0], from_child[1], viewers);
    }
    close(to_child[0]);
    close(from_child[1]);
    const int cmd = to_child[1], out = from_child[0];

    const auto dir = std::filesystem::temp_directory_path() /
                     ("cvn-log-stream-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    OneBuildQueue queue;
    OneBuildJobs jobs;
    queue.buf = NewBuild(dir, "J1");
    for (int i = 1; i <= 200; ++i) queue.buf->Append(BuildLine(0, i));  // the retained tail
    cvn::httpapi::Server s;
    s.Queue = &queue;
    s.Jobs = &jobs;
    cvn::httpserver::HttpServerOptions options;
    options.addr = "127.0.0.1:0";
    options.header_timeout = 120s;
    auto server = cvn::httpserver::HttpServer::Start(
        options,
        [&s](cvn::httpapi::ResponseWriter& w, cvn::httpapi::Request& r) {
          r.PathValues["id"] = "J1";
          s.handleBuildLogs(w, r);
        },
        cvn::Context());
    if (!server) {
      state.SkipWithError(server.error().Text().c_str());
      return;
    }
    const std::string addr = (*server)->Addr();
    const auto port = std::uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));

    // 1. alone
    auto alone1_buf = NewBuild(dir, "A1");
    const auto [alone1, alone1_cpu] = Burst(*alone1_buf, 1, burst);
    alone1_buf->Close();
    const int threads_idle = Threads();
    const long rss0 = RssKiB();

    // 2. connect
    cvn::bench::WriteAllOrDie(cmd, &port, sizeof port);
    const auto connect0 = std::chrono::steady_clock::now();
    ClientReport rep;
    for (;;) {
      std::this_thread::sleep_for(500ms);
      rep = Report(cmd, out);
      if (rep.min_got[0] >= 200 || std::chrono::steady_clock::now() - connect0 > 120s) break;
    }
    const double connect_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connect0).count();
    const int connected = rep.streaming;

    // 3. and 4., `rounds` times: watched, then alone again; each watched burst is set against the
    // mean of the alone bursts just before and after it.
    std::vector<double> ratios, cpu_ratios;
    double watched = 0, alone = alone1;
    CpuUse burst_use, settle_use;
    long rss1 = 0;
    int threads_streaming = 0;
    double alone_before = alone1, alone_before_cpu = alone1_cpu;
    for (int round = 0; round < rounds; ++round) {
      const CpuUse use0 = CpuUse::Now(child);
      const auto [w, w_cpu] = Burst(*queue.buf, 3, burst);
      const CpuUse used = CpuUse::Now(child) - use0;
      std::this_thread::sleep_for(2s);
      const CpuUse settled = CpuUse::Now(child) - use0;
      burst_use = burst_use + used;
      settle_use = settle_use + settled;
      if (round == 0) {
        rss1 = RssKiB();
        threads_streaming = Threads();
      }
      auto again = NewBuild(dir, fmt::format("A{}", round + 2));
      const auto [a, a_cpu] = Burst(*again, 4, burst);
      again->Close();
      ratios.push_back((alone_before + a) / 2 / w);
      cpu_ratios.push_back((alone_before_cpu + a_cpu) / 2 / w_cpu);
      watched += w;
      alone += a;
      alone_before = a;
      alone_before_cpu = a_cpu;
    }
    watched /= rounds;
    alone /= rounds + 1;

    // 5. paced
    const CpuUse paced0 = CpuUse::Now(child);
    const int paced = paced_rate * paced_seconds;
    const auto step = std::chrono::nanoseconds(1'000'000'000 / paced_rate);
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= paced; ++i) {
      std::this_thread::sleep_until(next);
      queue.buf->Write(BuildLine(5, i) + "\n");
      next += step;
    }
    const CpuUse paced_use = CpuUse::Now(child) - paced0;
    std::this_thread::sleep_for(2s);
    rep = Report(cmd, out);

    queue.buf->Close();
    close(cmd);
    int status = 0;
    waitpid(child, &status, 0);
    close(out);
    cvn::IgnoreError((*server)->Shutdown(5s),
                     "the figures are taken; a slow drain changes none of them");
    server->reset();
    std::filesystem::remove_all(dir);

    state.counters["viewers_streaming"] = connected;
    state.counters["connect_s"] = connect_s;
    state.counters["alone_lines_per_s"] = burst / alone;
    state.counters["watched_lines_per_s"] = burst / watched;
    // The medians of the rounds, and the worst and best round of the wall time ratio.
    state.counters["output_ratio"] = cvn::bench::Median(ratios);
    state.counters["output_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["output_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["output_cpu_ratio"] = cvn::bench::Median(cpu_ratios);
    state.counters["burst_lines_per_viewer"] = rep.mean_got[3] / rounds;
    state.counters["burst_lines_min"] = rep.min_got[3] / rounds;
    state.counters["paced_lines"] = paced;
    state.counters["paced_lines_per_viewer_min"] = rep.min_got[5];
    state.counters["paced_complete_viewers"] = rep.paced_complete;
    state.counters["latency_p50_ms"] = rep.p50_ms;
    state.counters["latency_p99_ms"] = rep.p99_ms;
    state.counters["kib_per_viewer"] = double(rss1 - rss0) / std::max(1, connected);
    state.counters["burst_cpu_writer_s"] = burst_use.writer;
    state.counters["burst_cpu_server_other_s"] = burst_use.server - burst_use.writer;
    state.counters["burst_cpu_viewers_s"] = burst_use.viewers;
    state.counters["burst_cpu_machine_s"] = burst_use.machine;
    state.counters["burst_wall_s"] = watched * rounds;
    state.counters["settle_cpu_server_other_s"] = settle_use.server - settle_use.writer;
    state.counters["settle_cpu_viewers_s"] = settle_use.viewers;
    state.counters["paced_cpu_server_per_s"] =
        (paced_use.server - paced_use.writer) / paced_seconds;
    state.counters["paced_cpu_viewers_per_s"] = paced_use.viewers / paced_seconds;
    state.counters["paced_cpu_machine_per_s"] = paced_use.machine / paced_seconds;
    state.counters["server_threads"] = threads_streaming;
    state.counters["server_threads_idle"] = threads_idle;
  }
}
BENCHMARK(BM_LogStreamViewers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
