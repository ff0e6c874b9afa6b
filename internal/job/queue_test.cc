#include "internal/job/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/artifact/fs_store.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/io.h"
#include "internal/base/sync.h"
#include "internal/job/queue_fakes_test.h"
#include "internal/runner/fake_engine_test.h"
#include "internal/runner/runner.h"

namespace cvn::job {

// Reads the queue's effective settings and its wake-up slot.
class QueuePeer {
 public:
  static QueueConfig Effective(const Queue& q) {
    QueueConfig c;
    c.LogDir = q.logs_.Dir;
    c.LogCapacity = q.logCapacity_;
    c.Capacity = q.capacity_;
    c.WorkerID = q.workerID_;
    c.Lease = q.lease_;
    c.HeartbeatInterval = q.heartbeatInterval_;
    c.PollInterval = q.pollInterval_;
    c.MaxAttempts = q.maxAttempts_;
    c.Workers = q.workers_;
    c.Timeout = q.timeout_;
    c.Retention = q.retention_;
    return c;
  }
  static std::size_t PendingWakeups(const Queue& q) { return q.wake_.Size(); }
  static void Wake(Queue& q) { q.notify(); }
};

namespace {

using namespace std::chrono_literals;
using testing::FakePreparer;
using testing::FakeRunner;
using testing::LogCapture;
using testing::MemStore;
using testing::PlainStore;
using testing::PrepLog;
using testing::SnapshotOnlyStore;
using testing::ValidSpec;
using Row = MemStore::Row;

const std::string kWorker = "test-host/1/00000000000a";

// Polls `fn` until it holds or 5 s have passed.
template <typename Fn>
bool Eventually(Fn fn) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fn()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

spec::ModuleRef Module(std::string name) {
  spec::ModuleRef m;
  m.Name = std::move(name);
  return m;
}

class QueueTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("cvn-queue-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    Reset();
  }
  void TearDown() override {
    IgnoreError(Stop(), "a test that cares about stopping checks it itself");
    std::filesystem::remove_all(dir_);
  }

  // Fresh fakes (for table rows that each need a clean queue).
  void Reset() {
    IgnoreError(Stop(), "the previous row's queue; its ending is not what the row tests");
    queue.reset();
    store = std::make_shared<MemStore>();
    runner = std::make_shared<FakeRunner>();
    prep = std::make_shared<PrepLog>();
    prep->root = (dir_ / "work").string();
    capture = std::make_unique<LogCapture>();
    std::filesystem::remove_all(dir_ / "logs");
  }

  // Fast heartbeats and polling. The lease is long enough that no reaper pass takes a job from
  // a slow test run; the reaper's own test shortens it.
  QueueConfig Config() {
    QueueConfig c;
    c.PublicLogs = store;
    c.Store = store;
    c.Runner = runner;
    c.NewPreparer = [p = prep](const EngineSource& engine, ProgressWriter out) {
      {
        std::lock_guard lock(p->mu);
        p->live_factory.push_back(engine);
      }
      return std::make_unique<FakePreparer>(p, std::move(out), std::nullopt);
    };
    c.NewSnapshotPreparer = [p = prep](const catalog::Snapshot& s, ProgressWriter out) {
      {
        std::lock_guard lock(p->mu);
        p->snapshot_factory.push_back(s);
      }
      return std::make_unique<FakePreparer>(p, std::move(out), s);
    };
    c.LogDir = (dir_ / "logs").string();
    c.WorkerID = kWorker;
    c.Lease = 10s;
    c.HeartbeatInterval = 50ms;
    c.PollInterval = 50ms;
    c.Log = capture->Logger();
    return c;
  }

  void Make(QueueConfig c) {
    auto made = NewQueue(std::move(c));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    queue = *made;
  }
  void Run() {
    auto [ctx, cancel] = WithCancel(Context());
    stop_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] { result_ = queue->Start(ctx); });
  }
  void Start(QueueConfig c) {
    Make(std::move(c));
    Run();
  }
  // Stops the queue and returns what Start returned.
  cvn::Status Stop() {
    if (!thread_.joinable()) return result_;
    stop_();
    thread_.join();
    return result_;
  }

  std::string Submit(const spec::BuildSpec& spec) {
    Result<Job> job = queue->Submit(Context(), spec, {});
    EXPECT_TRUE(job.has_value()) << job.error().Text();
    return job.has_value() ? job->ID : "";
  }
  // A queued job stored directly (no wake-up); `offset` orders ids.
  std::string Insert(const spec::BuildSpec& spec, Duration offset = {}) {
    Job job = New(spec, std::chrono::system_clock::now() + offset);
    store->Insert(job);
    return job.ID;
  }

  std::vector<std::string> LogFileLines(const std::string& id) {
    auto opened = queue->LogFile(id);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (!opened.has_value()) return {};
    Result<std::string> text = ReadAll(**opened);
    EXPECT_TRUE((*opened)->Close().has_value());
    return text.has_value() ? SplitLines(*text) : std::vector<std::string>{};
  }
  // Waits until the run of `id` in this process has ended (its live log is gone).
  bool WaitRunEnded(const std::string& id) {
    return Eventually([&] { return queue->Logs(id) == nullptr; });
  }

  std::shared_ptr<MemStore> store;
  std::shared_ptr<FakeRunner> runner;
  std::shared_ptr<PrepLog> prep;
  std::unique_ptr<LogCapture> capture;
  std::shared_ptr<Queue> queue;

 private:
  std::filesystem::path dir_;
  CancelFunc stop_;
  std::jthread thread_;
  cvn::Status result_;
};

bool HasOutcomeLine(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (l.starts_with("cvn: build ")) return true;
  }
  return false;
}

// Construction and defaults.

TEST_F(QueueTest, NewQueueChecksItsRequirementsInOrder) {
  struct Case {
    bool store, runner, preparer;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, false, "job: a queue needs a store"},
           {true, false, false, "job: a queue needs a runner"},
           {true, true, false, "job: a queue needs a preparer factory"},
       }) {
    SCOPED_TRACE(c.error);
    QueueConfig cfg = Config();
    if (!c.store) cfg.Store = nullptr;
    if (!c.runner) cfg.Runner = nullptr;
    if (!c.preparer) cfg.NewPreparer = nullptr;
    auto made = NewQueue(cfg);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.error);
  }
}

TEST_F(QueueTest, DefaultsApplyToZeroAndNegativeValues) {
  QueueConfig cfg = Config();
  cfg.Lease = Duration(-1);
  cfg.HeartbeatInterval = {};
  cfg.WorkerID = "";
  cfg.PollInterval = {};
  cfg.LogCapacity = -3;
  cfg.Retention = -1h;
  auto all = NewQueue(cfg);
  ASSERT_TRUE(all.has_value());
  QueueConfig got = QueuePeer::Effective(**all);
  EXPECT_EQ(got.Lease, 90s);
  EXPECT_EQ(got.HeartbeatInterval, 30s);
  EXPECT_EQ(got.PollInterval, 5s);
  EXPECT_EQ(got.Workers, 1);
  EXPECT_EQ(got.Timeout, 3h);
  EXPECT_EQ(got.Capacity, 100);
  EXPECT_EQ(got.MaxAttempts, 2);
  EXPECT_FALSE(got.WorkerID.empty());
  // Stored as given.
  EXPECT_EQ(got.LogCapacity, -3);
  EXPECT_EQ(got.Retention, -1h);

  // The heartbeat default is a third of the effective lease.
  cfg.Lease = 60s;
  auto sixty = NewQueue(cfg);
  ASSERT_TRUE(sixty.has_value());
  EXPECT_EQ(QueuePeer::Effective(**sixty).HeartbeatInterval, 20s);
}

TEST(WorkerIDTest, HostPidAndRandomSuffix) {
  auto parts = [](const std::string& id) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t slash; (slash = id.find('/', start)) != std::string::npos;) {
      out.push_back(id.substr(start, slash - start));
      start = slash + 1;
    }
    out.push_back(id.substr(start));
    return out;
  };
  std::string id = newWorkerID([](std::size_t n) -> Result<std::string> {
    EXPECT_EQ(n, 6u);
    return std::string("\x01\x23\x45\x67\x89\xab", 6);
  });
  auto p = parts(id);
  ASSERT_EQ(p.size(), 3u) << id;
  EXPECT_FALSE(p[0].empty());
  EXPECT_EQ(p[1], std::to_string(::getpid()));
  EXPECT_EQ(p[2], "0123456789ab");

  std::string fallback =
      newWorkerID([](std::size_t) -> Result<std::string> { return Error("entropy exhausted"); });
  EXPECT_EQ(fallback, fmt::format("{}/{}", p[0], ::getpid()));

  auto real = parts(newWorkerID());
  ASSERT_EQ(real.size(), 3u);
  EXPECT_EQ(real[2].size(), 12u);
  EXPECT_EQ(real[2].find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Submission.

TEST_F(QueueTest, SubmitAdmitsUpToCapacityAndWakesOnlyOnSuccess) {
  QueueConfig cfg = Config();
  cfg.Capacity = 2;
  Make(cfg);

  spec::BuildSpec bad = ValidSpec();
  bad.Platform = "beos";
  Result<Job> refused = queue->Submit(Context(), bad, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), spec::Validate(bad).error().Text());
  EXPECT_EQ(QueuePeer::PendingWakeups(*queue), 0u);

  SubmitOptions opts;
  opts.TokenID = 7;
  Result<Job> first = queue->Submit(Context(), ValidSpec(), opts);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, kStatusQueued);
  EXPECT_EQ(first->TokenID, 7);
  EXPECT_EQ(first->ID.substr(0, 10), NewID(first->CreatedAt).substr(0, 10));  // one instant
  EXPECT_EQ(store->RowOf(first->ID).job, *first);
  ASSERT_TRUE(queue->Submit(Context(), ValidSpec(), {}).has_value());
  // Two submissions while no worker waits leave one wake-up pending.
  EXPECT_EQ(QueuePeer::PendingWakeups(*queue), 1u);

  Result<Job> full = queue->Submit(Context(), ValidSpec(), {});
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), ErrQueueFull));
  EXPECT_EQ(full.error().Text(), "the build queue is full");
}

TEST_F(QueueTest, AnonymousSubmissionGoesThroughTheAdmitter) {
  SubmitOptions opts;
  opts.Anonymous.emplace();
  opts.Anonymous->OwnerHash = std::string(64, 'f');
  opts.Anonymous->IP = "192.0.2.1";
  opts.Anonymous->IdempotencyKey = "key-1";

  QueueConfig plain = Config();
  plain.Store = std::make_shared<PlainStore>(store);
  Make(plain);
  Result<Job> unavailable = queue->Submit(Context(), ValidSpec(), opts);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Text(), "anonymous admission unavailable");
  EXPECT_EQ(QueuePeer::PendingWakeups(*queue), 0u);

  Make(Config());
  Result<Job> first = queue->Submit(Context(), ValidSpec(), opts);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->OwnerHash, std::string(64, 'f'));  // the store's record
  Result<Job> replay = queue->Submit(Context(), ValidSpec(), opts);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->ID, first->ID);
  EXPECT_EQ(QueuePeer::PendingWakeups(*queue), 1u);
}

// The road of a successful job.

TEST_F(QueueTest, RunsAJobThroughEveryStatusWithHeartbeats) {
  QueueConfig cfg = Config();
  cfg.Retention = 7 * 24h;
  std::atomic<int> lookups = 0;
  cfg.Versions = [&lookups](const Context&, std::string_view ref) -> Result<EngineSource> {
    ++lookups;
    if (ref != "4.3-stable") return Error("unexpected ref");
    return EngineSource{"https://example.com/fork.git", 4, 3};
  };
  runner->Set([this](const Context&, std::string_view id,
                     Output& out) -> Result<std::vector<artifact::Ref>> {
    // Hold the build until the lease was renewed twice; meanwhile the live log is visible.
    EXPECT_TRUE(store->WaitRow(id, [](const Row& r) { return r.heartbeats >= 2; }));
    EXPECT_EQ(store->RowOf(id).job.Status, kStatusBuilding);
    EXPECT_NE(queue->Logs(id), nullptr);
    out.Write("compiling main.cpp\n");
    out.Write("main.cpp:3: Warning: unused variable\n");
    out.Write("linker Error: nothing");  // unterminated: classified when the output ends
    return FakeRunner::Artifacts(id);
  });
  Start(cfg);
  spec::BuildSpec spec = ValidSpec();
  spec.Modules = {Module("foo")};
  std::string id = Submit(spec);

  ASSERT_TRUE(store->WaitStatus(id, kStatusSucceeded));
  ASSERT_TRUE(WaitRunEnded(id));
  Row row = store->RowOf(id);
  EXPECT_EQ(row.writes,
            (std::vector<std::string>{"preparing", "building", "packaging", "succeeded"}));
  EXPECT_EQ(row.events, (std::vector<std::string>{"preparing", "compiling", "compiler_output",
                                                  "warning", "error", "publishing"}));
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.job.Artifacts, FakeRunner::Artifacts(id));
  EXPECT_EQ(
      row.job.ResolvedModules,
      (std::vector<ModuleResolution>{{"foo", "1.0.0", "https://example.com/foo.git",
                                      "refs/tags/v1.0.0", std::string(40, 'c'), "modules/foo"}}));
  EXPECT_TRUE(row.job.Error.empty());
  ASSERT_TRUE(row.job.FinishedAt.has_value());
  ASSERT_TRUE(row.job.ExpiresAt.has_value());
  EXPECT_LT(std::chrono::abs(*row.job.ExpiresAt - *row.job.FinishedAt - 7 * 24h), 1s);

  EXPECT_EQ(lookups, 1);
  {
    std::lock_guard lock(prep->mu);
    EXPECT_EQ(prep->live_factory,
              (std::vector<EngineSource>{{"https://example.com/fork.git", 4, 3}}));
    EXPECT_EQ(prep->cleanups, 1);
  }
  ASSERT_EQ(runner->Specs().size(), 1u);
  EXPECT_EQ(runner->Specs()[0], spec);

  // The run is over: no live log; the stored file holds the whole output (the unterminated last
  // line once the buffer has closed, just after the live log went away) and no outcome line.
  EXPECT_EQ(queue->Logs(id), nullptr);
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] { return (lines = LogFileLines(id)).size() == 4; })) << lines.size();
  EXPECT_TRUE(lines[0].starts_with("assembling workspace for 4.3-stable at "));
  EXPECT_EQ(lines[3], "linker Error: nothing");

  auto claimed = capture->With("build claimed");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_NE(claimed[0].find("attempt=1 "), std::string::npos) << claimed[0];
  EXPECT_NE(claimed[0].find(kWorker), std::string::npos) << claimed[0];
  auto compiling = capture->With("compiling");
  ASSERT_EQ(compiling.size(), 1u);
  EXPECT_NE(compiling[0].find(".log"), std::string::npos) << compiling[0];
  auto succeeded = capture->With("build succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_NE(succeeded[0].find("godot.pck"), std::string::npos) << succeeded[0];
  EXPECT_NE(succeeded[0].find("bytes=42"), std::string::npos) << succeeded[0];

  auto missing = queue->LogFile("0000000000ZZZZZZZZZZZZZZZZ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrJobNotFound));
}

TEST_F(QueueTest, IdleWorkersWakeOnSubmitAndClaimAgainAtOnce) {
  QueueConfig cfg = Config();
  cfg.PollInterval = 1h;  // nothing here may rely on a tick
  std::atomic<int> lookups = 0;
  cfg.Versions = [&lookups](const Context&, std::string_view) -> Result<EngineSource> {
    ++lookups;
    return EngineSource{"", 4, 3};
  };
  // Two jobs stored without a wake-up: the second must be claimed right after the first.
  std::string first = Insert(ValidSpec());
  std::string second = Insert(ValidSpec(), 1s);
  Start(cfg);
  ASSERT_TRUE(store->WaitStatus(first, kStatusSucceeded));
  ASSERT_TRUE(store->WaitStatus(second, kStatusSucceeded));

  // Idle now (claims: the two jobs, then none): a submission wakes the worker.
  ASSERT_TRUE(store->WaitClaims(3));
  std::string third = Submit(ValidSpec());
  ASSERT_TRUE(store->WaitStatus(third, kStatusSucceeded));

  // A live build without modules looks up its engine version too; without retention no expiry is
  // set.
  EXPECT_EQ(lookups, 3);
  std::lock_guard lock(prep->mu);
  EXPECT_EQ(prep->live_factory, (std::vector<EngineSource>(3, EngineSource{"", 4, 3})));
  EXPECT_FALSE(store->RowOf(third).job.ExpiresAt.has_value());
}

// A viewer that finds the log file of a build that has not ended finds its live buffer too, from
// the moment of the claim: otherwise it would replay the file, empty at first, and end the log of
// a running build. The check runs at the claim's own log line, right after the file is created.
TEST_F(QueueTest, AClaimedBuildsLogFileAndLiveBufferAppearTogether) {
  std::atomic<int> files_seen = 0;
  std::atomic<int> without_buffer = 0;
  QueueConfig cfg = Config();
  cfg.Log = logging::NewWithWriter(
      std::make_shared<logging::LevelVar>(logging::kLevelInfo), [&](std::string_view line) {
        if (!LogCapture::HasMsg(line, "build claimed")) return;
        const std::size_t at = line.find(" job=");
        if (at == std::string_view::npos) return;
        std::string_view id = line.substr(at + 5);
        id = id.substr(0, id.find(' '));
        auto file = queue->LogFile(id);
        if (!file.has_value()) return;
        IgnoreError((*file)->Close(), "only opened to see that it exists");
        ++files_seen;
        if (queue->Logs(id) == nullptr) ++without_buffer;
      });
  Start(cfg);
  const std::string id = Submit(ValidSpec());
  ASSERT_TRUE(store->WaitStatus(id, kStatusSucceeded));
  EXPECT_EQ(files_seen, 1);
  EXPECT_EQ(without_buffer, 0);
}

// A live build is prepared from the repository the catalog records for its ref, with or without
// modules; a ref the catalog does not record is built from the configured repository when no
// modules need a version, and no lookup means the configured repository for every build.
TEST_F(QueueTest, LiveBuildsUseTheRepositoryTheCatalogRecords) {
  QueueConfig cfg = Config();
  cfg.Versions = [](const Context&, std::string_view ref) -> Result<EngineSource> {
    if (ref == "fork-4.4") return EngineSource{"git://example.com/engine", 4, 4};
    return Error::WithCause("this instance does not offer Godot " + Quote(ref),
                            ErrUnknownEngineRef);
  };
  Start(cfg);
  spec::BuildSpec fork = ValidSpec();
  fork.GodotRef = "fork-4.4";
  spec::BuildSpec fork_with_modules = fork;
  fork_with_modules.Modules = {Module("foo")};
  spec::BuildSpec unrecorded = ValidSpec();
  unrecorded.GodotRef = "unrecorded";
  for (const spec::BuildSpec& s : {fork, fork_with_modules, unrecorded}) {
    std::string id = Submit(s);
    ASSERT_TRUE(store->WaitStatus(id, kStatusSucceeded)) << s.GodotRef;
  }
  {
    std::lock_guard lock(prep->mu);
    EXPECT_EQ(prep->live_factory, (std::vector<EngineSource>{{"git://example.com/engine", 4, 4},
                                                             {"git://example.com/engine", 4, 4},
                                                             {"", 0, 0}}));
  }

  // Without a lookup.
  Reset();
  Start(Config());
  std::string id = Submit(fork);
  ASSERT_TRUE(store->WaitStatus(id, kStatusSucceeded));
  std::lock_guard lock(prep->mu);
  EXPECT_EQ(prep->live_factory, (std::vector<EngineSource>{{"", 0, 0}}));
}

TEST_F(QueueTest, CatalogBuildsRecordPinsAndRetriesBuildThePinnedSources) {
  spec::BuildSpec spec = ValidSpec();
  spec.GodotVersionID = 7;
  spec.Modules = {Module("foo")};
  catalog::Snapshot snapshot;
  snapshot.VersionID = 7;
  snapshot.Name = "4.3-stable";
  snapshot.Repo = "https://example.com/godot.git";
  snapshot.Ref = "4.3-stable";
  snapshot.Major = 4;
  snapshot.Minor = 3;
  snapshot.Entries.resize(1);
  snapshot.Entries[0].Name = "foo";
  snapshot.Entries[0].Version = "1.0.0";
  snapshot.Entries[0].Ref = "refs/tags/v1.0.0";
  const catalog::SourcePins first_pins{.Engine = std::string(40, 'b'),
                                       .Modules = {{"foo", std::string(40, 'd')}}};

  // The first attempt records what it built from; the retry (attempt 2) builds exactly that.
  std::string fresh = Insert(spec);
  std::string retry = Insert(spec, 1s);
  store->Edit(fresh, [&](Row& r) { r.snapshot = snapshot; });
  store->Edit(retry, [&](Row& r) {
    r.snapshot = snapshot;
    r.pins = first_pins;
    r.attempts = 1;
  });
  Start(Config());
  ASSERT_TRUE(store->WaitStatus(fresh, kStatusSucceeded));
  ASSERT_TRUE(store->WaitStatus(retry, kStatusSucceeded));

  Row f = store->RowOf(fresh);
  ASSERT_TRUE(f.pins.has_value());
  EXPECT_EQ(*f.pins, (catalog::SourcePins{.Engine = std::string(40, 'a'),
                                          .Modules = {{"foo", std::string(40, 'c')}}}));
  Row r = store->RowOf(retry);
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.pin_writes, 1);  // the same pins again are accepted
  EXPECT_EQ(r.pins, first_pins);
  ASSERT_EQ(r.job.ResolvedModules.size(), 1u);
  EXPECT_EQ(r.job.ResolvedModules[0].Commit, std::string(40, 'd'));

  std::lock_guard lock(prep->mu);
  EXPECT_TRUE(prep->live_factory.empty());
  ASSERT_EQ(prep->snapshot_factory.size(), 2u);
  EXPECT_EQ(prep->snapshot_factory[0], snapshot);
  EXPECT_EQ(prep->snapshot_factory[1], snapshot.Pinned(first_pins));
  ASSERT_EQ(prep->prepared.size(), 2u);
  EXPECT_EQ(prep->prepared[0].GodotRef, "4.3-stable");
  EXPECT_EQ(prep->prepared[1].GodotRef, std::string(40, 'b'));
  // The runner gets the spec as submitted, not the pinned copy.
  for (const spec::BuildSpec& s : runner->Specs()) EXPECT_EQ(s, spec);
}

// Failures: each step's own text is recorded, and the workspace is cleaned up exactly when it
// was made.

TEST_F(QueueTest, FailuresAreRecordedWithTheFailingStepsText) {
  struct Case {
    std::string name;
    std::function<void(QueueTest&, QueueConfig&, spec::BuildSpec&)> setup;
    bool snapshot;  // the job row holds a frozen catalog
    std::string error;
    int prepares;
    int cleanups;
  };
  auto catalog_build = [](spec::BuildSpec& s) { s.GodotVersionID = 7; };
  const std::vector<Case> cases = {
      {"live build with modules and no version lookup",
       [](QueueTest&, QueueConfig&, spec::BuildSpec& s) { s.Modules = {Module("foo")}; }, false,
       "this instance cannot resolve module lists: no catalog is configured", 0, 0},
      {"unrecorded ref with modules",
       [](QueueTest&, QueueConfig& c, spec::BuildSpec& s) {
         s.Modules = {Module("foo")};
         c.Versions = [](const Context&, std::string_view) -> Result<EngineSource> {
           return Error::WithCause("this instance does not offer Godot \"4.3-stable\"",
                                   ErrUnknownEngineRef);
         };
       },
       false, "this instance does not offer Godot \"4.3-stable\"", 0, 0},
      {"version lookup fails without modules",
       [](QueueTest&, QueueConfig& c, spec::BuildSpec&) {
         c.Versions = [](const Context&, std::string_view) -> Result<EngineSource> {
           return Error("look up godot ref \"4.3-stable\": connection refused");
         };
       },
       false, "look up godot ref \"4.3-stable\": connection refused", 0, 0},
      {"store without snapshots",
       [&](QueueTest& t, QueueConfig& c, spec::BuildSpec& s) {
         catalog_build(s);
         c.Store = std::make_shared<PlainStore>(t.store);
       },
       true, "immutable preparation unavailable", 0, 0},
      {"no snapshot preparer",
       [&](QueueTest&, QueueConfig& c, spec::BuildSpec& s) {
         catalog_build(s);
         c.NewSnapshotPreparer = nullptr;
       },
       true, "immutable preparation unavailable", 0, 0},
      {"store without source pins",
       [&](QueueTest& t, QueueConfig& c, spec::BuildSpec& s) {
         catalog_build(s);
         c.Store = std::make_shared<SnapshotOnlyStore>(t.store);
       },
       true, "source pin persistence unavailable", 0, 0},
      {"snapshot missing", [&](QueueTest&, QueueConfig&, spec::BuildSpec& s) { catalog_build(s); },
       false, "immutable build catalog missing", 0, 0},
      {"prepare fails",
       [](QueueTest& t, QueueConfig&, spec::BuildSpec&) {
         t.prep->prepare_error = Error("resolve godot ref \"4.3-stable\": unknown revision");
       },
       false, "resolve godot ref \"4.3-stable\": unknown revision", 1, 0},
      {"runner fails",
       [](QueueTest& t, QueueConfig&, spec::BuildSpec&) {
         t.runner->Set([](const Context&, std::string_view,
                          Output& out) -> Result<std::vector<artifact::Ref>> {
           out.Write("scons: *** [bin/godot] Error 1\n");
           return Error("scons exited with status 2");
         });
       },
       false, "scons exited with status 2", 1, 1},
      {"time limit",
       [](QueueTest& t, QueueConfig& c, spec::BuildSpec&) {
         c.Timeout = 200ms;
         t.runner->Set([](const Context& ctx, std::string_view,
                          Output&) -> Result<std::vector<artifact::Ref>> {
           ctx.Wait();
           return ctx.Err().error();
         });
       },
       false, "context deadline exceeded", 1, 1},
      {"building write fails",
       [](QueueTest& t, QueueConfig&, spec::BuildSpec&) {
         t.store->SetFault([](std::string_view op, const Job* job) -> cvn::Status {
           if (op == "update" && job->Status == kStatusBuilding) return Error("connection reset");
           return OkStatus();
         });
       },
       false, "connection reset", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    QueueConfig cfg = Config();
    spec::BuildSpec spec = ValidSpec();
    c.setup(*this, cfg, spec);
    std::string id = Insert(spec);
    if (c.snapshot) {
      store->Edit(id, [](Row& r) {
        r.snapshot.emplace();
        r.snapshot->VersionID = 7;
        r.snapshot->Ref = "x";
      });
    }
    Start(cfg);
    ASSERT_TRUE(store->WaitStatus(id, kStatusFailed));
    ASSERT_TRUE(WaitRunEnded(id));
    Row row = store->RowOf(id);
    EXPECT_EQ(row.job.Error, c.error);
    EXPECT_EQ(row.events.front(), "preparing");  // recorded before any check
    std::vector<std::string> lines = LogFileLines(id);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "cvn: build failed: " + c.error);
    auto failed = capture->With("build failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("log="), std::string::npos) << failed[0];
    std::lock_guard lock(prep->mu);
    EXPECT_EQ(static_cast<int>(prep->prepared.size()), c.prepares);
    EXPECT_EQ(prep->cleanups, c.cleanups);
  }
}

// A container of an earlier attempt that the engine will not remove stops the attempt before
// anything touches the job's workspace: the job fails with a text naming the container and none
// of the engine's paths, the preparer is never asked, the tree the earlier attempt left is as it
// was, and nothing is created. Runs the real Docker runner against a scripted engine, which can
// refuse a removal as a real one cannot be made to on cue.
TEST_F(QueueTest, AnEarlierAttemptsContainerThatStaysFailsTheAttemptBeforeTheWorkspace) {
  runner::testing::FakeEngine engine;
  std::string id = Insert(ValidSpec());
  const std::string name = runner::containerName(id);
  engine.Handle("GET", "/containers/json", [id, name](const runner::testing::FakeEngine::Request&) {
    return runner::testing::FakeEngine::Json(
        200, fmt::format(R"([{{"Id":"d0c1","Names":["/{}"],"Labels":{{"cvn.instance":"other",)"
                         R"("cvn.job":"{}"}}}}])",
                         name, id));
  });
  engine.Handle("DELETE", "/containers/d0c1", [](const runner::testing::FakeEngine::Request&) {
    return runner::testing::FakeEngine::Message(
        500,
        "unable to remove filesystem for d0c1: unlinkat /var/lib/docker/containers/d0c1: "
        "device or resource busy");
  });
  runner::Options o;
  o.Host = engine.Host();
  o.ImagePrefix = "cvn/";
  o.ImageTag = "latest";
  o.Instance = "this";
  o.WorkspaceMount = std::string(runner::kWorkspaceMountBind);
  o.Store = artifact::NewFSStore((std::filesystem::path(prep->root) / "artifacts").string());
  o.Log = capture->Logger();
  Result<std::shared_ptr<runner::DockerRunner>> docker = runner::NewDockerRunner(Context(), o);
  ASSERT_TRUE(docker.has_value()) << docker.error().Text();
  // What the earlier attempt laid out and its container still builds in.
  const std::filesystem::path earlier = std::filesystem::path(prep->root) / id;
  std::filesystem::create_directories(earlier);
  std::ofstream(earlier / "SConstruct") << "# the earlier attempt's tree\n";

  QueueConfig cfg = Config();
  cfg.Runner = *docker;
  Start(cfg);
  ASSERT_TRUE(store->WaitStatus(id, kStatusFailed));
  ASSERT_TRUE(WaitRunEnded(id));

  const std::string text = "could not remove container " + name + " left by an earlier attempt";
  EXPECT_EQ(store->RowOf(id).job.Error, text);
  std::vector<std::string> lines = LogFileLines(id);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "removing a build container left by an earlier attempt: " + name,
                       "cvn: build failed: " + text}));
  {
    std::lock_guard lock(prep->mu);
    EXPECT_TRUE(prep->prepared.empty());
    EXPECT_EQ(prep->cleanups, 0);
  }
  EXPECT_EQ(ReadFile((earlier / "SConstruct").string(), 4096).value_or("<unreadable>"),
            "# the earlier attempt's tree\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(earlier),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(engine.Find("POST", "/containers/create").empty());
  EXPECT_EQ(capture->With("could not remove a container left by an earlier attempt").size(), 1u);
  (*docker)->Close();
}

// A build's stored log keeps its beginning and its end within the bound, and is whole as soon as
// its run has ended.
TEST_F(QueueTest, StoredLogIsBoundedAndWholeOnceTheRunEnds) {
  QueueConfig cfg = Config();
  cfg.LogMaxBytes = 4096;
  runner->Set(
      [](const Context&, std::string_view, Output& out) -> Result<std::vector<artifact::Ref>> {
        for (int i = 0; i < 1000; ++i) out.Write(fmt::format("line {:04}\n", i));
        return Error("scons exited with status 2");
      });
  Start(cfg);
  std::string id = Submit(ValidSpec());
  ASSERT_TRUE(store->WaitStatus(id, kStatusFailed));
  ASSERT_TRUE(WaitRunEnded(id));
  const std::vector<std::string> lines = LogFileLines(id);
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  EXPECT_LE(bytes, 4096u + 200u);
  const auto at = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  const auto n = static_cast<std::ptrdiff_t>(lines.size());
  ASSERT_LT(at("line 0000"), n);
  ASSERT_LT(at("cvn: "), n);
  ASSERT_LT(at("line 0999"), n);
  EXPECT_LT(at("line 0000"), at("cvn: "));
  EXPECT_LT(at("cvn: "), at("line 0999"));
  EXPECT_EQ(at("line 0500"), n) << "the middle is left out";
  EXPECT_EQ(lines.back(), "cvn: build failed: scons exited with status 2");
}

// Cancellation.

TEST_F(QueueTest, CanceledQueuedJobIsNeverClaimed) {
  Make(Config());
  std::string canceled = Submit(ValidSpec());
  ASSERT_TRUE(queue->Cancel(Context(), canceled).has_value());
  Row row = store->RowOf(canceled);
  EXPECT_EQ(row.job.Status, kStatusCanceled);
  EXPECT_EQ(row.job.Error, "canceled before it started");

  Run();
  std::string later = Submit(ValidSpec());
  ASSERT_TRUE(store->WaitStatus(later, kStatusSucceeded));
  EXPECT_EQ(store->RowOf(canceled).attempts, 0);
}

TEST_F(QueueTest, CancelStopsARunningBuildHereOrElsewhere) {
  struct Case {
    std::string name;
    std::function<void(QueueTest&, const std::string&)> cancel;
  };
  for (const Case& c : std::vector<Case>{
           {"in this process",
            [](QueueTest&t, const std::string&id) {
              EXPECT_TRUE(t.queue->Cancel(Context(), id).has_value());
            }},
           {"requested through another process (seen at the next heartbeat)",
            [](QueueTest&t, const std::string&id) {
              EXPECT_EQ(t.store->RequestCancel(Context(), id), true);
            }},
       }) {
    SCOPED_TRACE(c.name);
    Reset();
    auto started = std::make_shared<Notification>();
    runner->Set([started](const Context& ctx, std::string_view,
                          Output& out) -> Result<std::vector<artifact::Ref>> {
      out.Write("compiling\n");
      started->Notify();
      ctx.Wait();
      return ctx.Err().error();
    });
    Start(Config());
    std::string id = Submit(ValidSpec());
    ASSERT_TRUE(started->WaitForNotificationWithTimeout(5s));
    c.cancel(*this, id);
    ASSERT_TRUE(store->WaitStatus(id, kStatusCanceled));
    ASSERT_TRUE(WaitRunEnded(id));
    EXPECT_EQ(store->RowOf(id).job.Error, "canceled");
    std::vector<std::string> lines = LogFileLines(id);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "cvn: build canceled");
    EXPECT_EQ(capture->With("build canceled").size(), 1u);
    std::lock_guard lock(prep->mu);
    EXPECT_EQ(prep->cleanups, 1);
  }
}

TEST_F(QueueTest, CancelRefusesJobsThatCanNoLongerBeCanceled) {
  Make(Config());
  auto with_status = [&](const Status& s) {
    Job job = New(ValidSpec(), std::chrono::system_clock::now());
    job.Status = s;
    store->Insert(job);
    return job.ID;
  };
  struct Case {
    std::string id;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {with_status(kStatusPackaging), "this build can no longer be canceled: it is packaging"},
           {with_status(kStatusSucceeded), "this build can no longer be canceled: it is succeeded"},
           // Not terminal, but the store no longer lets it be canceled.
           {with_status(Status("archived")),
            "this build can no longer be canceled: it is no longer cancelable"},
       }) {
    SCOPED_TRACE(c.error);
    cvn::Status got = queue->Cancel(Context(), c.id);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrNotCancelable));
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_FALSE(store->RowOf(c.id).cancel_requested);
  }
  cvn::Status missing = queue->Cancel(Context(), "0000000000ZZZZZZZZZZZZZZZZ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrJobNotFound));
}

// Outcome writes that fail: what is recorded follows from the record in memory being one step
// ahead of the store.
TEST_F(QueueTest, FailedOutcomeWrites) {
  struct Case {
    std::string name;
    bool cancel;           // the runner cancels its own job
    bool stop_on_cancel;   // ... and then stops (else it succeeds anyway)
    Status failing_write;  // the first Update with this status fails
    Status stored;         // what the store holds in the end
    std::string stored_error;
    std::string unrecorded;  // the error of ERROR "could not record a job's outcome", if any
  };
  const std::vector<Case> cases = {
      // The record already says succeeded: finish cannot move it; the reaper will take it.
      {"final write fails", false, false, kStatusSucceeded, kStatusPackaging, "",
       "cannot move from succeeded to failed"},
      // Canceled while building, the build succeeds, the packaging write fails: canceled is
      // refused by the table, so the retry records failed with the cancel text, silently.
      {"packaging write fails after a cancel", true, false, kStatusPackaging, kStatusFailed,
       "canceled", ""},
      // The canceled write fails in the store: the record says canceled, the retry is refused.
      {"canceled write fails", true, true, kStatusCanceled, kStatusBuilding, "",
       "error=\"connection reset\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    QueueConfig cfg = Config();
    runner->Set([this, c](const Context& ctx, std::string_view id,
                          Output&) -> Result<std::vector<artifact::Ref>> {
      if (c.cancel) {
        EXPECT_TRUE(queue->Cancel(Context(), id).has_value());
      }
      if (c.stop_on_cancel) return ctx.Err().error();
      return FakeRunner::Artifacts(id);
    });
    auto failed_once = std::make_shared<std::atomic<bool>>(false);
    Status failing = c.failing_write;
    store->SetFault([failing, failed_once](std::string_view op, const Job* job) -> cvn::Status {
      if (op == "update" && job->Status == failing && !failed_once->exchange(true)) {
        return Error("connection reset");
      }
      return OkStatus();
    });
    Start(cfg);
    std::string id = Submit(ValidSpec());
    ASSERT_TRUE(Eventually([&] { return failed_once->load(); }));
    ASSERT_TRUE(WaitRunEnded(id));
    Row row = store->RowOf(id);
    EXPECT_EQ(row.job.Status, c.stored);
    EXPECT_EQ(row.job.Error, c.stored_error);
    EXPECT_FALSE(HasOutcomeLine(LogFileLines(id)));
    EXPECT_TRUE(capture->With("build canceled").empty());
    EXPECT_TRUE(capture->With("build failed").empty());
    auto unrecorded = capture->With("could not record a job's outcome");
    EXPECT_EQ(unrecorded.size(), c.unrecorded.empty() ? 0u : 1u);
    if (!c.unrecorded.empty() && !unrecorded.empty()) {
      EXPECT_NE(unrecorded[0].find(c.unrecorded), std::string::npos) << unrecorded[0];
    }
  }
}

// A run whose lease was lost records nothing: no write, no outcome line.
TEST_F(QueueTest, LostLeaseRecordsNothing) {
  struct Case {
    std::string name;
    bool steal_and_succeed;  // else the lease is taken while the build runs
    std::string warning;
  };
  for (const Case& c : std::vector<Case>{
           {"heartbeat finds the lease gone", false,
            "not recording an outcome for a job whose lease was reclaimed"},
           {"a write is refused", true,
            "finished a build whose lease had been reclaimed; its outcome is not ours to record"},
       }) {
    SCOPED_TRACE(c.name);
    Reset();
    auto started = std::make_shared<Notification>();
    auto steal = [this](std::string_view id) {
      store->Edit(id, [](Row& r) { r.worker = "other-host/2/00000000000b"; });
    };
    runner->Set([&c, started, steal](const Context& ctx, std::string_view id,
                                     Output&) -> Result<std::vector<artifact::Ref>> {
      if (c.steal_and_succeed) {
        steal(id);
        return FakeRunner::Artifacts(id);
      }
      started->Notify();
      ctx.Wait();
      return ctx.Err().error();
    });
    QueueConfig cfg = Config();
    Start(cfg);
    std::string id = Submit(ValidSpec());
    if (!c.steal_and_succeed) {
      ASSERT_TRUE(started->WaitForNotificationWithTimeout(5s));
      steal(id);
      ASSERT_TRUE(capture->WaitFor("lost a job's lease; stopping the build"));
    }
    ASSERT_TRUE(capture->WaitFor(c.warning));
    ASSERT_TRUE(WaitRunEnded(id));
    Row row = store->RowOf(id);
    EXPECT_EQ(row.job.Status, kStatusBuilding);
    EXPECT_EQ(row.writes, (std::vector<std::string>{"preparing", "building"}));
    EXPECT_FALSE(HasOutcomeLine(LogFileLines(id)));
    EXPECT_TRUE(capture->With("build failed").empty());
    EXPECT_TRUE(capture->With("could not record a job's outcome").empty());
  }
}

// A job whose lease lapsed and that another loop of this process claimed again is no longer the
// first loop's: its heartbeat fails, it stops, and only the second run records an outcome.
TEST_F(QueueTest, ALoopLosesAJobReclaimedByAnotherLoopOfThisProcess) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto first_started = std::make_shared<Notification>();
  std::shared_ptr<PrepLog> p = prep;
  runner->Set([runs, first_started, p](const Context& ctx, std::string_view id,
                                       Output&) -> Result<std::vector<artifact::Ref>> {
    if (runs->fetch_add(1) == 0) {
      first_started->Notify();
      ctx.Wait();
      std::this_thread::sleep_for(300ms);  // a container takes a moment to stop
      return ctx.Err().error();
    }
    // Both runs lay out the job's workspace in one place: the second starts only after the
    // first has stopped and removed its own.
    std::lock_guard lock(p->mu);
    if (p->cleanups != 1)
      return Error(fmt::format("{} cleanups before the second run", p->cleanups));
    return FakeRunner::Artifacts(id);
  });
  QueueConfig cfg = Config();
  cfg.Workers = 2;
  Start(cfg);
  std::string id = Submit(ValidSpec());
  ASSERT_TRUE(first_started->WaitForNotificationWithTimeout(5s));
  std::string first_worker = store->RowOf(id).worker;
  EXPECT_TRUE(first_worker.starts_with(kWorker + "/")) << first_worker;
  // What the reaper does to a lapsed lease, then a wake-up for the idle loop.
  store->Edit(id, [](Row& r) {
    r.job.Status = kStatusQueued;
    r.worker.clear();
    r.lease_until.reset();
  });
  QueuePeer::Wake(*queue);

  ASSERT_TRUE(store->WaitStatus(id, kStatusSucceeded));
  ASSERT_TRUE(capture->WaitFor("lost a job's lease; stopping the build"));
  ASSERT_TRUE(capture->WaitFor("not recording an outcome for a job whose lease was reclaimed"));
  Row row = store->RowOf(id);
  EXPECT_EQ(row.attempts, 2);
  EXPECT_NE(row.worker, first_worker);
  EXPECT_TRUE(row.worker.starts_with(kWorker + "/")) << row.worker;
  EXPECT_EQ(runs->load(), 2);
  ASSERT_TRUE(capture->WaitFor("build succeeded"));  // logged after the outcome is stored
  EXPECT_EQ(capture->With("build succeeded").size(), 1u);
  EXPECT_TRUE(capture->With("build failed").empty());
}

// Shut-down cancels the builds running here and records them failed before Start returns.
TEST_F(QueueTest, StopRecordsRunningBuildsFailedBeforeReturning) {
  auto started = std::make_shared<Notification>();
  runner->Set([started](const Context& ctx, std::string_view,
                        Output&) -> Result<std::vector<artifact::Ref>> {
    started->Notify();
    ctx.Wait();
    std::this_thread::sleep_for(300ms);  // a container takes a moment to stop
    return ctx.Err().error();
  });
  Start(Config());
  std::string id = Submit(ValidSpec());
  ASSERT_TRUE(started->WaitForNotificationWithTimeout(5s));

  auto t0 = std::chrono::steady_clock::now();
  cvn::Status stopped = Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled));
  EXPECT_GE(took, 300ms);  // it waited for the build
  EXPECT_LT(took, 3s);

  // Recorded already, although every context of the queue had ended.
  Row row = store->RowOf(id);
  EXPECT_EQ(row.job.Status, kStatusFailed);
  EXPECT_EQ(row.job.Error, "context canceled");
  std::vector<std::string> lines = LogFileLines(id);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "cvn: build failed: context canceled");
  EXPECT_EQ(queue->Logs(id), nullptr);
}

TEST_F(QueueTest, ReaperRequeuesOrFailsLapsedJobsAndWakesAWorker) {
  QueueConfig cfg = Config();
  cfg.PollInterval = 1h;  // the requeued job is claimed through the reaper's wake-up
  cfg.Lease = 400ms;      // a reaper pass every 200 ms
  auto lapsed = std::chrono::steady_clock::now() - 1s;
  Job again = New(ValidSpec(), std::chrono::system_clock::now());
  again.Status = kStatusPreparing;
  store->Insert(again, 1, "dead-host/9/00000000000c", lapsed);
  Job exhausted = New(ValidSpec(), std::chrono::system_clock::now() + 1s);
  exhausted.Status = kStatusBuilding;
  store->Insert(exhausted, 2, "dead-host/9/00000000000c", lapsed);
  Start(cfg);

  ASSERT_TRUE(store->WaitStatus(again.ID, kStatusSucceeded));
  ASSERT_TRUE(store->WaitStatus(exhausted.ID, kStatusFailed));
  EXPECT_EQ(store->RowOf(again.ID).attempts, 2);
  EXPECT_EQ(store->RowOf(exhausted.ID).job.Error, "interrupted by a server restart");
  auto requeued = capture->With("returned jobs to the queue after their leases lapsed");
  ASSERT_EQ(requeued.size(), 1u);
  EXPECT_NE(requeued[0].find("count=1"), std::string::npos);
  auto failed = capture->With("failed jobs that exhausted their attempts");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("count=1"), std::string::npos);
  auto claimed = capture->With("build claimed");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_NE(claimed[0].find("attempt=2"), std::string::npos);
}

TEST_F(QueueTest, ClaimAndHeartbeatErrorsAreLoggedAndRetried) {
  auto claim_failures = std::make_shared<std::atomic<int>>(0);
  auto heartbeat_failures = std::make_shared<std::atomic<int>>(0);
  store->SetFault([=](std::string_view op, const Job*) -> cvn::Status {
    if (op == "claim" && claim_failures->fetch_add(1) < 2) return Error("claim a job: gone");
    if (op == "heartbeat" && heartbeat_failures->fetch_add(1) < 2) {
      return Error("heartbeat job: gone");
    }
    return OkStatus();
  });
  runner->Set(
      [this](const Context&, std::string_view id, Output&) -> Result<std::vector<artifact::Ref>> {
        // Outlast the failing heartbeats and one that succeeds.
        EXPECT_TRUE(store->WaitRow(id, [](const Row& r) { return r.heartbeats >= 1; }));
        return FakeRunner::Artifacts(id);
      });
  std::string id = Insert(ValidSpec());
  Start(Config());
  ASSERT_TRUE(store->WaitStatus(id, kStatusSucceeded));
  EXPECT_EQ(capture->With("could not claim a job").size(), 2u);
  EXPECT_EQ(capture->With("could not extend a job's lease").size(), 2u);
}

}  // namespace
}  // namespace cvn::job
